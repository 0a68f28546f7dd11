/*
 * Chooses target indexes from a strategy's suggestion, the indexes already tried and the exclusion
 * checks, and computes the loads that a strategy reads. The functions keep no state of their own:
 * cooldowns, breaker, health and tried indexes come in as arguments. An index is a position in the
 * target list, so loads, tried entries and the cooldown and breaker slots must all refer to the
 * same list order.
 */
#include "gateway/routing/select_target.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/saturating.hpp"

namespace zarvex::gateway::routing {

namespace {

// Inline: the list is empty or holds a target or two.
[[gnu::always_inline]] inline bool was_tried(std::span<const std::size_t> tried, std::size_t index) {
    for (const std::size_t t : tried)
        if (t == index) return true;
    return false;
}

// A provider's queue depth, 0 without an entry.
std::uint64_t queue_depth_of(const runtime::EngineMetricsMap& map, std::string_view provider) {
    // The map's `std::less<>` comparator lets the view be looked up without building a string.
    auto it = map.find(provider);
    return it == map.end() ? 0 : it->second.queue_depth;
}

}  // namespace

bool lookup_provider_health(const balancer::HealthState* health, std::string_view provider) {
    return !health || health->lookup_provider_health(provider);
}

bool is_target_excluded(const ExclusionContext& ctx, std::span<const core::config::Target> targets,
                        std::size_t index) {
    // The bounds check has to come before `targets[index]` is read.
    if (index >= targets.size()) return true;
    const std::string& provider = targets[index].provider;
    if (!caller_may_use_provider(ctx.identity, provider)) return true;
    if (ctx.cooldowns_on && admission::is_target_cooling(ctx.cooldowns, ctx.route_key, index)) return true;
    if (!lookup_provider_health(ctx.health, provider)) return true;
    // Asked last, so a target refused by an earlier check never reaches the breaker.
    return !admission::breaker_allows(ctx.breaker, ctx.route_key, index);
}

std::optional<std::size_t> select_target(const balancer::RoutingStrategy* strategy,
                                         std::span<const core::config::Target> targets,
                                         const balancer::SelectionKey& key, std::span<const std::size_t> tried,
                                         balancer::Loads loads, const ExclusionContext& ctx) {
    // The largest index is never below `targets.size()`, so one comparison covers a null strategy,
    // a strategy without a pick and a pick out of range.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t pick = kNone;
    if (strategy) pick = strategy->select(key, loads).value_or(kNone);
    // The `else` belongs to this outer test: an untried pick that turns out excluded stays in
    // `pick`, and the scan below skips it instead of checking it twice. With three targets, 0
    // tried and pick 1 cooling, the scan passes over 0 and 1 and returns 2 if that is eligible.
    if (pick < targets.size() && !was_tried(tried, pick)) {
        if (!is_target_excluded(ctx, targets, pick)) return pick;
    } else {
        pick = kNone;  // nothing to skip below
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (i == pick || was_tried(tried, i)) continue;
        if (!is_target_excluded(ctx, targets, i)) return i;
    }
    // Fail open: cooldowns, health and the breaker give way; the key's providers do not.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // The pick is not skipped in this pass, since a cooldown, health or the breaker may have
        // been all that excluded it.
        if (was_tried(tried, i)) continue;
        if (caller_may_use_provider(ctx.identity, targets[i].provider)) return i;
    }
    // Reached when the list is empty, or when each target is either tried or on a provider the
    // caller may not use.
    return std::nullopt;
}

std::optional<std::size_t> select_target(const runtime::CompiledRoute& route, const balancer::SelectionKey& key,
                                         std::span<const std::size_t> tried, balancer::Loads loads,
                                         const ExclusionContext& ctx) {
    return select_target(route.balancer.get(), route.targets, key, tried, loads, ctx);
}

std::vector<std::size_t> streaming_target_order(const balancer::RoutingStrategy* strategy,
                                                const balancer::SelectionKey& key, std::size_t n,
                                                balancer::Loads loads) {
    std::vector<std::size_t> order;
    order.reserve(n);
    // `n` stands for no pick and equals no loop index, so nothing is left out. With n = 3, pick 1
    // gives 1, 0, 2 and no pick gives 0, 1, 2.
    std::size_t pick = n;
    if (strategy) pick = strategy->select(key, loads).value_or(n);
    if (pick < n) order.push_back(pick);
    for (std::size_t i = 0; i < n; ++i)
        if (i != pick) order.push_back(i);
    return order;
}

std::vector<std::size_t> order_variant_targets(const runtime::CompiledRoute& route, const balancer::SelectionKey& key,
                                               std::size_t variant, std::size_t n, balancer::Loads loads) {
    const balancer::RoutingStrategy* strategy =
        variant < route.variant_balancers.size() ? route.variant_balancers[variant].get() : nullptr;
    return streaming_target_order(strategy, key, n, loads);
}

std::uint64_t engine_load_for_provider(const runtime::EngineSignalsCell* engine_signals, std::string_view provider) {
    if (!engine_signals) return 0;
    const auto map = engine_signals->load();
    return map ? queue_depth_of(*map, provider) : 0;
}

std::vector<std::uint64_t> target_loads(const InFlightTracker& tracker, std::string_view route_key,
                                        std::span<const core::config::Target> targets,
                                        const runtime::EngineSignalsCell* engine_signals) {
    std::vector<std::uint64_t> loads = tracker.inflight_loads(route_key, targets.size());
    // Loaded once for the whole list, so every target is summed from the same sweep.
    const auto map = engine_signals ? engine_signals->load() : nullptr;
    if (!map || map->empty()) return loads;
    // Targets that share a provider each get its full queue depth: in-flight counts 2 and 0 with
    // depth 5 become 7 and 5.
    for (std::size_t i = 0; i < loads.size(); ++i)
        loads[i] = core::saturating_add(loads[i], queue_depth_of(*map, targets[i].provider));
    return loads;
}

}  // namespace zarvex::gateway::routing
