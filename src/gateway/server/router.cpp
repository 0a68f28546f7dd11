#include "gateway/server/router.hpp"

#include "gateway/pipeline/api_error.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/span.hpp"
#include "telemetry/trace_context.hpp"

namespace zarvex::gateway {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

http::Handler bind_state(const GatewayState& state, StateHandler fn) {
    // The router owns this copy of the state; handlers borrow it for their request.
    return [state, fn](http::Request& req) { return fn(state, req); };
}

}  // namespace

asio::awaitable<http::Response> serve_metrics(const GatewayState& state, http::Request&) {
    state.metrics->set(Gauge::usage_records_queued, state.usage.queued());
    if (state.in_flight)
        state.metrics->set(Gauge::inflight_requests, state.in_flight->total_in_flight());
    std::string page = telemetry::render_metrics_page(*state.metrics_registry);
    co_return http::Response::bytes(http::Status::ok, std::move(page), telemetry::kMetricsContentType);
}

http::Layer enforce_body_limit() {
    return http::make_layer([](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
        http::Response resp = co_await next(req);
        if (resp.status() != http::Status::payload_too_large) co_return resp;
        co_return render_api_error(api_errors::request_too_large());
    });
}

http::Layer request_id_layer() {
    return http::make_layer([](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
        const std::string id = telemetry::assign_request_id(req.headers());
        http::Response resp = co_await next(req);
        telemetry::echo_request_id(id, resp.headers());
        co_return resp;
    });
}

http::Layer request_span_layer() {
    return http::make_layer([](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
        telemetry::Span span;
        // Without a sink or trace export the span only serves the debug line at its end.
        if (telemetry::spans_observed() || telemetry::gateway_trace_debug_enabled()) {
            span = telemetry::make_request_span(req.method_name(), req.path(),
                                                static_cast<const http::Request&>(req).headers());
        }
        // The request's context (its current span) travels with the request, never in a
        // thread-local across suspensions.
        req.set_extension(telemetry::RequestContext(span));
        http::Response resp = co_await next(req);
        telemetry::finish_request_span(span, static_cast<std::uint16_t>(resp.status_code()));
        co_return resp;
    });
}

http::Router build_router(const GatewayState& state, const core::config::ServerConfig& server) {
    http::Router router;
    for (const auto& row : gateway_routes())
        router.route(row.path, http::MethodRouter().on(row.method, bind_state(state, row.handler)));
    router.route(server.metrics_path, http::MethodRouter().get(bind_state(state, &serve_metrics)));
    // Applied inside out: each later layer wraps the ones before it.
    router.route_layer(http::body_limit(static_cast<std::size_t>(server.max_body_bytes)));
    router.route_layer(enforce_body_limit());
    router.route_layer(request_id_layer());
    router.route_layer(request_span_layer());
    return router;
}

}  // namespace zarvex::gateway
