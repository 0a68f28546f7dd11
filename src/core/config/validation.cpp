/*
 * Runs the section checks over one configuration and gathers their problem texts in a single list.
 * Nothing stops at the first problem, so one run reports on the later sections too, and the order
 * of the calls is the order of the texts. The provider loop collects the non-blank names that the
 * route, route cache and virtual key checks are given later, so it has to come before them. Number
 * checks share check_finite; the other sections are left to helpers whose lists are appended as
 * they come.
 */
#include "core/config/validation.hpp"

#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "core/config/ca_bundles.hpp"
#include "core/config/currency_checks.hpp"
#include "core/config/policy_checks.hpp"
#include "core/config/provider_validation.hpp"
#include "core/config/record_checks.hpp"
#include "core/number_text.hpp"
#include "core/text/whitespace.hpp"

namespace zarvex::core::config {
namespace {

// Moves the texts over one by one, after those already gathered and in their own order. The list
// is taken by value, so a temporary result costs no string copies.
void append(std::vector<std::string>& out, std::vector<std::string> more) {
    for (auto& m : more) out.push_back(std::move(m));
}

// A number that is not finite cannot cross the snapshot (it is written as null, which
// every gateway refuses), so it is a problem wherever the file can hold one.
void check_finite(std::vector<std::string>& out, const std::string& what, double v) {
    if (!std::isfinite(v)) out.push_back(fmt::format("{} must be a finite number (got {})", what, format_display_f64(v)));
}
// An absent number is accepted; only a present one is tested. The dereferenced value is a plain
// double, so the call picks the overload above and does not recurse.
void check_finite(std::vector<std::string>& out, const std::string& what, const std::optional<double>& v) {
    if (v) check_finite(out, what, *v);
}

}  // namespace

std::optional<std::vector<std::string>> validate_config(const GatewayConfig& c) {
    std::vector<std::string> out;

    // A value here is a list of problems, not a sign of success.
    if (auto ca = resolve_ca_bundles(c)) append(out, std::move(*ca));
    append(out, validate_currency(c.currency));

    for (const auto& price : c.model_prices) {
        if (!currency_rate(c.currency, price.currency))
            out.push_back(fmt::format(
                "model_prices['{}'] is priced in '{}', which has no rate in [currency.rates] (base is '{}'); add a rate or "
                "price it in the base currency",
                price.model, price.currency, c.currency.base));
        const std::string at = fmt::format("model_prices['{}']", price.model);
        check_finite(out, at + ".input_per_mtok", price.input_per_mtok);
        check_finite(out, at + ".output_per_mtok", price.output_per_mtok);
        check_finite(out, at + ".cached_input_per_mtok", price.cached_input_per_mtok);
    }

    append(out, check_server_config(c.server));

    std::unordered_set<std::string> provider_names;
    for (const auto& p : c.providers) {
        // A blank name never enters the set, so a route target with a blank provider is reported
        // as unknown.
        if (text::is_blank(p.name)) {
            out.emplace_back("provider has an empty name");
        } else if (!provider_names.insert(p.name).second) {
            // insert reports false for a name already held, so three providers sharing one name
            // give two texts. The repeated entry still goes through validate_providers.
            out.push_back(fmt::format("duplicate provider name '{}'", p.name));
        }
        append(out, validate_providers(c, p));
    }
    // The same names as a list, for the helpers that take one. The set gives them in no fixed
    // order, and the copy must wait until the provider loop has finished.
    std::vector<std::string> known(provider_names.begin(), provider_names.end());
    auto is_known = [&](const std::string& name) { return provider_names.count(name) != 0; };

    append(out, check_mcp_servers(c.mcp_servers, c.egress));
    // The current time is an input here, so the same configuration may give a different list
    // later.
    append(out, check_mcp_oauth_sessions(c.mcp_oauth_sessions, c.mcp_servers, timestamp_now()));

    std::unordered_set<std::string> route_models;
    for (const auto& r : c.routes) {
        const std::string& m = r.model;
        if (text::is_blank(m)) {
            out.emplace_back("route has an empty model name");
        } else if (!route_models.insert(m).second) {
            out.push_back(fmt::format("duplicate route model '{}'", m));
        }
        if (r.targets.empty() && r.variants.empty())
            out.push_back(fmt::format("route '{}' has neither targets nor variants", m));
        for (const auto& t : r.targets) {
            if (!is_known(t.provider)) out.push_back(fmt::format("route '{}' targets unknown provider '{}'", m, t.provider));
            // Independent of the test above: a target with an unknown provider and weight 0 gives
            // two texts.
            if (t.weight == 0) out.push_back(fmt::format("route '{}' target '{}' has zero weight", m, t.provider));
        }
        for (const auto& v : r.variants) {
            if (text::is_blank(v.name)) out.push_back(fmt::format("route '{}' has a variant with an empty name", m));
            if (v.targets.empty()) out.push_back(fmt::format("route '{}' variant '{}' has no targets", m, v.name));
            for (const auto& t : v.targets)
                if (!is_known(t.provider))
                    out.push_back(
                        fmt::format("route '{}' variant '{}' targets unknown provider '{}'", m, v.name, t.provider));
        }
        if (r.cache) append(out, check_route_cache(m, *r.cache, known));
        if (const auto& pricing = r.advanced.pricing) {
            const std::string at = fmt::format("route '{}' advanced.pricing.", m);
            check_finite(out, at + "cache_write_per_mtok", pricing->cache_write_per_mtok);
            check_finite(out, at + "image_per_unit", pricing->image_per_unit);
            check_finite(out, at + "audio_input_per_minute", pricing->audio_input_per_minute);
            check_finite(out, at + "audio_output_per_minute", pricing->audio_output_per_minute);
        }
    }

    append(out, check_virtual_key_configs(c.virtual_keys, known));
    append(out, check_budgets(c.budgets));
    // isinf holds for both infinities, so the sign test narrows this to the positive one. The
    // separate loop puts these texts after those of check_budgets.
    for (const auto& b : c.budgets)
        if (std::isinf(b.limit_usd) && b.limit_usd > 0)
            out.push_back(fmt::format("budget for {} '{}' has a non-finite limit_usd", quota_scope_diagnostic_name(b.scope),
                                      b.id));
    append(out, check_rate_limits(c.rate_limits));
    append(out, check_logging_config(c.logging));
    append(out, check_queue_config(c.queue));

    check_finite(out, "model_defaults.temperature", c.model_defaults.temperature);
    check_finite(out, "model_defaults.top_p", c.model_defaults.top_p);
    check_finite(out, "adaptive_routing.latency_weight", c.adaptive_routing.latency_weight);
    check_finite(out, "adaptive_routing.cost_weight", c.adaptive_routing.cost_weight);
    check_finite(out, "adaptive_routing.load_weight", c.adaptive_routing.load_weight);
    check_finite(out, "adaptive_routing.exploration_ratio", c.adaptive_routing.exploration_ratio);

    append(out, validate_guardrail_rules(c.guardrails));
    // A second pass over the routes, so the override texts follow the rule texts instead of
    // standing beside the other problems of their route.
    for (const auto& r : c.routes) append(out, check_route_guardrail_overrides(c.guardrails, r.model, r.advanced.guardrails));
    append(out, validate_guardrail_webhook(c.guardrail_webhook));
    append(out, validate_pii_sanitizer(c.pii_sanitizer));
    append(out, validate_plugin_endpoints(c.plugins));
    append(out, validate_prompt_templates(c.prompt_templates));

    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace zarvex::core::config
