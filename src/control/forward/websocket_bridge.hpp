#pragma once
// One WebSocket session joined to the gateway: the gateway socket is opened first (bounded),
// and once the client's upgrade is done the bridge relays every message both ways (one in
// flight at a time, the first-polled side chosen at random each turn) until a stream ends,
// a receive or send fails, or a close has been relayed, and then drops both connections. It
// sends no close frame of its own and logs nothing.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "net/http/websocket.hpp"
#include "net/http/websocket_client.hpp"
#include "net/http_client/url.hpp"

namespace zarvex::control {

// The client handshake towards the gateway: a ws:// or wss:// URL, and the client's
// authorization header, the only header of the client's request that is passed on.
struct GatewayHandshake {
    net::Url url;
    std::optional<std::string> authorization;
};

// Parses a ws:// or wss:// URL with a host; the error text otherwise.
core::Result<GatewayHandshake, std::string> gateway_handshake_request(std::string_view target);

// A message as relayed to the other side: the same kind and payload; a close loses its code
// and reason.
net::http::WsMessage relay_message(net::http::WsMessage message);

// Opens the gateway socket; `bound` covers connecting and the gateway's handshake answer.
boost::asio::awaitable<core::Result<net::http::WebSocket, net::http::WsConnectError>> open_gateway_socket(
    GatewayHandshake handshake, std::chrono::milliseconds bound);

// The whole session; returns when both connections are dropped.
boost::asio::awaitable<void> bridge_websocket(net::http::WebSocket client, net::http::WebSocket gateway);

}  // namespace zarvex::control
