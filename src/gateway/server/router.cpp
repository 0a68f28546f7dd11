#include "gateway/server/router.hpp"

#include <fmt/format.h>

#include "core/text/utf8.hpp"
#include "gateway/edge/api_error.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/span.hpp"
#include "telemetry/trace_context.hpp"

namespace zarvex::gateway::server {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

http::Handler bind_state(const state::GatewayState& state, handlers::StateHandler fn) {
    // The router owns this copy of the state; handlers borrow it for their request.
    return [state, fn](http::Request& req) { return fn(state, req); };
}

// A row's handler; a request endpoint's hands the read body to its pipeline entry with the
// row's path.
http::Handler bind_row(const state::GatewayState& state, const handlers::RouteRow& row) {
    if (const handlers::StateHandler* fn = std::get_if<handlers::StateHandler>(&row.entry)) return bind_state(state, *fn);
    return [state, path = row.path, pipeline = std::get<handlers::PipelineEntry>(row.entry)](http::Request& req) {
        return handlers::serve_body_request(state, req, path, pipeline);
    };
}

// A path no route serves: the gateway's error form, so SDK clients show what was asked (a long
// path cut as quoted client text is).
asio::awaitable<http::Response> unknown_endpoint(http::Request& req) {
    const std::string shown = core::text::to_utf8_lossy(core::text::quoted_excerpt(req.path()));
    co_return edge::api_error(404, fmt::format("unknown endpoint: {} {}", req.method_name(), shown));
}

}  // namespace

asio::awaitable<http::Response> serve_metrics(const state::GatewayState& state, http::Request&) {
    state.metrics->set(metrics::Gauge::usage_records_queued, state.usage.queued());
    if (state.in_flight)
        state.metrics->set(metrics::Gauge::inflight_requests, state.in_flight->total_in_flight());
    std::string page = telemetry::render_metrics_page(*state.metrics_registry);
    co_return http::Response::bytes(http::Status::ok, std::move(page), telemetry::kMetricsContentType);
}

namespace {

asio::awaitable<http::Response> serve_in_layers(http::Request& req, const http::Handler& next, std::size_t max_body) {
    telemetry::Span span;
    // Without a sink or trace export the span only serves the debug line at its end.
    if (telemetry::spans_observed() || telemetry::gateway_trace_debug_enabled()) {
        span = telemetry::make_request_span(req.method_name(), req.path(),
                                            static_cast<const http::Request&>(req).headers());
    }
    // The request's context (its current span) travels with the request, never in a
    // thread-local across suspensions; it lives here until the response is made.
    telemetry::RequestContext context(span);
    handlers::attach_request_context(req, &context);
    telemetry::RequestId id;
    telemetry::assign_request_id(req.headers(), id);
    req.set_body_limit(max_body);
    http::Response resp = co_await next(req);
    if (resp.status() == http::Status::payload_too_large)
        resp = edge::render_api_error(edge::api_errors::request_too_large());
    telemetry::echo_request_id(id.view(), resp.headers());
    telemetry::finish_request_span(span, static_cast<std::uint16_t>(resp.status_code()));
    co_return resp;
}

}  // namespace

http::Layer request_layers(std::size_t max_body_bytes) {
    return [max_body_bytes](http::Handler next) -> http::Handler {
        return [max_body_bytes, next = std::move(next)](http::Request& req) {
            return serve_in_layers(req, next, max_body_bytes);
        };
    };
}

http::Router build_router(const state::GatewayState& state, const core::config::ServerConfig& server) {
    http::Router router;
    for (const auto& row : handlers::gateway_routes())
        router.route(row.path, http::MethodRouter().on(row.method, bind_row(state, row)));
    router.route(server.metrics_path, http::MethodRouter().get(bind_state(state, &serve_metrics)));
    router.route_layer(request_layers(static_cast<std::size_t>(server.max_body_bytes)));
    router.fallback(&unknown_endpoint);
    return router;
}

}  // namespace zarvex::gateway::server
