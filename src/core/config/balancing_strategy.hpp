#pragma once
// The balancing strategy names of routes and provider groups, in the order the balancer's
// factory takes them.

#include <array>
#include <string>
#include <string_view>
#include <variant>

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
// Exact match against the names, or the unknown-variant message.
std::variant<BalancingStrategy, std::string> balancing_strategy_from_name(std::string_view text);

TomlResult<BalancingStrategy> read_balancing_strategy_toml(const TomlValue& v);
Result<BalancingStrategy> read_balancing_strategy_json(json::PullReader& r);
// The member `strategy` of the holder's snapshot object / management text.
void balancing_strategy_to_value(BalancingStrategy s, json::Value& holder);
void write_balancing_strategy_json(json::TextWriter& w, BalancingStrategy s);

}  // namespace zarvex::core::config
