#pragma once
// An open POSIX file descriptor with one owner, closed when the owner goes.
#include <unistd.h>

#include <utility>

namespace vantrel {

struct fileDescriptor {
    int fd = -1;

    fileDescriptor() = default;
    explicit fileDescriptor(int f) : fd(f) {}
    fileDescriptor(fileDescriptor&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    fileDescriptor& operator=(fileDescriptor&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    fileDescriptor(const fileDescriptor&) = delete;
    fileDescriptor& operator=(const fileDescriptor&) = delete;
    ~fileDescriptor() { reset(); }

    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Gives up ownership: the caller closes what it gets.
    int release() { return std::exchange(fd, -1); }
    explicit operator bool() const { return fd >= 0; }
};

}  // namespace vantrel
