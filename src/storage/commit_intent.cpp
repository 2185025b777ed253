/*
 * Writes a commit's plan as a small text file, reads it back, and uses that same file's flock as
 * the lock on one stored path. Both ways of taking the lock open the file, flock it, check that
 * its name still leads to it, and parse whatever an earlier holder left. A holder calls write
 * before acting on the plan and settle once it is carried out. Between those calls unsettled_ is
 * what tells the destructor to leave the file for recovery instead of unlinking it.
 */
#include "storage/commit_intent.h"

#include "platform/codec/crypto.h"
#include "platform/http/tus.h"
#include "platform/system/descriptor.h"
#include "storage/kept_bytes.h"
#include "storage/storage_tree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace {

constexpr std::string_view kIntentPrefix = ".commit-";
constexpr std::string_view kFirstLine = "varnelo-intent 1";
// The last line: an intent without it was cut short while being written.
constexpr std::string_view kLastLine = "end";
// Far above any intent's size: a bigger file is not one.
constexpr std::size_t kMaxIntentBytes = 8192;

bool lowerHex(std::string_view text, std::size_t size) {
    return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Reads with pread at its own offset, so the descriptor's file position stays at the start for
// write. The size test comes before each read: with full reads, 8192 bytes still allow one more,
// and the 9216 then returned are over the bound parseIntent refuses.
std::string readAll(int fd) {
    std::string out;
    char buf[1024];
    off_t at = 0;
    while (out.size() <= kMaxIntentBytes) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

// Holds the lock on `fd` only if it is still the file at `path`: the holder
// before may have removed it (and someone made a new one) while we waited.
bool stillNamed(int fd, const std::string& path, struct stat& held) {
    // fstat goes first because both callers take the modification time from `held`. lstat sees a
    // symbolic link as itself, so a link put under the name does not match.
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && sameFile(held, named);
}

}  // namespace

std::string renderIntent(const CommitIntent& intent) {
    std::string out(kFirstLine);
    out += '\n';
    // Values go out unescaped, so none may contain a newline. An empty one still leaves "key "
    // with its space, which parseIntent needs to split the line.
    const auto line = [&out](std::string_view key, std::string_view value) {
        out.append(key).append(" ").append(value).append("\n");
    };
    line("kind", intent.kind == CommitIntent::Kind::Place ? "place" : "remove");
    line("id", intent.id);
    line("host", intent.host);
    line("target", intent.target);
    line("link", intent.link);
    if (intent.kind == CommitIntent::Kind::Place) {
        line("staged", intent.staged);
        line("sha256", intent.sha256);
        line("size", std::to_string(intent.size));
        line("resumable", intent.resumable);
        line("result", intent.resumableResult);
    }
    if (!intent.keep.empty()) line("keep", intent.keep);
    out.append(kLastLine).append("\n");
    return out;
}

std::optional<CommitIntent> parseIntent(std::string_view text) {
    if (text.size() > kMaxIntentBytes) return std::nullopt;
    CommitIntent out;
    bool first = true;
    bool ended = false;
    bool kind = false;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        // Each line must end in a newline, the last one too, so a file cut off inside "end" is
        // refused.
        if (eol == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        if (ended) return std::nullopt;
        if (first) {
            if (line != kFirstLine) return std::nullopt;
            first = false;
            continue;
        }
        if (line == kLastLine) {
            ended = true;
            continue;
        }
        // Only the first space separates, so a value may hold spaces itself: "target /a b" gives
        // the value "/a b".
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, space);
        const std::string value(line.substr(space + 1));
        if (key == "kind") {
            if (value != "place" && value != "remove") return std::nullopt;
            out.kind = value == "place" ? CommitIntent::Kind::Place : CommitIntent::Kind::Remove;
            // Remembered apart from out.kind, whose default is Place: an intent without a kind
            // line would otherwise pass as a placement.
            kind = true;
        } else if (key == "id") {
            out.id = value;
        } else if (key == "host") {
            out.host = value;
        } else if (key == "target") {
            out.target = value;
        } else if (key == "link") {
            out.link = value;
        } else if (key == "staged") {
            out.staged = value;
        } else if (key == "sha256") {
            out.sha256 = value;
        } else if (key == "size") {
            const auto* end = value.data() + value.size();
            // The number must use up the whole value: "12x" stops at the x and is refused. The
            // empty value needs its own test, since there the parser stops exactly at the end.
            if (value.empty() || std::from_chars(value.data(), end, out.size).ptr != end) {
                return std::nullopt;
            }
        } else if (key == "resumable") {
            out.resumable = value;
        } else if (key == "result") {
            out.resumableResult = value;
        } else if (key == "keep") {
            out.keep = value;
        } else {
            return std::nullopt;
        }
    }
    // The link is derived again from the target and must equal the one written, because recovery
    // asks the catalogue by link but changes the file at target.
    if (!ended || !kind || !lowerHex(out.id, 32) || !intentNameOf(out.target) ||
        linkOfStoredPath(out.target) != out.link) {
        return std::nullopt;
    }
    if (!out.keep.empty() && !isBlobName(out.keep)) return std::nullopt;
    if (out.kind == CommitIntent::Kind::Place) {
        // Only a name at the top of the storage root or a kept blob, never
        // another path.
        const bool stagedName = !out.staged.empty() && out.staged.find('/') == std::string::npos &&
                                out.staged[0] == '.' && out.staged != "." && out.staged != "..";
        if ((!stagedName && !keptBlobOf(out.staged)) ||
            (!out.sha256.empty() && !lowerHex(out.sha256, 64)) ||
            (!out.resumable.empty() && !platform::tus::validId(out.resumable))) {
            return std::nullopt;
        }
    }
    return out;
}

