// The data-plane router's layers and probes, driven through `Router::handle`.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/config/gateway_config.hpp"
#include "gateway/server/router.hpp"
#include "support/redis_server.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::server;
namespace http = zarvex::net::http;

namespace {

// The parts of a response that the tests compare. The defaulted equality covers every field, so
// one EXPECT_EQ checks them all. A missing header is stored as "", the same as an empty one.
struct Reply {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    std::string request_id;
    std::string allow;
    bool operator==(const Reply&) const = default;
};

// Sends one request straight into the router, with no socket, and runs its coroutine to the end on
// a context of its own, so each call is synchronous. A null body source means that the request
// brings no body. The headers are taken by value because the request is made from a pointer to
// them, and this copy lives until the reply has been read.
Reply call(const http::Router& router, std::string target, http::Fields headers = {},
           http::Verb method = http::Verb::get, http::detail::BodySource* body = nullptr) {
    boost::asio::io_context io;
    http::Request::Head head;
    head.method = method;
    head.method_name = std::string(http::beast_http::to_string(method));
    head.target = std::move(target);
    auto req = http::Request::make(head, &headers, body, {}, false);
    auto resp = zarvex::test::run(io, router.handle(req));
    return Reply{resp.status_code(), resp.body(), std::string(resp.header("content-type").value_or("")),
                 std::string(resp.header("x-request-id").value_or("")), std::string(resp.header("allow").value_or(""))};
}

// Background work of the state goes to the caller's context, which therefore must outlive the
// state; the tests declare io first for that reason. They don't run that context themselves, since
// call() uses another one.
state::GatewayState make_state(boost::asio::io_context& io) {
    state::GatewayStateOptions options;
    options.background = io.get_executor();
    return state::build_gateway_state(zarvex::core::config::default_gateway_config(), std::nullopt, options);
}

// The route table mounted through the router's own method dispatch, each row's handler
// behind it and the request layers around it all.
http::Router layered_method_router(const state::GatewayState& state, const zarvex::core::config::ServerConfig& server) {
    http::Router router;
    for (const auto& row : handlers::gateway_routes()) {
        http::Handler h;
        // A row holds one of two kinds of entry: a handler called with the state and the request,
        // or a pipeline entry that needs the row's path and a request context. Both lambdas keep
        // the state by reference, so it must outlive the router, but copy what they need from the
        // row, which is gone once the loop moves on.
        if (const auto* fn = std::get_if<handlers::StateHandler>(&row.entry)) {
            h = [&state, fn = *fn](http::Request& req) { return fn(state, req); };
        } else {
            h = [&state, path = row.path, pipeline = std::get<handlers::PipelineEntry>(row.entry)](http::Request& req) {
                return handlers::serve_body_request(state, req, path, pipeline, handlers::request_context(req));
            };
        }
        router.route(row.path, http::MethodRouter().on(row.method, std::move(h)));
    }
    // The metrics path comes from the server settings and isn't a row of the table, so it is
    // mounted separately.
    router.route(server.metrics_path,
                 http::MethodRouter().get([&state](http::Request& req) { return serve_metrics(state, req); }));
    // The same layers with the same body limit as the settings give the real router, so that a
    // differing reply points to the method dispatch. They are put on after the last route has been
    // added.
    router.route_layer(request_layers(static_cast<std::size_t>(server.max_body_bytes)));
    return router;
}

// A request body that the connection has at hand, or that only comes once it is awaited.
class GivenBody final : public http::detail::BodySource {
public:
    GivenBody(std::string text, bool at_hand) : text_(std::move(text)), at_hand_(at_hand) {}
    // A body of exactly the limit passes: with a limit of 256, 256 bytes are returned and 257 give
    // TooLarge. The text is copied, not moved out, so a second read gives the same body.
    boost::asio::awaitable<http::BodyResult> read_body(std::size_t limit) override {
        if (text_.size() > limit) co_return http::BodyError{http::BodyError::Kind::TooLarge, "length limit exceeded"};
        co_return http::BodyBytes(std::make_shared<const std::string>(text_));
    }
    // nullopt stands for two cases, a body that isn't at hand and one that is over the limit. The
    // TooLarge error therefore comes from read_body alone.
    std::optional<http::BodyResult> read_body_now(std::size_t limit) override {
        if (!at_hand_ || text_.size() > limit) return std::nullopt;
        return http::BodyResult(std::make_shared<const std::string>(text_));
    }

private:
    std::string text_;
    bool at_hand_;
};

// A concrete path for a route pattern: a parameter is one segment, a catch-all two.
std::string path_of(std::string_view pattern) {
    // "/x/{id}" becomes "/x/p1" and "/x/{*rest}" becomes "/x/a/b". Setting i to the closing brace
    // lets the loop go on right after it, so every "{" in a pattern needs a matching "}".
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
            out += pattern[i];
            continue;
        }
        const std::size_t end = pattern.find('}', i);
        out += pattern[i + 1] == '*' ? "a/b" : "p1";
        i = end;
    }
    return out;
}

}  // namespace

