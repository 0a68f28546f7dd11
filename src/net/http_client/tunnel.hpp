#pragma once
// Internal: proxy handshakes on a connected stream, before any TLS.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <optional>
#include <string>

#include "core/result.hpp"
#include "net/http_client/proxy.hpp"

namespace zarvex::net {

// Where the tunnel leads: an address resolved locally, or a name the proxy resolves.
struct TunnelTarget {
    std::string host;                                // name or literal, without brackets
    std::optional<boost::asio::ip::address> address;  // set: send the address
    std::uint16_t port = 0;
};

// Each returns nothing on success, or the failure's text (credentials never included).
boost::asio::awaitable<core::Result<void, std::string>> http_connect_handshake(
    boost::beast::tcp_stream& stream, const ProxyConfig& proxy, const TunnelTarget& target);
boost::asio::awaitable<core::Result<void, std::string>> socks4_handshake(
    boost::beast::tcp_stream& stream, const ProxyConfig& proxy, const TunnelTarget& target);
boost::asio::awaitable<core::Result<void, std::string>> socks5_handshake(
    boost::beast::tcp_stream& stream, const ProxyConfig& proxy, const TunnelTarget& target);

// "Basic " + base64("user:password") of the proxy URL's decoded credentials.
std::string proxy_basic_credentials(const ProxyConfig& proxy);

}  // namespace zarvex::net
