#pragma once
// A file descriptor that closes when its owner goes (internal to the server).

#include <unistd.h>

#include <utility>

namespace zarvex::net::http::detail {

struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    // Gives the descriptor up to a new owner.
    int release() { return std::exchange(fd, -1); }
};

}  // namespace zarvex::net::http::detail
