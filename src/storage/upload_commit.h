#pragma once

// How the bytes of an upload become a stored file: the one commit of plain
// uploads (each file of a folder too) and resumable ones. The bytes wait in a
// staging file inside the storage root (same file system, so the last step is
// a rename), and only an entry the catalogue accepted is ever put in place.
// The steps, in this order, each only after the one before succeeded:
//
//   seal     the staged bytes are synced and given the mode a new file gets
//   target   the stored path and link of the file name; its year directory
//            must take the file
//   lock     the stored path's lock is taken (storage/commit_intent.h); an
//            intent a dead process left there is finished or discarded first
//   intent   what is about to happen (staged file, target, digest, size and
//            a fresh commit id) is written and synced with the directory
//   ask      the catalogue registers the entry with the digest and the
//            commit id, in one transaction
//   place    the staged file is renamed over the stored path, whose
//            directory is then synced; a resumable upload's state is marked
//            finished
//   settle   the intent is removed and the lock released
//
// A process that dies anywhere between intent and settle leaves the intent;
// the next one (at start, in the sweep, or an upload of the same name) asks
// the catalogue whether that commit holds the entry and finishes the rename,
// or discards the staged bytes. So an upload is in the catalogue with its
// bytes in place, or not at all, and a re-upload keeps the previous bytes and
// entry until the new ones are committed. A storage failure is found before
// the catalogue is asked wherever it can be; a reader of the stored path sees
// the old bytes or the new ones, never a mix.

#include "database/pool.h"
#include "platform/codec/sha256.h"
#include "platform/system/descriptor.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Bytes staged in the storage root, waiting to be put in place.
struct StagedBytes {
    // Emptied once the bytes are renamed into place, or handed to recovery
    // (the catalogue may hold them): then nobody else may remove them.
    std::string path;
    int fd = -1;  // open on `path`
    // For a resumable upload: its id, and the answer its state keeps once
    // the bytes are in place.
    std::string resumable;
    std::string resumableResult;
};

// A plain upload's staging file (storage/staging.h names it): created by the
// upload or adopted from the form reader that spilled it, locked from its
// creation, and removed when it goes out of scope without having been put in
// place.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Takes over a file the form reader already spilled into the storage
    // root, with the descriptor that holds its lock.
    bool adopt(std::string path, platform::Descriptor locked, std::string& error);
    // Writes in-memory content to a new file in the storage root.
    bool create(std::string_view content, std::string& error);

    StagedBytes& bytes() { return bytes_; }

private:
    StagedBytes bytes_;
    platform::Descriptor fd_;
};

// Where an upload's file goes.
struct UploadTarget {
    std::string path;  // the stored path
    std::string link;  // its download link
};

// The catalogue's answer to an upload.
enum class CatalogueVerdict {
    Accepted,     // the entry is registered under the target
    Unreachable,  // the call failed or brought no answer; nothing was committed
    Unknown,      // the connection was lost after the call was sent: it may have committed
    RolledBack,   // an SQL error rolled the procedure's transaction back
    Refused,      // any other code, or none readable: the entry may not be stored
};
struct CatalogueAnswer {
    CatalogueVerdict verdict = CatalogueVerdict::Unreachable;
    std::int64_t fileId = 0;  // of the accepted entry
    // The digest and commit went with the entry; false for a catalogue
    // without recorded commits, whose digest is recorded after the rename.
    bool committed = false;
    // The bytes being replaced became a version under CommitRecord::keep.
    bool kept = false;
};

// What the catalogue records with the entry.
struct CommitRecord {
    std::string id;      // the commit: 32 lowercase hexadecimal digits
    std::string sha256;  // of the bytes, 64 lowercase hexadecimal digits; empty if unknown
    std::uint64_t size = 0;
    // Where the bytes now at the target go if the catalogue keeps them as a
    // version (storage/kept_bytes.h); empty: they are overwritten.
    std::string keep;
};

// The catalogue's answer read from the call that committed (or not) a
// restore: a failed call (Unknown when it may have committed nonetheless),
// or the result code in `code` and the values after it; kDone is Accepted,
// 5 RolledBack, any other Refused. The caller words the message.
template <class... T>
CatalogueAnswer commitAnswer(db::Cursor& cur, std::int64_t& code, T&... values) {
    CatalogueAnswer out;
    out.committed = true;
    code = -1;
    if (!cur.ok() || !cur.firstRow()) {
        out.verdict =
            cur.outcomeUnknown() ? CatalogueVerdict::Unknown : CatalogueVerdict::Unreachable;
        return out;
    }
    if (!cur.resultCode(code, values...)) code = -1;
    out.verdict = code == 0   ? CatalogueVerdict::Accepted
                  : code == 5 ? CatalogueVerdict::RolledBack
                              : CatalogueVerdict::Refused;
    return out;
}

// Asks the catalogue to register the upload under `target` with `record`;
// anything but Accepted says why in `message`. Its connection is back in the
// pool when it returns: the rename comes after it.
using AskCatalogue = std::function<CatalogueAnswer(
    const UploadTarget& target, const CommitRecord& record, std::string& message)>;

// The step a commit ended at.
enum class UploadCommit {
    Stored,                // in place; the digest recorded, or its failure reported
    SealFailed,            // the staged bytes could not be synced
    TargetUnusable,        // the stored path cannot take a file
    CatalogueUnreachable,  // whether it committed is unknown: recovery decides
    CatalogueRolledBack,
    CatalogueRefused,
    PlaceFailed,  // the catalogue accepted it but the rename failed: recovery retries
    // A dead process's commit of the same stored path is still to be
    // finished, and the catalogue cannot be asked about it now.
    RecoveryPending,
};

// Whether the commit stopped at the storage (the staged bytes or the stored
// path), not at the catalogue.
bool failedInStorage(UploadCommit result);

// Commits the upload of `fileName`, staged in `staged`, whose bytes hashed as
// `hash`. Every result but Stored and RecoveryPending tells the client's
// message in `message` (the file operation that failed, or the catalogue's
// answer). The staged file is left where it was on every result but Stored:
// the caller removes it or keeps it for another try, unless `staged.path`
// was emptied (CatalogueUnreachable, PlaceFailed), when the intent left for
// recovery names it.
// `placed`, when given, runs once the bytes are in place, before the intent
// goes.
UploadCommit commitUpload(db::Pool& pool, StagedBytes& staged, std::string_view fileName,
                          const platform::Sha256& hash, const AskCatalogue& ask,
                          std::string& message, const std::function<void()>& placed = {});

// The steps from lock to settle, for bytes already durable in the storage
// root (an upload's sealed staging file, or kept bytes a restore puts back):
// `staged.path` is renamed over `target.path` if the catalogue accepts
// `record`, and the bytes there before go to record.keep if the catalogue
// kept them. The results and what happens to `staged` are commitUpload's.
UploadCommit commitPlacement(db::Pool& pool, StagedBytes& staged, const UploadTarget& target,
                             const CommitRecord& record, const AskCatalogue& ask,
                             std::string& message, const std::function<void()>& placed = {});

// Puts kept bytes (storage/kept_bytes.h) back at `target`: a trashed entry's
// file, or a version that becomes current again (whose replaced bytes go to
// `keep`). Refused with TargetUnusable, and `message` saying so, when the
// blob is not there.
UploadCommit commitKeptPlacement(db::Pool& pool, const std::string& blob,
                                 const UploadTarget& target, const std::string& sha256,
                                 const std::string& keep, const AskCatalogue& ask,
                                 std::string& message);
