/*
 * Closes, writes to and creates files by descriptor. createLocked leans on Descriptor's ownership:
 * an attempt that lost its name is closed, and so unlocked, when the loop body ends.
 */
#include "platform/system/descriptor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform {

void Descriptor::reset(int fd) {
    close();
    fd_ = fd;
}

int Descriptor::close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    // Forgotten even when close fails: Linux frees the number anyway, and a second close could hit
    // a file opened since by another thread.
    fd_ = -1;
    return rc;
}

bool writeAll(int fd, std::string_view data, int* error) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error != nullptr) *error = errno;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Descriptor createLocked(std::string& path) {
    const std::string pattern = path;
    // Each retry means a sweep removed the file before the lock was taken,
    // which takes a sweep racing a creation; a handful covers any real run.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // mkostemp has overwritten the X's, so each attempt needs the pattern afresh.
        path = pattern;
        Descriptor file(::mkostemp(path.data(), O_CLOEXEC));
        if (file.fd() < 0) return file;
        int rc = 0;
        do {
            rc = ::flock(file.fd(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return file;
        struct stat held {};
        struct stat named {};
        // The same inode and device on both sides prove that the name still leads to the locked
        // file.
        if (::fstat(file.fd(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            return file;
        }
    }
    errno = EAGAIN;
    return Descriptor();
}

}  // namespace platform
