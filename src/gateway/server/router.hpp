#pragma once
// The data-plane router: the route table of handlers/routes.hpp, the metrics route on the
// configured path, the request layers around every mounted route, and the answer to a
// path that none matches.

#include <boost/asio/awaitable.hpp>

#include "gateway/handlers/routes.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http/router.hpp"

namespace zarvex::gateway::server {

// GET on the metrics path: the Prometheus text page.
boost::asio::awaitable<net::http::Response> serve_metrics(const state::GatewayState& state, net::http::Request& req);

// What every mounted route's request passes through, from the outside in: its
// `gateway.request` span, ended with the response status; its `x-request-id`, kept when
// valid, else made, and echoed on the response; every 413 leaving the routes turned into
// the gateway's JSON "request_too_large" error; the request-body size limit. One
// coroutine for all of them: a layer each would cost a coroutine frame each per request.
net::http::Layer request_layers(std::size_t max_body_bytes);

// `server` gives the metrics path and the body limit. Each path's handler is its rows under
// the request layers, picked by method inside them: GET also answers HEAD, another method
// gets the 405 with "allow", as the router's own method dispatch answers. A path that no
// route matches is answered 404 "unknown endpoint: {method} {path}" in the gateway's error
// form (the path cut after 256 bytes), outside the request layers.
net::http::Router build_router(const state::GatewayState& state, const core::config::ServerConfig& server);

}  // namespace zarvex::gateway::server
