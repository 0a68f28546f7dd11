#pragma once
// The client side of WebSocket: opens ws:// (TCP) and wss:// (TLS on TCP) connections
// with the RFC 6455 opening handshake and hands back the same `WebSocket` session type
// the server side uses, so both ends of a relay are driven alike.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/result.hpp"
#include "net/http/websocket.hpp"
#include "net/http_client/url.hpp"

namespace zarvex::net::http {

struct WsClientOptions {
    // Bounds name resolution, TCP connect, TLS and the opening handshake together;
    // 0: no bound.
    std::chrono::milliseconds timeout{0};
    WebSocketSettings settings;
    // For wss://; null: the system's public roots.
    std::shared_ptr<boost::asio::ssl::context> tls;
};

// The opening request: the URL (already parsed: a URL that does not parse or has no
// host never gets here) and extra headers, sent after the handshake's own. Header
// values must already be valid header text.
struct WsClientRequest {
    Url url;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Why an opening failed: the description, and the status of a handshake answer other
// than 101 (none for transport failures) with that answer's header fields, in order, and
// body.
struct WsConnectError {
    std::string message;
    std::optional<unsigned> status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Parses a ws:// or wss:// URL text; the error describes why it cannot be used (the
// scheme is checked when connecting).
core::Result<Url, std::string> parse_websocket_url(std::string_view text);

// Resolves the host (each address in turn until one accepts), connects, for wss does TLS
// with the host as server name, sends the handshake and requires a 101 answer. The port
// is the URL's, else 443 for wss and 80 for ws; any other scheme fails. The error text
// describes the failure and never shows URL credentials or the query.
boost::asio::awaitable<core::Result<WebSocket, WsConnectError>> connect_websocket(WsClientRequest request,
                                                                                 WsClientOptions options = {});

}  // namespace zarvex::net::http
