#pragma once

// What a commit that changes both the catalogue and a stored file is about to
// do, written down before the catalogue is asked, so that a process dying at
// any instant leaves enough behind for the next one to finish or discard it.
//
// One intent file per stored path, at the top of the storage root:
// ".commit-<year hash>-<name hash>". It is also that stored path's lock: a
// committer holds an flock on it from before the catalogue is asked until the
// disk agrees with the catalogue's answer, so two commits of one name (an
// upload and a removal, two uploads, an upload and a recovery, in any of the
// instances sharing the root) are ordered the same way in the catalogue and
// on the disk. A lock that can be taken has no live holder, as far as the
// lock reaches: always between processes of one kernel, not across hosts on
// some shared file systems; an intent written on another host is therefore
// judged only once it is older than kStaleAfter (storage/staging.h).
//
// The file is empty while its holder has not written an intent yet, and is
// removed by its holder once the disk agrees with the catalogue; one that
// outlives its holder is finished or discarded by storage/commit_recovery.h.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

struct CommitIntent {
    enum class Kind {
        Place,   // bytes staged to be renamed over the stored path
        Remove,  // the stored path to be removed with its entry
    };
    Kind kind = Kind::Place;
    std::string id;      // this commit: 32 lowercase hexadecimal digits
    std::string host;    // hostTag() of the writer
    std::string target;  // the stored path
    std::string link;    // its download link
    // Place only:
    // The staged file's name at the top of the storage root, or the kept
    // bytes (".kept/<blob>") a restore puts back.
    std::string staged;
    std::string sha256;  // of the staged bytes; empty when a restore never knew it
    std::uint64_t size = 0;
    std::string resumable;        // the resumable upload the bytes came from, if any
    std::string resumableResult;  // what its state keeps once finished (one line)
    // The blob (storage/kept_bytes.h) the bytes now at the target are renamed
    // to, if the catalogue keeps them (a version, the trash); empty: a place
    // overwrites them and a removal unlinks them.
    std::string keep;
};

// The intent as its file holds it, one "key value" line each.
std::string renderIntent(const CommitIntent& intent);
// Nothing when `text` is not a whole intent (a file its writer did not finish
// writing is one that was never acted on).
std::optional<CommitIntent> parseIntent(std::string_view text);

// A fresh commit id.
std::string newCommitId();

// ".commit-<year hash>-<name hash>" for a stored path; nothing when `target`
// is not one.
std::optional<std::string> intentNameOf(std::string_view target);
bool isIntentName(std::string_view name);

// The lock on one stored path, and the intent written under it.
class TargetLock {
public:
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;
    TargetLock(TargetLock&& other) noexcept;
    TargetLock& operator=(TargetLock&&) = delete;
    // Removes the intent file unless an intent written under the lock (or
    // found there) is still to be acted on; then releases the lock.
    ~TargetLock();

    // Waits until this process holds the lock of stored path `target`.
    // Nothing, with `error` said as a file operation's failure, when the
    // intent file cannot be made.
    static std::optional<TargetLock> acquire(const std::string& root, const std::string& target,
                                             std::string& error);
    // The lock of intent file `name` at the top of `root` when nobody holds
    // it; nothing when a live committer does or the file is gone.
    static std::optional<TargetLock> tryAcquire(const std::string& root, const std::string& name);

    // The intent a holder before this one left unfinished, if any.
    const std::optional<CommitIntent>& pending() const { return pending_; }
    // The modification time of the intent file when the lock was taken.
    std::time_t writtenAt() const { return writtenAt_; }

    // Writes `intent` and makes it durable (the file, then the storage
    // root's directory, so the staged file's name is durable too).
    bool write(const CommitIntent& intent, std::string& error);
    // The intent, written or found, is done with: the file goes when the lock
    // does.
    void settle();
    // The intent file stays as it is when the lock goes.
    void leave() { unsettled_ = true; }

private:
    TargetLock(std::string root, std::string path, int fd);

    std::string root_;
    std::string path_;
    int fd_ = -1;
    std::time_t writtenAt_ = 0;
    std::optional<CommitIntent> pending_;
    bool unsettled_ = false;  // an intent is on file that must outlive this lock
};

// Makes the directory entries of `dir` durable.
bool syncDirectory(const std::string& dir);