// The gateway's routes pick their row by method inside the request layers: every path of the
// table, under every method, answers as the router's method dispatch behind the layers does
// (the 405 and its "allow", HEAD served by GET, the row's own answer).
TEST(GatewayRouter, MethodDispatchAnswersAsTheRoutersOwn) {
    boost::asio::io_context io;
    auto state = make_state(io);
    const auto server = zarvex::core::config::default_gateway_config().server;
    auto router = build_router(state, server);
    auto reference = layered_method_router(state, server);
    // Starts with the metrics path, which the route table doesn't hold, so that it goes through
    // the comparison too.
    std::vector<std::string> paths{server.metrics_path};
    for (const auto& row : handlers::gateway_routes()) {
        if (row.path == "/v1/realtime") continue;  // an upgrade, answered on the connection
        // Rows can share a path and differ in method; each path is kept once, as the loop below
        // tries all the methods on it anyway.
        if (std::find(paths.begin(), paths.end(), path_of(row.path)) == paths.end()) paths.push_back(path_of(row.path));
    }
    const http::Verb methods[] = {http::Verb::get, http::Verb::head, http::Verb::post, http::Verb::delete_,
                                  http::Verb::put, http::Verb::patch};
    std::size_t refused = 0, served_by_get = 0;
    for (const auto& path : paths) {
        for (const http::Verb method : methods) {
            http::Fields given;
            // A valid fixed id is kept by both routers. Without it each would make its own, and
            // the replies would never compare equal.
            given.set("x-request-id", "table-id");
            const Reply mine = call(router, path, given, method);
            const Reply theirs = call(reference, path, given, method);
            EXPECT_EQ(mine, theirs) << http::beast_http::to_string(method) << " " << path << ": " << mine.status << " "
                                    << mine.allow << " / " << theirs.status << " " << theirs.allow;
            EXPECT_EQ(mine.request_id, "table-id");
            // Adding a bool counts 0 or 1. The two counters are checked after the loops, so the
            // test can't pass without having met a 405 and a HEAD that was served.
            refused += mine.status == 405;
            served_by_get += method == http::Verb::head && mine.status != 405;
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(served_by_get, 0u);
}

// A JSON request whose body is at hand runs the request layers in the pipeline's own frame;
// one whose body must be awaited, and the router's method dispatch behind the layers, in a
// frame around the handler. Every body, at hand or not, gets the same answer from all three.
TEST(GatewayRouter, AJsonBodyAtHandIsAnsweredAsOneAwaited) {
    boost::asio::io_context io;
    auto state = make_state(io);
    auto server = zarvex::core::config::default_gateway_config().server;
    // Small enough for the last body to exceed it: 10 characters before the run of x, 300 of them
    // and 2 after make 312. The other bodies stay below 256.
    server.max_body_bytes = 256;
    auto router = build_router(state, server);
    auto reference = layered_method_router(state, server);
    const std::string bodies[] = {
        R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]})",
        R"({"model":"gpt-4o-mini","stream":true,"messages":[]})",
        R"({"messages":[]})",
        R"({"model":7})",
        R"([1,2])",
        "not json {",
        R"({"model":"m","model":"n"})",
        "{\"model\":\"" + std::string(300, 'x') + "\"}",  // over the body limit: 413
    };
    // The first id is valid and is kept; the second holds a space, so it is replaced by a made
    // one.
    const char* const ids[] = {"table-id", "has space"};
    std::size_t answered = 0;
    for (const char* path : {"/v1/chat/completions", "/v1/embeddings", "/v1/messages"}) {
        for (const auto& body : bodies) {
            for (const char* id : ids) {
                SCOPED_TRACE(std::string(path) + " " + body.substr(0, 60) + " id " + id);
                http::Fields given;
                given.set("x-request-id", id);
                given.set("content-type", "application/json");
                // The first two go to the real router, at hand and awaited; the third goes to the
                // reference router, so that both the way of reading and the dispatch are compared.
                GivenBody at_hand(body, true), awaited(body, false), theirs_body(body, true);
                Reply fast = call(router, path, given, http::Verb::post, &at_hand);
                Reply slow = call(router, path, given, http::Verb::post, &awaited);
                Reply theirs = call(reference, path, given, http::Verb::post, &theirs_body);
                if (std::string_view(id) == "table-id") {
                    EXPECT_EQ(fast.request_id, "table-id");
                } else {
                    // A made id differs per request: its form is compared.
                    EXPECT_EQ(fast.request_id.size(), 36u);
                    EXPECT_EQ(slow.request_id.size(), 36u);
                    // All three ids are emptied so that the comparisons of whole replies below
                    // still cover the status, body, content type and allow header.
                    fast.request_id = slow.request_id = theirs.request_id = "";
                }
                EXPECT_EQ(fast, slow) << fast.status << " " << fast.body << " / " << slow.status << " " << slow.body;
                EXPECT_EQ(fast, theirs) << fast.status << " " << fast.body << " / " << theirs.status << " " << theirs.body;
                answered += fast.status != 0;
            }
        }
    }
    // 3 paths, 8 bodies and 2 ids make 48 replies. A Reply starts with status 0, so the count also
    // shows that each of them got a real status.
    EXPECT_EQ(answered, 3u * std::size(bodies) * std::size(ids));
    // The too large body gets the JSON refusal through every way.
    GivenBody large(bodies[std::size(bodies) - 1], true);
    // Takes the last entry of the list, so the oversized body has to stay at the end. No content
    // type is sent here, and the refusal is the same JSON.
    const Reply refused = call(router, "/v1/chat/completions", {}, http::Verb::post, &large);
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(refused.content_type, "application/json");
}

