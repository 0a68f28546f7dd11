#pragma once
// The root configuration record: 40 sections in a fixed order, every one optional, an
// absent section taking its value in `default_gateway_config`. The TOML file and the JSON
// snapshot use the same keys; both readers and the snapshot writer come from the field
// table of the shared codec.

#include <string>
#include <vector>

#include "core/config/access_records.hpp"
#include "core/config/codec.hpp"
#include "core/config/compatibility.hpp"
#include "core/config/guardrail_records.hpp"
#include "core/config/model_settings_records.hpp"
#include "core/config/pii_records.hpp"
#include "core/config/plugin_records.hpp"
#include "core/config/price_records.hpp"
#include "core/config/provider_records.hpp"
#include "core/config/route_records.hpp"
#include "core/config/server_records.hpp"
#include "core/config/template_records.hpp"
#include "core/config/webhook_records.hpp"

namespace zarvex::core::config {

struct GatewayConfig {
    ServerConfig server;
    TlsConfig tls;
    std::vector<ProviderConfig> providers;          // read-only tier
    std::vector<ProviderConfig> provider_defaults;  // default tier
    std::vector<ModelRoute> routes;                 // read-only routes, models.readonly included after loading
    std::vector<ProviderGroupConfig> provider_groups;
    std::vector<ProviderGroupConfig> provider_group_defaults;
    ModelTiersConfig models;
    std::vector<VirtualKeyConfig> virtual_keys;
    std::vector<VirtualKeyRecord> db_virtual_keys;
    std::vector<McpServerConfig> mcp_servers;
    std::vector<McpOAuthSessionConfig> mcp_oauth_sessions;
    std::vector<ModelPriceConfig> model_prices;
    CurrencyConfig currency;
    std::vector<BudgetConfig> budgets;
    UnpricedPolicy unpriced_policy = UnpricedPolicy::Ignore;
    std::vector<RateLimitConfig> rate_limits;
    RetryConfig retry;
    CooldownConfig cooldown;
    CacheConfig cache;
    ResponsesConfig responses;
    TimeoutConfig timeouts;
    CompatibilityConfig compatibility;
    ClientConfig client;
    ModelDefaultsConfig model_defaults;
    AdaptiveRoutingConfig adaptive_routing;
    QueueConfig queue;
    HealthConfig health;
    BreakerConfig breaker;
    MetricsScrapeConfig metrics_scrape;
    RealtimeConfig realtime;
    LoggingConfig logging;
    UsageRecordingConfig usage_recording;
    FeatureFlagsConfig feature_flags;
    GuardrailsConfig guardrails;
    EgressPolicy egress;
    GuardrailWebhookConfig guardrail_webhook;
    PiiSanitizerConfig pii_sanitizer;
    PromptTemplatesConfig prompt_templates;
    PluginsConfig plugins;

    static const RecordDesc<GatewayConfig>& describe();
    bool operator==(const GatewayConfig&) const = default;
};

GatewayConfig default_gateway_config();

// The root from a TOML value: a table by key, an array by position.
TomlResult<GatewayConfig> gateway_config_from_toml(const TomlValue& v);

// Reads the value at the reader (an object, or the positional array) and leaves the reader
// right after it.
Result<GatewayConfig> gateway_config_from_json(json::PullReader& r);

// The snapshot form: every object ordered by key, `provider_defaults` and
// `provider_group_defaults` left out when empty. Fails only with "path contains invalid
// UTF-8 characters" for a CA bundle path.
Result<json::Value> gateway_config_to_value(const GatewayConfig& config);

}  // namespace zarvex::core::config
