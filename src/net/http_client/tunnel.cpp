/*
 * Asks a proxy, over an already connected stream, to open a tunnel to a target, by HTTP CONNECT,
 * SOCKS4 or SOCKS5. Each handshake builds its request in memory, writes it, reads the answer and
 * turns a refusal into an error text. On success the next byte on the stream belongs to the
 * tunnel, so the SOCKS readers take exact lengths and the HTTP one refuses surplus bytes. After an
 * error the stream may be left in mid-exchange; nothing here closes it or sets a timeout. The
 * stream, proxy and target are held by reference and must outlive the awaited call.
 */
#include "net/http_client/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

namespace zarvex::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;
using Outcome = core::Result<void, std::string>;

namespace {

// Makes an operation return its error code as the first tuple element instead of throwing, so each
// failure can be given its own text.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Outcome fail(std::string text) { return core::make_err(std::move(text)); }

// A colon in the host can only mean an IPv6 literal, which needs brackets to keep the port apart:
// "::1" with 443 gives "[::1]:443".
std::string authority_of(const TunnelTarget& t) {
    std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    return host + ":" + std::to_string(t.port);
}

awaitable<Outcome> write_all(beast::tcp_stream& stream, const std::string& bytes, const char* what) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), tuple_awaitable);
    if (ec) co_return fail(std::string(what) + ": " + ec.message());
    co_return Outcome{};
}

// Completes only when size bytes have arrived. An end of stream before that is reported as the
// proxy closing the connection, apart from other errors.
awaitable<Outcome> read_exact(beast::tcp_stream& stream, unsigned char* out, std::size_t size, const char* what) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(out, size), tuple_awaitable);
    if (ec == asio::error::eof) co_return fail(std::string(what) + ": the proxy closed the connection");
    if (ec) co_return fail(std::string(what) + ": " + ec.message());
    co_return Outcome{};
}

// Network byte order, high byte first: 443 is 0x01BB and goes out as 01 BB.
void put_port(std::string& out, std::uint16_t port) {
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xff));
}

}  // namespace

std::string proxy_basic_credentials(const ProxyConfig& proxy) {
    std::string plain = proxy.url.username() + ":" + proxy.url.password();
    // Sized for the padded output, four characters for every three bytes begun: the 9 bytes of
    // "user:pass" need 12. The count that encode returns then sets the final length.
    std::string encoded(beast::detail::base64::encoded_size(plain.size()), '\0');
    encoded.resize(beast::detail::base64::encode(encoded.data(), plain.data(), plain.size()));
    return "Basic " + encoded;
}

// The proxy gets the target as host and port text, both in the request line and in the Host
// header; target.address is not consulted here.
awaitable<Outcome> http_connect_handshake(beast::tcp_stream& stream, const ProxyConfig& proxy,
                                          const TunnelTarget& target) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, authority_of(target), 11};
    req.set(bhttp::field::host, authority_of(target));
    if (proxy.has_credentials()) req.set(bhttp::field::proxy_authorization, proxy_basic_credentials(proxy));
    {
        auto [ec, n] = co_await bhttp::async_write(stream, req, tuple_awaitable);
        if (ec) co_return fail("sending CONNECT to the proxy failed: " + ec.message());
    }
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);  // a CONNECT answer's body, if any, is the tunnel itself
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (ec) co_return fail("reading the proxy's CONNECT answer failed: " + ec.message());
    auto status = parser.get().result_int();
    // Any 2xx opens the tunnel. Otherwise the status and the reason, if there is one, form the
    // error, such as "the proxy answered CONNECT with 403 Forbidden".
    if (status < 200 || status > 299) {
        std::string reason(parser.get().reason());
        co_return fail("the proxy answered CONNECT with " + std::to_string(status) +
                       (reason.empty() ? "" : " " + reason));
    }
    // The header read may take in more bytes than the header. They would stay in this local buffer
    // and be missing from the tunnel, so the handshake fails instead of losing them.
    if (buffer.size() != 0) co_return fail("the proxy sent data before the tunnel was used");
    co_return Outcome{};
}