TEST(GatewayRouter, ProbesFollowTheDrainingFlag) {
    boost::asio::io_context io;
    auto state = make_state(io);
    auto router = build_router(state, zarvex::core::config::default_gateway_config().server);
    EXPECT_EQ(call(router, "/readyz").status, 200u);
    // Set after the router was built: the probe reads the shared flag on each request and not a
    // copy taken at build time. Only readiness turns to 503; /healthz goes on answering 200, so a
    // draining process still counts as alive.
    state.draining->store(true);
    const auto ready = call(router, "/readyz");
    EXPECT_EQ(ready.status, 503u);
    EXPECT_EQ(ready.body, "draining");
    EXPECT_EQ(ready.content_type, "text/plain; charset=utf-8");
    const auto health = call(router, "/healthz");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, "ok");
}

TEST(GatewayRouter, RequestIdIsKeptWhenValidAndMadeOtherwise) {
    boost::asio::io_context io;
    auto state = make_state(io);
    auto router = build_router(state, zarvex::core::config::default_gateway_config().server);
    http::Fields given;
    given.set("x-request-id", "client-id-1");
    EXPECT_EQ(call(router, "/healthz", given).request_id, "client-id-1");
    http::Fields bad;
    bad.set("x-request-id", "has space");
    // The id with the space is not sent back; a made one of 36 characters takes its place.
    const auto made = call(router, "/healthz", bad).request_id;
    EXPECT_EQ(made.size(), 36u);
    EXPECT_EQ(call(router, "/unknown").request_id, "");  // unmatched paths carry no layers
}

