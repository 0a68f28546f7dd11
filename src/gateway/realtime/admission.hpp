#pragma once
// GET /v1/realtime: admission of a realtime session. The query's `model`, the WebSocket
// handshake, the caller's key and its access to the model and route, one session slot,
// then the provider connection; only once that is open is the client's upgrade accepted
// and the relay started in a task of its own. A session that cannot be served gets an
// ordinary HTTP error answer and is never upgraded.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/state/gateway_state.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "net/http/websocket.hpp"

namespace zarvex::gateway::realtime {

// The client connection's settings: 64 MiB messages, 16 MiB frames, 128 KiB buffers.
net::http::WebSocketSettings realtime_client_settings();

// The affinity key: the first "x-session-id" value when every byte is visible ASCII or a
// tab (empty allowed); none otherwise or without the header.
std::optional<std::string_view> realtime_affinity_key(const net::http::Fields& headers);

boost::asio::awaitable<net::http::Response> handle_realtime_upgrade(const state::GatewayState& state,
                                                                    net::http::Request& req);

}  // namespace zarvex::gateway::realtime
