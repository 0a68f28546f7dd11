// The balancers of a compiled runtime and the live tables their signal sources read:
// in-flight latency averages, per-route predictors, cache telemetry, provider health.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio/io_context.hpp>

#include "core/config/loading.hpp"
#include "gateway/signals/cache_telemetry.hpp"
#include "gateway/state/apply_snapshot.hpp"
#include "gateway/state/compile_runtime.hpp"
#include "gateway/state/gateway_state.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::state;
namespace config = zarvex::core::config;
namespace zb = zarvex::balancer;

namespace {

// A parse error is recorded as a non-fatal failure with the error's debug text, and the caller
// goes on with a default config. The helper returns a value, so it can't use ASSERT, which needs a
// void function.
config::GatewayConfig parse(const std::string& text) {
    auto c = config::parse_config(text);
    EXPECT_TRUE(c) << (c ? "" : c.error().debug());
    return c ? *c : config::GatewayConfig{};
}

// The caller owns the tracker and may pass the same one to several compiles, while each compile
// gets a new telemetry store built without a feed.
runtime::CompiledRuntime compile(const config::GatewayConfig& c, const std::shared_ptr<routing::InFlightTracker>& in_flight) {
    return compile_runtime(c, CompileContext{in_flight, std::make_shared<signals::CacheTelemetryStore>(nullptr)});
}

}  // namespace

TEST(RouteBalancers, EachRouteAndVariantGetsTheStrategyOfItsKind) {
    const auto cfg = parse("[[routes]]\nmodel = \"w\"\nstrategy = \"weighted\"\n"
                           "targets = [{ provider = \"a\", weight = 3 }, { provider = \"b\", weight = 1 }]\n"
                           "[[routes.variants]]\nname = \"v\"\ntargets = [{ provider = \"a\" }, { provider = \"b\" }]\n"
                           "[[routes]]\nmodel = \"plain\"\ntargets = [{ provider = \"a\" }, { provider = \"b\" }]\n"
                           "[[routes]]\nmodel = \"empty\"\nstrategy = \"predicted_latency\"\ntargets = []\n");
    auto rt = compile(cfg, std::make_shared<routing::InFlightTracker>());
    const auto& w = rt.routes.at("w");
    ASSERT_TRUE(w.balancer);
    EXPECT_EQ(w.balancer->name(), "weighted");
    ASSERT_EQ(w.variant_balancers.size(), 1u);
    EXPECT_EQ(w.variant_balancers[0]->name(), "weighted");  // a variant has no kind of its own

    // Smooth weighted round robin over weights 3 and 1: a, b... three of every four to a.
    const std::uint64_t loads[] = {0, 0};
    std::size_t to_a = 0;
    // The weights add up to 4, so eight picks are two whole cycles and target 0 gets 2 * 3 = 6 of
    // them, whatever the order inside a cycle.
    for (int i = 0; i < 8; ++i) {
        auto pick = w.balancer->select(zb::SelectionKey{}, loads);
        ASSERT_TRUE(pick);
        ASSERT_LT(*pick, 2u);
        if (*pick == 0) ++to_a;
    }
    EXPECT_EQ(to_a, 6u);

    // The default kind is round robin, and it really rotates.
    const auto& plain = rt.routes.at("plain");
    EXPECT_EQ(plain.balancer->name(), "round_robin");
    // Each select advances the rotation, so these two expectations depend on their order and on no
    // earlier pick from this balancer.
    EXPECT_EQ(plain.balancer->select({}, loads), std::optional<std::size_t>(0));
    EXPECT_EQ(plain.balancer->select({}, loads), std::optional<std::size_t>(1));

    // No targets: the strategy exists and picks nothing.
    const auto& empty = rt.routes.at("empty");
    ASSERT_TRUE(empty.balancer);
    EXPECT_EQ(empty.balancer->name(), "predicted_latency");
    // With an empty load list the answer is an empty optional, not index 0, which would point past
    // the end of the target list.
    EXPECT_FALSE(empty.balancer->select({}, {}).has_value());
}

