#include "gateway/server/router.hpp"

#include <array>

#include "core/json/writer.hpp"
#include "gateway/api_doc/docs_routes.hpp"
#include "gateway/mcp/mcp_proxy.hpp"
#include "gateway/realtime/admission.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/span.hpp"
#include "telemetry/trace_context.hpp"

namespace zarvex::gateway {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

constexpr std::array<RouteRow, 2> kRoutes = {{
    {http::Verb::get, "/healthz", &serve_healthz},
    {http::Verb::get, "/readyz", &serve_readyz},
}};

// The pass-through routes: the realtime WebSocket and the MCP proxy.
constexpr std::array<RouteRow, 7> kPassThroughRoutes = {{
    {http::Verb::get, "/v1/realtime", &handle_realtime_upgrade},
    {http::Verb::get, "/mcp/{server}", &handle_mcp_base},
    {http::Verb::post, "/mcp/{server}", &handle_mcp_base},
    {http::Verb::delete_, "/mcp/{server}", &handle_mcp_base},
    {http::Verb::get, "/mcp/{server}/{*path}", &handle_mcp_path},
    {http::Verb::post, "/mcp/{server}/{*path}", &handle_mcp_path},
    {http::Verb::delete_, "/mcp/{server}/{*path}", &handle_mcp_path},
}};

// The error body of the data plane: {"error": {code, message, param, type}} in that order.
std::string api_error_body(std::string_view code, std::string_view message, std::string_view type) {
    core::json::TextWriter w;
    w.begin_object().key("error").begin_object();
    w.key("code").string(code);
    w.key("message").string(message);
    w.key("param").null();
    w.key("type").string(type);
    w.end_object().end_object();
    return std::move(w).text();
}

http::Handler bind_state(const GatewayState& state, StateHandler fn) {
    // The router owns this copy of the state; handlers borrow it for their request.
    return [state, fn](http::Request& req) { return fn(state, req); };
}

}  // namespace

std::span<const RouteRow> gateway_routes() { return kRoutes; }
std::span<const RouteRow> passthrough_routes() { return kPassThroughRoutes; }

asio::awaitable<http::Response> serve_healthz(const GatewayState&, http::Request&) {
    co_return http::Response::text(http::Status::ok, "ok");
}

asio::awaitable<http::Response> serve_readyz(const GatewayState& state, http::Request&) {
    if (state.draining->load(std::memory_order_acquire))
        co_return http::Response::text(http::Status::service_unavailable, "draining");
    co_return http::Response::text(http::Status::ok, "ok");
}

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
        co_return http::Response::json(http::Status::payload_too_large,
                                       api_error_body("request_too_large",
                                                      "request body exceeds the configured max_body_bytes limit",
                                                      "invalid_request_error"));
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
        telemetry::Span span =
            telemetry::make_request_span(req.method_name(), req.path(), static_cast<const http::Request&>(req).headers());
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
    for (const auto& row : api_doc::docs_routes())
        router.route(row.path, http::MethodRouter().on(row.method, bind_state(state, row.handler)));
    for (const auto& row : passthrough_routes())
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
