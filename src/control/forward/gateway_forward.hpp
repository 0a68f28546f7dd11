#pragma once
// `/gw/{*path}`: every request is forwarded to the gateway. A WebSocket upgrade opens the
// gateway's socket at the same path first and is accepted and bridged to it only then
// (websocket_bridge.hpp); any other request is one exchange: the body read whole (32 MiB at most), method and headers
// passed on without hop-by-hop headers, and the gateway's status, headers and body streamed
// back as they arrive.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/control_state.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "net/http/websocket.hpp"
#include "net/http/websocket_client.hpp"

namespace zarvex::control {

// The largest request body forwarded: 32 MiB.
inline constexpr std::size_t kGatewayBodyLimit = 32 * 1024 * 1024;

// Connection, keep-alive, proxy-authenticate, proxy-authorization, te, trailers,
// transfer-encoding and upgrade (names listed in a `connection` header are not removed).
bool is_hop_by_hop(std::string_view name);

// The control plane's error object with `status`.
net::http::Response proxy_error_reply(net::http::Status status, std::string_view message);

// The path below "/gw" as received ("" when the path does not begin with "/gw"), and "?"
// with the raw query when the target has a query part, even an empty one.
std::string gateway_path_suffix(const net::http::Request& req);
std::string gateway_query_suffix(const net::http::Request& req);

boost::asio::awaitable<net::http::Response> proxy_to_gateway(const ControlState& state, net::http::Request& req);

// Opens the gateway's socket (within the state's `gateway_ws_open_bound`), then answers the
// 101 that completes the upgrade, with the bridge started once it is sent. A gateway that
// declines the handshake has its answer relayed (status, headers less the hop-by-hop ones
// and content-length, body); 502 "gateway unreachable: {}" when it cannot be reached or
// does not answer in time, 502 "invalid realtime url: {}" when its WebSocket URL cannot
// become a handshake request.
boost::asio::awaitable<net::http::Response> proxy_websocket_upgrade(const net::http::WebSocketUpgrade& upgrade,
                                                                    const ControlState& state,
                                                                    const net::http::Fields& headers,
                                                                    std::string_view path_suffix,
                                                                    std::string_view query_suffix);

// The gateway's answer to a declined WebSocket handshake, relayed as the client's answer.
net::http::Response gateway_answer_reply(const net::http::WsConnectError& declined);

// The WebSocket base of a gateway URL: http:// becomes ws://, https:// wss://, anything
// else stays.
std::string gateway_websocket_base(std::string_view gateway_url);

}  // namespace zarvex::control
