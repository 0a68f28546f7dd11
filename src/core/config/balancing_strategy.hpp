#pragma once
// The balancing strategy names of routes and provider groups, in the order the balancer's
// factory takes them.

#include <array>
#include <string_view>

#include "core/config/codec.hpp"

namespace zarvex::core::config {

enum class BalancingStrategy {
    round_robin, random, power_of_two, consistent_hash, cache_aware, weighted, pipeline, cheapest, fastest,
    precise_cache_aware, lmcache_aware, adaptive, lora_aware, predicted_latency,
};
inline constexpr std::size_t kBalancingStrategyCount = 14;

template <>
struct EnumTraits<BalancingStrategy> {
    static constexpr std::array<std::string_view, kBalancingStrategyCount> texts{
        "round_robin", "random",        "power_of_two", "consistent_hash", "cache_aware",
        "weighted",    "pipeline",      "cheapest",     "fastest",         "precise_cache_aware",
        "lmcache_aware", "adaptive",    "lora_aware",   "predicted_latency",
    };
};

// The strategy's name: "round_robin".
std::string_view balancing_strategy_name(BalancingStrategy s);

}  // namespace zarvex::core::config
