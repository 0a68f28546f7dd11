// The admission tables as the gateway state builds them and a configuration apply changes them.

#include <gtest/gtest.h>

#include "core/config/loading.hpp"
#include "gateway/admission/provider_queues.hpp"
#include "gateway/edge/send_errors.hpp"
#include "gateway/admission/queued_send.hpp"
#include "gateway/state/apply_snapshot.hpp"
#include "gateway/state/gateway_state.hpp"
#include "support/peers.hpp"
#include "support/redis_server.hpp"
#include "support/scripted_provider.hpp"

namespace zarvex::gateway::admission {
namespace {

// A parse error is reported without ending the test, and the caller goes on with a default
// configuration, so later failures in the same test may only follow from this one.
core::config::GatewayConfig parse(const std::string& text) {
    auto c = core::config::parse_config(text);
    EXPECT_TRUE(c) << (c ? "" : c.error().debug());
    return c ? *c : core::config::GatewayConfig{};
}

// Builds the state twice, with and without a Redis URL. The io_context is never run, so the checks
// cover what construction alone leaves behind, not any traffic with a server.
TEST(AdmissionState, RedisUrlBuildsStoresAndTheRecorder) {
    boost::asio::io_context io;
    state::GatewayStateOptions options;
    options.background = io.get_executor();
    auto with = state::build_gateway_state(parse("[usage_recording]\nqueue_capacity = 0\nworkers = 3\n"),
                                    std::string("redis://127.0.0.1:1/0"), options);
    EXPECT_TRUE(with.budget_store && with.rate_limit_store && with.response_cache_store);
    ASSERT_TRUE(with.usage.queue);
    // The configured capacity of 0 comes out as 1, so the queue can hold a record.
    EXPECT_EQ(with.usage.queue->capacity(), 1u);
    // Compares the pointers: the recorder counts into the state's own metrics object, so what it
    // counts shows up there.
    EXPECT_EQ(with.usage.metrics, with.metrics);

    auto without = build_gateway_state(parse(""), std::nullopt, options);
    EXPECT_FALSE(without.budget_store || without.rate_limit_store || without.response_cache_store);
    EXPECT_FALSE(without.usage.queue);
    // The sink answers 0 even though it has no queue behind it.
    EXPECT_EQ(without.usage.queued(), 0u);
}

// Opens a breaker slot and parks a target, then applies a configuration with other breaker
// settings. Both tables must keep their entries, since an apply that rebuilt them would send
// traffic straight back to failing targets.
TEST(AdmissionState, SnapshotChangesTheBreakerInPlaceAndKeepsCooldowns) {
    boost::asio::io_context io;
    state::GatewayStateOptions options;
    options.background = io.get_executor();
    auto state = state::build_gateway_state(parse("[breaker]\nenabled = true\nfailure_threshold = 2\nopen_secs = 30\n"),
                                     std::nullopt, options);
    // Kept as a raw pointer to compare after the apply: code holding the breaker's address must
    // still reach the live one.
    CircuitBreaker* breaker = state.circuit_breaker.get();
    ASSERT_TRUE(breaker->enabled());
    EXPECT_FALSE(record_breaker_failure(breaker, "m", 0));
    EXPECT_TRUE(record_breaker_failure(breaker, "m", 0)) << "the second failure opens the slot";
    park_target(state.target_cooldowns.get(), "m", 1, 60);

    // The new threshold of 9 lies above the two failures recorded. A breaker that judged the slot
    // again by its count would close it, so this shows that the open state itself is kept.
    state::apply_snapshot(state, parse("[breaker]\nenabled = true\nfailure_threshold = 9\nopen_secs = 5\n"), 2);
    EXPECT_EQ(state.circuit_breaker.get(), breaker);
    EXPECT_EQ(breaker->failure_threshold(), 9u);
    EXPECT_EQ(breaker->open_secs(), 5u);
    EXPECT_FALSE(breaker_allows(breaker, "m", 0)) << "the open slot survives the apply";
    // One entry, for position 0 of "m". The cooldown on position 1 is in a separate table and does
    // not count here.
    EXPECT_EQ(state.metrics->get(metrics::Gauge::breaker_entries), 1u);
    EXPECT_TRUE(is_target_cooling(state.target_cooldowns.get(), "m", 1));
}

TEST(AdmissionState, QueueRefusalsReachTheMetricsPage) {
    boost::asio::io_context io;
    state::GatewayStateOptions options;
    options.background = io.get_executor();
    auto state = state::build_gateway_state(parse(""), std::nullopt, options);
    ASSERT_TRUE(state.provider_queues);
    // The two refusals feed different counters, so each must read exactly 1; one shared counter
    // would read 2.
    state.provider_queues->count_refusal(QueueError::Full);
    state.provider_queues->count_refusal(QueueError::TimedOut);
    EXPECT_EQ(state.metrics->get(metrics::Counter::provider_queue_rejections_total), 1u);
    EXPECT_EQ(state.metrics->get(metrics::Counter::provider_queue_timeouts_total), 1u);
    // Without a sender plugged in, an attempt fails as an upstream error, not a queue refusal.
    core::config::QueueConfig off;
    off.enabled = false;
    core::config::ProviderConfig provider;
    provider.name = "p";
    proxy::UpstreamRequest request;
    request.body = std::make_shared<const std::string>("{}");
    request.endpoint_path = "/v1/chat/completions";
    request.provider = proxy::borrowed_provider(provider);
    auto result = test::run(
        io, testing::queued_send(*state.provider_queues, *state.upstream_sender, off, "p", std::move(request)));
    // Must stop the test here, as error() may only be read when the result holds no value.
    ASSERT_FALSE(result);
    EXPECT_FALSE(edge::classify_queue_refusal(result.error()));
}

// Sends the same request with queueing off and then on, and expects the same answer for the caller
// and the same request at the provider both times.
TEST(AdmissionState, UpstreamAttemptsGoThroughTheStatesPoolQueuedOrNot) {
    boost::asio::io_context io;
    test::ScriptedProvider up(io);
    test::ProviderScript script;
    script.pieces = {R"({"id":"chatcmpl-1"})"};
    up.set_script(script);
    state::GatewayStateOptions options;
    options.background = io.get_executor();
    auto state = state::build_gateway_state(parse(""), std::nullopt, options);
    core::config::ProviderConfig provider;
    provider.name = "p";
    provider.kind = core::config::ProviderKind::openai;
    provider.api_base = up.base();
    for (const bool queued : {false, true}) {
        core::config::QueueConfig settings;
        settings.enabled = queued;
        // The lambda's captures live in the closure, not in the coroutine frame. The closure is a
        // temporary that lasts until this statement ends, so the coroutine has to finish inside
        // run().
        test::run(io, [&]() -> boost::asio::awaitable<void> {
            proxy::UpstreamRequest request;
            request.body = std::make_shared<const std::string>(R"({"model":"m"})");
            request.api_key = "sk-1";
            request.endpoint_path = "/v1/chat/completions";
            request.provider = proxy::borrowed_provider(provider);
            auto res = co_await testing::queued_send(*state.provider_queues, *state.upstream_sender, settings, "p",
                                                     std::move(request));
            // A coroutine cannot use the plain ASSERT macros, because they leave with a return
            // statement.
            CO_ASSERT(res.ok());
            EXPECT_EQ(res->status(), 200u) << queued;
            auto body = co_await res->read_all();
            CO_ASSERT(body.ok());
            EXPECT_EQ(*body, R"({"id":"chatcmpl-1"})") << queued;
        });
    }
    // One request per pass. Without this check an empty list would skip the loop below and the
    // test would pass having compared nothing.
    ASSERT_EQ(up.seen().size(), 2u);
    for (const auto& seen : up.seen()) {
        EXPECT_EQ(seen.target, "/v1/chat/completions");
        EXPECT_EQ(seen.body, R"({"model":"m"})");
        bool authorized = false;
        // The && binds before the |=, so a single header must match in both name and value, and a
        // match is kept while later headers are looked at.
        for (const auto& [name, value] : seen.headers) authorized |= name == "authorization" && value == "Bearer sk-1";
        EXPECT_TRUE(authorized);
    }
}

}  // namespace
}  // namespace zarvex::gateway::admission
