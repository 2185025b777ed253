/*
 * Stores files under the SHA-256 of their bytes. A capture opens the source once, gives its bytes
 * a temporary name in the store by hard link or by copy, hashes them through the same descriptor,
 * and only then renames them to their digest. A store that finds it cannot link switches to
 * copying for the rest of its life. Nothing is durable until sync() is called after the captures.
 * The free functions for hashing, copying and syncing work without a store and report failures
 * through their result and `error`.
 */
#include "ops/object_store.h"

#include "ops/db_client.h"
#include "platform/codec/sha256.h"
#include "platform/system/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ops {

namespace {

std::string errorText(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + ops::errnoText(err);
}

// Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

ReadBuffer readBuffer() { return ReadBuffer(std::size_t{1} << 20U); }

// Starts at the descriptor's current offset and leaves it at the end, so a second call on the same
// descriptor would hash nothing. `size` counts the bytes actually read, not what fstat reported,
// and is meaningful only when a digest is returned.
std::optional<std::string> hashFd(int fd, std::uint64_t& size, ReadBuffer& buf) {
    platform::Sha256 hash;
    size = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        size += static_cast<std::uint64_t>(n);
    }
    return platform::digestHex(hash.digest());
}

FileIdentity FileIdentity::of(const struct stat& st) {
    FileIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = nanoseconds(st.st_mtim);
    id.ctimeNs = nanoseconds(st.st_ctim);
    return id;
}

std::string FileIdentity::text() const {
    return std::to_string(dev) + ":" + std::to_string(ino) + ":" + std::to_string(size) + ":" +
           std::to_string(mtimeNs) + ":" + std::to_string(ctimeNs);
}

std::optional<FileIdentity> FileIdentity::parse(const std::string& text) {
    FileIdentity id;
    const char* p = text.data();
    const char* end = p + text.size();
    // Reads one number at `p` and steps over the colon behind it. The first four must be followed
    // by a colon and the fifth must end the text, so "1:2:3:4:5" parses while "1:2:3:4" and
    // "1:2:3:4:5:" do not.
    const auto field = [&](auto& out, bool last) {
        const auto [ptr, ec] = std::from_chars(p, end, out);
        if (ec != std::errc() || (last ? ptr != end : (ptr == end || *ptr != ':'))) return false;
        p = last ? ptr : ptr + 1;
        return true;
    };
    if (!field(id.dev, false) || !field(id.ino, false) || !field(id.size, false) ||
        !field(id.mtimeNs, false) || !field(id.ctimeNs, true)) {
        return std::nullopt;
    }
    return id;
}

ObjectStore::ObjectStore(std::string dir, bool copyOnly)
    : dir_(std::move(dir)), link_(!copyOnly), buffer_(readBuffer()) {}

// Makes only the last directory of the path; its parent must exist. One that is already there
// counts as success.
bool ObjectStore::ready(std::string& error) {
    if (::mkdir(dir_.c_str(), 0777) != 0 && errno != EEXIST) {
        error = errorText("cannot make", dir_, errno);
        return false;
    }
    return true;
}

