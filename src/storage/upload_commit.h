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
//   ask      the catalogue registers the entry under that path and link
//   place    the staged file is renamed over the stored path, whose
//            directory is then synced
//   digest   the digest of the bytes as they arrived is recorded
//
// A storage failure is found before the catalogue is asked wherever it can
// be, so no entry points at a missing or partial file; a reader of the stored
// path sees the old bytes or the new ones, never a mix.

#include "database/pool.h"
#include "platform/codec/sha256.h"
#include "platform/system/descriptor.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Bytes staged in the storage root, waiting to be put in place.
struct StagedBytes {
    std::string path;  // emptied once the bytes are renamed into place
    int fd = -1;       // open on `path`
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
    Unreachable,  // the call failed or brought no answer
    RolledBack,   // an SQL error rolled the procedure's transaction back
    Refused,      // any other code, or none readable: the entry may not be stored
};
struct CatalogueAnswer {
    CatalogueVerdict verdict = CatalogueVerdict::Unreachable;
    std::int64_t fileId = 0;  // of the accepted entry
};

// Asks the catalogue to register the upload under `target`; anything but
// Accepted says why in `message`. Its connection is back in the pool when it
// returns: the rename and the digest come after it.
using AskCatalogue =
    std::function<CatalogueAnswer(const UploadTarget& target, std::string& message)>;

// The step a commit ended at.
enum class UploadCommit {
    Stored,          // in place; the digest recorded, or its failure reported
    SealFailed,      // the staged bytes could not be synced
    TargetUnusable,  // the stored path cannot take a file
    CatalogueUnreachable,
    CatalogueRolledBack,
    CatalogueRefused,
    PlaceFailed,  // the catalogue accepted it but the rename failed
};

// Whether the commit stopped at the storage (the staged bytes or the stored
// path), not at the catalogue.
bool failedInStorage(UploadCommit result);

// Commits the upload of `fileName`, staged in `staged`, whose bytes hashed as
// `hash`. Every result but Stored tells the client's message in `message`
// (the file operation that failed, or the catalogue's refusal). The staged
// file is left where it was on every result but Stored: the caller removes it
// or keeps it for another try.
UploadCommit commitUpload(db::Pool& pool, StagedBytes& staged, std::string_view fileName,
                          const platform::Sha256& hash, const AskCatalogue& ask,
                          std::string& message);
