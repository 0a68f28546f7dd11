/*
 * Settles which configured route serves a request and whether the caller may use it.
 * resolve_request_route looks up the requested model, lets a complexity tier swap the route, and
 * only then checks targets and access, so those checks apply to the route finally in force. A tier
 * that cannot be used is not an error: the request stays on the route it had. The fake model's
 * answer and the output-token limit are separate checks that leave the request unchanged.
 */
#include "gateway/pipeline/resolve.hpp"

#include <array>
#include <cmath>

#include "core/config/balancing_strategy.hpp"
#include "gateway/auth/access.hpp"
#include "gateway/fake_llm/fake_llm.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/pipeline/refusal_errors.hpp"

namespace zarvex::gateway::pipeline {

std::optional<net::http::Response> fake_model_answer(const ProxiedRequest& req) {
    // A configured route of the same name wins over the built-in model.
    if (!fake_llm::is_fake_model(req.model) || req.runtime->routes.contains(req.model)) return std::nullopt;
    return fake_llm::fake_json_answer(req.path, req.model, req.body());
}

const balancer::ComplexityTier* select_complexity_tier(const balancer::ComplexityPolicy* policy,
                                                       std::uint64_t input_bytes) {
    if (!policy) return nullptr;
    return balancer::select_complexity_tier(*policy, input_bytes);
}

const runtime::CompiledRoute* tier_route_if_allowed(const runtime::CompiledRoute* route, const auth::KeyIdentity* identity) {
    // A null route passes through as null, so the caller need not tell an unknown tier route from
    // one the key may not use.
    if (!route || !auth::tier_route_usable(identity, *route)) return nullptr;
    return route;
}

namespace {

// A complexity tier of the route in force may move the request to another configured route.
void apply_complexity_tier(ProxiedRequest& req) {
    if (!req.route->complexity) return;
    const balancer::ComplexityPolicy& tiers = *req.route->complexity;
    // Size is measured in bytes of the raw body, not in tokens; a request without a raw body
    // counts as 0.
    const balancer::ComplexityTier* tier = select_complexity_tier(&tiers, req.raw ? req.raw->size() : 0);
    if (!tier) return;
    const auto found = req.runtime->routes.find(tier->route);
    const runtime::CompiledRoute* candidate = found == req.runtime->routes.end() ? nullptr : &found->second;
    const runtime::CompiledRoute* accepted = tier_route_if_allowed(candidate, req.key());
    if (accepted) req.route = routing::ResolvedRoute(accepted);
    if (req.state->metrics) {
        // `req.route` has been updated by now, so the route recorded is the one in force: the
        // tier's when selected, the earlier one on fallback. Nothing is recorded when no tier
        // matched.
        metrics::record_route_decision(*req.state->metrics, req.model, tier->name, req.route->model,
                              accepted ? "selected" : "fallback");
    }
}

}  // namespace

std::optional<edge::ApiError> resolve_request_route(ProxiedRequest& req) {
    telemetry::Span span;
    if (req.context && telemetry::spans_observed()) span = telemetry::start_route_select_span(*req.context);
    req.route = routing::resolve_route(*req.runtime, req.model);
    // Has to precede the tier step, which reads the resolved route without testing it.
    if (!req.route) return edge::api_errors::model_not_found(req.model);
    apply_complexity_tier(req);
    if (!auth::route_has_targets_or_variants(*req.route)) return edge::api_errors::route_has_no_targets();
    // A refusal returns before `route_key` is set, so the key is written only for a route that
    // passed every check.
    if (auto refused = auth::check_route_access(req.key(), *req.route)) return to_api_error(*refused);
    // Slots are keyed by the route in force: two tiers of one model never share a slot.
    req.route_key = req.route->model;
    // The values are made only for a span that records them.
    if (span) {
        span.record("route", req.route->model);
        // The name is looked up by the enum's numeric value, so the table must keep the order of
        // the enumerators.
        span.record("strategy", std::string(core::config::EnumTraits<core::config::BalancingStrategy>::texts[static_cast<std::size_t>(req.route->strategy)]));
        span.record("candidates", static_cast<std::uint64_t>(req.route->targets.size()));
    }
    return std::nullopt;
}

std::optional<edge::ApiError> check_output_token_limit(const core::json::Value& body,
                                                      std::optional<std::uint32_t> limit) {
    if (!limit || !body.is_object()) return std::nullopt;
    static constexpr std::array<std::string_view, 3> kFields = {"max_tokens", "max_completion_tokens",
                                                                "max_output_tokens"};
    // The order of the fields decides which one an error names: with a limit of 4096, "max_tokens"
    // 5000 and "max_output_tokens" 9000 report "max_tokens". A value equal to the limit passes.
    for (std::string_view field : kFields) {
        const auto it = body.find(field);
        if (it == body.end() || !it->is_number()) continue;
        // Every number counts, whatever its form: 5000, 5000.5 and 5e3 are all compared.
        bool above = false;
        // Tested first because the library's is_number_integer is also true for unsigned values.
        // Reading one above the signed 64-bit range as signed could turn it negative and let it
        // pass.
        if (it->is_number_unsigned()) {
            above = it->get<std::uint64_t>() > *limit;
        } else if (it->is_number_integer()) {
            above = it->get<std::int64_t>() > static_cast<std::int64_t>(*limit);
        } else {
            // Every 32-bit limit is exact as a double, so 4096.5 is above 4096 while 4096.0 is
            // not.
            const double v = it->get<double>();
            above = std::isnan(v) ? false : v > static_cast<double>(*limit);
        }
        if (above) return edge::api_errors::max_tokens_exceeded(field, *limit);
    }
    return std::nullopt;
}

}  // namespace zarvex::gateway::pipeline