// The request is version 4, command, port, four address bytes and the user name ended by a zero
// byte; a name for the proxy to resolve follows with its own zero byte. The protocol has no
// password field, so only the user name is sent.
awaitable<Outcome> socks4_handshake(beast::tcp_stream& stream, const ProxyConfig& proxy, const TunnelTarget& target) {
    std::string req;
    req.push_back(4);
    req.push_back(1);  // CONNECT
    put_port(req, target.port);
    bool by_name = !target.address;
    if (by_name) {
        req.append("\0\0\0\x01", 4);  // 0.0.0.x: the proxy resolves the name (socks4a)
    } else {
        // The address field is four bytes wide, so an IPv6 address has no place in it.
        if (!target.address->is_v4()) co_return fail("a SOCKS4 proxy can only reach IPv4 addresses");
        auto bytes = target.address->to_v4().to_bytes();
        req.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    req += proxy.url.username();
    req.push_back('\0');
    if (by_name) {
        req += target.host;
        req.push_back('\0');
    }
    if (auto r = co_await write_all(stream, req, "sending the SOCKS4 request failed"); !r) co_return r;
    // The reply is always eight bytes, and code 90 in the second means granted. The port and
    // address after it are read only to clear them from the stream.
    unsigned char reply[8];
    if (auto r = co_await read_exact(stream, reply, sizeof reply, "reading the SOCKS4 reply failed"); !r) co_return r;
    if (reply[1] != 90) {
        std::string why = reply[1] == 91   ? "request rejected or failed"
                          : reply[1] == 92 ? "the proxy cannot reach the client's identd"
                          : reply[1] == 93 ? "user id not confirmed"
                                           : "unexpected reply";
        co_return fail("the SOCKS4 proxy refused the connection: " + why + " (code " + std::to_string(reply[1]) + ")");
    }
    co_return Outcome{};
}

// Runs in up to three exchanges: the greeting settles the authentication method, the credentials
// follow if the proxy picked that method, and then comes the connect request. Each reply must be
// read in full before the next message is sent.
awaitable<Outcome> socks5_handshake(beast::tcp_stream& stream, const ProxyConfig& proxy, const TunnelTarget& target) {
    bool creds = proxy.has_credentials();
    std::string hello{'\x05'};
    // Version, number of methods, methods: 05 02 00 02 offers no authentication and user/password,
    // 05 01 00 only the former. The explicit lengths keep the zero bytes, at which a plain C
    // string would end.
    if (creds) hello += std::string("\x02\x00\x02", 3);
    else hello += std::string("\x01\x00", 2);
    if (auto r = co_await write_all(stream, hello, "sending the SOCKS5 greeting failed"); !r) co_return r;
    unsigned char choice[2];
    if (auto r = co_await read_exact(stream, choice, 2, "reading the SOCKS5 greeting reply failed"); !r) co_return r;
    if (choice[0] != 5) co_return fail("the proxy does not speak SOCKS5");
    if (choice[1] == 0xff) {
        co_return fail(creds ? "the SOCKS5 proxy accepts none of the offered authentication methods"
                             : "the SOCKS5 proxy requires authentication");
    }
    // Method 2 was offered only if there are credentials, so without them this choice breaks the
    // protocol and is refused.
    if (choice[1] == 2) {
        if (!creds) co_return fail("the SOCKS5 proxy chose an authentication method that was not offered");
        auto user = proxy.url.username();
        auto pass = proxy.url.password();
        std::string auth{'\x01'};
        auth.push_back(static_cast<char>(user.size()));
        auth += user;
        auth.push_back(static_cast<char>(pass.size()));
        auth += pass;
        if (auto r = co_await write_all(stream, auth, "sending the SOCKS5 credentials failed"); !r) co_return r;
        unsigned char status[2];
        if (auto r = co_await read_exact(stream, status, 2, "reading the SOCKS5 authentication reply failed"); !r)
            co_return r;
        if (status[1] != 0) co_return fail("the SOCKS5 proxy rejected the credentials");
    } else if (choice[1] != 0) {
        co_return fail("the SOCKS5 proxy chose an authentication method that was not offered");
    }

    // Version 5, command CONNECT and a reserved zero; the address type follows.
    std::string req("\x05\x01\x00", 3);
    if (target.address && target.address->is_v4()) {
        req.push_back(1);
        auto b = target.address->to_v4().to_bytes();
        req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else if (target.address) {
        req.push_back(4);
        auto b = target.address->to_v6().to_bytes();
        req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        // The length travels in a single byte, so 255 is the longest name that fits.
        if (target.host.size() > 255) co_return fail("host name too long for SOCKS5");
        req.push_back(3);
        req.push_back(static_cast<char>(target.host.size()));
        req += target.host;
    }
    put_port(req, target.port);
    if (auto r = co_await write_all(stream, req, "sending the SOCKS5 request failed"); !r) co_return r;
    unsigned char head[4];
    if (auto r = co_await read_exact(stream, head, 4, "reading the SOCKS5 reply failed"); !r) co_return r;
    if (head[0] != 5) co_return fail("the proxy does not speak SOCKS5");
    if (head[1] != 0) {
        static const char* const reasons[] = {"succeeded",
                                              "general SOCKS server failure",
                                              "connection not allowed by ruleset",
                                              "network unreachable",
                                              "host unreachable",
                                              "connection refused",
                                              "TTL expired",
                                              "command not supported",
                                              "address type not supported"};
        // The table covers codes 0 to 8, so the bound keeps the index inside it: 5 gives
        // "connection refused", 9 "unknown error".
        std::string why = head[1] < 9 ? reasons[head[1]] : "unknown error";
        co_return fail("the SOCKS5 proxy refused the connection: " + why + " (code " + std::to_string(head[1]) + ")");
    }
    // What remains is the proxy's bound address and a two-byte port, and the address length
    // depends on the type. A name has a length byte in front: for a length of 5, 7 more bytes are
    // due.
    std::size_t rest = 0;
    if (head[3] == 1) {
        rest = 4 + 2;
    } else if (head[3] == 4) {
        rest = 16 + 2;
    } else if (head[3] == 3) {
        unsigned char len;
        if (auto r = co_await read_exact(stream, &len, 1, "reading the SOCKS5 reply failed"); !r) co_return r;
        rest = std::size_t(len) + 2;
    } else {
        co_return fail("the SOCKS5 proxy sent an unknown address type");
    }
    // The longest case is a 255-byte name plus the port, 257 bytes, which fits. The content is not
    // used, but left unread it would appear as the first bytes of the tunnel.
    unsigned char bound[258];
    if (auto r = co_await read_exact(stream, bound, rest, "reading the SOCKS5 reply failed"); !r) co_return r;
    co_return Outcome{};
}

}  // namespace zarvex::net
