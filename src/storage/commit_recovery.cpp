#include "storage/commit_recovery.h"

#include "database/procedure_call.h"
#include "platform/http/tus.h"
#include "platform/system/directory.h"
#include "storage/kept_bytes.h"
#include "storage/staging.h"
#include "storage/storage_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <vector>

namespace {

OptionalFeature uploadCommits(
    "upload commits not recorded: the catalogue database has no p_sys_upload_commit_of (load "
    "db/09_upload_commits.sql); after a crash a re-upload keeps its old bytes");

constexpr CallTexts kRecoveryTexts{.withError = true, .feature = &uploadCommits};
constexpr CallTexts kLinkTexts{.withError = true};

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool regularFile(const std::string& path, std::uint64_t* size = nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Whether the catalogue has an entry under `link`; nothing when it cannot
// be asked.
std::optional<bool> entryExists(db::Pool& pool, const std::string& link) {
    std::string error;
    auto cur = callProcedure(pool, db::Retry::OnLostConnection, "call p_web_get_link_file(?)",
                             {link}, kLinkTexts, error);
    if (!cur) {
        std::cerr << "[varnelo] commit recovery: " << error << std::endl;
        return std::nullopt;
    }
    return cur->firstRow();
}

CommitVerdict uploadVerdict(db::Pool& pool, const CommitIntent& intent) {
    std::string error;
    unsigned status = 0;
    auto cur = callProcedure(pool, db::Retry::OnLostConnection, "call p_sys_upload_commit_of(?)",
                             {intent.link}, kRecoveryTexts, {error, status});
    if (cur) {
        uploadCommits.returned();
        std::int64_t fileId = 0;
        std::string commit;
        if (!cur->firstRow()) return CommitVerdict::NotCommitted;
        if (!cur->scan(fileId, commit)) return CommitVerdict::Unknown;
        return commit == intent.id ? CommitVerdict::Committed : CommitVerdict::NotCommitted;
    }
    if (status != kFeatureMissingStatus) {
        std::cerr << "[varnelo] commit recovery: " << error << std::endl;
        return CommitVerdict::Unknown;
    }
    // Without recorded commits only a new name can be told apart: an entry
    // whose stored file does not exist yet can only be waiting for these
    // bytes.
    const auto exists = entryExists(pool, intent.link);
    if (!exists) return CommitVerdict::Unknown;
    return *exists && !regularFile(intent.target) ? CommitVerdict::Committed
                                                  : CommitVerdict::NotCommitted;
}

// The state of the resumable upload the bytes came from, marked finished as
// the commit would have, so its client learns the answer it lost.
void finishResumable(const CommitIntent& intent) {
    if (intent.resumable.empty()) return;
    const platform::tus::Store store(storageRoot(), {});
    auto up = store.saved(intent.resumable);
    if (!up || up->finished) return;
    if (!store.markFinished(intent.resumable, intent.resumableResult)) {
        std::cerr << "[varnelo] commit recovery: cannot mark resumable upload " << intent.resumable
                  << " finished" << std::endl;
    }
}

Resolution resolvePlace(db::Pool& pool, TargetLock& lock, const CommitIntent& intent) {
    const CommitVerdict verdict = catalogueVerdict(pool, intent);
    if (verdict == CommitVerdict::Unknown) return Resolution::Unresolved;
    if (verdict == CommitVerdict::NotCommitted) {
        lock.settle();
        return Resolution::Discarded;
    }
    const std::string staged = storagePath(intent.staged);
    std::uint64_t size = 0;
    if (regularFile(staged, &size)) {
        if (size != intent.size) {
            // Not the bytes the catalogue was told of: better the entry's
            // file missing (reported) than holding other bytes.
            std::cerr << "[varnelo] commit recovery: " << staged << " holds " << size
                      << " bytes, not the " << intent.size << " committed; left in place"
                      << std::endl;
            lock.settle();
            return Resolution::Discarded;
        }
        if (!intent.keep.empty() && !regularFile(keptPath(intent.keep)) &&
            regularFile(intent.target)) {
            // The bytes being replaced were not kept yet: only if the
            // catalogue made them a version do they go there.
            const auto known = blobKnown(pool, intent.keep);
            if (!known) return Resolution::Unresolved;
            const int err = *known ? keepReplacedBytes(intent.target, intent.keep) : 0;
            if (err != 0 && err != ENOENT) {
                std::cerr << "[varnelo] commit recovery: "
                          << fsError("rename", keptPath(intent.keep), err) << std::endl;
                return Resolution::Unresolved;
            }
        }
        if (::rename(staged.c_str(), intent.target.c_str()) != 0) {
            std::cerr << "[varnelo] commit recovery: " << fsError("rename", intent.target, errno)
                      << std::endl;
            return Resolution::Unresolved;
        }
        syncDirectory(directoryOf(intent.target));
    }
    // A staged file that is gone was renamed into place before the crash.
    finishResumable(intent);
    lock.settle();
    return Resolution::Finished;
}

Resolution resolveRemove(db::Pool& pool, TargetLock& lock, const CommitIntent& intent) {
    const CommitVerdict verdict = catalogueVerdict(pool, intent);
    if (verdict == CommitVerdict::Unknown) return Resolution::Unresolved;
    if (verdict == CommitVerdict::NotCommitted) {
        lock.settle();
        return Resolution::Discarded;
    }
    if (!insideStorageRoot(intent.target)) {
        lock.settle();
        return Resolution::Finished;
    }
    // To the trash if the catalogue put the entry there, gone otherwise.
    bool keep = false;
    if (!intent.keep.empty() && regularFile(intent.target)) {
        const auto known = blobKnown(pool, intent.keep);
        if (!known) return Resolution::Unresolved;
        keep = *known;
    }
    if (keep) {
        const int err = keepBytes(intent.target, intent.keep);
        if (err != 0 && err != ENOENT) {
            std::cerr << "[varnelo] commit recovery: "
                      << fsError("rename", keptPath(intent.keep), err) << std::endl;
            return Resolution::Unresolved;
        }
    } else if (::unlink(intent.target.c_str()) == 0) {
        syncDirectory(directoryOf(intent.target));
    }
    lock.settle();
    return Resolution::Finished;
}

std::vector<std::string> intentNames(const std::string& root) {
    std::vector<std::string> out = platform::directoryNames(root);
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const std::string& name) { return !isIntentName(name); }),
              out.end());
    return out;
}

