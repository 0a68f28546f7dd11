/*
 * Feeds the attempt driver with targets drawn from several variants. The target source fixes its
 * slot keys, candidates and their order when it is built; each call to next() walks that list from
 * the start, checks exclusion afresh and hands out a plan. A plan points into the route and into
 * the source's own bodies, so the source must outlive the attempts. The coroutine at the end keeps
 * source, loop and runner in its frame while the driver runs.
 */
#include "gateway/pipeline/variant_dispatch.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/config/variant_pick.hpp"
#include "gateway/pipeline/prepare.hpp"
#include "gateway/routing/select_target.hpp"

namespace zarvex::gateway::pipeline {
namespace asio = boost::asio;

namespace {

// Both numbers are indexes: one into the route's variants, one into that variant's own targets, so
// target 0 can occur under several variants.
struct DispatchCandidate {
    std::size_t variant = 0;
    std::size_t target = 0;
};

// Every (variant, target) pair, built once: the variants in `variant_order` from the
// weighted pick, each variant's targets in its strategy's order over its loads.
std::vector<DispatchCandidate> list_candidates(const ProxiedRequest& req, const std::vector<std::string>& keys) {
    const runtime::CompiledRoute& route = req.compiled_route();
    std::size_t total = 0;
    for (const auto& variant : route.variants) total += variant.targets.size();
    std::vector<DispatchCandidate> out;
    out.reserve(total);
    const auto first = core::config::pick_weighted_index(route.variants, clock_fraction(req.started, MonoClock::now()));
    for (const std::size_t v : core::config::variant_order(route.variants, first)) {
        const auto& targets = route.variants[v].targets;
        std::vector<std::uint64_t> loads;
        if (req.state->in_flight) {
            // `keys` must hold one slot key per variant in the route's order, as it is indexed by
            // `v`.
            loads = routing::target_loads(*req.state->in_flight, keys[v], targets, req.state->engine_signals.get());
        } else {
            // Without in-flight tracking the targets count as equally loaded; the vector still has
            // one entry per target.
            loads.assign(targets.size(), 0);
        }
        for (const std::size_t t : routing::order_variant_targets(route, req.selection, v, targets.size(), loads)) {
            if (routing::caller_may_use_provider(req.key(), targets[t].provider)) out.push_back(DispatchCandidate{v, t});
        }
    }
    return out;
}

bool was_tried(const std::vector<std::size_t>& tried, std::size_t position) {
    return std::find(tried.begin(), tried.end(), position) != tried.end();
}

// The (variant, target) candidates of a route with variants: the first untried one that is
// eligible under its variant's slot key, else the first untried one.
class VariantTargets final : public AttemptTargets {
public:
    explicit VariantTargets(const ProxiedRequest& req) : req_(req), route_(req.compiled_route()) {
        keys_.reserve(route_.variants.size());
        // Under the route key the request runs under, as the variant balancers' latency
        // statistics are kept: the requested model, or the route a complexity tier chose.
        for (const auto& variant : route_.variants) keys_.push_back(std::string(req.route_key) + "::" + variant.name);
        // Needs `keys_` complete, since loads are looked up by slot key.
        candidates_ = list_candidates(req, keys_);
        tried_.reserve(candidates_.size());
        // Sized once and not resized later, because plans point at its elements.
        bodies_.resize(route_.variants.size());
        exclusion_.identity = req.key();
        exclusion_.cooldowns_on = req.runtime->cooldown.base_secs != 0;
        exclusion_.cooldowns = req.state->target_cooldowns.get();
        exclusion_.health = req.state->health_state ? &*req.state->health_state : nullptr;
        exclusion_.breaker = req.state->circuit_breaker.get();
    }

    std::optional<AttemptPlan> next() override {
        std::optional<std::size_t> pick;
        std::optional<std::size_t> first_untried;
        // With three candidates of which only position 0 stays excluded, successive calls give 1,
        // 2, then 0 as the fallback, then nothing. Exclusion is asked again on each call, so a
        // target that becomes eligible between attempts is taken at its place in the list.
        for (std::size_t p = 0; p < candidates_.size(); ++p) {
            if (was_tried(tried_, p)) continue;
            if (!first_untried) first_untried = p;
            const DispatchCandidate& c = candidates_[p];
            exclusion_.route_key = keys_[c.variant];
            if (!routing::is_target_excluded(exclusion_, route_.variants[c.variant].targets, c.target)) {
                pick = p;
                break;
            }
        }
        if (!pick) pick = first_untried;
        if (!pick) return std::nullopt;
        tried_.push_back(*pick);

        const DispatchCandidate& chosen = candidates_[*pick];
        const core::config::Variant& variant = route_.variants[chosen.variant];
        // The balancer list may be shorter than the variant list or hold empty entries; such a
        // variant has nothing to notify.
        if (chosen.variant < route_.variant_balancers.size() && route_.variant_balancers[chosen.variant])
            route_.variant_balancers[chosen.variant]->observe(chosen.target, req_.selection);
        // One body per variant, written when the variant is first tried.
        if (!bodies_[chosen.variant]) bodies_[chosen.variant] = assemble_variant_body(req_, variant.params);

        AttemptPlan plan;
        plan.target = &variant.targets[chosen.target];
        plan.index = chosen.target;
        plan.slot_key = keys_[chosen.variant];
        plan.variant = variant.name;
        plan.body = &bodies_[chosen.variant];
        return plan;
    }

    // Makes the position from the latest next() available again. Call it only after next() gave a
    // plan: pop_back() on an empty vector is undefined.
    void untry_last() override { tried_.pop_back(); }

private:
    const ProxiedRequest& req_;
    const runtime::CompiledRoute& route_;
    std::vector<std::string> keys_;
    std::vector<DispatchCandidate> candidates_;
    std::vector<std::size_t> tried_;
    std::vector<net::http::BodyBytes> bodies_;
    routing::ExclusionContext exclusion_;
};

}  // namespace

// `req` and `out` are held by reference across the suspension, so the caller must keep both alive
// until the coroutine ends.
asio::awaitable<void> proxy_variant_request(ProxiedRequest& req, AttemptOutcome& out) {
    VariantTargets targets(req);
    AttemptLoop loop(req, out);
    AttemptRunner runner(loop, targets);
    co_await run_attempts(runner);
}

}  // namespace zarvex::gateway::pipeline
