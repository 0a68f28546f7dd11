/*
 * Tests the scorers that rate targets from outside signals such as cost, latency, cache overlap
 * and predictions, using fake sources with fixed tables. The scorers are first checked alone for
 * their score lists, then inside strategies from build_strategy, where the signal stage competes
 * with the load stage. Tests keep a shared pointer to some fakes to read afterwards what a scorer
 * asked of them.
 */
#include "balancer/scorer/signal_scorers.hpp"

#include <gtest/gtest.h>

#include "balancer/latency_fakes.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "balancer/factory.hpp"

namespace zarvex::balancer {
namespace {

using core::config::BalancingStrategy;

std::vector<std::size_t> all(std::size_t n) {
    std::vector<std::size_t> c(n);
    for (std::size_t i = 0; i < n; ++i) c[i] = i;
    return c;
}

// The size check is an ASSERT so that the loop does not read past a shorter list.
void expect_scores(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << "index " << i;
}

using test::latencies;

// Answers the same overlaps for any token ids; nullopt stands for a source without an answer. The
// calls counter shows whether the scorer asked at all.
class FixedOverlap final : public KvOverlapSource {
public:
    explicit FixedOverlap(std::optional<std::vector<float>> v) : v_(std::move(v)) {}
    std::optional<std::vector<float>> lookup_kv_overlap(std::span<const std::uint32_t>) const override {
        ++calls;
        return v_;
    }
    mutable int calls = 0;

private:
    std::optional<std::vector<float>> v_;
};

class FixedLmCache final : public LmCacheSource {
public:
    explicit FixedLmCache(std::optional<std::vector<float>> v) : v_(std::move(v)) {}
    std::optional<std::vector<float>> lookup_lmcache_score() const override { return v_; }

private:
    std::optional<std::vector<float>> v_;
};

// A predictor that answers a fixed table (none where absent).
class FixedPredictor final : public LatencyPredictor {
public:
    explicit FixedPredictor(std::vector<std::optional<double>> v) : v_(std::move(v)) {}
    std::vector<std::optional<double>> predict_latencies(std::size_t n, std::span<const std::uint64_t>,
                                                         std::uint64_t tokens) const override {
        last_tokens = tokens;
        // Targets beyond the table stay nullopt, so the answer has n entries whatever the table's
        // length.
        std::vector<std::optional<double>> out(n);
        for (std::size_t i = 0; i < n && i < v_.size(); ++i) out[i] = v_[i];
        return out;
    }
    // Samples are dropped, so the predictions stay fixed.
    void record_latency_sample(std::size_t, std::uint64_t, std::uint64_t, double) override {}
    mutable std::uint64_t last_tokens = 0;

private:
    std::vector<std::optional<double>> v_;
};

// Lower is better: a score is (hi - v) / (hi - lo) over the positive values, and a target without
// a value gets 0.5. For 10, 20, 30 the middle one scores (30 - 20) / 20 = 0.5. If hi equals lo or
// no value exists, all score 1.0, those without a value included.
TEST(ScoreInverseMinmax, TableOfValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> values;
        std::size_t n;
        std::vector<float> want;
    };
    const std::vector<Case> cases{
        {{2.0, 4.0, 0.0}, 3, {1.0f, 0.0f, 0.5f}},
        {{3.0, 3.0}, 2, {1.0f, 1.0f}},
        {{0.0, -1.0}, 2, {1.0f, 1.0f}},
        {{7.0}, 3, {1.0f, 1.0f, 1.0f}},            // one value: hi equals lo
        {{50.0, 150.0}, 3, {1.0f, 0.0f, 0.5f}},    // index beyond the list has no value
        {{10.0, 20.0, 30.0}, 3, {1.0f, 0.5f, 0.0f}},
        {{nan, 5.0, 10.0}, 3, {0.5f, 1.0f, 0.0f}},  // NaN is no value
        {{}, 0, {}},
    };
    for (const auto& c : cases) expect_scores(score_inverse_minmax(c.values, all(c.n)), c.want);
}

TEST(SignalScorers, EachRatesTargetsFromItsSource) {
    const std::vector<std::uint32_t> ids{1, 2, 3};
    const SelectionKey with_ids{std::nullopt, std::nullopt, std::span<const std::uint32_t>(ids), std::nullopt};

    expect_scores(make_cheapest_scorer({2.0, 4.0, 0.0})->score({}, all(3), {}), {1.0f, 0.0f, 0.5f});
    expect_scores(make_fastest_scorer(latencies({50, 150, 0}), 3)->score({}, all(3), {}), {1.0f, 0.0f, 0.5f});

    auto kv = std::make_shared<FixedOverlap>(std::vector<float>{0.5f, 1.7f, -1.0f});
    auto kv_scorer = make_precise_kv_cache_scorer(kv);
    expect_scores(kv_scorer->score(with_ids, all(4), {}), {0.5f, 1.0f, 0.0f, 0.0f});  // clamped; beyond the list 0
    EXPECT_EQ(kv->calls, 1);
    const std::vector<std::uint32_t> none;
    // A span over no ids is present but empty, a different case from the absent field checked
    // after it; both score 0.
    const SelectionKey empty_ids{std::nullopt, std::nullopt, std::span<const std::uint32_t>(none), std::nullopt};
    expect_scores(kv_scorer->score(empty_ids, all(2), {}), {0.0f, 0.0f});
    expect_scores(kv_scorer->score({}, all(2), {}), {0.0f, 0.0f});
    EXPECT_EQ(kv->calls, 1);  // the source is not asked without token ids
    // A source that was asked but has no answer also gives 0, not the neutral 0.5 of the min-max
    // scorers.
    expect_scores(make_precise_kv_cache_scorer(std::make_shared<FixedOverlap>(std::nullopt))
                      ->score(with_ids, all(2), {}),
                  {0.0f, 0.0f});

    expect_scores(make_lmcache_scorer(std::make_shared<FixedLmCache>(std::vector<float>{0.0f, 0.8f}))
                      ->score({}, all(3), {}),
                  {0.0f, 0.8f, 0.0f});
    expect_scores(make_lmcache_scorer(std::make_shared<FixedLmCache>(std::nullopt))->score({}, all(2), {}),
                  {0.0f, 0.0f});

    // Predictions of exactly 0, and missing ones, count as no value.
    auto predictor = std::make_shared<FixedPredictor>(std::vector<std::optional<double>>{100.0, 300.0, std::nullopt, 0.0});
    // Only 100 and 300 count: they become lo and hi and score 1.0 and 0.0, and the other two
    // targets get 0.5.
    auto p = make_predicted_latency_scorer(predictor, 4);
    const std::string prompt(40, 'x');
    const SelectionKey text{std::nullopt, prompt, std::nullopt, std::nullopt};
    expect_scores(p->score(text, all(4), {}), {1.0f, 0.0f, 0.5f, 0.5f});
    // Without token ids the estimate comes from the text, 40 bytes giving 10 tokens; with ids, as
    // below, it is their number, 3.
    EXPECT_EQ(predictor->last_tokens, 10u);  // the key's token estimate
    p->score(with_ids, all(4), {});
    EXPECT_EQ(predictor->last_tokens, 3u);
}

TEST(SignalPipelines, KindsRouteOnTheirSignals) {
    // signals -> the target every pick goes to, with equal loads.
    const std::array<std::uint64_t, 3> equal{1, 1, 1};
    const std::vector<std::uint32_t> ids{5, 6};
    // The key carries token ids because the precise_cache_aware scorer does not query its source
    // without them.
    const SelectionKey key{std::nullopt, std::nullopt, std::span<const std::uint32_t>(ids), std::nullopt};
    struct Case {
        BalancingStrategy kind;
        StrategySignals signals;
        std::size_t expected;
    };
    StrategySignals cheap;
    cheap.costs = {5.0, 1.0, 3.0};
    StrategySignals fast;
    fast.latency = latencies({300, 200, 100});
    StrategySignals kv;
    kv.kv_overlap = std::make_shared<FixedOverlap>(std::vector<float>{0.0f, 0.9f, 0.1f});
    StrategySignals lm;
    lm.lmcache = std::make_shared<FixedLmCache>(std::vector<float>{0.7f, 0.2f, 0.1f});
    StrategySignals pred;
    pred.predictor = std::make_shared<FixedPredictor>(std::vector<std::optional<double>>{90.0, 40.0, 60.0});
    // Equal loads give each target the same load score, so the best signal wins: cost 1.0 at index
    // 1, latency 100 at index 2, overlap 0.9 at index 1, cache score 0.7 at index 0, prediction 40
    // at index 1.
    const std::vector<Case> cases{{BalancingStrategy::cheapest, cheap, 1},
                                  {BalancingStrategy::fastest, fast, 2},
                                  {BalancingStrategy::precise_cache_aware, kv, 1},
                                  {BalancingStrategy::lmcache_aware, lm, 0},
                                  {BalancingStrategy::predicted_latency, pred, 1}};
    for (const auto& c : cases) {
        auto s = build_strategy(c.kind, std::vector<std::uint32_t>(3, 1), c.signals);
        EXPECT_EQ(s->name(), core::config::balancing_strategy_name(c.kind));
        for (int i = 0; i < 10; ++i) EXPECT_EQ(s->select(key, equal), c.expected) << s->name();
    }

    // least_load at 0.25 decides when the signal stage ties: the fastest pipeline whose
    // source knows one latency only scores 1.0 everywhere on that stage.
    StrategySignals one;
    one.latency = latencies({0, 80, 0});
    auto s = build_strategy(BalancingStrategy::fastest, std::vector<std::uint32_t>(3, 1), one);
    // Load scores are 0, 0.5 and 1, so the totals are 1.0, 1.125 and 1.25 and target 2 wins.
    const std::array<std::uint64_t, 3> loads{4, 2, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(s->select(key, loads), 2u);

    // But the signal at 1.0 outweighs the load at 0.25.
    auto c = build_strategy(BalancingStrategy::cheapest, std::vector<std::uint32_t>(3, 1), cheap);
    // Costs 5, 1, 3 score 0, 1, 0.5 and the loads score 1, 0, 1, so the totals are 0.25, 1.0 and
    // 0.75: the cheapest target wins although it is the busy one.
    const std::array<std::uint64_t, 3> busy_cheap{0, 8, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c->select(key, busy_cheap), 1u);
}

}  // namespace
}  // namespace zarvex::balancer
