/*
 * Converts between a numeric address with port and its text. Parsing picks the family by the first
 * character: a bracket means IPv6, anything else IPv4. It splits off the port, and fails as a
 * whole if either half is malformed.
 */
#include "net/socket_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace zarvex::net {

namespace {

// Digits only (no sign, no prefix), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Five digits may still exceed the range, as 70000 does, and a longer run can overflow 32
    // bits, which from_chars reports through ec. Leading zeros pass: 0080 is 80.
    if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    SocketAddr out;
    std::string host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // For "[::1]:4002" the bracket closes at index 4, so the host is the 3 characters from
        // index 1 and the port starts at index 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        out.v6 = true;
        if (inet_pton(AF_INET6, host.c_str(), out.ip.data()) != 1) return std::nullopt;
    } else {
        // An IPv6 address without brackets ends up here: "::1:4002" splits into "::1" and "4002",
        // and inet_pton refuses the host as IPv4.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        if (inet_pton(AF_INET, host.c_str(), out.ip.data()) != 1) return std::nullopt;
    }
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    out.port = *p;
    return out;
}

std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
    if (v6) return "[" + std::string(buf) + "]:" + std::to_string(port);
    return std::string(buf) + ":" + std::to_string(port);
}

}  // namespace zarvex::net
