/*
 * Resolves requested model text by an exact lookup in the configured table first, then by
 * splitting it at the first slash and looking up the prefix. Both slug kinds end in the same
 * builder, which derives weights and costs from the target list and hands them to the balancer
 * factory. A configured route is returned as a pointer into the runtime, so the runtime must
 * outlive the result, while a built route is moved into it.
 */
#include "gateway/routing/route_resolution.hpp"

#include "balancer/factory.hpp"

namespace zarvex::gateway::routing {

runtime::CompiledRoute build_pinned_route(const runtime::CompiledRuntime& runtime, std::string_view requested,
                                          core::config::BalancingStrategy kind,
                                          std::vector<core::config::Target> targets) {
    runtime::CompiledRoute route;
    route.model = std::string(requested);
    route.strategy = kind;
    // The parameter is moved from here, so the weights and costs below must read `route.targets`;
    // both follow its order.
    route.targets = std::move(targets);
    std::vector<std::uint32_t> weights;
    weights.reserve(route.targets.size());
    for (const auto& t : route.targets) weights.push_back(t.weight);
    balancer::StrategySignals signals;
    signals.costs = runtime::build_target_costs(route.targets, route.model, runtime.model_prices);
    signals.adaptive = balancer::AdaptivePolicy::from_config(runtime.adaptive_routing);
    route.balancer = balancer::build_strategy(kind, weights, signals);
    return route;
}

std::optional<runtime::CompiledRoute> resolve_model_route(const runtime::CompiledRuntime& runtime,
                                                          std::string_view requested) {
    const std::size_t slash = requested.find('/');
    // For "a/b/c" the slash is at 1, giving prefix "a" and rest "b/c"; "a/" has size 2 and is
    // refused because 1 + 1 == 2.
    if (slash == std::string_view::npos || slash + 1 == requested.size()) return std::nullopt;
    const std::string prefix(requested.substr(0, slash));
    const std::string_view rest = requested.substr(slash + 1);

    // Providers are looked up before groups, so a slug present in both tables resolves to the
    // provider.
    if (auto p = runtime.provider_slugs.find(prefix); p != runtime.provider_slugs.end()) {
        std::vector<core::config::Target> targets(1);
        targets[0].provider = p->second;
        targets[0].model = std::string(rest);
        targets[0].weight = 1;
        return build_pinned_route(runtime, requested, core::config::BalancingStrategy::round_robin, std::move(targets));
    }
    auto g = runtime.provider_groups.find(prefix);
    if (g == runtime.provider_groups.end() || g->second.members.empty()) return std::nullopt;
    std::vector<core::config::Target> targets;
    targets.reserve(g->second.members.size());
    for (const auto& m : g->second.members) {
        core::config::Target t;
        t.provider = m.provider;
        // A member with its own model ignores the requested rest.
        t.model = m.model ? *m.model : std::string(rest);
        t.weight = m.weight;
        targets.push_back(std::move(t));
    }
    return build_pinned_route(runtime, requested, g->second.strategy, std::move(targets));
}

ResolvedRoute resolve_route(const runtime::CompiledRuntime& runtime, std::string_view requested) {
    if (auto it = runtime.routes.find(std::string(requested)); it != runtime.routes.end())
        return ResolvedRoute(&it->second);
    if (auto built = resolve_model_route(runtime, requested)) return ResolvedRoute(std::move(*built));
    return ResolvedRoute();
}

}  // namespace zarvex::gateway::routing