bool ObjectStore::has(const std::string& sha256) const {
    struct stat st {};
    return ::stat(objectPath(sha256).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The name lies in the store's own directory because a rename cannot cross file systems. Process
// id and counter keep names apart between processes and between captures of this store.
std::string ObjectStore::tempName() {
    return dir_ + "/.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
}

std::optional<Captured> ObjectStore::capture(const std::string& source, CaptureError& why,
                                             std::string& error) {
    why = CaptureError::None;
    // With O_NOFOLLOW a symbolic link in the last place of the path fails to open and is reported
    // as Unreadable, not as Missing.
    const platform::Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.fd() < 0) {
        why = errno == ENOENT ? CaptureError::Missing : CaptureError::Unreadable;
        error = errorText("cannot open", source, errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(in.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = CaptureError::Unreadable;
        error = source + ": not a regular file";
        return std::nullopt;
    }
    Captured got;
    // Taken before linking. A new hard link changes the file's ctime, so the ctime kept here can
    // differ from a later stat; sameFile leaves it out of the comparison.
    got.identity = FileIdentity::of(st);
    const std::string temp = tempName();
    std::optional<std::string> digest;
    if (link_) {
        // Linking the open file itself: by name the source could have been
        // replaced since it was opened.
        const std::string self = "/proc/self/fd/" + std::to_string(in.fd());
        // AT_SYMLINK_FOLLOW is needed because the /proc entry is itself a symbolic link: it makes
        // linkat link the open file instead of that entry.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            digest = hashFd(in.fd(), got.size, buffer_);
            if (!digest) {
                ::unlink(temp.c_str());
                why = CaptureError::Unreadable;
                error = errorText("cannot read", source, errno);
                return std::nullopt;
            }
        } else if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOENT) {
            // Another file system, a hard-link protection or no /proc: copies
            // from now on.
            link_ = false;
        } else {
            why = CaptureError::Unwritable;
            error = errorText("cannot link", temp, errno);
            return std::nullopt;
        }
    }
    // Reached when linking is off or was just refused. Nothing has been read from the descriptor
    // yet, so the copy starts at the first byte.
    if (!digest) {
        digest = copyHashed(in.fd(), temp, got.size, buffer_, error);
        if (!digest) {
            why = CaptureError::Unwritable;
            return std::nullopt;
        }
    }
    got.sha256 = *digest;
    const std::string target = objectPath(got.sha256);
    // Tested before renaming: when both names already are links to one file, rename succeeds
    // without doing anything and the temporary name would stay behind. An object already present
    // is kept and `added` stays false.
    if (has(got.sha256)) {
        ::unlink(temp.c_str());
    } else if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int err = errno;
        ::unlink(temp.c_str());
        why = CaptureError::Unwritable;
        error = errorText("cannot rename into", target, err);
        return std::nullopt;
    } else {
        got.added = true;
    }
    return got;
}

// Meant to run once after a batch of captures: the first step writes out the contents, the second
// the directory holding their names.
bool ObjectStore::sync(std::string& error) const {
    return syncFileSystem(dir_, error) && syncDirectory(dir_, error);
}

bool syncFileSystem(const std::string& path, std::string& error) {
    const platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd() < 0 || ::syncfs(fd.fd()) != 0) {
        error = errorText("cannot sync the file system of", path, errno);
        return false;
    }
    return true;
}

// Hashes the same pieces it writes, so the digest belongs to the bytes that were read for the copy
// even if the source's name changes meanwhile. O_EXCL makes an existing `to` an error, and that
// file is left alone.
std::optional<std::string> copyHashed(int fromFd, const std::string& to, std::uint64_t& size,
                                      ReadBuffer& buf, std::string& error) {
    platform::Descriptor out(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.fd() < 0) {
        error = errorText("cannot create", to, errno);
        return std::nullopt;
    }
    platform::Sha256 hash;
    size = 0;
    // Removes the partial copy. The error number comes in as an argument because close and unlink
    // may change errno.
    const auto fail = [&](const char* what, int err) {
        error = errorText(what, to, err);
        out.close();
        ::unlink(to.c_str());
        return std::nullopt;
    };
    for (;;) {
        const ssize_t n = ::read(fromFd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot read the source of", errno);
        if (n == 0) break;
        const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        hash.update(piece);
        int err = 0;
        if (!platform::writeAll(out.fd(), piece, &err)) return fail("cannot write", err);
        size += static_cast<std::uint64_t>(n);
    }
    // Some file systems report a failed write only at close, so a digest is returned only after
    // close succeeds.
    if (out.close() != 0) return fail("cannot close", errno);
    return platform::digestHex(hash.digest());
}

bool syncDirectory(const std::string& dir, std::string& error) {
    const platform::Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd() < 0 || ::fsync(fd.fd()) != 0) {
        error = errorText("cannot sync", dir, errno);
        return false;
    }
    return true;
}

}  // namespace ops