// The staged file an intent that cannot be taken names, read without its
// lock (a live holder may be rewriting it; then it names nothing).
std::optional<std::string> stagedNamedBy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto intent = parseIntent(text);
    if (!intent || intent->kind != CommitIntent::Kind::Place) return std::nullopt;
    return intent->staged;
}

}  // namespace

CommitVerdict catalogueVerdict(db::Pool& pool, const CommitIntent& intent) {
    if (intent.kind == CommitIntent::Kind::Place) return uploadVerdict(pool, intent);
    const auto exists = entryExists(pool, intent.link);
    if (!exists) return CommitVerdict::Unknown;
    return *exists ? CommitVerdict::NotCommitted : CommitVerdict::Committed;
}

Resolution resolveIntent(db::Pool& pool, TargetLock& lock, const CommitIntent& intent) {
    return intent.kind == CommitIntent::Kind::Place ? resolvePlace(pool, lock, intent)
                                                    : resolveRemove(pool, lock, intent);
}

namespace {
std::atomic<bool> recoveryAsked{false};
}  // namespace

std::optional<std::set<std::string>> namesInIntents(const std::string& root) {
    std::set<std::string> out;
    for (const std::string& name : intentNames(root)) {
        std::ifstream in(root + "/" + name, std::ios::binary);
        if (!in) continue;  // settled since it was listed
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (text.empty()) continue;  // a lock taken, nothing written yet
        const auto intent = parseIntent(text);
        if (!intent) return std::nullopt;
        if (intent->kind == CommitIntent::Kind::Place) out.insert(intent->staged);
        if (!intent->keep.empty()) out.insert(keptName(intent->keep));
    }
    return out;
}

void wantRecovery() { recoveryAsked.store(true); }

bool recoveryWanted() { return recoveryAsked.exchange(false); }

std::vector<IntentFile> inspectIntents(const std::string& root, std::time_t now) {
    std::vector<IntentFile> out;
    for (const std::string& name : intentNames(root)) {
        const std::string path = root + "/" + name;
        IntentFile file;
        file.name = name;
        auto lock = TargetLock::tryAcquire(root, name);
        if (!lock) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            file.state = IntentFile::State::Committing;
            file.idle = std::max<std::time_t>(0, now - st.st_mtime);
            std::ifstream in(path, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            if (const auto intent = parseIntent(text)) file.target = intent->target;
            out.push_back(std::move(file));
            continue;
        }
        // Looked at, never acted on: the file stays as it is.
        lock->leave();
        file.idle = std::max<std::time_t>(0, now - lock->writtenAt());
        if (const auto& pending = lock->pending()) {
            file.target = pending->target;
            if (pending->host != hostTag() && file.idle <= kStaleAfter) {
                file.state = IntentFile::State::Waiting;
            }
        } else if (file.idle <= kEmptyIntentGrace) {
            file.state = IntentFile::State::Waiting;
        }
        out.push_back(std::move(file));
    }
    return out;
}

RecoveryReport recoverCommits(db::Pool& pool, const std::string& root, std::time_t now) {
    RecoveryReport report;
    for (const std::string& name : intentNames(root)) {
        const std::string path = root + "/" + name;
        auto lock = TargetLock::tryAcquire(root, name);
        if (!lock) {
            if (auto staged = stagedNamedBy(path)) report.stagedInUse.insert(*staged);
            continue;
        }
        const auto& pending = lock->pending();
        const std::time_t age = now - lock->writtenAt();
        if (!pending) {
            // Its holder died between making the file and writing to it (an
            // old one goes with the lock); a live holder on another host,
            // whose lock may not reach here, writes at once.
            if (age <= kEmptyIntentGrace) {
                lock->leave();
                wantRecovery();
            }
            continue;
        }
        const CommitIntent intent = *pending;
        // A free lock proves the holder gone only on this kernel.
        if (intent.host != hostTag() && age <= kStaleAfter) {
            if (intent.kind == CommitIntent::Kind::Place) report.stagedInUse.insert(intent.staged);
            continue;
        }
        switch (resolveIntent(pool, *lock, intent)) {
            case Resolution::Finished:
                ++report.finished;
                break;
            case Resolution::Discarded:
                ++report.discarded;
                break;
            case Resolution::Unresolved:
                ++report.unresolved;
                wantRecovery();
                if (intent.kind == CommitIntent::Kind::Place) {
                    report.stagedInUse.insert(intent.staged);
                }
                break;
        }
    }
    return report;
}