std::string newCommitId() { return platform::randomHex(16); }

// Built from the two hashes alone, so every commit to one stored path meets at the same file. The
// hex check also keeps slashes out: the name is 8 + 32 + 1 + 32 = 73 characters directly under the
// root.
std::optional<std::string> intentNameOf(std::string_view target) {
    const std::string link = linkOfStoredPath(target);
    if (link.empty()) return std::nullopt;
    const auto segments = linkSegments(link);
    if (!segments || !lowerHex(segments->yearHash, 32) || !lowerHex(segments->nameHash, 32)) {
        return std::nullopt;
    }
    return std::string(kIntentPrefix) + std::string(segments->yearHash) + "-" +
           std::string(segments->nameHash);
}

bool isIntentName(std::string_view name) {
    if (name.substr(0, kIntentPrefix.size()) != kIntentPrefix) return false;
    const std::string_view rest = name.substr(kIntentPrefix.size());
    // 65 is 32 digits, a dash at index 32 and 32 more digits from index 33. The size is tested
    // first, so the index and substr stay in range.
    return rest.size() == 65 && rest[32] == '-' && lowerHex(rest.substr(0, 32), 32) &&
           lowerHex(rest.substr(33), 32);
}

bool syncDirectory(const std::string& dir) {
    const platform::Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.fd() >= 0 && ::fsync(fd.fd()) == 0;
}

TargetLock::TargetLock(std::string root, std::string path, int fd)
    : root_(std::move(root)), path_(std::move(path)), fd_(fd) {}

TargetLock::TargetLock(TargetLock&& other) noexcept
    : root_(std::move(other.root_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      writtenAt_(other.writtenAt_),
      pending_(std::move(other.pending_)),
      unsettled_(other.unsettled_) {}

TargetLock::~TargetLock() {
    if (fd_ < 0) return;
    // Removed while still locked, so nobody waiting takes a file that is gone.
    if (!unsettled_) ::unlink(path_.c_str());
    ::close(fd_);
}

std::optional<TargetLock> TargetLock::acquire(const std::string& root, const std::string& target,
                                              std::string& error) {
    const auto name = intentNameOf(target);
    if (!name) {
        error = fsError("open", target, EINVAL);
        return std::nullopt;
    }
    const std::string path = root + "/" + *name;
    // Each round opens the path afresh: after waiting, the locked file may no longer be the one
    // under that name, and holding it would exclude nobody.
    for (;;) {
        platform::Descriptor fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (fd.fd() < 0) {
            error = fsError("open", path, errno);
            return std::nullopt;
        }
        int rc = 0;
        while ((rc = ::flock(fd.fd(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            error = fsError("lock", path, errno);
            return std::nullopt;
        }
        struct stat held {};
        if (!stillNamed(fd.fd(), path, held)) continue;
        TargetLock lock(root, path, fd.release());
        lock.writtenAt_ = held.st_mtime;
        lock.pending_ = parseIntent(readAll(lock.fd_));
        // A found intent counts as unsettled at once, so dropping the lock without settle keeps
        // it. An empty or unparsable file leaves this false and is removed with the lock.
        lock.unsettled_ = lock.pending_.has_value();
        return lock;
    }
}

// Never creates the file and never waits. Taking the lock is not a pure look: a file without a
// whole intent is deleted when the result is destroyed, unless leave() was called, as
// inspectIntents does.
std::optional<TargetLock> TargetLock::tryAcquire(const std::string& root, const std::string& name) {
    if (!isIntentName(name)) return std::nullopt;
    const std::string path = root + "/" + name;
    // O_RDWR: NFS grants an exclusive flock only to a writable descriptor.
    platform::Descriptor fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.fd() < 0 || ::flock(fd.fd(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    struct stat held {};
    if (!stillNamed(fd.fd(), path, held) || !S_ISREG(held.st_mode)) return std::nullopt;
    TargetLock lock(root, path, fd.release());
    lock.writtenAt_ = held.st_mtime;
    lock.pending_ = parseIntent(readAll(lock.fd_));
    lock.unsettled_ = lock.pending_.has_value();
    return lock;
}

// Replaces whatever the file held, so an intent found in pending() has to be resolved before this
// is called.
bool TargetLock::write(const CommitIntent& intent, std::string& error) {
    const std::string text = renderIntent(intent);
    int err = 0;
    // Truncating does not move the file position, so without the seek a second write would start
    // past the end and leave a gap of zero bytes before the text.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
        error = fsError("write", path_, errno);
        return false;
    }
    if (!platform::writeAll(fd_, text, &err)) {
        error = fsError("write", path_, err);
        return false;
    }
    if (::fsync(fd_) != 0 || !syncDirectory(root_)) {
        error = fsError("sync", path_, errno);
        // Whether it reached the disk is unknown: it stays for recovery.
        unsettled_ = true;
        return false;
    }
    // From here the file outlives the lock, and a crash too, until settle is called.
    unsettled_ = true;
    pending_.reset();
    return true;
}

// Touches only memory; the unlink happens in the destructor, still under the lock. It empties what
// pending() refers to, which is why recoverCommits copies the intent before resolving it.
void TargetLock::settle() {
    unsettled_ = false;
    pending_.reset();
}
