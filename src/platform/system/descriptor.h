#pragma once

#include <string>
#include <string_view>

namespace platform {

// Owns an open file descriptor and closes it with its owner.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Descriptor() { close(); }

    // Closes what it held and takes `fd`.
    void reset(int fd);
    int fd() const { return fd_; }
    // close(2)'s result; 0 when nothing was open.
    int close();
    // Gives up the descriptor without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Writes every byte of `data` to a file, pipe or terminal, resuming after
// short writes and signals. False on the first error, whose errno goes to
// `error` when given. Sockets have socket_io::writeAll, which bounds a stall.
bool writeAll(int fd, std::string_view data, int* error = nullptr);

// Creates a file named by `path`, whose last six characters ("XXXXXX") are
// replaced by a unique choice (mkostemp: mode 0600, open for reading and
// writing), and holds an exclusive flock on it for as long as the descriptor
// stays open. A sweep that removes files of such names whose lock it can
// take may catch the file between its creation and the lock; the file is
// then made again under another name, so the file returned is locked and
// still has its name. On a file system without flock the file is returned
// unlocked. An invalid descriptor on failure, errno set.
Descriptor createLocked(std::string& path);

}  // namespace platform
