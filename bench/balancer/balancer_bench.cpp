// Nanoseconds per pick of every strategy over 2, 8 and 64 targets, and prefix-trie insert
// and match over 1 KiB, 32 KiB and 1 MiB prompts.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "balancer/factory.hpp"
#include "balancer/prefix_trie.hpp"

namespace zb = zarvex::balancer;
using zarvex::core::config::BalancingStrategy;

namespace {

// A xorshift generator, so the same seed and length give the same text on every run. The + 1 makes
// seed 0 start from 1: a zero state would stay zero and yield only 'a'. Output is limited to the
// letters a to z, one byte each.
std::string make_text(std::size_t bytes, std::uint64_t seed) {
    std::string s(bytes, ' ');
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>('a' + x % 26);
    }
    return s;
}

void pick(benchmark::State& state, BalancingStrategy kind) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint32_t> weights(n);
    std::vector<std::uint64_t> loads(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Weights cycle through 1, 2, 3, 4 and loads through 0, 2, 4, 1, 3, so the targets are
        // uneven but identical on every run.
        weights[i] = static_cast<std::uint32_t>(1 + i % 4);
        loads[i] = (i * 7) % 5;
    }
    auto strategy = zb::build_strategy(kind, weights, {});
    // Request memory to walk: one earlier prompt per target.
    const std::string system = make_text(200, 1);
    // Filled completely before the observe loop starts, so no reallocation moves a string that the
    // strategy has been shown.
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < n; ++i) seen.push_back(system + make_text(56, 100 + i));
    for (std::size_t i = 0; i < n; ++i)
        strategy->observe(i, {"session-" + std::to_string(i), seen[i], std::nullopt, std::nullopt});
    const std::string prompt = system + make_text(56, 7);  // 256 bytes, shares 200 with each
    // With 8 or 64 targets this session was observed on target 3; with 2 targets only sessions 0
    // and 1 exist, so it is unknown.
    const zb::SelectionKey key{"session-3", prompt, std::nullopt, std::nullopt};
    for (auto _ : state) benchmark::DoNotOptimize(strategy->select(key, loads));
}

void trie_insert(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::string prompt = make_text(bytes, 3);
    zb::PrefixTrie trie;
    std::uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        // Overwrites the first eight bytes with the counter, so prompts differ near their start
        // instead of sharing a long prefix. The buffer must hold at least eight bytes; the
        // smallest size used is 1024.
        std::memcpy(prompt.data(), &i, sizeof i);  // a new prompt every time
        trie.insert_prompt(prompt);
    }
    // Counts at most kMaxPromptBytes per insert, so a longer prompt is not credited with bytes
    // beyond that cap.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::min(bytes, zb::PrefixTrie::kMaxPromptBytes)));
}

void trie_match(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const std::string prompt = make_text(bytes, 5);
    zb::PrefixTrie trie;
    trie.insert_prompt(prompt);
    // Other prompts beside it, within the node budget.
    for (int i = 0; i < 8; ++i) trie.insert_prompt(make_text(bytes, 100 + static_cast<std::uint64_t>(i)));
    for (auto _ : state) benchmark::DoNotOptimize(trie.matched_length(prompt));
}

}  // namespace

// `kind` serves as both the benchmark's label and the enumerator, so each name below must be
// spelled exactly as in BalancingStrategy.
#define ZARVEX_PICK_BENCH(kind) \
    BENCHMARK_CAPTURE(pick, kind, BalancingStrategy::kind)->Arg(2)->Arg(8)->Arg(64)

ZARVEX_PICK_BENCH(round_robin);
ZARVEX_PICK_BENCH(random);
ZARVEX_PICK_BENCH(power_of_two);
ZARVEX_PICK_BENCH(consistent_hash);
ZARVEX_PICK_BENCH(cache_aware);
ZARVEX_PICK_BENCH(weighted);
ZARVEX_PICK_BENCH(pipeline);
ZARVEX_PICK_BENCH(cheapest);
ZARVEX_PICK_BENCH(fastest);
ZARVEX_PICK_BENCH(precise_cache_aware);
ZARVEX_PICK_BENCH(lmcache_aware);
ZARVEX_PICK_BENCH(adaptive);
ZARVEX_PICK_BENCH(lora_aware);
ZARVEX_PICK_BENCH(predicted_latency);

BENCHMARK(trie_insert)->Arg(1 << 10)->Arg(32 << 10)->Arg(1 << 20);
BENCHMARK(trie_match)->Arg(1 << 10)->Arg(32 << 10)->Arg(1 << 20);
