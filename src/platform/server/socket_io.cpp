/*
 * Turns single non-blocking system calls into bounded reads and writes on a socket. Each transfer
 * function tries its call first, repeats it at once after EINTR, and goes to waitFor's poll only
 * when the kernel answers EAGAIN; after the wait it tries again, since poll says only that trying
 * is worthwhile. A read keeps one absolute deadline across its retries, while a write gets a fresh
 * stall allowance for each wait, so a slow peer that keeps taking bytes can hold a writer for
 * longer than one stall.
 */
#include "platform/server/socket_io.h"

#include <boost/asio/error.hpp>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace platform::socket_io {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Waits for `events` until `deadline`; false when it passed first.
bool waitFor(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        // Recomputed on each pass, so signals that interrupt poll cannot stretch the wait.
        // Rounding up keeps the last fraction: 0.3 ms left polls for 1 ms, where truncation would
        // give 0 and time out early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, events, 0};
        const int ready =
            ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // let the next call report the error
    }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

std::size_t readSome(int fd, void* buf, std::size_t n, SteadyClock::time_point deadline,
                     error_code& ec) {
    ec = {};
    // A zero-length recv may return 0, which would read as end of stream below.
    if (n == 0) return 0;
    for (;;) {
        const ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
        if (got > 0) return static_cast<std::size_t>(got);
        if (got == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) {
            ec = error_code(errno, boost::system::system_category());
            return 0;
        }
        if (!waitFor(fd, POLLIN, deadline)) {
            ec = asio::error::timed_out;
            return 0;
        }
    }
}

bool waitReadable(int fd, SteadyClock::time_point deadline) {
    return waitFor(fd, POLLIN, deadline);
}

bool writeAll(int fd, std::vector<iovec> vecs, std::chrono::milliseconds stall, bool more) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    std::size_t index = 0;
    while (index < vecs.size()) {
        if (vecs[index].iov_len == 0) {
            ++index;
            continue;
        }
        msghdr message{};
        message.msg_iov = &vecs[index];
        // sendmsg rejects more than IOV_MAX vectors; the rest go out in later rounds.
        message.msg_iovlen = std::min<std::size_t>(vecs.size() - index, IOV_MAX);
        const ssize_t n = ::sendmsg(fd, &message, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (wouldBlock(errno) && waitFor(fd, POLLOUT, SteadyClock::now() + stall)) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        // Steps past what was sent. With vectors of 10 and 20 bytes and n = 15, the first is done
        // and the second resumes 5 bytes in with 15 to go.
        while (index < vecs.size() && left >= vecs[index].iov_len) {
            left -= vecs[index].iov_len;
            ++index;
        }
        if (index < vecs.size() && left > 0) {
            vecs[index].iov_base = static_cast<char*>(vecs[index].iov_base) + left;
            vecs[index].iov_len -= left;
        }
    }
    return true;
}

bool writeAll(int fd, std::string_view data, std::chrono::milliseconds stall) {
    // iovec wants a mutable pointer; sendmsg never writes through it.
    return writeAll(fd, {iovec{const_cast<char*>(data.data()), data.size()}}, stall);
}

bool sendFile(int fd, int fileFd, off_t offset, std::size_t length,
              std::chrono::milliseconds stall) {
    while (length > 0) {
        // sendfile advances offset itself, so only length has to be kept up here.
        const ssize_t n = ::sendfile(fd, fileFd, &offset, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (wouldBlock(errno) && waitFor(fd, POLLOUT, SteadyClock::now() + stall)) continue;
            return false;
        }
        if (n == 0) return false;  // the file shrank under us
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace platform::socket_io