TEST(RouteBalancers, ARecompileStartsFreshStrategiesButKeepsThePredictor) {
    const auto cfg = parse("[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"a\" }, { provider = \"b\" }]\n");
    // One tracker goes into both compiles below; it is what carries learned latency over from the
    // first runtime to the second.
    auto in_flight = std::make_shared<routing::InFlightTracker>();
    auto first = compile(cfg, in_flight);
    const std::uint64_t loads[] = {0, 0};
    EXPECT_EQ(first.routes.at("m").balancer->select({}, loads), std::optional<std::size_t>(0));
    auto predictor = in_flight->latency_predictor_for_route("m", 2);
    // A single sample for target 0 marks the predictor, so that the sample count read after the
    // second compile shows whether its state survived.
    predictor->record_latency_sample(0, 0, 0, 100.0);

    auto second = compile(cfg, in_flight);
    // The round-robin counter starts at 0 again...
    EXPECT_EQ(second.routes.at("m").balancer->select({}, loads), std::optional<std::size_t>(0));
    // ...while the predictor under the route key is the same object, with its sample.
    EXPECT_EQ(in_flight->latency_predictor_for_route("m", 2), predictor);
    EXPECT_EQ(predictor->slots()[0].samples, 1u);
    // Looking up the same route key again adds no second entry.
    EXPECT_EQ(in_flight->predictor_keys(), 1u);
}

TEST(InFlightLatency, MovingAverageReadForAllTargetsAtOnce) {
    routing::InFlightTracker t;
    t.record_latency("r", 0, 100.0);
    t.record_latency("r", 0, 200.0);
    t.record_latency("r", 2, 50.0);
    t.record_latency("r::v", 1, 70.0);
    // The result is as long as the count asked for, not as the highest index recorded. The first
    // sample is taken whole and a later one weighs 0.3, so target 0 reads 0.7 * 100 + 0.3 * 200 =
    // 130.
    const auto stats = t.latency_stats_for_targets("r", 4);
    ASSERT_EQ(stats.size(), 4u);
    EXPECT_DOUBLE_EQ(stats[0], 130.0);
    EXPECT_DOUBLE_EQ(stats[1], 0.0);  // the variant's samples stay under its own key
    EXPECT_DOUBLE_EQ(stats[2], 50.0);
    EXPECT_DOUBLE_EQ(stats[3], 0.0);  // beyond the targets seen
    EXPECT_TRUE(t.latency_stats_for_targets("r", 0).empty());

    // The balancer's latency source of a route reads the same table.
    auto shared = std::make_shared<routing::InFlightTracker>();
    shared->record_latency("r", 1, 40.0);
    zb::LatencySource source("r", shared);
    EXPECT_EQ(source.latencies(2), (std::vector<double>{0.0, 40.0}));
    // A source without a tracker still answers with one zero per target, so callers get a list of
    // the length they asked for.
    zb::LatencySource detached("r", nullptr);
    EXPECT_EQ(detached.latencies(2), (std::vector<double>{0.0, 0.0}));
}

// A model gives no prediction until it has eight samples. The test asks for three targets from an
// array of two models, which covers a trained target, an untrained one and an index out of range
// in one call.
TEST(LatencyPredictor, AnswersFromTheEighthSampleOn) {
    routing::PredictorArray p(2);
    // The load list covers target 0 only; its 3 is the in-flight count that enters the expected
    // formula below.
    const std::uint64_t loads[] = {3};
    for (int i = 0; i < 7; ++i) p.record_latency_sample(0, 0, 0, 100.0);
    auto before = p.predict_latencies(3, loads, 2000);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_FALSE(before[0].has_value());
    p.record_latency_sample(0, 0, 0, 100.0);
    auto after = p.predict_latencies(3, loads, 2000);
    ASSERT_TRUE(after[0].has_value());
    const auto m = p.slots()[0];
    // The 2000 tokens enter the formula as 2, because the token coefficient is per thousand
    // tokens. The outer max keeps a prediction from going below zero.
    EXPECT_DOUBLE_EQ(*after[0], std::max(0.0, m.intercept + m.in_flight_coefficient * 3 + m.token_coefficient * 2));
    EXPECT_FALSE(after[1].has_value());  // no samples
    EXPECT_FALSE(after[2].has_value());  // beyond the models
    EXPECT_EQ(p.applied_samples(), 8u);
}

