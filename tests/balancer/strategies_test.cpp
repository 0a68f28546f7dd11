/*
 * Drives the routing strategies that build_strategy makes through their shared interface: select
 * returns an optional target index for a key and a set of loads, and observe tells the strategy
 * which target served a key. Tests over the whole list of kinds check the common contract first,
 * and the later ones pin the behaviour of single kinds. Random kinds get a seeded generator
 * through StrategySignals, so their counts repeat from run to run. Strategies keep state between
 * calls, which is why many expectations depend on the exact order of the select and observe calls
 * before them.
 */
#include "balancer/strategies/basic.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "balancer/factory.hpp"

namespace zarvex::balancer {
namespace {

using core::config::BalancingStrategy;

// Each call makes a fresh generator, so two strategies built from the same seed draw the same
// sequence without sharing state. The repeatability and load-independence tests rest on this.
StrategySignals seeded(std::uint64_t seed) {
    StrategySignals s;
    s.random = std::make_shared<SeededRandom>(seed);
    return s;
}

// Makes the picks without calling observe, so any change from one pick to the next comes from
// select itself. The strategy must have at least one target: value() throws on an empty result
// instead of recording a made-up index.
std::vector<std::size_t> picks(const RoutingStrategy& s, int count, const SelectionKey& key = {}, Loads loads = {}) {
    std::vector<std::size_t> out;
    for (int i = 0; i < count; ++i) out.push_back(s.select(key, loads).value());
    return out;
}

// The size is written by hand and must grow with the list. With fewer than 14 entries the array
// would still compile, and the remaining slots would silently hold the enumerator with value zero.
constexpr std::array<BalancingStrategy, 14> kAllKinds{
    BalancingStrategy::round_robin, BalancingStrategy::random,         BalancingStrategy::power_of_two,
    BalancingStrategy::consistent_hash, BalancingStrategy::cache_aware, BalancingStrategy::weighted,
    BalancingStrategy::pipeline,    BalancingStrategy::cheapest,       BalancingStrategy::fastest,
    BalancingStrategy::precise_cache_aware, BalancingStrategy::lmcache_aware, BalancingStrategy::adaptive,
    BalancingStrategy::lora_aware,  BalancingStrategy::predicted_latency,
};

// Zero targets must give no pick, and one target must give index 0 whatever the key and loads are.
TEST(BuildStrategy, EveryKindCarriesItsNameAndHandlesZeroAndOneTarget) {
    const std::string prompt = "hello there";
    const std::vector<std::uint32_t> ids{1, 2, 3};
    // Sets every field, so whichever part of the key a kind looks at is present. The span borrows
    // ids, which has to outlive the key.
    SelectionKey full{"session-1", prompt, std::span<const std::uint32_t>(ids), "adapter"};
    const std::array<std::uint64_t, 1> one_load{7};
    for (BalancingStrategy kind : kAllKinds) {
        SCOPED_TRACE(std::string(core::config::balancing_strategy_name(kind)));
        auto none = build_strategy(kind, {}, StrategySignals{});
        EXPECT_EQ(none->name(), core::config::balancing_strategy_name(kind));
        EXPECT_EQ(none->select(full, {}), std::nullopt);
        // One load for zero targets: a strategy that trusted the length of the loads would wrongly
        // offer target 0 here.
        EXPECT_EQ(none->select({}, one_load), std::nullopt);
        none->observe(0, full);  // out of range: ignored

        const std::array<std::uint32_t, 1> w{5};
        auto single = build_strategy(kind, w, StrategySignals{});
        // Repeats so that the later rounds run on state left by earlier picks and observations.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(single->select(full, one_load), 0u);
            EXPECT_EQ(single->select({}, {}), 0u);
            single->observe(0, full);
        }
        // Only the adaptive strategy counts its decisions.
        const bool adaptive = kind == BalancingStrategy::adaptive;
        EXPECT_EQ(single->adaptive_summary().has_value(), adaptive);
        EXPECT_EQ(single->adaptive_report(one_load).has_value(), adaptive);
    }
}

// Range check over 4 keys and 4 load lists, giving 16 picks per kind on one instance, so state
// builds up across the combinations.
TEST(BuildStrategy, EveryKindPicksInRangeWithAnyKeyAndLoads) {
    const std::vector<std::uint32_t> w{1, 2, 3, 4};
    const std::string prompt = "some prompt text";
    const std::vector<std::uint32_t> ids{9, 8};
    const std::vector<SelectionKey> keys{
        {}, {"s", std::nullopt, std::nullopt, std::nullopt}, {std::nullopt, prompt, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::span<const std::uint32_t>(ids), "lora-x"}};
    // Against four targets just the second list has the right length. The empty, short and long
    // ones must neither stop a pick nor push it out of range.
    const std::vector<std::vector<std::uint64_t>> loads{{}, {1, 2, 3, 4}, {1, 2}, {9, 9, 9, 9, 9}};
    for (BalancingStrategy kind : kAllKinds) {
        SCOPED_TRACE(std::string(core::config::balancing_strategy_name(kind)));
        auto s = build_strategy(kind, w, seeded(3));
        for (const auto& key : keys)
            for (const auto& l : loads) {
                auto t = s->select(key, l);
                // ASSERT leaves the test here, so the dereference below never touches an empty
                // optional.
                ASSERT_TRUE(t.has_value());
                EXPECT_LT(*t, 4u);
                // Feeding the pick back gives kinds that learn from observations something to act
                // on in the next combinations.
                s->observe(*t, key);
            }
    }
}

// A kind that says it does not read the loads picks the same sequence whatever they are.
TEST(BuildStrategy, AKindThatIgnoresLoadsPicksAlikeUnderAnyLoads) {
    const std::vector<std::uint32_t> w{1, 2, 3, 4};
    std::size_t ignoring = 0;
    for (BalancingStrategy kind : kAllKinds) {
        SCOPED_TRACE(std::string(core::config::balancing_strategy_name(kind)));
        auto idle = build_strategy(kind, w, seeded(5));
        if (idle->reads_loads()) continue;
        ++ignoring;
        // A second instance is needed because idle's own picks would advance its state; both start
        // from the same seed.
        auto busy = build_strategy(kind, w, seeded(5));
        const std::vector<std::uint64_t> loads{0, 90, 5, 0};
        EXPECT_EQ(picks(*idle, 40), picks(*busy, 40, {}, loads));
    }
    // Keeps the test from passing emptily: if every kind claimed to read the loads, the loop would
    // skip them all and compare nothing.
    EXPECT_EQ(ignoring, 4u);  // round_robin, random, weighted, consistent_hash
}

TEST(RoundRobin, CyclesAcrossCallsAndThreads) {
    auto s = build_strategy(BalancingStrategy::round_robin, std::vector<std::uint32_t>(3, 1), {});
    EXPECT_EQ(picks(*s, 7), (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0}));

