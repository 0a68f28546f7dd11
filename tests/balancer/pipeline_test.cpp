/*
 * Exercises target selection from the bottom up: the tie-breaking draw over summed scores, the
 * pipeline that weighs and adds its stages' scores, single request scorers, and whole strategies
 * made by build_strategy. Stateful scorers learn through observe, and a later score call reads
 * that state back. Seeded random sources make the draw tests repeatable, and their tallies are
 * compared with a tolerance instead of exact counts.
 */
#include "balancer/scorer/pipeline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "balancer/factory.hpp"
#include "balancer/scorer/request_scorers.hpp"

namespace zarvex::balancer {
namespace {

using core::config::BalancingStrategy;

// Candidates are 0 to n-1 in order, so position i in the result is the score of target i.
std::vector<float> score_all(const TargetScorer& s, std::size_t n, const SelectionKey& key = {}, Loads loads = {}) {
    std::vector<std::size_t> candidates(n);
    for (std::size_t i = 0; i < n; ++i) candidates[i] = i;
    return s.score(key, candidates, loads);
}

// Tallies the winning index over many draws from one freshly seeded source, so equal arguments
// give equal counts. The array has eight slots, so totals must hold at most eight entries.
std::array<int, 8> distribution(const std::vector<float>& totals, int draws, std::uint64_t seed = 1) {
    SeededRandom random(seed);
    std::array<int, 8> counts{};
    for (int i = 0; i < draws; ++i) ++counts[pick_best_index(totals, random)];
    return counts;
}

TEST(PickBestIndex, BreaksNearTiesUniformly) {
    constexpr float kEps = std::numeric_limits<float>::epsilon();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> totals;
        std::vector<int> expected_share;  // per index, percent
    };
    // Shares in a row add up to 100. For 0.7f, eps / 2 is the step to the next float, so that row
    // holds two different values that still tie. In the NaN row, a leading NaN does not block the
    // real value after it.
    const std::vector<Case> cases{
        {{0.5f, 0.9f, 0.9f}, {0, 50, 50}},
        {{0.9f, 0.95f}, {0, 100}},
        {{0.3f, 0.3f, 0.3f, 0.3f}, {25, 25, 25, 25}},
        {{0.7f, 0.7f + kEps / 2}, {50, 50}},
        {{nan, 0.2f, nan}, {0, 100, 0}},
        {{1.0f, 0.0f}, {100, 0}},
    };
    const int draws = 8000;
    for (const auto& c : cases) {
        const auto counts = distribution(c.totals, draws);
        for (std::size_t i = 0; i < c.expected_share.size(); ++i)
            EXPECT_NEAR(counts[i], draws * c.expected_share[i] / 100, draws / 25) << "index " << i;
    }
    SeededRandom random(1);
    EXPECT_EQ(pick_best_index({}, random), 0u);
}

TEST(PickBestIndex, LaterValueAboveTheGroupStartsANewGroup) {
    // 0.5 and 0.5+eps/2 tie, 0.5+2eps is above the first by more than eps: it always wins.
    constexpr float kEps = std::numeric_limits<float>::epsilon();
    // The last value is 3.5 eps above the middle one and 4 eps above the first, so it ties with
    // neither and the group of two before it is dropped.
    const auto counts = distribution({0.5f, 0.5f + kEps / 2, 0.5f + 4 * kEps}, 2000);
    EXPECT_EQ(counts[2], 2000);
}

// A stage that returns one preset list whatever the candidates are, so a test can also hand the
// pipeline a list of the wrong length. The counters are mutable because score and observe are
// const in the interface.
class CountingScorer final : public TargetScorer {
public:
    explicit CountingScorer(std::vector<float> scores) : scores_(std::move(scores)) {}
    std::string_view name() const override { return "counting"; }
    std::vector<float> score(const SelectionKey&, std::span<const std::size_t>, Loads) const override {
        ++scored;
        return scores_;
    }
    void observe(std::size_t, const SelectionKey&) const override { ++observed; }
    mutable std::atomic<int> scored{0}, observed{0};

private:
    std::vector<float> scores_;
};

// Weight 0 switches off scoring for a stage but not learning: it still receives each observe call.
TEST(PipelineStrategy, ZeroWeightStageObservesButIsNeverAsked) {
    auto loud = std::make_unique<CountingScorer>(std::vector<float>{1.0f, 0.0f});
    auto silent = std::make_unique<CountingScorer>(std::vector<float>{0.0f, 1.0f});
    // Ownership moves into the pipeline below, so the raw pointers are taken first; they stay
    // valid only as long as p lives.
    auto* loud_ptr = loud.get();
    auto* silent_ptr = silent.get();
    std::vector<PipelineStage> stages;
    stages.push_back({std::move(loud), 1.0f});
    stages.push_back({std::move(silent), 0.0f});
    PipelineStrategy p("test", 2, std::move(stages), std::make_shared<SeededRandom>(1));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p.select({}, {}), 0u);
        p.observe(0, {});
    }
    EXPECT_EQ(loud_ptr->scored.load(), 5);
    EXPECT_EQ(silent_ptr->scored.load(), 0);
    EXPECT_EQ(silent_ptr->observed.load(), 5);
    EXPECT_EQ(loud_ptr->observed.load(), 5);
}

