#include "storage/upload_commit.h"

#include "platform/system/crash_point.h"
#include "storage/commit_intent.h"
#include "storage/commit_recovery.h"
#include "storage/file_digest.h"
#include "storage/kept_bytes.h"
#include "storage/staging.h"
#include "storage/storage_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

StagedFile::~StagedFile() {
    // Removed before the descriptor, and with it the lock, goes.
    if (!bytes_.path.empty()) ::unlink(bytes_.path.c_str());
    fd_.close();
}

bool StagedFile::adopt(std::string path, platform::Descriptor locked, std::string& error) {
    bytes_.path = std::move(path);
    fd_ = std::move(locked);
    bytes_.fd = fd_.fd();
    if (fd_.fd() < 0) {
        error = fsError("open", bytes_.path, EBADF);
        return false;
    }
    return true;
}

bool StagedFile::create(std::string_view content, std::string& error) {
    std::string path = storagePath(stagingPrefix() + "XXXXXX");
    fd_ = platform::createLocked(path);
    bytes_.fd = fd_.fd();
    if (fd_.fd() < 0) {
        error = fsError("open", path, errno);
        return false;
    }
    bytes_.path = path;
    int err = 0;
    if (!platform::writeAll(fd_.fd(), content, &err)) {
        error = fsError("write", bytes_.path, err);
        return false;
    }
    return true;
}

bool failedInStorage(UploadCommit result) {
    return result == UploadCommit::SealFailed || result == UploadCommit::TargetUnusable ||
           result == UploadCommit::PlaceFailed;
}

UploadCommit commitUpload(db::Pool& pool, StagedBytes& staged, std::string_view fileName,
                          const platform::Sha256& hash, const AskCatalogue& ask,
                          std::string& message, const std::function<void()>& placed) {
    // seal: durable bytes, with the mode a file created in place would get.
    static const mode_t mode = 0666 & ~currentUmask();
    struct stat st {};
    if (::fchmod(staged.fd, mode) != 0 || ::fsync(staged.fd) != 0 || ::fstat(staged.fd, &st) != 0) {
        message = fsError("sync", staged.path, errno);
        return UploadCommit::SealFailed;
    }
    platform::crashPoint("after-staging");

    // target: checked before the catalogue is asked, so no entry points at a
    // file that cannot be stored.
    auto [realPath, yearHash, nameHash] = getFileRealName(fileName);
    const UploadTarget target{std::move(realPath), downloadLink(yearHash, nameHash)};
    if (!storableTarget(target.path, message)) return UploadCommit::TargetUnusable;

    CommitRecord record{newCommitId(),
                        platform::digestHex(hash.digest()),
                        static_cast<std::uint64_t>(st.st_size),
                        {}};
    if (versionsKept()) record.keep = newBlobName();
    return commitPlacement(pool, staged, target, record, ask, message, placed);
}

