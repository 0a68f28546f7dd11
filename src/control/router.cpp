/*
 * Assembles the control plane's HTTP routes and the checks around them. Each protected group is
 * built as a router of its own, given its token layer and then merged into the public router, so a
 * group's check covers that group alone. CORS and tracing are added last, once all the routes are
 * in place. The handlers work on copies of the shared state captured in closures.
 */
#include "control/router.hpp"

#include <array>

#include "control/analytics/statements.hpp"
#include "control/cors.hpp"
#include "control/forward/gateway_forward.hpp"
#include "control/internal_token.hpp"
#include "control/management/handlers.hpp"
#include "control/snapshot.hpp"
#include "control/tracing.hpp"

namespace zarvex::control {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

struct ControlRoute {
    std::string_view path;
    ControlHandler handler;
};

// The core routes, GET (and so HEAD) each.
constexpr std::array<ControlRoute, 2> kProbeRoutes = {{
    {"/healthz", &serve_control_healthz},
    {"/readyz", &serve_control_readyz},
}};
constexpr std::array<ControlRoute, 6> kManagementRoutes = {{
    {"/api/v1/ping", &serve_ping},
    {"/api/v1/roles", &serve_roles},
    {"/api/v1/config", &serve_config},
    {"/api/v1/provider-kinds", &serve_provider_kinds},
    {"/api/v1/currency", &serve_currency},
    {"/api/v1/config/problems", &serve_config_problems},
}};

// The closure owns a copy of the state, and the handler's coroutine gets a reference to that copy,
// so the stored closure must outlive the awaitable it returns.
http::Handler bind_state(const ControlState& state, ControlHandler fn) {
    return [state, fn](http::Request& req) { return fn(state, req); };
}

}  // namespace

http::Layer require_admin_token(const ControlState& state) {
    std::shared_ptr<const std::string> expected = state.admin_token;
    return http::make_layer([expected](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
        // A null `expected` skips the comparison and lets the request through. On a mismatch the
        // reply is made here and `next` is not called, so the handler does not run.
        if (expected && !tokens_match(presented_bearer_token(req), *expected))
            co_return error_response(http::Status::unauthorized, "missing or invalid admin token");
        http::Response resp = co_await next(req);
        co_return resp;
    });
}

http::Router internal_router(const ControlState& state) {
    http::Router router;
    router.get("/internal/snapshot", [state](http::Request& req) { return get_internal_snapshot(state, req); });
    // Wraps the route and the router's own 404 for unmatched paths.
    router.layer(require_internal_token(state));
    return router;
}

http::Router build_control_router(const ControlState& state, bool include_internal) {
    http::Router router;
    for (const auto& r : kProbeRoutes) router.get(r.path, bind_state(state, r.handler));

    http::Router management;
    for (const auto& r : kManagementRoutes) management.get(r.path, bind_state(state, r.handler));
    for (const auto& r : analytics_routes()) {
        // The closure keeps a pointer into the route table rather than a copy, so the table's
        // entries must outlive the router.
        const AnalyticsEndpoint* endpoint = &r.endpoint;
        management.get(r.path, [state, endpoint](http::Request& req) { return serve_analytics(state, req, *endpoint); });
    }
    management.route_layer(require_admin_token(state));
    router.merge(std::move(management));

    if (include_internal) router.merge(internal_router(state));

    // Every method; "/gw/" itself forwards to the gateway's root.
    auto forward = [state](http::Request& req) { return proxy_to_gateway(state, req); };
    router.any("/gw/", forward);
    router.any("/gw/{*path}", forward);

    // The later layer is the outer one: with tracing added after CORS, a request that CORS or a
    // token check answers early is still traced.
    router.route_layer(cors_layer(state));
    router.route_layer(trace_request(state));
    return router;
}

}  // namespace zarvex::control
