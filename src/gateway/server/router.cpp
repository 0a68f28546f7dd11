#include "gateway/server/router.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/text/utf8.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/pipeline/request_layers.hpp"
#include "gateway/pipeline/json_request.hpp"
#include "net/async/ready.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/span.hpp"
#include "telemetry/trace_context.hpp"

namespace zarvex::gateway::server {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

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

// The request layers around `serve(req, context)`, which gives the route's answer.
template <class Serve>
asio::awaitable<http::Response> serve_in_layers(http::Request& req, Serve serve, std::size_t max_body) {
    // The request's context (its current span) travels with the request, never in a
    // thread-local across suspensions; it lives here until the response is made.
    pipeline::RequestLayers layers(req, max_body);
    http::Response resp = co_await serve(req, layers.context());
    layers.close(resp);
    co_return resp;
}

// The rows of one path, which the request layers dispatch to by method themselves: a
// router's method dispatch inside the layers would cost another call through a function
// object, and the context would have to reach the pipeline attached to the request.
struct PathRoutes {
    struct Row {
        http::Verb method;
        std::variant<handlers::StateHandler, handlers::PipelineEntry> entry;
        // The entry is the JSON pipeline's, which can run the layers in its own frame.
        bool json_pipeline = false;
    };
    state::GatewayState state;
    std::string path;
    std::vector<Row> rows;  // in table order
    std::string allow;      // the 405 answer's "allow", as the router writes it
    std::size_t max_body = 0;

    // The row of `method`; a GET row also answers HEAD when the path has no HEAD row.
    const Row* find(http::Verb method) const {
        for (const Row& r : rows)
            if (r.method == method) return &r;
        if (method == http::Verb::head) {
            for (const Row& r : rows)
                if (r.method == http::Verb::get) return &r;
        }
        return nullptr;
    }

    asio::awaitable<http::Response> serve(http::Request& req, telemetry::RequestContext* context) const {
        const Row* row = find(req.method());
        if (row == nullptr) {
            http::Response r(http::Status::method_not_allowed);
            r.set_header("allow", allow);
            return net::ready(std::move(r));
        }
        if (const auto* pipeline = std::get_if<handlers::PipelineEntry>(&row->entry))
            return handlers::serve_body_request(state, req, path, *pipeline, context);
        handlers::attach_request_context(req, context);
        return std::get<handlers::StateHandler>(row->entry)(state, req);
    }

    // `serve` in the request layers. A JSON pipeline's request whose body is at hand runs
    // them in the pipeline's own frame: one frame, and one move of the answer each way, fewer.
    asio::awaitable<http::Response> serve_layered(http::Request& req) const {
        const Row* row = find(req.method());
        if (row != nullptr && row->json_pipeline) {
            req.set_body_limit(max_body);
            if (std::optional<http::BodyResult> now = req.read_body_now(); now && *now)
                return pipeline::serve_json_in_layers(state, req, path, now->bytes(), max_body);
        }
        return serve_in_layers(
            req, [this](http::Request& r, telemetry::RequestContext* c) { return serve(r, c); }, max_body);
    }
};

// Mounts each path's rows as one handler wrapped in the request layers. A method given
// twice for one path, or a malformed path, throws as the router's own registration does.
void mount(http::Router& router, std::vector<std::shared_ptr<PathRoutes>>& paths) {
    for (auto& p : paths) {
        http::MethodRouter methods;
        for (const auto& r : p->rows) methods.on(r.method, http::Handler());
        p->allow = methods.allow();
        router.route(p->path,
                     http::MethodRouter().any([p](http::Request& req) { return p->serve_layered(req); }));
    }
}

}  // namespace

http::Layer request_layers(std::size_t max_body_bytes) {
    return [max_body_bytes](http::Handler next) -> http::Handler {
        return [max_body_bytes, next = std::move(next)](http::Request& req) {
            auto serve = [next = &next](http::Request& r, telemetry::RequestContext* context) {
                handlers::attach_request_context(r, context);
                return (*next)(r);
            };
            return serve_in_layers(req, serve, max_body_bytes);
        };
    };
}

http::Router build_router(const state::GatewayState& state, const core::config::ServerConfig& server) {
    std::vector<std::shared_ptr<PathRoutes>> paths;
    auto add = [&](std::string_view path, http::Verb method, std::variant<handlers::StateHandler, handlers::PipelineEntry> entry) {
        auto it = std::find_if(paths.begin(), paths.end(), [&](const auto& p) { return p->path == path; });
        if (it == paths.end()) {
            auto p = std::make_shared<PathRoutes>();
            p->state = state;
            p->path = std::string(path);
            p->max_body = static_cast<std::size_t>(server.max_body_bytes);
            it = paths.insert(paths.end(), std::move(p));
        }
        for (const auto& r : (*it)->rows) {
            if (r.method == method) {
                throw std::invalid_argument("method " + std::string(http::beast_http::to_string(method)) +
                                            " registered twice for " + std::string(path));
            }
        }
        const auto* pipeline = std::get_if<handlers::PipelineEntry>(&entry);
        (*it)->rows.push_back({method, entry, pipeline != nullptr && *pipeline == &pipeline::proxy_json_request});
    };
    for (const auto& row : handlers::gateway_routes()) add(row.path, row.method, row.entry);
    add(server.metrics_path, http::Verb::get, &serve_metrics);
    http::Router router;
    mount(router, paths);
    router.fallback(&unknown_endpoint);
    return router;
}

}  // namespace zarvex::gateway::server
