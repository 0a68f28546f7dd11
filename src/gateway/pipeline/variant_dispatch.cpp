#include "gateway/pipeline/variant_dispatch.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/config/variant_pick.hpp"
#include "gateway/pipeline/prepare.hpp"
#include "gateway/routing/select_target.hpp"

namespace zarvex::gateway {
namespace asio = boost::asio;

namespace {

struct DispatchCandidate {
    std::size_t variant = 0;
    std::size_t target = 0;
};

// Every (variant, target) pair, built once: the variants in `variant_order` from the
// weighted pick, each variant's targets in its strategy's order over its loads.
std::vector<DispatchCandidate> list_candidates(const JsonRequest& req, const std::vector<std::string>& keys) {
    const CompiledRoute& route = req.compiled_route();
    std::size_t total = 0;
    for (const auto& variant : route.variants) total += variant.targets.size();
    std::vector<DispatchCandidate> out;
    out.reserve(total);
    const auto first = core::config::pick_weighted_index(route.variants, clock_fraction(req.started, MonoClock::now()));
    for (const std::size_t v : core::config::variant_order(route.variants, first)) {
        const auto& targets = route.variants[v].targets;
        std::vector<std::uint64_t> loads;
        if (req.state->in_flight) {
            loads = target_loads(*req.state->in_flight, keys[v], targets, req.state->engine_signals.get());
        } else {
            loads.assign(targets.size(), 0);
        }
        for (const std::size_t t : order_variant_targets(route, req.selection, v, targets.size(), loads)) {
            if (caller_may_use_provider(req.key(), targets[t].provider)) out.push_back(DispatchCandidate{v, t});
        }
    }
    return out;
}

bool was_tried(const std::vector<std::size_t>& tried, std::size_t position) {
    return std::find(tried.begin(), tried.end(), position) != tried.end();
}

}  // namespace

asio::awaitable<void> proxy_variant_request(JsonRequest& req, AttemptOutcome& out) {
    const CompiledRoute& route = req.compiled_route();
    std::vector<std::string> keys;
    keys.reserve(route.variants.size());
    // Under the route key the request runs under, as the variant balancers' latency
    // statistics are kept: the requested model, or the route a complexity tier chose.
    for (const auto& variant : route.variants) keys.push_back(std::string(req.route_key) + "::" + variant.name);
    const std::vector<DispatchCandidate> candidates = list_candidates(req, keys);

    ExclusionContext exclusion;
    exclusion.identity = req.key();
    exclusion.cooldowns_on = req.runtime->cooldown.base_secs != 0;
    exclusion.cooldowns = req.state->target_cooldowns.get();
    exclusion.health = req.state->health_state ? &*req.state->health_state : nullptr;
    exclusion.breaker = req.state->circuit_breaker.get();

    // One body per variant, written when the variant is first tried.
    std::vector<net::http::BodyBytes> bodies(route.variants.size());
    std::vector<std::size_t> tried;
    tried.reserve(candidates.size());
    AttemptLoop loop(req, out);
    for (std::uint32_t attempt = 0; attempt <= req.runtime->retry.max_retries; ++attempt) {
        // The first untried candidate that is eligible, else the first untried one.
        std::optional<std::size_t> pick;
        std::optional<std::size_t> first_untried;
        for (std::size_t p = 0; p < candidates.size(); ++p) {
            if (was_tried(tried, p)) continue;
            if (!first_untried) first_untried = p;
            const DispatchCandidate& c = candidates[p];
            exclusion.route_key = keys[c.variant];
            if (!is_target_excluded(exclusion, route.variants[c.variant].targets, c.target)) {
                pick = p;
                break;
            }
        }
        if (!pick) pick = first_untried;
        if (!pick) break;
        tried.push_back(*pick);

        const DispatchCandidate& chosen = candidates[*pick];
        const core::config::Variant& variant = route.variants[chosen.variant];
        if (chosen.variant < route.variant_balancers.size() && route.variant_balancers[chosen.variant])
            route.variant_balancers[chosen.variant]->observe(chosen.target, req.selection);
        if (!bodies[chosen.variant]) bodies[chosen.variant] = assemble_variant_body(req, variant.params);

        AttemptPlan plan;
        plan.attempt = attempt;
        plan.target = &variant.targets[chosen.target];
        plan.index = chosen.target;
        plan.slot_key = keys[chosen.variant];
        plan.variant = variant.name;
        plan.body = &bodies[chosen.variant];
        const AttemptVerdict verdict = co_await run_one_attempt(loop, plan);
        if (verdict == AttemptVerdict::final || verdict == AttemptVerdict::stop) break;
        if (verdict == AttemptVerdict::retry_same_target) tried.pop_back();
    }
    finish_attempt_loop(loop);
}

}  // namespace zarvex::gateway