    auto shared = build_strategy(BalancingStrategy::round_robin, std::vector<std::uint32_t>(3, 1), {});
    // One row per thread: each thread writes its own counters, so plain ints are enough and the
    // rows are summed after the joins.
    std::array<std::array<int, 3>, 4> seen{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) ++seen[t][shared->select({}, {}).value()];
        });
    for (auto& th : threads) th.join();
    for (std::size_t target = 0; target < 3; ++target) {
        int total = 0;
        for (const auto& per_thread : seen) total += per_thread[target];
        // 4 threads times 3000 picks are 12000, or 4000 for each of 3 targets. The match is exact,
        // so a single lost or repeated turn of the shared counter can show up.
        EXPECT_EQ(total, 4000);
    }
}

TEST(RandomStrategy, SeededDrawsAreUniformAndRepeatable) {
    auto a = build_strategy(BalancingStrategy::random, std::vector<std::uint32_t>(4, 1), seeded(42));
    auto b = build_strategy(BalancingStrategy::random, std::vector<std::uint32_t>(4, 1), seeded(42));
    const auto pa = picks(*a, 8000);
    EXPECT_EQ(pa, picks(*b, 8000));
    std::array<int, 4> counts{};
    for (auto t : pa) ++counts[t];
    // 8000 draws over 4 targets average 2000 each with a standard deviation near 39, so 200 is a
    // wide margin.
    for (int c : counts) EXPECT_NEAR(c, 2000, 200);
}