TEST(LatencyPredictor, OneUpdateStepAndIgnoredSamples) {
    routing::PredictorArray p(1);
    p.record_latency_sample(0, 0, 0, 100.0);
    auto m = p.slots()[0];
    // One step covers only part of the error: from a sample of 100 the intercept reaches 15 /
    // 1.001, about 14.985. The coefficients stay at 0 because the sample had no load and no
    // tokens.
    EXPECT_NEAR(m.intercept, 15.0 / 1.001, 1e-9);
    EXPECT_EQ(m.in_flight_coefficient, 0.0);
    EXPECT_EQ(m.token_coefficient, 0.0);
    EXPECT_EQ(m.samples, 1u);

    // Infinite, NaN and negative latencies must be dropped before the update, since one NaN in a
    // coefficient would spread to every later prediction.
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), -1.0})
        p.record_latency_sample(0, 1, 1000, bad);
    p.record_latency_sample(5, 0, 0, 100.0);  // beyond the models
    EXPECT_EQ(p.slots()[0].samples, 1u);
    EXPECT_EQ(p.slots()[0].intercept, m.intercept);
    EXPECT_EQ(p.applied_samples(), 1u);

    // Huge errors stay within the coefficient limits.
    for (int i = 0; i < 50; ++i) p.record_latency_sample(0, 0, 0, 1e12);
    EXPECT_LE(p.slots()[0].intercept, 600000.0);
}

TEST(CacheSignalSources, AnswerNothingWithoutAFeed) {
    auto telemetry = std::make_shared<signals::CacheTelemetryStore>(nullptr);
    signals::CacheKvOverlapSource kv({"a", "b"}, telemetry);
    signals::CacheLmCacheSource lm({"a", "b"}, telemetry);
    const std::uint32_t ids[] = {1, 2, 3};
    // No answer is an empty optional, which keeps "unknown" apart from a real overlap of zero. A
    // null store, tried last, gives the same result.
    EXPECT_FALSE(kv.lookup_kv_overlap(ids).has_value());
    EXPECT_FALSE(lm.lookup_lmcache_score().has_value());
    signals::CacheKvOverlapSource detached({"a"}, nullptr);
    EXPECT_FALSE(detached.lookup_kv_overlap(ids).has_value());
}

TEST(GatewayStateHealth, CopiesShareOneHealthTable) {
    // The context is never run, so nothing posted to it executes and the checks rest on what the
    // calls do before they return.
    boost::asio::io_context io;
    GatewayStateOptions options;
    options.background = io.get_executor();
    auto state = build_gateway_state(config::default_gateway_config(), std::nullopt, options);
    ASSERT_TRUE(state.health_state);
    auto copy = state;
    // A provider with no recorded outcome counts as healthy; one failed probe with the arguments
    // 1, 1 is then enough to turn it.
    EXPECT_TRUE(copy.health_state->lookup_provider_health("p"));
    copy.health_state->record_probe_outcome("p", zb::ProbeClass::Failure, 1, 1);
    EXPECT_FALSE(state.health_state->lookup_provider_health("p"));

    // A snapshot recompiles the balancers without touching health.
    auto next = parse("[[routes]]\nmodel = \"m\"\nstrategy = \"random\"\ntargets = [{ provider = \"p\" }]\n");
    // The snapshot goes into one copy and is read through the other, so the current runtime is
    // shared between copies just as the health table is.
    apply_snapshot(state, next, 2);
    EXPECT_EQ(copy.current_runtime()->routes.at("m").balancer->name(), "random");
    EXPECT_FALSE(copy.health_state->lookup_provider_health("p"));
}
