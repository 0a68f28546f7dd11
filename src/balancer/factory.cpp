#include "balancer/factory.hpp"

#include "balancer/scorer/request_scorers.hpp"
#include "balancer/strategies/basic.hpp"

namespace zarvex::balancer {

using core::config::BalancingStrategy;

std::unique_ptr<RoutingStrategy> build_strategy(BalancingStrategy kind, std::span<const std::uint32_t> weights,
                                                const StrategySignals& signals) {
    const std::size_t n = weights.size();
    auto random = random_of(signals);
    switch (kind) {
        case BalancingStrategy::round_robin: return build_round_robin(n);
        case BalancingStrategy::random: return build_random(n, random);
        case BalancingStrategy::power_of_two: return build_power_of_two(n, random);
        case BalancingStrategy::consistent_hash: return build_consistent_hash(n);
        case BalancingStrategy::cache_aware: return build_cache_aware(n);
        case BalancingStrategy::weighted: return build_weighted(weights);
        case BalancingStrategy::pipeline: return build_pipeline_strategy(weights, random);
        case BalancingStrategy::lora_aware: return build_lora_aware_pipeline(n, random);
        // The signal scorers are not built yet: these kinds rank by load alone, which is
        // what their pipelines do without a source.
        case BalancingStrategy::cheapest: return build_least_load_pipeline("cheapest", n, random);
        case BalancingStrategy::fastest: return build_least_load_pipeline("fastest", n, random);
        case BalancingStrategy::precise_cache_aware:
            return build_least_load_pipeline("precise_cache_aware", n, random);
        case BalancingStrategy::lmcache_aware: return build_least_load_pipeline("lmcache_aware", n, random);
        case BalancingStrategy::predicted_latency:
            return build_least_load_pipeline("predicted_latency", n, random);
        // Until the blend is built, the adaptive kind always routes with its fallback
        // pipeline, as the adaptive strategy does while it is not engaged.
        case BalancingStrategy::adaptive: return build_pipeline_strategy(weights, random, "adaptive");
    }
    return build_round_robin(n);
}

}  // namespace zarvex::balancer
