/*
 * Maps a strategy kind to the builder for it and hands over only the signals that builder takes.
 * The target count comes from the number of weights, but the weight values reach only the
 * weighted, pipeline and adaptive kinds; the others get just the count.
 */
#include "balancer/factory.hpp"

#include "balancer/adaptive.hpp"
#include "balancer/scorer/request_scorers.hpp"
#include "balancer/scorer/signal_scorers.hpp"
#include "balancer/strategies/basic.hpp"

namespace zarvex::balancer {

using core::config::BalancingStrategy;

std::unique_ptr<RoutingStrategy> build_strategy(BalancingStrategy kind, std::span<const std::uint32_t> weights,
                                                const StrategySignals& signals) {
    const std::size_t n = weights.size();
    // One random source is shared by whichever builder below needs it.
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
        case BalancingStrategy::cheapest: return build_cheapest_pipeline(signals.costs, n, random);
        case BalancingStrategy::fastest: return build_fastest_pipeline(signals.latency, n, random);
        case BalancingStrategy::precise_cache_aware:
            return build_precise_cache_aware_pipeline(signals.kv_overlap, n, random);
        case BalancingStrategy::lmcache_aware: return build_lmcache_aware_pipeline(signals.lmcache, n, random);
        case BalancingStrategy::predicted_latency:
            return build_predicted_latency_pipeline(signals.predictor, n, random);
        case BalancingStrategy::adaptive:
            // Adaptive takes both weights and signals, since it holds a weight-based fallback
            // beside its blend.
            return build_adaptive_strategy(weights, signals.costs, signals.latency, signals.adaptive, random);
    }
    // A value that matches no case ends here, so the caller gets round robin rather than null.
    // Leaving out a default label lets compilers warn about an enumerator without a case.
    return build_round_robin(n);
}

}  // namespace zarvex::balancer
