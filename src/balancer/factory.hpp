#pragma once
// `build_strategy`: the one entry from a configured strategy name to a working strategy.

#include <cstdint>
#include <memory>
#include <span>

#include "balancer/signals.hpp"
#include "balancer/strategy.hpp"
#include "core/config/balancing_strategy.hpp"

namespace zarvex::balancer {

// The weights are the targets' `weight` values in target order; their count is the
// strategy's target count. Never fails.
std::unique_ptr<RoutingStrategy> build_strategy(core::config::BalancingStrategy kind,
                                                std::span<const std::uint32_t> weights,
                                                const StrategySignals& signals);

}  // namespace zarvex::balancer