TEST(PipelineStrategy, SingleTargetAnswersWithoutScoring) {
    auto s = std::make_unique<CountingScorer>(std::vector<float>{0.1f});
    auto* ptr = s.get();
    std::vector<PipelineStage> stages;
    stages.push_back({std::move(s), 1.0f});
    PipelineStrategy p("one", 1, std::move(stages), nullptr);
    EXPECT_EQ(p.select({}, {}), 0u);
    EXPECT_EQ(ptr->scored.load(), 0);
}

TEST(PipelineStrategy, ShortOrLongScoreListsOnlyCountWhereTheyOverlap) {
    std::vector<PipelineStage> stages;
    stages.push_back({std::make_unique<CountingScorer>(std::vector<float>{0.0f, 0.2f}), 1.0f});
    stages.push_back({std::make_unique<CountingScorer>(std::vector<float>{0.0f, 0.0f, 0.5f, 0.9f}), 1.0f});
    PipelineStrategy p("mix", 3, std::move(stages), std::make_shared<SeededRandom>(2));
    // Position 2 gets only the second stage's 0.5 because the first list ends before it, and the
    // 0.9 at position 3 is dropped since there are three targets.
    EXPECT_EQ(p.totals({}, {}), (std::vector<float>{0.0f, 0.2f, 0.5f}));
    EXPECT_EQ(p.select({}, {}), 2u);
}

// A score is 1 - load / largest load, so a load of 2 against a largest load of 4 gives 0.5. When
// all loads are zero there is nothing to divide by, and each target gets 1.0.
TEST(LeastLoadScorer, ScoresByShareOfTheLargestLoad) {
    auto s = make_least_load_scorer(3);
    struct Case {
        std::vector<std::uint64_t> loads;
        std::vector<float> scores;
    };
    const std::vector<Case> cases{
        {{4, 0, 2}, {0.0f, 1.0f, 0.5f}},
        {{0, 0, 0}, {1.0f, 1.0f, 1.0f}},
        {{1, 2}, {1.0f, 1.0f, 1.0f}},  // wrong length: no load information
        {{}, {1.0f, 1.0f, 1.0f}},
        {{3, 3, 6}, {0.5f, 0.5f, 0.0f}},
    };
    for (const auto& c : cases) EXPECT_EQ(score_all(*s, 3, {}, c.loads), c.scores);
}

