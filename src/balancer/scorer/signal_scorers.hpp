#pragma once
// The scorers that rate targets from signals gathered outside the request: prices
// (cheapest), observed latencies (fastest), predicted latencies (predicted_latency), the
// share of the prompt's KV blocks a target holds (precise_kv_cache) and LMCache occupancy
// (lmcache), and the built-in pipelines made of them.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "balancer/scorer/pipeline.hpp"

namespace zarvex::balancer {

// One score per candidate: a candidate has a value when its index is within `values` and
// the value is above 0. The lowest value scores 1.0, the highest 0.0, linearly between;
// a candidate without a value scores 0.5. With no values, or all equal, every candidate
// scores 1.0.
std::vector<float> score_inverse_minmax(std::span<const double> values, std::span<const std::size_t> candidates);

std::unique_ptr<TargetScorer> make_cheapest_scorer(std::vector<double> costs);
std::unique_ptr<TargetScorer> make_fastest_scorer(std::shared_ptr<const LatencySource> source, std::size_t n);
std::unique_ptr<TargetScorer> make_predicted_latency_scorer(std::shared_ptr<LatencyPredictor> predictor, std::size_t n);
std::unique_ptr<TargetScorer> make_precise_kv_cache_scorer(std::shared_ptr<const KvOverlapSource> source);
std::unique_ptr<TargetScorer> make_lmcache_scorer(std::shared_ptr<const LmCacheSource> source);

// "cheapest": cheapest 1.0, least_load 0.25, over the costs padded with 0 to `n`.
std::unique_ptr<PipelineStrategy> build_cheapest_pipeline(std::vector<double> costs, std::size_t n,
                                                          std::shared_ptr<RandomSource> random);
// The four source-driven kinds: their scorer 1.0 and least_load 0.25, or least_load 1.0
// alone (under the same name) when the source is missing.
std::unique_ptr<PipelineStrategy> build_fastest_pipeline(std::shared_ptr<const LatencySource> source, std::size_t n,
                                                         std::shared_ptr<RandomSource> random);
std::unique_ptr<PipelineStrategy> build_precise_cache_aware_pipeline(std::shared_ptr<const KvOverlapSource> source,
                                                                     std::size_t n,
                                                                     std::shared_ptr<RandomSource> random);
std::unique_ptr<PipelineStrategy> build_lmcache_aware_pipeline(std::shared_ptr<const LmCacheSource> source,
                                                               std::size_t n, std::shared_ptr<RandomSource> random);
std::unique_ptr<PipelineStrategy> build_predicted_latency_pipeline(std::shared_ptr<LatencyPredictor> predictor,
                                                                   std::size_t n,
                                                                   std::shared_ptr<RandomSource> random);

}  // namespace zarvex::balancer
