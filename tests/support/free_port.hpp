#pragma once
// A loopback port for a server a test starts in another process. It is taken below the
// kernel's ephemeral range, so the outgoing connections and port-0 listeners of tests running
// alongside can never be handed the same port between this check and the server's bind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace zarvex::test {

namespace detail {

inline bool loopback_port_bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

inline std::uint16_t kernel_chosen_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace detail

// A loopback port that nothing listens on right now.
inline std::uint16_t free_loopback_port() {
    unsigned low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    constexpr unsigned kFirst = 10000;
    if (low < kFirst + 1000) return detail::kernel_chosen_port();
    static thread_local std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(kFirst, low - 1);
    for (int i = 0; i < 200; ++i) {
        const auto port = static_cast<std::uint16_t>(pick(rng));
        if (detail::loopback_port_bindable(port)) return port;
    }
    return detail::kernel_chosen_port();
}

}  // namespace zarvex::test
