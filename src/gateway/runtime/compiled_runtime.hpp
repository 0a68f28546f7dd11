#pragma once
// The immutable runtime tables of one configuration. Requests load the current
// `CompiledRuntime` once from the gateway's `RuntimeCell` and read it without locks to
// their end; a configuration change compiles a whole new one (state/compile_runtime.hpp)
// and swaps it in.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "balancer/complexity.hpp"
#include "balancer/strategy.hpp"
#include "core/config/gateway_config.hpp"
#include "core/policy/guardrail_set.hpp"
#include "core/policy/template_selection.hpp"
#include "gateway/runtime/key_identity.hpp"
#include "net/async/swap_cell.hpp"

namespace zarvex::gateway::runtime {

namespace cfg = core::config;

// A route with its balancers and guardrail mask.
struct CompiledRoute {
    std::string model;
    cfg::JsonMap params;
    // The complexity tiers that `params` names, read once (none when they do not read).
    std::optional<::zarvex::balancer::ComplexityPolicy> complexity;
    cfg::ParamPolicy param_policy;
    cfg::AdvancedModelConfig advanced;
    std::vector<cfg::Variant> variants;
    std::optional<cfg::RouteCache> cache;
    cfg::BalancingStrategy strategy = cfg::BalancingStrategy::round_robin;
    std::vector<cfg::Target> targets;

    // Built by `balancer::build_strategy`; shared by every request of this runtime.
    std::unique_ptr<::zarvex::balancer::RoutingStrategy> balancer;
    std::vector<std::unique_ptr<::zarvex::balancer::RoutingStrategy>> variant_balancers;  // one per variant, in order
    core::policy::RouteRuleMask guardrail_mask;                        // empty: every rule applies
};

struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& p) const {
        const std::size_t a = std::hash<std::string>()(p.first);
        return a ^ (std::hash<std::string>()(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

struct CompiledRuntime {
    std::unordered_map<std::string, cfg::ProviderConfig> providers;          // by name; ca_bundles resolved
    std::unordered_map<std::string, std::string> provider_slugs;             // slug -> provider name
    std::unordered_map<std::string, cfg::ProviderGroupConfig> provider_groups;  // slug -> group
    std::unordered_map<std::string, cfg::ModelPriceConfig> model_prices;     // in the base currency
    std::shared_ptr<const core::policy::CompiledGuardrails> guardrails;
    std::unordered_map<std::string, CompiledRoute> routes;                   // by model
    std::string key_pepper;
    std::unordered_map<std::string, KeyIdentity> virtual_keys;          // by digest, each with its scope id
    std::unordered_map<std::pair<std::string, std::string>, cfg::McpServerConfig, PairHash> mcp_servers;
    std::unordered_map<std::pair<std::string, std::string>, cfg::McpOAuthSessionConfig, PairHash> mcp_oauth_sessions;
    std::optional<bool> require_auth;
    std::string base_currency;
    std::shared_ptr<const std::vector<cfg::BudgetConfig>> budgets;
    cfg::UnpricedPolicy unpriced_policy = cfg::UnpricedPolicy::Ignore;
    std::shared_ptr<const std::vector<cfg::RateLimitConfig>> rate_limits;
    cfg::RetryConfig retry;
    cfg::QueueConfig queue;
    cfg::CooldownConfig cooldown;
    cfg::HealthConfig health;
    cfg::CacheConfig cache;
    cfg::LoggingConfig logging;
    cfg::RealtimeConfig realtime;
    cfg::GuardrailWebhookConfig guardrail_webhook;
    cfg::PiiSanitizerConfig pii_sanitizer;
    std::shared_ptr<const core::policy::CompiledPromptTemplates> prompt_templates;
    cfg::AdaptiveRoutingConfig adaptive_routing;
    std::shared_ptr<const std::vector<cfg::PluginInstanceConfig>> plugins;
};

// The runtime in force: re-pointed by each applied configuration.
using RuntimeCell = net::SwapCell<CompiledRuntime>;

// Per target: input + output price per million tokens of the target's model (else the
// route's), else of the route's model, else 0.
std::vector<double> build_target_costs(const std::vector<cfg::Target>& targets, const std::string& route_model,
                                       const std::unordered_map<std::string, cfg::ModelPriceConfig>& prices);

}  // namespace zarvex::gateway::runtime
