/*
 * Drives the adaptive strategy through the factory and checks which way each pick goes: the
 * fallback, the weighted blend of latency, price and load scores, or random exploration. The
 * helpers build equally weighted targets and alternate select with observe, because the number of
 * observations helps decide when blending starts. The tests then compare the summary counters and
 * the per-target report with values worked out by hand. A fixed seed keeps the random picks
 * repeatable.
 */
#include "balancer/adaptive.hpp"

#include <gtest/gtest.h>

#include "balancer/latency_fakes.hpp"

#include <array>
#include <vector>

#include "balancer/factory.hpp"

namespace zarvex::balancer {
namespace {

using test::latencies;

// The arguments are positional, and the four floats are easy to swap: three weights, then the
// exploration ratio. For instance policy(true, 0, 0.5f, 0.25f, 0, 50) ignores latency, weighs
// price at 0.5 and load at 0.25, does not explore and waits for 50 observations.
AdaptivePolicy policy(bool enabled, float latency, float cost, float load, float exploration, std::uint32_t min) {
    return AdaptivePolicy{enabled, latency, cost, load, exploration, min};
}

std::unique_ptr<RoutingStrategy> adaptive(std::size_t n, std::vector<double> costs,
                                          std::shared_ptr<const LatencySource> latency, AdaptivePolicy p,
                                          std::uint64_t seed = 7) {
    StrategySignals s;
    s.costs = std::move(costs);
    s.latency = std::move(latency);
    s.adaptive = p;
    s.random = std::make_shared<SeededRandom>(seed);
    return build_strategy(core::config::BalancingStrategy::adaptive, std::vector<std::uint32_t>(n, 1), s);
}

// Picks and observes `count` times; returns the picks.
std::vector<std::size_t> run(const RoutingStrategy& s, int count, Loads loads = {}) {
    std::vector<std::size_t> out;
    for (int i = 0; i < count; ++i) {
        auto t = s.select({}, loads);
        out.push_back(t.value());
        // Observing after each pick means that the k-th pick of a fresh strategy sees k - 1
        // observations, so with min_samples at 50 the first 50 picks still fall back.
        s.observe(*t, {});
    }
    return out;
}

TEST(AdaptiveStrategy, SwitchedOffEveryPickFallsBack) {
    // With min_samples at 0 and three known latencies this policy could engage, so only the
    // disabled flag accounts for the 40 fallbacks.
    auto s = adaptive(3, {1, 2, 3}, latencies({10, 20, 30}), policy(false, 1, 0.5f, 0.25f, 0.05f, 0));
    EXPECT_EQ(s->name(), "adaptive");
    run(*s, 40);
    const auto sum = s->adaptive_summary().value();
    EXPECT_EQ(sum.blend, 0u);
    EXPECT_EQ(sum.exploration, 0u);
    EXPECT_EQ(sum.fallback, 40u);
    EXPECT_FALSE(sum.engaged);
}

TEST(AdaptiveStrategy, EngagesAfterMinSamplesOnly) {
    // Latency unweighted and no source: it engages at min_samples and blends price and load.
    auto s = adaptive(3, {3.0, 1.0, 2.0}, nullptr, policy(true, 0, 0.5f, 0.25f, 0, 50));
    const std::array<std::uint64_t, 3> loads{0, 0, 0};
    run(*s, 50, loads);
    EXPECT_EQ(s->adaptive_summary()->fallback, 50u);
    // The flag is still false although 50 observations are in; the next pick is the first to find
    // enough of them.
    EXPECT_FALSE(s->adaptive_summary()->engaged);
    const auto picks = run(*s, 20, loads);
    for (std::size_t p : picks) EXPECT_EQ(p, 1u);  // the cheapest
    const auto sum = s->adaptive_summary().value();
    EXPECT_EQ(sum.blend, 20u);
    EXPECT_EQ(sum.fallback, 50u);
    EXPECT_TRUE(sum.engaged);
}

TEST(AdaptiveStrategy, NeedsLatenciesOfTwoTargetsWhenLatencyIsWeighted) {
    struct Case {
        std::shared_ptr<const LatencySource> latency;
        bool engages;
    };
    // A latency of 0 stands for no measurement, so these sources know none, one and two targets.
    // With min_samples at 0, only that count can hold the strategy back.
    const std::vector<Case> cases{{nullptr, false}, {latencies({0, 40, 0}), false}, {latencies({90, 40, 0}), true}};
    for (const auto& c : cases) {
        auto s = adaptive(3, {}, c.latency, policy(true, 1.0f, 0.5f, 0.25f, 0, 0));
        run(*s, 10);
        EXPECT_EQ(s->adaptive_summary()->engaged, c.engages);
        EXPECT_EQ(s->adaptive_report({})->engaged, c.engages);
    }
    // Engaged on latency: the fastest known target wins.
    auto s = adaptive(3, {}, latencies({90, 40, 0}), policy(true, 1.0f, 0, 0, 0, 0));
    for (std::size_t p : run(*s, 10)) EXPECT_EQ(p, 1u);
}

TEST(AdaptiveStrategy, ExplorationIsLimitedAndNeedsTwoTargets) {
    auto s = adaptive(4, {1, 1, 1, 1}, nullptr, policy(true, 0, 0.5f, 0, 0.9f, 0));  // 0.9 behaves as 0.5
    run(*s, 4000);
    const auto sum = s->adaptive_summary().value();
    EXPECT_EQ(sum.blend + sum.exploration, 4000u);
    // Half of 4000 draws is 2000 with a standard deviation of about 32, so a tolerance of 200
    // leaves room for another seed.
    EXPECT_NEAR(static_cast<double>(sum.exploration), 2000.0, 200.0);
    EXPECT_FLOAT_EQ(s->adaptive_report({})->policy.exploration_ratio, 0.5f);

    auto single = adaptive(1, {1}, nullptr, policy(true, 0, 0.5f, 0, 0.5f, 0));
    run(*single, 100);
    EXPECT_EQ(single->adaptive_summary()->exploration, 0u);
}

TEST(AdaptiveStrategy, ReportsScoresSamplesAndPolicy) {
    auto s = adaptive(3, {2.0, 4.0}, latencies({50, 150, 0}), policy(true, 1.0f, -3.0f, 0.25f, 0.05f, 5));
    s->observe(0, {});
    s->observe(0, {});
    s->observe(7, {});  // out of range: counted as observed only
    const std::array<std::uint64_t, 2> loads{4, 0};  // shorter than the targets
    const auto r = s->adaptive_report(loads).value();
    EXPECT_EQ(r.observed, 3u);
    EXPECT_FALSE(r.engaged);  // 3 < min_samples
    EXPECT_FLOAT_EQ(r.policy.cost_weight, 0.0f);  // negative weights become 0
    EXPECT_EQ(r.policy.min_samples, 5u);
    ASSERT_EQ(r.targets.size(), 3u);
    const auto& t0 = r.targets[0];
    EXPECT_EQ(t0.samples, 2u);
    ASSERT_TRUE(t0.last_sample_age_ms.has_value());
    EXPECT_LT(*t0.last_sample_age_ms, 10000u);
    // The short list is still read by index for the report: target 0 shows 4 in flight and target
    // 2, past its end, shows 0. Only the scoring disregards it.
    EXPECT_EQ(t0.in_flight, 4u);
    EXPECT_DOUBLE_EQ(t0.latency_ms, 50.0);
    EXPECT_DOUBLE_EQ(t0.cost_per_mtok, 2.0);
    // Of the known latencies, 50 is the fastest and scores 1, 150 is the slowest and scores 0.
    // Target 2 has no measurement and gets the middle value 0.5.
    EXPECT_FLOAT_EQ(t0.latency_score, 1.0f);
    EXPECT_FLOAT_EQ(t0.cost_score, 0.0f);  // no cheapest stage at weight 0
    // The loads list is not n long: least_load scores 1.0 everywhere.
    EXPECT_FLOAT_EQ(t0.load_score, 1.0f);
    EXPECT_FLOAT_EQ(t0.score, 1.0f * 1.0f + 1.0f * 0.25f);
    const auto& t2 = r.targets[2];
    EXPECT_EQ(t2.samples, 0u);
    EXPECT_FALSE(t2.last_sample_age_ms.has_value());
    EXPECT_EQ(t2.in_flight, 0u);
    EXPECT_DOUBLE_EQ(t2.cost_per_mtok, 0.0);  // costs padded
    EXPECT_FLOAT_EQ(t2.latency_score, 0.5f);
    EXPECT_FLOAT_EQ(r.targets[1].latency_score, 0.0f);

    // A blend of least_load only reports no latency or cost scores.
    auto load_only = adaptive(2, {1, 2}, latencies({1, 2}), policy(true, 0, 0, 1.0f, 0, 0));
    const auto load_report = load_only->adaptive_report({}).value();
    for (const auto& t : load_report.targets) {
        EXPECT_FLOAT_EQ(t.latency_score, 0.0f);
        EXPECT_FLOAT_EQ(t.cost_score, 0.0f);
        EXPECT_FLOAT_EQ(t.load_score, 1.0f);
    }
}

}  // namespace
}  // namespace zarvex::balancer
