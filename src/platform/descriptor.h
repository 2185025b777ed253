#pragma once

#include <string_view>

namespace platform {

// Owns an open file descriptor and closes it with its owner.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    // Closes what it held and takes `fd`.
    void reset(int fd);
    int fd() const { return fd_; }
    // close(2)'s result; 0 when nothing was open.
    int close();

private:
    int fd_ = -1;
};

// Writes every byte of `data` to a file, pipe or terminal, resuming after
// short writes and signals. False on the first error, whose errno goes to
// `error` when given. Sockets have socket_io::writeAll, which bounds a stall.
bool writeAll(int fd, std::string_view data, int* error = nullptr);

}  // namespace platform
