// Configuration -> CompiledRuntime, in a fixed order: providers, slugs, groups, currency,
// prices, guardrails, routes with their balancers, pepper, keys, MCP, section copies.

#include "gateway/state/compile_runtime.hpp"

#include <unordered_set>

#include "balancer/factory.hpp"
#include "core/config/ca_bundles.hpp"
#include "core/config/key_pepper.hpp"
#include "core/config/slug.hpp"
#include "core/logging.hpp"
#include "gateway/auth/key_digest.hpp"
#include "gateway/auth/key_identity.hpp"

namespace zarvex::gateway::state {

namespace {

namespace cfg = core::config;

constexpr const char* kStateTarget = "zarvex_gateway::state";

// A configured slug is returned as it stands, valid or not; the callers check it before use.
std::string slug_of(const std::optional<std::string>& slug, const std::string& name) {
    return slug ? *slug : cfg::derive_slug(name);
}

// Entry i belongs to target i, here as in `providers_of`, so the weights, the provider names and
// the target list share their indices.
std::vector<std::uint32_t> weights_of(const std::vector<cfg::Target>& targets) {
    std::vector<std::uint32_t> w;
    w.reserve(targets.size());
    for (const auto& t : targets) w.push_back(t.weight);
    return w;
}

std::vector<std::string> providers_of(const std::vector<cfg::Target>& targets) {
    std::vector<std::string> p;
    p.reserve(targets.size());
    for (const auto& t : targets) p.push_back(t.provider);
    return p;
}

// The balancer of one target list under one route key. All four sources are built for
// every kind; the factory takes what its kind reads. The signals are dropped afterwards:
// the strategy keeps its own references.
std::unique_ptr<balancer::RoutingStrategy> build_balancer(cfg::BalancingStrategy kind,
                                                          const std::vector<cfg::Target>& targets,
                                                          const std::string& cost_model, const std::string& route_key,
                                                          const runtime::CompiledRuntime& rt,
                                                          const cfg::GatewayConfig& config, const CompileContext& ctx) {
    balancer::StrategySignals signals;
    // Reads the prices already compiled into `rt`, so every price has to be in place before the
    // first balancer is built.
    signals.costs = runtime::build_target_costs(targets, cost_model, rt.model_prices);
    signals.adaptive = balancer::AdaptivePolicy::from_config(config.adaptive_routing);
    signals.latency = std::make_shared<const balancer::LatencySource>(route_key, ctx.in_flight);
    signals.kv_overlap = std::make_shared<const signals::CacheKvOverlapSource>(providers_of(targets), ctx.kv_telemetry);
    signals.lmcache = std::make_shared<const signals::CacheLmCacheSource>(providers_of(targets), ctx.kv_telemetry);
    // The tracker is tested only here because this line calls into it; the latency source above is
    // merely handed the pointer, null or not.
    if (ctx.in_flight) signals.predictor = ctx.in_flight->latency_predictor_for_route(route_key, targets.size());
    const std::vector<std::uint32_t> weights = weights_of(targets);
    return balancer::build_strategy(kind, weights, signals);
}

}  // namespace

// Later steps read what earlier ones put into `rt`: groups are checked against the provider slugs,
// prices need the base currency, balancers need the prices, and route masks need the compiled
// guardrails. A step moved ahead of its source would work on an empty table or a null pointer.
runtime::CompiledRuntime compile_runtime(const cfg::GatewayConfig& config, const CompileContext& ctx) {
    runtime::CompiledRuntime rt;

    // 1. Providers, with their effective CA bundle lists.
    for (const auto& p : config.providers) {
        // The configuration is const, so the CA bundle list is replaced in a copy. When two
        // providers share a name, the later one wins.
        cfg::ProviderConfig copy = p;
        copy.ca_bundles = cfg::ca_bundle_from_env(config, p);
        rt.providers.insert_or_assign(copy.name, std::move(copy));
    }
    // 2. Slugs: the first provider met keeps a slug.
    for (const auto& [name, p] : rt.providers) {
        std::string slug = slug_of(p.slug, p.name);
        // `emplace` leaves a taken slug alone: a second provider with the same slug stays in
        // `rt.providers` but gets no slug entry. Which one comes first is decided by the walk over
        // that map, which need not follow the configuration's order.
        if (cfg::is_valid_slug(slug)) rt.provider_slugs.emplace(std::move(slug), name);
    }
    // 3. Groups with members, under slugs that no provider and no earlier group holds.
    for (const auto& g : config.provider_groups) {
        std::string slug = slug_of(g.slug, g.name);
        if (!cfg::is_valid_slug(slug) || g.members.empty() || rt.provider_slugs.count(slug) ||
            rt.provider_groups.count(slug))
            continue;
        rt.provider_groups.emplace(std::move(slug), g);
    }
    // 4. Base currency.
    const cfg::CurrencyConfig currency = config.currency;
    rt.base_currency = cfg::normalize_currency_code(currency.base);
    // 5. Prices in the base currency; a currency without a rate leaves the model unpriced.
    for (const auto& row : config.model_prices) {
        // Converting an amount of 1.0 yields the factor for the whole row. If one unit of the
        // row's currency is worth 1.10 in the base currency, an input price of 2.00 becomes 2.20.
        auto factor = cfg::convert_currency_amount(currency, 1.0, row.currency, rt.base_currency);
        if (!factor) {
            core::log_error(kStateTarget,
                            "no conversion rate for this model's price currency;                          the model "
                            "is priced as unpriced and accrues no spend",
                            {{"model", row.model}, {"currency", row.currency}, {"base", rt.base_currency}});
            continue;
        }
        cfg::ModelPriceConfig price = row;
        price.input_per_mtok *= *factor;
        price.output_per_mtok *= *factor;
        // An absent cached price stays absent; it is not turned into zero.
        if (price.cached_input_per_mtok) *price.cached_input_per_mtok *= *factor;
        // The label has to change with the amounts, or a reader that trusts it would convert them
        // a second time.
        price.currency = rt.base_currency;
        rt.model_prices.insert_or_assign(row.model, std::move(price));
    }
    // 6. Guardrails.
    rt.guardrails = std::make_shared<const core::policy::CompiledGuardrails>(
        core::policy::compile_guardrails(config.guardrails));
    // 7. Routes.
    for (const auto& route : config.routes) {
        runtime::CompiledRoute cr;
        cr.model = route.model;
        cr.params = route.params;
        // Both layers of the result must hold a value. If parsing fails or yields no policy,
        // `cr.complexity` stays as constructed and the route is still compiled.
        if (auto tiers = balancer::parse_complexity_policy(cr.params); tiers && *tiers)
            cr.complexity = std::move(**tiers);
        cr.param_policy = route.param_policy;
        cr.advanced = route.advanced;
        cr.variants = route.variants;
        cr.cache = route.cache;
        cr.strategy = route.strategy;
        cr.targets = route.targets;
        // The model name serves twice here, as the cost model and as the route key; for the
        // variants below the two differ.
        cr.balancer = build_balancer(route.strategy, route.targets, route.model, route.model, rt, config, ctx);
        for (const auto& v : route.variants) {
            // One balancer is pushed per variant, in order, so `variant_balancers[i]` belongs to
            // `variants[i]`. For model "chat" and variant "b" the route key is "chat::b", which
            // sets its signals apart from those of the main targets, while costs are still looked
            // up under "chat".
            cr.variant_balancers.push_back(build_balancer(route.strategy, v.targets, route.model,
                                                          route.model + "::" + v.name, rt, config, ctx));
        }
        const auto& overrides = route.advanced.guardrails;
        // The mask is built only for a route that enables or disables some rule; otherwise the
        // field keeps its initial value.
        if (!overrides.enable.empty() || !overrides.disable.empty())
            cr.guardrail_mask = core::policy::build_route_rule_mask(*rt.guardrails, overrides);
        // A second route for the same model replaces the first one whole, balancers included.
        rt.routes.insert_or_assign(route.model, std::move(cr));
    }
    // 10.-12. Pepper, file keys by digest, then database keys by their stored digest.
    rt.key_pepper = cfg::key_pepper_from_env(config.server);
    for (const auto& k : config.virtual_keys) {
        cfg::VirtualKeyRecord rec;
        // The record takes the digest and not the key itself, so a presented key can be found only
        // by digesting it with the same pepper.
        rec.key_hash = auth::compute_key_digest(rt.key_pepper, k.key);
        rec.models = k.models;
        rec.providers = k.providers;
        rec.disabled = k.disabled;
        rec.cache = k.cache;
        rec.expires_at = k.expires_at;
        // Copied first because the next line moves `rec` away while also needing the digest as the
        // map key.
        std::string digest = rec.key_hash;
        rt.virtual_keys.insert_or_assign(std::move(digest), auth::key_identity(std::move(rec)));
    }
    // These digests are used as stored, without applying the pepper here. Running after the file
    // keys, a database record replaces a file key that has the same digest.
    for (const auto& rec : config.db_virtual_keys) rt.virtual_keys.insert_or_assign(rec.key_hash, auth::key_identity(rec));
    // 13. MCP.
    for (const auto& s : config.mcp_servers) rt.mcp_servers.insert_or_assign({s.org_id, s.slug}, s);
    // Keyed by server and user together, so a later session for the same pair replaces the earlier
    // one.
    for (const auto& s : config.mcp_oauth_sessions) rt.mcp_oauth_sessions.insert_or_assign({s.server_id, s.user_id}, s);
    // 14.-16. Settings and section copies.
    rt.require_auth = config.server.require_auth;
    // The list is copied, so the runtime does not depend on `config` once this function returns.
    // Being const behind a shared pointer, it can be handed on without copying it again.
    rt.budgets = std::make_shared<const std::vector<cfg::BudgetConfig>>(config.budgets);
    rt.unpriced_policy = config.unpriced_policy;
    rt.rate_limits = std::make_shared<const std::vector<cfg::RateLimitConfig>>(config.rate_limits);
    rt.retry = config.retry;
    rt.queue = config.queue;
    rt.cooldown = config.cooldown;
    rt.health = config.health;
    rt.cache = config.cache;
    rt.logging = config.logging;
    rt.realtime = config.realtime;
    rt.guardrail_webhook = config.guardrail_webhook;
    rt.pii_sanitizer = config.pii_sanitizer;
    rt.prompt_templates = std::make_shared<const core::policy::CompiledPromptTemplates>(
        core::policy::compile_prompt_templates(config.prompt_templates));
    rt.adaptive_routing = config.adaptive_routing;
    rt.plugins = std::make_shared<const std::vector<cfg::PluginInstanceConfig>>(config.plugins.instances);
    return rt;
}

}  // namespace zarvex::gateway::state
