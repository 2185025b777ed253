#pragma once

#include <boost/system/error_code.hpp>

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

namespace platform {

using SteadyClock = std::chrono::steady_clock;

// Blocking reads and writes on a non-blocking socket, each bounded in time:
// a read waits for data no longer than its deadline, a write gives up when
// the peer has taken nothing for `stall`. The socket is tried first and
// polled only when it has nothing to give or no room, so a request whose
// bytes are already there costs no sleep.
namespace socket_io {

// Reads what is there (at most n bytes), waiting until `deadline` for the
// first one. End of stream is asio::error::eof; the deadline passing is
// asio::error::timed_out.
std::size_t readSome(int fd, void* buf, std::size_t n, SteadyClock::time_point deadline,
                     boost::system::error_code& ec);

// True when a read would not block before `deadline` (data, end of stream or
// an error are all "readable").
bool waitReadable(int fd, SteadyClock::time_point deadline);

// Writes every byte of `vecs`; false when the peer went away or took nothing
// for `stall`. With `more`, the kernel holds a last partial segment back for
// what is sent next (MSG_MORE), so a header and the file after it leave in
// one packet.
bool writeAll(int fd, std::vector<iovec> vecs, std::chrono::milliseconds stall, bool more = false);
bool writeAll(int fd, std::string_view data, std::chrono::milliseconds stall);

// Sends `length` bytes of `fileFd` from `offset` with sendfile(2); false when
// the peer went away, took nothing for `stall`, or the file shrank.
bool sendFile(int fd, int fileFd, off_t offset, std::size_t length,
              std::chrono::milliseconds stall);

}  // namespace socket_io

}  // namespace platform
