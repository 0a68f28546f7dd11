#pragma once
// The data plane's HTTP surface: one `RouteRow` per (method, path), each naming the entry
// that takes the route's inputs and awaits the one stage behind it (the pipelines, the
// models list, the stored-response forwarding). Apart from the readiness probe and the
// refused lifecycle calls, the handlers decide nothing: the stage's response is theirs.

#include <span>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "gateway/state/gateway_state.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"

namespace zarvex::telemetry {
class RequestContext;
}

namespace zarvex::gateway::handlers {

// A handler of the route table: the router's state and the request.
using StateHandler = boost::asio::awaitable<net::http::Response> (*)(const state::GatewayState&, net::http::Request&);

// A pipeline's entry (`proxy_json_request`, `proxy_multipart_request`): the state, the
// request's headers (borrowed: the request outlives the pipeline) and whole body, the
// route's own path and the request's context.
using PipelineEntry = boost::asio::awaitable<net::http::Response> (*)(const state::GatewayState&,
                                                                      const net::http::Fields&,
                                                                      net::http::BodyBytes, std::string_view,
                                                                      telemetry::RequestContext*);

// The request's telemetry context (its current span), which the request layer keeps in its
// own frame for the request's whole handling and attaches by address for the handlers that
// read it from the request (a pipeline entry is handed it); null when none is.
void attach_request_context(net::http::Request& req, telemetry::RequestContext* context);
telemetry::RequestContext* request_context(net::http::Request& req);

// A route: its method, its path and what serves it. A request endpoint names its pipeline
// entry, which `serve_body_request` hands the request to with the row's path.
struct RouteRow {
    net::http::Verb method;
    std::string_view path;
    std::variant<StateHandler, PipelineEntry> entry;
};

// Every data-plane route but the metrics page (mounted on its configured path) and the
// routes of other subsystems; a new route is one more row.
std::span<const RouteRow> gateway_routes();

// A request endpoint: the whole body is read (bounded by the router's body limit; a body
// that cannot be read is refused before anything else happens), then the request goes to
// `pipeline` with the route's own path, `endpoint_path`, and the request's context.
boost::asio::awaitable<net::http::Response> serve_body_request(const state::GatewayState& state, net::http::Request& req,
                                                               std::string_view endpoint_path, PipelineEntry pipeline,
                                                               telemetry::RequestContext* context);

// GET /healthz: 200 "ok", whatever the serving state.
boost::asio::awaitable<net::http::Response> serve_healthz(const state::GatewayState& state, net::http::Request& req);
// GET /readyz: 503 "draining" while draining, else 200 "ok".
boost::asio::awaitable<net::http::Response> serve_readyz(const state::GatewayState& state, net::http::Request& req);
// GET /v1/models: `list_models` for the caller.
boost::asio::awaitable<net::http::Response> serve_models(const state::GatewayState& state, net::http::Request& req);

// The stored-response calls: `forward_response_lifecycle` with the path's response id, the
// request URI and the route's operation. The body is never read.
boost::asio::awaitable<net::http::Response> serve_retrieve_response(const state::GatewayState& state,
                                                                    net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_delete_response(const state::GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_cancel_response(const state::GatewayState& state, net::http::Request& req);
boost::asio::awaitable<net::http::Response> serve_response_input_items(const state::GatewayState& state,
                                                                       net::http::Request& req);

// POST .../compact and GET .../input_tokens: counted, authenticated, then refused with 501.
boost::asio::awaitable<net::http::Response> serve_unsupported_lifecycle(const state::GatewayState& state,
                                                                        net::http::Request& req);

}  // namespace zarvex::gateway::handlers
