#pragma once
// Target choice for one attempt: the route strategy's pick when it is untried and not
// excluded, else the lowest eligible index, else (fail open) the lowest untried index whose
// provider the caller may use. Also the per-target loads the strategy reads and the trial
// order of the streaming path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "balancer/health_state.hpp"
#include "balancer/selection.hpp"
#include "balancer/strategy.hpp"
#include "core/config/route_records.hpp"
#include "gateway/admission/target_slots.hpp"
#include "gateway/auth/credentials.hpp"
#include "gateway/routing/in_flight.hpp"
#include "gateway/runtime/compiled_runtime.hpp"
#include "gateway/runtime/engine_signals.hpp"

namespace zarvex::gateway::routing {

// What decides that a target must be skipped for now. Every handle may be absent: no
// cooldown table, no health state (all healthy), no breaker (all allowed).
struct ExclusionContext {
    const auth::KeyIdentity* identity = nullptr;  // null: anonymous, no provider restriction
    bool cooldowns_on = false;
    admission::Cooldowns* cooldowns = nullptr;
    std::string_view route_key;             // the key of this route's cooldown and breaker slots
    const balancer::HealthState* health = nullptr;
    admission::CircuitBreaker* breaker = nullptr;
};

// True when the provider has no health entry or is marked healthy; always true without
// a health state.
bool lookup_provider_health(const balancer::HealthState* health, std::string_view provider);

// Whether the caller may reach the provider: the anonymous caller and keys without
// `providers` reach every provider. Inline: asked of each target considered.
inline bool caller_may_use_provider(const auth::KeyIdentity* identity, std::string_view provider) {
    if (!identity || identity->providers.empty()) return true;
    return std::find(identity->providers.begin(), identity->providers.end(), provider) != identity->providers.end();
}

// In this order: the key's provider list, the cooldown (when on), provider health, the
// breaker. An index beyond the targets is excluded.
bool is_target_excluded(const ExclusionContext& ctx, std::span<const core::config::Target> targets,
                        std::size_t index);

// One attempt's target over a target list and its strategy (null: no pick). The strategy
// is asked once per call.
std::optional<std::size_t> select_target(const balancer::RoutingStrategy* strategy,
                                         std::span<const core::config::Target> targets,
                                         const balancer::SelectionKey& key, std::span<const std::size_t> tried,
                                         balancer::Loads loads, const ExclusionContext& ctx);
// Over the route's direct targets and its strategy.
std::optional<std::size_t> select_target(const runtime::CompiledRoute& route, const balancer::SelectionKey& key,
                                         std::span<const std::size_t> tried, balancer::Loads loads,
                                         const ExclusionContext& ctx);

// Every index 0..n-1, the strategy's pick first when it is below n, the rest ascending.
std::vector<std::size_t> streaming_target_order(const balancer::RoutingStrategy* strategy,
                                                const balancer::SelectionKey& key, std::size_t n,
                                                balancer::Loads loads);

// The trial order of a variant's n targets: its strategy's pick first, the rest ascending;
// ascending without a pick or without a strategy for that variant.
std::vector<std::size_t> order_variant_targets(const runtime::CompiledRoute& route, const balancer::SelectionKey& key,
                                               std::size_t variant, std::size_t n, balancer::Loads loads);

// The provider's queue depth from the published engine metrics; 0 without scraping or
// without an entry.
std::uint64_t engine_load_for_provider(const runtime::EngineSignalsCell* engine_signals, std::string_view provider);

// The loads a strategy reads: per target, the in-flight count under `route_key` plus the
// engine load of its provider, saturating.
std::vector<std::uint64_t> target_loads(const InFlightTracker& tracker, std::string_view route_key,
                                        std::span<const core::config::Target> targets,
                                        const runtime::EngineSignalsCell* engine_signals);

}  // namespace zarvex::gateway::routing
