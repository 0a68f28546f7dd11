#include "gateway/server/router.hpp"

#include <array>

#include "core/json/writer.hpp"
#include "gateway/pipeline/json_request.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/span.hpp"
#include "telemetry/trace_context.hpp"

namespace zarvex::gateway {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

// The JSON endpoints: the whole body, then the request pipeline.
asio::awaitable<http::Response> serve_json_endpoint(const GatewayState& state, http::Request& req,
                                                    std::string_view path) {
    http::BodyResult body = co_await req.read_body();
    if (!body) co_return http::body_error_response(body.error());
    const telemetry::RequestContext* found = req.extension<telemetry::RequestContext>();
    telemetry::RequestContext context = found ? *found : telemetry::RequestContext();
    http::Response response = co_await proxy_json_request(state, req.headers(), body.bytes(), path, &context);
    co_return response;
}

asio::awaitable<http::Response> serve_chat_completions(const GatewayState& state, http::Request& req) {
    return serve_json_endpoint(state, req, "/v1/chat/completions");
}
asio::awaitable<http::Response> serve_messages(const GatewayState& state, http::Request& req) {
    return serve_json_endpoint(state, req, "/v1/messages");
}
asio::awaitable<http::Response> serve_responses(const GatewayState& state, http::Request& req) {
    return serve_json_endpoint(state, req, "/v1/responses");
}

constexpr std::array<RouteRow, 5> kRoutes = {{
    {http::Verb::get, "/healthz", &serve_healthz},
    {http::Verb::get, "/readyz", &serve_readyz},
    {http::Verb::post, "/v1/chat/completions", &serve_chat_completions},
    {http::Verb::post, "/v1/messages", &serve_messages},
    {http::Verb::post, "/v1/responses", &serve_responses},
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
    router.route(server.metrics_path, http::MethodRouter().get(bind_state(state, &serve_metrics)));
    // Applied inside out: each later layer wraps the ones before it.
    router.route_layer(http::body_limit(static_cast<std::size_t>(server.max_body_bytes)));
    router.route_layer(enforce_body_limit());
    router.route_layer(request_id_layer());
    router.route_layer(request_span_layer());
    return router;
}

}  // namespace zarvex::gateway