UploadCommit commitPlacement(db::Pool& pool, StagedBytes& staged, const UploadTarget& target,
                             const CommitRecord& record, const AskCatalogue& ask,
                             std::string& message, const std::function<void()>& placed) {
    // lock: one commit of this stored path at a time, in every instance.
    auto lock = TargetLock::acquire(storageRoot(), target.path, message);
    if (!lock) return UploadCommit::TargetUnusable;
    // The staged bytes' name relative to the root: a staging file at its top,
    // or kept bytes in their folder.
    const std::string rootPrefix = storageRoot() + "/";
    const std::string stagedName = staged.path.substr(0, rootPrefix.size()) == rootPrefix
                                       ? staged.path.substr(rootPrefix.size())
                                       : staged.path.substr(staged.path.rfind('/') + 1);
    if (const auto pending = lock->pending()) {
        const Resolution resolution = resolveIntent(pool, *lock, *pending);
        if (resolution == Resolution::Unresolved) return UploadCommit::RecoveryPending;
        // An earlier try of these very bytes (a resumable upload asked again
        // after the catalogue did not answer) that the catalogue did commit.
        if (resolution == Resolution::Finished && pending->kind == CommitIntent::Kind::Place &&
            pending->staged == stagedName) {
            staged.path.clear();
            if (placed) placed();
            return UploadCommit::Stored;
        }
    }

    // intent
    CommitIntent intent;
    intent.kind = CommitIntent::Kind::Place;
    intent.id = record.id;
    intent.host = hostTag();
    intent.target = target.path;
    intent.link = target.link;
    intent.staged = stagedName;
    intent.sha256 = record.sha256;
    intent.size = record.size;
    intent.resumable = staged.resumable;
    intent.resumableResult = staged.resumableResult;
    intent.keep = record.keep;
    if (!lock->write(intent, message)) {
        // The catalogue was not asked: nothing to finish.
        lock->settle();
        return UploadCommit::SealFailed;
    }
    platform::crashPoint("after-intent");

    // ask
    CatalogueAnswer answer = ask(target, record, message);
    if (answer.verdict == CatalogueVerdict::Unknown) {
        // The connection was lost after the call was sent: ask at once
        // whether it took, on a new connection, so a database that is still
        // there answers this upload truthfully now.
        switch (catalogueVerdict(pool, intent)) {
            case CommitVerdict::Committed:
                answer.verdict = CatalogueVerdict::Accepted;
                break;
            case CommitVerdict::NotCommitted:
                answer.verdict = CatalogueVerdict::Unreachable;
                break;
            case CommitVerdict::Unknown:
                break;
        }
    }
    switch (answer.verdict) {
        case CatalogueVerdict::Accepted:
            break;
        case CatalogueVerdict::Unknown:
            // The entry may have been committed with an answer that never
            // came back: the intent and the staged bytes stay for recovery.
            staged.path.clear();
            wantRecovery();
            return UploadCommit::CatalogueUnreachable;
        case CatalogueVerdict::Unreachable:
            lock->settle();
            return UploadCommit::CatalogueUnreachable;
        case CatalogueVerdict::RolledBack:
            lock->settle();
            return UploadCommit::CatalogueRolledBack;
        case CatalogueVerdict::Refused:
            lock->settle();
            return UploadCommit::CatalogueRefused;
    }
    platform::crashPoint("after-catalogue");

    // place: the replaced bytes get their version's name first, then one
    // rename, so a reader sees the old file or the new one.
    if (answer.kept && !record.keep.empty()) {
        const int err = keepReplacedBytes(target.path, record.keep);
        if (err != 0 && err != ENOENT) {
            message = fsError("rename", keptPath(record.keep), err);
            staged.path.clear();
            wantRecovery();
            return UploadCommit::PlaceFailed;
        }
        platform::crashPoint("after-keep");
    }
    if (::rename(staged.path.c_str(), target.path.c_str()) != 0) {
        message = fsError("rename", target.path, errno);
        // The catalogue holds the entry: recovery tries the rename again.
        staged.path.clear();
        wantRecovery();
        return UploadCommit::PlaceFailed;
    }
    staged.path.clear();
    syncDirectory(target.path.substr(0, target.path.rfind('/')));
    platform::crashPoint("after-rename");
    // A catalogue without recorded commits takes the digest now: of the
    // bytes as they arrived, never read again from the disk.
    if (!answer.committed && answer.fileId != 0 && !record.sha256.empty()) {
        recordFileDigest(pool, answer.fileId, target.path, record.sha256);
    }
    if (placed) placed();

    // settle
    lock->settle();
    return UploadCommit::Stored;
}

UploadCommit commitKeptPlacement(db::Pool& pool, const std::string& blob,
                                 const UploadTarget& target, const std::string& sha256,
                                 const std::string& keep, const AskCatalogue& ask,
                                 std::string& message) {
    StagedBytes kept;
    kept.path = keptPath(blob);
    struct stat st {};
    if (!isBlobName(blob) || ::lstat(kept.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        message = fsError("stat", kept.path, ENOENT);
        return UploadCommit::TargetUnusable;
    }
    if (!storableTarget(target.path, message)) return UploadCommit::TargetUnusable;
    const CommitRecord record{newCommitId(), sha256, static_cast<std::uint64_t>(st.st_size), keep};
    // Current again from now on: a client that has the replaced bytes with a
    // later time would otherwise be told its copy is still fresh.
    return commitPlacement(pool, kept, target, record, ask, message,
                           [&target] { ::utimensat(AT_FDCWD, target.path.c_str(), nullptr, 0); });
}
