#pragma once
// The frame relay of a realtime session: every frame of the client to the provider and
// every frame of the provider to the client, whole messages in arrival order, until one
// side closes or fails or the session or idle limit runs out. At the end the session's
// outcome and duration are recorded and its in-flight and session slots released.

#include <boost/asio/awaitable.hpp>

#include "gateway/realtime/upstream.hpp"
#include "net/http/websocket.hpp"

namespace zarvex::gateway::realtime {

// Text, binary, ping and pong pass unchanged; a close, with or without code and reason,
// becomes a close without either (an empty payload).
net::http::WsMessage convert_client_message(net::http::WsMessage message);
net::http::WsMessage convert_upstream_message(net::http::WsMessage message);

// Runs the session to its end. The limits are the runtime's `realtime` section at the start.
boost::asio::awaitable<void> relay_realtime_frames(net::http::WebSocket client, RealtimeUpstream upstream);

}  // namespace zarvex::gateway::realtime
