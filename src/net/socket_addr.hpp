#pragma once
// A numeric socket address as written on a command line: "127.0.0.1:4002" or "[::1]:4002".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvex::net {

struct SocketAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4
    std::uint16_t port = 0;

    // "127.0.0.1:4002", "[::1]:4002"; none for host names or anything else.
    static std::optional<SocketAddr> parse(std::string_view text);
    // The same form, the IPv6 address in its canonical compressed text.
    std::string to_string() const;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace zarvex::net