// SDK clients show the message of an unknown path's answer; a huge path is not echoed whole.
TEST(GatewayRouter, UnknownPathsAnswerTheJsonNotFound) {
    boost::asio::io_context io;
    auto state = make_state(io);
    auto router = build_router(state, zarvex::core::config::default_gateway_config().server);
    // 404 characters in all, of which the message shows the first 256 and then "...". The method
    // in front doesn't count towards the 256.
    const std::string long_path = "/v1/" + std::string(400, 'x');
    struct Case {
        http::Verb method;
        std::string target;
        std::string shown;
    };
    // The shown path stops before the query, so "?beta=true" is missing from the expected message.
    const Case cases[] = {
        {http::Verb::get, "/v1/models/gpt-4o", "GET /v1/models/gpt-4o"},
        {http::Verb::post, "/v1/messages/count_tokens?beta=true", "POST /v1/messages/count_tokens"},
        {http::Verb::post, "/chat/completions", "POST /chat/completions"},
        {http::Verb::get, long_path, "GET " + long_path.substr(0, 256) + "..."},
    };
    for (const auto& c : cases) {
        const auto r = call(router, c.target, {}, c.method);
        EXPECT_EQ(r.status, 404u) << c.target;
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, R"({"error":{"code":null,"message":"unknown endpoint: )" + c.shown +
                              R"(","param":null,"type":"not_found_error"}})");
    }
    // A known path keeps its own answers: the wrong method is still the router's 405.
    EXPECT_EQ(call(router, "/v1/chat/completions").status, 405u);
}

TEST(GatewayRouter, MetricsOnTheConfiguredPath) {
    boost::asio::io_context io;
    auto state = make_state(io);
    auto server = zarvex::core::config::default_gateway_config().server;
    // The configured path takes the place of the default one and doesn't add to it, which is why
    // /metrics gives 404 at the end.
    server.metrics_path = "/prom";
    auto router = build_router(state, server);
    const auto page = call(router, "/prom");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.content_type, "text/plain; version=0.0.4");
    // No snapshot has been applied to this state, and the page shows configuration version 0.
    EXPECT_NE(page.body.find("zarvex_config_version 0"), std::string::npos) << page.body;
    EXPECT_EQ(call(router, "/metrics").status, 404u);
}

TEST(GatewayRouter, EveryTooLargeAnswerBecomesTheJsonError) {
    // Here the 413 comes from a handler and not from the body limit. The layer goes by the status
    // of the response: it swaps the plain text of /a for the JSON error and leaves the 400 of /b
    // as it is.
    http::Router router;
    router.get("/a", [](http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return http::Response::text(http::Status::payload_too_large, "plain refusal");
    });
    router.get("/b", [](http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return http::Response::text(http::Status::bad_request, "kept");
    });
    router.route_layer(request_layers(1024));
    const auto a = call(router, "/a");
    EXPECT_EQ(a.status, 413u);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body,
              R"({"error":{"code":"request_too_large","message":"request body exceeds the configured max_body_bytes )"
              R"(limit","param":null,"type":"invalid_request_error"}})");
    const auto b = call(router, "/b");
    EXPECT_EQ(b.status, 400u);
    EXPECT_EQ(b.body, "kept");
}

TEST(GatewayRouter, MetricsPageShowsTheAttemptsInFlight) {
    boost::asio::io_context io;
    auto state = make_state(io);
    auto router = build_router(state, zarvex::core::config::default_gateway_config().server);
    // Two attempts on different models and target indexes add up to a single gauge of 2, and
    // releasing both brings it back to 0.
    routing::InFlightGuard a = acquire_inflight(state.in_flight, "m", 0);
    routing::InFlightGuard b = acquire_inflight(state.in_flight, "other", 2);
    // The line breaks on both sides pin the whole line, so that a value of 20 or a comment line of
    // the page can't match.
    EXPECT_NE(call(router, "/metrics").body.find("\nzarvex_inflight_requests 2\n"), std::string::npos);
    a.release();
    b.release();
    EXPECT_NE(call(router, "/metrics").body.find("\nzarvex_inflight_requests 0\n"), std::string::npos);
}
