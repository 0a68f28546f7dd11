#pragma once
// The data-plane router: the route table (one row per route), the metrics route on the
// configured path, and the request layers around every mounted route, from the outside
// in: request span, request id, `enforce_body_limit`, request-body size limit.

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config/gateway_config.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http/router.hpp"

namespace zarvex::gateway {

// A handler of the route table: the router's state and the request.
using StateHandler = boost::asio::awaitable<net::http::Response> (*)(const GatewayState&, net::http::Request&);

struct RouteRow {
    net::http::Verb method;
    std::string_view path;
    StateHandler handler;
};

// The routes of the data plane that exist so far; a new route is one more row.
std::span<const RouteRow> gateway_routes();

// GET /v1/realtime and the MCP proxy's routes (GET, POST, DELETE on /mcp/{server} and
// /mcp/{server}/{*path}), under the same layers.
std::span<const RouteRow> passthrough_routes();

// GET /healthz: 200 "ok", whatever the serving state.
boost::asio::awaitable<net::http::Response> serve_healthz(const GatewayState& state, net::http::Request& req);
// GET /readyz: 503 "draining" while draining, else 200 "ok".
boost::asio::awaitable<net::http::Response> serve_readyz(const GatewayState& state, net::http::Request& req);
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
