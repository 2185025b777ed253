#include "storage/stored_removal.h"

#include "storage/commit_recovery.h"
#include "storage/kept_bytes.h"
#include "storage/staging.h"
#include "storage/storage_tree.h"

#include <unistd.h>

#include <cerrno>

std::optional<TargetLock> beginRemoval(db::Pool& pool, const std::string& target,
                                       const std::string& keep, bool& pending, std::string& error) {
    pending = false;
    auto lock = TargetLock::acquire(storageRoot(), target, error);
    if (!lock) return std::nullopt;
    if (const auto found = lock->pending()) {
        if (resolveIntent(pool, *lock, *found) == Resolution::Unresolved) {
            pending = true;
            error = "an unfinished commit of " + target + " waits for the catalogue";
            return std::nullopt;
        }
    }
    CommitIntent intent;
    intent.kind = CommitIntent::Kind::Remove;
    intent.id = newCommitId();
    intent.host = hostTag();
    intent.target = target;
    intent.link = linkOfStoredPath(target);
    intent.keep = keep;
    if (!lock->write(intent, error)) {
        lock->settle();
        return std::nullopt;
    }
    return lock;
}

int finishRemoval(TargetLock& lock, const std::string& target, const std::string& keep) {
    if (!keep.empty()) {
        const int err = keepBytes(target, keep);
        // Nothing there to keep: the trash holds the entry without bytes,
        // as the catalogue held it, and the removal says the file failed.
        if (err == 0 || err == ENOENT) {
            lock.settle();
            return err;
        }
        // The trash names bytes that are still at the stored path: the
        // intent stays, and recovery tries the rename again.
        wantRecovery();
        return err;
    }
    if (::unlink(target.c_str()) != 0) {
        const int err = errno;
        // The catalogue no longer names it either way; a file that cannot go
        // is reported, and retrying it is recovery's job no better than ours.
        lock.settle();
        return err;
    }
    syncDirectory(target.substr(0, target.rfind('/')));
    lock.settle();
    return 0;
}