// The two draws must be distinct. If the same target could be drawn twice, the heavier one would
// sometimes be compared with itself and win.
TEST(PowerOfTwo, ComparesTwoDistinctDrawsByLoad) {
    const std::vector<std::uint32_t> w(2, 1);
    auto s = build_strategy(BalancingStrategy::power_of_two, w, seeded(7));
    // Over two targets both are always compared: the less loaded one wins every time.
    const std::array<std::uint64_t, 2> right_lighter{5, 1};
    const std::array<std::uint64_t, 2> left_lighter{1, 5};
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(s->select({}, right_lighter), 1u);
        EXPECT_EQ(s->select({}, left_lighter), 0u);
    }
}

// Counts how often each of `n` targets is picked over `count` selections.
std::vector<int> spread(const RoutingStrategy& s, std::size_t n, int count, Loads loads) {
    std::vector<int> counts(n, 0);
    // at() throws on an index outside the n targets, where operator[] would write past the vector.
    for (auto t : picks(s, count, {}, loads)) ++counts.at(t);
    return counts;
}

TEST(PowerOfTwo, EqualOrMissingLoadsSpreadEvenly) {
    const std::vector<std::uint32_t> w(5, 1);
    const std::array<std::uint64_t, 5> equal{3, 3, 3, 3, 3};
    // Four loads for five targets: the list must count as missing, giving the same even spread as
    // no loads at all.
    const std::array<std::uint64_t, 4> wrong_length{0, 0, 0, 0};
    for (Loads loads : {Loads(equal), Loads(wrong_length), Loads()}) {
        auto s = build_strategy(BalancingStrategy::power_of_two, w, seeded(11));
        for (int c : spread(*s, 5, 10000, loads)) EXPECT_NEAR(c, 2000, 250);
    }
}

// Four targets form 6 equally likely pairs. Target 1 wins its 3 pairs (about 4000 of 8000), target
// 0 wins 2 (about 2667), target 2 wins 1 (about 1333) and target 3 none.
TEST(PowerOfTwo, TheLighterOfTwoDrawsWins) {
    // The heaviest target loses every comparison and is never picked; the lightest wins every
    // comparison it is drawn into, about half of them over four targets; a lighter target is
    // picked more often than a heavier one.
    const std::vector<std::uint32_t> w(4, 1);
    const std::array<std::uint64_t, 4> loads{10, 0, 20, 30};
    auto s = build_strategy(BalancingStrategy::power_of_two, w, seeded(5));
    const auto counts = spread(*s, 4, 8000, loads);
    EXPECT_EQ(counts[3], 0);
    EXPECT_NEAR(counts[1], 4000, 400);
    EXPECT_GT(counts[1], counts[0]);
    EXPECT_GT(counts[0], counts[2]);
    EXPECT_GT(counts[2], 0);
}

// Expected orders follow smooth weighted round robin: add each weight to its target's score, pick
// the highest (lower index on a tie), then subtract the weight total from the winner. For 3 and 1
// the scores before each pick are (3,1), (2,2), (1,3), (4,0), giving 0, 0, 1, 0 and then scores of
// zero again.
TEST(Weighted, SmoothSequences) {
    struct Case {
        std::vector<std::uint32_t> weights;
        std::vector<std::size_t> sequence;
    };
    // A zero weight acts as 1: two zeros alternate, and 1, 0, 2 runs as 1, 1, 2, giving 2, 0, 1,
    // 2.
    const std::vector<Case> cases{
        {{3, 1}, {0, 0, 1, 0, 0, 0, 1, 0}},
        {{0, 0}, {0, 1, 0, 1}},
        {{5, 1, 1}, {0, 0, 1, 0, 2, 0, 0, 0, 0, 1, 0, 2, 0, 0}},
        {{1, 0, 2}, {2, 0, 1, 2}},
    };
    for (const auto& c : cases) {
        auto s = build_strategy(BalancingStrategy::weighted, c.weights, {});
        EXPECT_EQ(picks(*s, static_cast<int>(c.sequence.size())), c.sequence);
    }
}

