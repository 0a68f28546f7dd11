#pragma once
// The scorers that need no outside signal (least_load, static_weight, prefix_cache,
// session_affinity, lora) and the two built-in pipelines made only of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "balancer/scorer/pipeline.hpp"

namespace zarvex::balancer {

using MonotonicClock = std::chrono::steady_clock;
// Reads the monotonic clock; replaceable in tests of the session bindings.
using ClockFn = std::function<MonotonicClock::time_point()>;

std::unique_ptr<TargetScorer> make_least_load_scorer(std::size_t n);
std::unique_ptr<TargetScorer> make_static_weight_scorer(std::span<const std::uint32_t> weights);
std::unique_ptr<TargetScorer> make_prefix_cache_scorer(std::size_t n);

struct SessionAffinityLimits {
    std::size_t capacity = 100000;
    std::chrono::seconds ttl{300};
};
std::unique_ptr<TargetScorer> make_session_affinity_scorer(std::size_t n, SessionAffinityLimits limits = {},
                                                           ClockFn clock = {});
// Entries in the affinity map of a session_affinity scorer (0 for other scorers).
std::size_t session_binding_count(const TargetScorer& scorer);

inline constexpr std::size_t kLoraAdaptersPerTarget = 8;
std::unique_ptr<TargetScorer> make_lora_scorer(std::size_t n);

// "pipeline": session_affinity 1.0, static_weight 1.0, least_load 1.0, prefix_cache 1.0.
std::unique_ptr<PipelineStrategy> build_pipeline_strategy(std::span<const std::uint32_t> weights,
                                                          std::shared_ptr<RandomSource> random,
                                                          std::string_view name = "pipeline");
// "lora_aware": lora 1.0, prefix_cache 0.5, least_load 0.25.
std::unique_ptr<PipelineStrategy> build_lora_aware_pipeline(std::size_t n, std::shared_ptr<RandomSource> random);
// One least_load stage of weight 1.0, under the given name.
std::unique_ptr<PipelineStrategy> build_least_load_pipeline(std::string_view name, std::size_t n,
                                                            std::shared_ptr<RandomSource> random);

}  // namespace zarvex::balancer