// Each weight is divided by the largest, with 0 raised to 1 first, so a zero-weight target ranks
// low but still scores above 0.
TEST(StaticWeightScorer, DividesByTheLargestWeight) {
    const std::vector<std::uint32_t> w{3, 1, 0};
    auto s = make_static_weight_scorer(w);
    const auto scores = score_all(*s, 3);
    EXPECT_FLOAT_EQ(scores[0], 1.0f);
    EXPECT_FLOAT_EQ(scores[1], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(scores[2], 1.0f / 3.0f);  // 0 counts as 1
    // A candidate beyond the weights scores 1 / divisor.
    const std::vector<std::size_t> beyond{5};
    EXPECT_FLOAT_EQ(s->score({}, beyond, {})[0], 1.0f / 3.0f);
    const std::vector<std::uint32_t> zeros{0, 0};
    EXPECT_EQ(score_all(*make_static_weight_scorer(zeros), 2), (std::vector<float>{1.0f, 1.0f}));
}

TEST(PrefixCacheScorer, ScoresTheMatchedShareOfThePrompt) {
    auto s = make_prefix_cache_scorer(2);
    const std::string seen = "abcdefgh";
    // The prompt is the key's second field. Target 1 now holds "abcdefgh"; the probe below shares
    // the first 4 of its 8 bytes, which gives 4 / 8 = 0.5.
    s->observe(1, {std::nullopt, seen, std::nullopt, std::nullopt});
    s->observe(5, {std::nullopt, seen, std::nullopt, std::nullopt});  // ignored
    const std::string probe = "abcdWXYZ";
    EXPECT_EQ(score_all(*s, 2, {std::nullopt, probe, std::nullopt, std::nullopt}),
              (std::vector<float>{0.0f, 0.5f}));
    const std::string empty;
    // An empty prompt has no length to take a share of, so it scores 0 like an absent one.
    EXPECT_EQ(score_all(*s, 2, {std::nullopt, empty, std::nullopt, std::nullopt}), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(score_all(*s, 2), (std::vector<float>{0.0f, 0.0f}));
}

TEST(SessionAffinityScorer, BindingLastsItsTimeToLiveAndIsRenewed) {
    // The scorer reads this variable through the lambda, so changing it moves the scorer's clock.
    // Starting an hour in leaves room for the backward step later, which ends at 301 s.
    auto now = MonotonicClock::time_point{} + std::chrono::hours(1);
    auto s = make_session_affinity_scorer(3, {}, [&] { return now; });
    SelectionKey key{"user-1", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(score_all(*s, 3, key), (std::vector<float>{0, 0, 0}));
    s->observe(2, key);
    EXPECT_EQ(score_all(*s, 3, key), (std::vector<float>{0, 0, 1}));
    // Scoring does not extend a binding: the score call at 299.999 s leaves the expiry at 300 s
    // after observe.
    now += std::chrono::seconds(299) + std::chrono::milliseconds(999);
    EXPECT_EQ(score_all(*s, 3, key), (std::vector<float>{0, 0, 1}));
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(score_all(*s, 3, key), (std::vector<float>{0, 0, 0})) << "expired at 300 s";
    s->observe(0, key);
    EXPECT_EQ(score_all(*s, 3, key), (std::vector<float>{1, 0, 0}));
    // A clock that went backwards counts as no time.
    now -= std::chrono::hours(1) - std::chrono::seconds(1);
    EXPECT_EQ(score_all(*s, 3, key), (std::vector<float>{1, 0, 0}));
    // Other keys and keyless requests are not bound.
    EXPECT_EQ(score_all(*s, 3, {"user-2", std::nullopt, std::nullopt, std::nullopt}), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(score_all(*s, 3), (std::vector<float>{0, 0, 0}));
}

// Ten distinct keys compete for 3 bindings, so the count is checked after each insertion.
TEST(SessionAffinityScorer, MapStaysWithinItsCapacity) {
    auto s = make_session_affinity_scorer(2, {3, std::chrono::seconds(300)});
    std::vector<std::string> keys;
    for (int i = 0; i < 10; ++i) keys.push_back("k" + std::to_string(i));
    for (const auto& k : keys) {
        s->observe(1, {k, std::nullopt, std::nullopt, std::nullopt});
        EXPECT_LE(session_binding_count(*s), 3u);
    }
    // Rebinding a present key at capacity removes nothing.
    s->observe(0, {keys.back(), std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(session_binding_count(*s), 3u);
    EXPECT_EQ(score_all(*s, 2, {keys.back(), std::nullopt, std::nullopt, std::nullopt}), (std::vector<float>{1, 0}));
    s->observe(2, {"out-of-range", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(score_all(*s, 2, {"out-of-range", std::nullopt, std::nullopt, std::nullopt}), (std::vector<float>{0, 0}));
}

// Each target remembers eight adapters in order of use. After a1 to a9, a1 has gone; using a2
// again makes it the most recent, so a10 pushes out a3.
TEST(LoraScorer, KeepsTheEightMostRecentAdaptersPerTarget) {
    auto s = make_lora_scorer(2);
    std::vector<std::string> names;
    for (int i = 1; i <= 11; ++i) names.push_back("a" + std::to_string(i));
    auto key = [&](int i) { return SelectionKey{std::nullopt, std::nullopt, std::nullopt, names[i - 1]}; };
    for (int i = 1; i <= 9; ++i) s->observe(0, key(i));
    EXPECT_EQ(score_all(*s, 2, key(1)), (std::vector<float>{0, 0}));
    for (int i = 2; i <= 9; ++i) EXPECT_EQ(score_all(*s, 2, key(i)), (std::vector<float>{1, 0})) << i;
    s->observe(0, key(2));   // a2 becomes the most recent: a3 is next to go
    s->observe(0, key(10));
    EXPECT_EQ(score_all(*s, 2, key(3)), (std::vector<float>{0, 0}));
    EXPECT_EQ(score_all(*s, 2, key(2)), (std::vector<float>{1, 0}));
    EXPECT_EQ(score_all(*s, 2, key(10)), (std::vector<float>{1, 0}));
    EXPECT_EQ(score_all(*s, 2), (std::vector<float>{0, 0}));
    s->observe(9, key(11));  // out of range: ignored
    EXPECT_EQ(score_all(*s, 2, key(11)), (std::vector<float>{0, 0}));
}

// Loads are equal and the key is empty, so weight 3 against 1 decides and target 0 wins each time:
// the weights rank the targets here, they do not split picks 3 to 1.
TEST(BuiltInPipelines, PipelineKindFollowsStaticWeightsWithoutOtherSignals) {
    const std::vector<std::uint32_t> w{3, 1};
    auto s = build_strategy(BalancingStrategy::pipeline, w, {});
    const std::array<std::uint64_t, 2> equal{2, 2};
    for (int i = 0; i < 100; ++i) EXPECT_EQ(s->select({}, equal), 0u);
}

TEST(BuiltInPipelines, PipelineKindKeepsASessionOnItsTarget) {
    const std::vector<std::uint32_t> w{1, 1, 1};
    StrategySignals signals;
    signals.random = std::make_shared<SeededRandom>(9);
    auto s = build_strategy(BalancingStrategy::pipeline, w, signals);
    SelectionKey key{"sess", std::nullopt, std::nullopt, std::nullopt};
    s->observe(2, key);
    // Equal loads and equal weights cancel out, so the session binding is what separates the
    // targets.
    const std::array<std::uint64_t, 3> loads{1, 1, 1};
    for (int i = 0; i < 50; ++i) EXPECT_EQ(s->select(key, loads), 2u);
    // Without the key, the equal totals are a uniform draw.
    std::array<int, 3> counts{};
    for (int i = 0; i < 3000; ++i) ++counts[s->select({}, loads).value()];
    for (int c : counts) EXPECT_NEAR(c, 1000, 150);
}

// No adapter, no loads and equal weights leave all totals tied, so the tie-breaking draw spreads
// 8000 picks to about 2000 per target.
TEST(BuiltInPipelines, LoraAwareWithAnEmptyKeyIsUniform) {
    StrategySignals signals;
    signals.random = std::make_shared<SeededRandom>(4);
    auto s = build_strategy(BalancingStrategy::lora_aware, std::vector<std::uint32_t>(4, 1), signals);
    std::array<int, 4> counts{};
    for (int i = 0; i < 8000; ++i) ++counts[s->select({}, {}).value()];
    for (int c : counts) EXPECT_NEAR(c, 2000, 250);
}

TEST(BuiltInPipelines, LoraAwarePrefersTheTargetHoldingTheAdapter) {
    auto s = build_strategy(BalancingStrategy::lora_aware, std::vector<std::uint32_t>(3, 1), {});
    SelectionKey key{std::nullopt, std::nullopt, std::nullopt, "my-adapter"};
    s->observe(1, key);
    // Target 1 totals 1.0 + 0.25 * 0 = 1.0, while the idle targets total 0 + 0.25 * 1 = 0.25.
    const std::array<std::uint64_t, 3> loads{0, 3, 0};  // lora 1.0 outweighs least_load 0.25
    for (int i = 0; i < 20; ++i) EXPECT_EQ(s->select(key, loads), 1u);
}

// Without a source the signal stage favours no target, so the least loaded one wins: loads 4, 1
// and 9 give load scores of about 0.56, 0.89 and 0.
TEST(BuiltInPipelines, SignalKindsWithoutSourcesRankByLoad) {
    for (BalancingStrategy kind : {BalancingStrategy::cheapest, BalancingStrategy::fastest,
                                   BalancingStrategy::precise_cache_aware, BalancingStrategy::lmcache_aware,
                                   BalancingStrategy::predicted_latency}) {
        auto s = build_strategy(kind, std::vector<std::uint32_t>(3, 1), {});
        const std::array<std::uint64_t, 3> loads{4, 1, 9};
        EXPECT_EQ(s->select({}, loads), 1u) << s->name();
    }
}

}  // namespace
}  // namespace zarvex::balancer