TEST(Weighted, ConcurrentPicksKeepTheProportions) {
    const std::vector<std::uint32_t> w{3, 1};
    auto s = build_strategy(BalancingStrategy::weighted, w, {});
    std::array<std::atomic<int>, 2> counts{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) counts[s->select({}, {}).value()].fetch_add(1);
        });
    for (auto& th : threads) th.join();
    // 4000 picks are 1000 whole cycles of 4, so the split is exactly 3000 to 1000, however the
    // threads interleave.
    EXPECT_EQ(counts[0].load(), 3000);
    EXPECT_EQ(counts[1].load(), 1000);
}

TEST(ConsistentHash, SameKeySameTargetAcrossInstances) {
    const std::vector<std::uint32_t> w(5, 1);
    auto a = build_strategy(BalancingStrategy::consistent_hash, w, {});
    auto b = build_strategy(BalancingStrategy::consistent_hash, w, {});
    const std::string p1 = "prompt one", p2 = "another prompt";
    for (int i = 0; i < 200; ++i) {
        const std::string session = "session-" + std::to_string(i);
        SelectionKey k1{session, p1, std::nullopt, std::nullopt};
        SelectionKey k2{session, p2, std::nullopt, std::nullopt};
        const auto t = a->select(k1, {});
        EXPECT_EQ(a->select(k1, {}), t);
        // A separately built instance must agree, so the choice can't depend on anything an
        // instance gathered from earlier calls.
        EXPECT_EQ(b->select(k1, {}), t);
        EXPECT_EQ(a->select(k2, {}), t) << "with an affinity key the prompt is ignored";
    }
}

TEST(ConsistentHash, RingIsFixedAcrossProcesses) {
    // Pinned values: a change of hash or key format would move every session.
    const HashRing ring = build_hash_ring(3);
    // 100 points for each of the 3 targets.
    ASSERT_EQ(ring.points.size(), 300u);
    EXPECT_TRUE(std::is_sorted(ring.points.begin(), ring.points.end()));
    EXPECT_EQ(ring_hash("0#0"), 8876135422174120500ull);
    std::vector<std::size_t> sessions;
    for (int i = 0; i < 12; ++i) sessions.push_back(lookup_hash_ring(ring, "session-" + std::to_string(i)));
    EXPECT_EQ(sessions, (std::vector<std::size_t>{0, 1, 0, 0, 2, 2, 0, 1, 0, 2, 0, 2}));
    std::map<std::size_t, int> per_target;
    for (int i = 0; i < 3000; ++i) ++per_target[lookup_hash_ring(ring, "user-" + std::to_string(i))];
    for (const auto& [t, count] : per_target) EXPECT_NEAR(count, 1000, 250) << t;
}

// Adding a target should add its points and leave the others in place, so a key either stays or
// moves to index 4. About a fifth should move, leaving some 4000 of 5000; the test asks for more
// than 3500.
TEST(ConsistentHash, AddingATargetMovesFewKeys) {
    const HashRing four = build_hash_ring(4);
    const HashRing five = build_hash_ring(5);
    int kept = 0, moved_elsewhere = 0;
    const int keys = 5000;
    for (int i = 0; i < keys; ++i) {
        const std::string k = "key-" + std::to_string(i);
        const std::size_t before = lookup_hash_ring(four, k);
        const std::size_t after = lookup_hash_ring(five, k);
        if (before == after) {
            ++kept;
        } else if (after != 4) {
            ++moved_elsewhere;  // a key may only move to the new target
        }
    }
    EXPECT_GT(kept, keys * 70 / 100);
    EXPECT_EQ(moved_elsewhere, 0);
}

