#pragma once
// The data-plane router: the route table of handlers/routes.hpp, the metrics route on the
// configured path, and the request layers around every mounted route, from the outside
// in: request span, request id, `enforce_body_limit`, request-body size limit.

#include <boost/asio/awaitable.hpp>

#include "core/config/gateway_config.hpp"
#include "gateway/handlers/routes.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http/router.hpp"

namespace zarvex::gateway {

// GET on the metrics path: the Prometheus text page.
boost::asio::awaitable<net::http::Response> serve_metrics(const GatewayState& state, net::http::Request& req);

// Turns every 413 leaving the routes into the gateway's JSON "request_too_large" error.
net::http::Layer enforce_body_limit();
// `x-request-id`: kept when valid, else made, and echoed on the response.
net::http::Layer request_id_layer();
// The `gateway.request` span of each request, ended with the response status.
net::http::Layer request_span_layer();

// `server` gives the metrics path and the body limit.
net::http::Router build_router(const GatewayState& state, const core::config::ServerConfig& server);

}  // namespace zarvex::gateway
