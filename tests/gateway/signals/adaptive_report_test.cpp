// The adaptive-routing report: its URL, its document built from a live gateway state, and
// the reporter's posts to a control plane scripted as a real HTTP server.

#include "gateway/signals/adaptive_report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/config/loading.hpp"
#include "gateway/state/apply_snapshot.hpp"
#include "gateway/state/background_tasks.hpp"
#include "support/log_capture.hpp"
#include "support/peers.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::signals;
namespace {

using namespace std::chrono_literals;
namespace cfg = core::config;

// A parse error is recorded as a failure with its text, but the caller carries on with a default
// configuration, since EXPECT doesn't end the test.
cfg::GatewayConfig parse(const std::string& text) {
    auto c = cfg::parse_config(text);
    EXPECT_TRUE(c) << (c ? "" : c.error().debug());
    return c ? *c : cfg::GatewayConfig{};
}

// "zeta" stands before "Alpha" so that the report's sorting shows, target "b" names no model so
// that the fallback label shows, and "plain" has no adaptive strategy and must stay out of the
// report.
const std::string kAdaptiveConfig =
    "[adaptive_routing]\nenabled = true\nmin_samples = 0\n"
    "[[routes]]\nmodel = \"zeta\"\nstrategy = \"adaptive\"\n"
    "targets = [{ provider = \"a\", model = \"up-a\" }, { provider = \"b\" }]\n"
    "[[routes]]\nmodel = \"Alpha\"\nstrategy = \"adaptive\"\ntargets = [{ provider = \"a\" }]\n"
    "[[routes]]\nmodel = \"plain\"\ntargets = [{ provider = \"a\" }]\n";

TEST(AdaptiveReportUrl, DerivedOnlyFromASnapshotEndpoint) {
    struct Case {
        std::string snapshot;
        std::optional<std::string> report;
    };
    const std::vector<Case> cases{
        {"http://cp:8081/internal/snapshot", "http://cp:8081/internal/adaptive-telemetry"},
        {"http://cp:8081/internal/snapshot/?version=3#frag", "http://cp:8081/internal/adaptive-telemetry"},
        {"https://cp/api/internal/snapshot//", "https://cp/api/internal/adaptive-telemetry"},
        {"http://cp/internal/Snapshot", std::nullopt},
        {"http://cp/snapshot", std::nullopt},
        {"http://cp/internal/snapshot-x", std::nullopt},
        {"http://cp/x?next=/internal/snapshot", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(adaptive_report_url(c.snapshot), c.report) << c.snapshot;
}

TEST(TelemetryStatusError, NamesTheStatusAndItsReason) {
    EXPECT_EQ(telemetry_status_error(503), "telemetry endpoint returned 503 Service Unavailable");
    EXPECT_EQ(telemetry_status_error(404), "telemetry endpoint returned 404 Not Found");
    // A code without a known reason still gives a full message, with a placeholder where the
    // reason would stand.
    EXPECT_EQ(telemetry_status_error(799), "telemetry endpoint returned 799 <unknown status code>");
}

TEST(BuildAdaptiveReport, ListsAdaptiveRoutesInByteOrder) {
    boost::asio::io_context io;
    state::GatewayStateOptions options;
    options.background = io.get_executor();
    state::GatewayState state = build_gateway_state(parse(kAdaptiveConfig), std::nullopt, options);
    {
        auto rt = state.current_runtime();
        const balancer::SelectionKey key;
        // One load per target of the route, in target order; zeta has two.
        const std::vector<std::uint64_t> loads{0, 0};
        auto& zeta = *rt->routes.at("zeta").balancer;
        // One selection fed back as one observation, which is the observed count of 1 checked
        // below. The key is the same for both calls.
        zeta.observe(*zeta.select(key, loads), key);
    }
    // Counts one attempt in flight on zeta's second target. The guard must live until the report
    // is built, or in_flight would read 0.
    auto guard = routing::acquire_inflight(state.in_flight, "zeta", 1);
    const auto routes = build_adaptive_report(state::adaptive_report_handles(state));
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].model, "Alpha");  // upper case before lower case
    EXPECT_EQ(routes[1].model, "zeta");
    const auto& z = routes[1];
    ASSERT_EQ(z.target_labels.size(), 2u);
    EXPECT_EQ(z.target_labels[0].provider, "a");
    EXPECT_EQ(z.target_labels[0].upstream_model, "up-a");
    // Target "b" has no model of its own, so its label falls back to the model of the route.
    EXPECT_EQ(z.target_labels[1].upstream_model, "zeta");
    EXPECT_EQ(z.report.observed, 1u);
    EXPECT_EQ(z.report.targets[1].in_flight, 1u);

    // The document: declared key order, f32 values in their shortest form, null ages. No
    // latency is known yet, so latency-weighted routing is not engaged.
    std::vector<AdaptiveRouteReport> one{routes[0]};
    // Cleared by hand so that the document shows how a missing age is written: as null, with the
    // key kept.
    one[0].report.targets[0].last_sample_age_ms.reset();
    // The score is the weighted sum of the three part scores: 1.0 * 1.0 + 0.5 * 1.0 + 0.25 * 1.0 =
    // 1.75.
    EXPECT_EQ(serialize_adaptive_report(one),
              R"({"routes":[{"model":"Alpha","engaged":false,"observed":0,)"
              R"("decisions":{"blend":0,"exploration":0,"fallback":0,"engaged":false},)"
              R"("policy":{"enabled":true,"latency_weight":1.0,"cost_weight":0.5,"load_weight":0.25,)"
              R"("exploration_ratio":0.05,"min_samples":0},)"
              R"("targets":[{"target":0,"score":1.75,"latency_score":1.0,"cost_score":1.0,"load_score":1.0,)"
              R"("latency_ms":0.0,"cost_per_mtok":0.0,"in_flight":0,"samples":0,"last_sample_age_ms":null}],)"
              R"("target_labels":[{"provider":"a","upstream_model":"Alpha"}]}]})");
    // No routes still give a full document with an empty list; this is the body the reporter sends
    // as its last post.
    EXPECT_EQ(serialize_adaptive_report({}), R"({"routes":[]})");
}

// Owned copies of what one post carried, so that the checks can run after the requests are gone.
struct SeenPost {
    std::string authorization;
    std::string content_type;
    std::string node_id;
    std::string node_build;
    std::string body;
};

TEST(AdaptiveReporter, PostsReportsWithTheTokenAndSendsOneEmptyReportAtTheEnd) {
    ::setenv("ZARVEX_NODE_ID", "  node-7 ", 1);
    boost::asio::io_context io;
    std::vector<SeenPost> posts;
    // The handler reads this by reference on every post. It starts at 503 so that the first report
    // fails, and the switch to 204 further down shows that reporting goes on after a failure.
    // Handler and test body share one context, so no lock is needed.
    unsigned status = 503;
    test::HttpServer control(io, [&](const test::Request& req) -> test::awaitable<test::Reply> {
        posts.push_back({std::string(req["authorization"]), std::string(req["content-type"]),
                         std::string(req["x-zarvex-node-id"]), std::string(req["x-zarvex-node-build"]), req.body()});
        co_return test::text_reply(status, "");
    });
    state::GatewayStateOptions options;
    options.background = io.get_executor();
    state::GatewayState state = build_gateway_state(parse(kAdaptiveConfig), std::nullopt, options);
    test::LogCapture logs;
    // The reporter gets a pointer to this signal, so it is declared outside the coroutine and
    // outlives the run.
    net::StopSignal process_stop;
    start_adaptive_telemetry(state::adaptive_report_handles(state), control.url("/internal/snapshot?version=1"),
                             std::string("internal-secret"), io.get_executor(), &process_stop, 30ms);
    test::run(io, [&]() -> test::awaitable<void> {
        // Waits in steps of 5 ms, at most 200 of them, so a reporter that never posts fails the
        // test after about a second instead of hanging it.
        for (int i = 0; i < 200 && posts.empty(); ++i) co_await test::sleep_for(5ms);
        CO_ASSERT(!posts.empty());
        status = 204;
        // The last adaptive route goes: one report with no routes, then silence.
        state::apply_snapshot(state, parse("[[routes]]\nmodel = \"plain\"\ntargets = [{ provider = \"a\" }]\n"), 2);
        // If the empty report never comes, the loop runs out and the check of the last body after
        // the run fails.
        for (int i = 0; i < 200 && posts.back().body != R"({"routes":[]})"; ++i) co_await test::sleep_for(5ms);
        const std::size_t sent = posts.size();
        // Several times the 30 ms handed to the reporter, so another report would have arrived by
        // now if the task still sent any.
        co_await test::sleep_for(200ms);
        EXPECT_EQ(posts.size(), sent);
        process_stop.request();  // the task ends with the process
    });
    ::unsetenv("ZARVEX_NODE_ID");
    // The variable is already unset at this point: a failing ASSERT returns at once and would
    // otherwise leave it set for later tests.
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts[0].authorization, "Bearer internal-secret");
    EXPECT_EQ(posts[0].content_type, "application/json");
    // The blanks around "  node-7 " are gone before the name goes into the header.
    EXPECT_EQ(posts[0].node_id, "node-7");
    EXPECT_EQ(posts[0].node_build, "0.1.0");
    EXPECT_NE(posts[0].body.find(R"("model":"Alpha")"), std::string::npos);
    EXPECT_EQ(posts.back().body, R"({"routes":[]})");
    EXPECT_TRUE(logs.contains("adaptive-routing telemetry reporting enabled"));
    EXPECT_TRUE(logs.contains("telemetry endpoint returned 503 Service Unavailable"));
    // The token travels in the authorization header but must not appear in the captured log, not
    // even next to the 503 error.
    EXPECT_FALSE(logs.contains("internal-secret"));
}

TEST(AdaptiveReporter, NoTaskWithoutASnapshotEndpoint) {
    boost::asio::io_context io;
    state::GatewayStateOptions options;
    options.background = io.get_executor();
    state::GatewayState state = build_gateway_state(parse(kAdaptiveConfig), std::nullopt, options);
    // Must exist before the start call, which writes its message at once; the context is never run
    // here.
    test::LogCapture logs;
    // This path lacks the "/internal" part, so no report URL can be derived. The log names the
    // endpoint as it was configured, query included, which tells an operator which setting to look
    // at.
    start_adaptive_telemetry(state::adaptive_report_handles(state), "http://cp/snapshot?k=1", std::nullopt, io.get_executor());
    EXPECT_TRUE(logs.contains("adaptive-routing telemetry reporting is disabled"));
    EXPECT_TRUE(logs.contains("http://cp/snapshot?k=1"));
    EXPECT_FALSE(logs.contains("reporting enabled"));
}

}  // namespace
}  // namespace zarvex::gateway
