/*
 * Closes owned descriptors and writes whole buffers through repeated write(2) calls.
 */
#include "platform/descriptor.h"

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
    // Cleared even when close fails, so the destructor cannot close a number since reused.
    fd_ = -1;
    return rc;
}

bool writeAll(int fd, std::string_view data, int* error) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // Interrupted before any byte went out, so the same data is retried.
            if (errno == EINTR) continue;
            if (error != nullptr) *error = errno;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace platform