TEST(ConsistentHash, WithoutKeyOrPromptCyclesLikeRoundRobin) {
    auto s = build_strategy(BalancingStrategy::consistent_hash, std::vector<std::uint32_t>(3, 1), {});
    EXPECT_EQ(picks(*s, 6), (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
}

SelectionKey prompt_key(const std::string& p) { return {std::nullopt, p, std::nullopt, std::nullopt}; }

TEST(CacheAware, RoutesAPromptBackToTheTargetThatSawItsPrefix) {
    auto s = build_strategy(BalancingStrategy::cache_aware, std::vector<std::uint32_t>(3, 1), {});
    const std::string p = "You are a helpful assistant.";
    s->observe(1, prompt_key(p));
    // Target 1 is by far the busiest, so picking it shows that a good prefix match outweighs load.
    const std::array<std::uint64_t, 3> loads{0, 50, 0};
    EXPECT_EQ(s->select(prompt_key(p), loads), 1u);
    EXPECT_EQ(s->select(prompt_key(p + std::string(p.size(), 'x')), loads), 1u);  // ratio exactly 0.5
    // The prompt has 28 bytes: 28 of 56 matched is 0.5 and still counts, while 28 of 57 is about
    // 0.49 and falls back to load. Targets 0 and 2 tie at load 0, and the lower index wins.
    EXPECT_EQ(s->select(prompt_key(p + std::string(p.size() + 1, 'x')), loads), 0u)
        << "just below the threshold the least loaded target wins";
    const std::array<std::uint64_t, 3> other_loads{9, 9, 2};
    EXPECT_EQ(s->select(prompt_key("unrelated"), other_loads), 2u);
}

TEST(CacheAware, TiesOnRatioKeepTheLowerIndex) {
    auto s = build_strategy(BalancingStrategy::cache_aware, std::vector<std::uint32_t>(3, 1), {});
    const std::string p = "shared system prompt";
    // Target 2 is observed first, so a rule that favoured the earliest observation would pick it
    // instead of 1.
    s->observe(2, prompt_key(p));
    s->observe(1, prompt_key(p));
    EXPECT_EQ(s->select(prompt_key(p), {}), 1u);
}

TEST(CacheAware, WithoutPromptOrLoadsRoundRobinsThenFewestInsertions) {
    auto s = build_strategy(BalancingStrategy::cache_aware, std::vector<std::uint32_t>(3, 1), {});
    EXPECT_EQ(picks(*s, 4), (std::vector<std::size_t>{0, 1, 2, 0}));
    s->observe(0, prompt_key("a"));
    s->observe(1, prompt_key("b"));
    // The four picks above used counters 0 to 3, so this one uses 4, and 4 mod 3 is 1.
    EXPECT_EQ(s->select({}, {}), 1u);  // target 2 has no insertion yet: round robin (counter 4)
    s->observe(2, prompt_key("c"));
    s->observe(0, prompt_key("d"));
    s->observe(2, prompt_key("e"));
    EXPECT_EQ(s->select({}, {}), 1u);  // counts 2, 1, 2
    // Observations without a prompt, or out of range, count nothing.
    s->observe(1, {});
    s->observe(7, prompt_key("f"));
    // Had the observation without a prompt counted, target 1 would have reached 2 and lost its
    // lead as the sole lowest.
    EXPECT_EQ(s->select({}, {}), 1u);
}

}  // namespace
}  // namespace zarvex::balancer

namespace zarvex::balancer {
namespace {

TEST(CacheAware, ConcurrentPicksAndObservationsStayConsistent) {
    auto s = build_strategy(core::config::BalancingStrategy::cache_aware, std::vector<std::uint32_t>(4, 1), {});
    std::vector<std::string> prompts;
    for (int i = 0; i < 16; ++i) prompts.push_back("conversation " + std::to_string(i) + std::string(200, 'x'));
    std::vector<std::thread> threads;
    std::atomic<int> out_of_range{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string& p = prompts[static_cast<std::size_t>((i + t) % 16)];
                const SelectionKey key{std::nullopt, p, std::nullopt, std::nullopt};
                const auto target = s->select(key, {});
                // A pick made while other threads insert depends on timing, so just its range is
                // checked here.
                if (!target || *target >= 4) out_of_range.fetch_add(1);
                // Observes the target fixed by the prompt's number, not the one just picked, so
                // the final contents don't depend on how the threads interleave.
                s->observe(static_cast<std::size_t>((i + t) % 16 % 4), key);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(out_of_range.load(), 0);
    // Every prompt was inserted for target (its number mod 4) and nowhere else.
    for (int i = 0; i < 16; ++i) {
        const SelectionKey key{std::nullopt, prompts[static_cast<std::size_t>(i)], std::nullopt, std::nullopt};
        // The own target matches the whole prompt. Other targets share at most the first 14 bytes
        // of over 200, as "conversation 1" does with "conversation 10", which is far below the
        // one-half threshold.
        EXPECT_EQ(s->select(key, {}), static_cast<std::size_t>(i % 4)) << i;
    }
}

}  // namespace
}  // namespace zarvex::balancer
