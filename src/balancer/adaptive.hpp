#pragma once
// The adaptive strategy: blends measured latency, price and load into one score per
// target once it has seen `min_samples` picks and knows the latency of at least two
// targets (or weighs latency at 0); until then, and while switched off, it routes with
// the pipeline kind's four stages. A share of engaged picks (`exploration_ratio`, at most
// 0.5) goes to a uniformly random target so every target's latency stays fresh. It counts
// its decisions for the metrics page and the adaptive-routing report.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "balancer/strategy.hpp"

namespace zarvex::balancer {



std::unique_ptr<RoutingStrategy> build_adaptive_strategy(std::span<const std::uint32_t> weights,
                                                         std::vector<double> costs,
                                                         std::shared_ptr<const LatencySource> latency,
                                                         AdaptivePolicy policy, std::shared_ptr<RandomSource> random);

}  // namespace zarvex::balancer
