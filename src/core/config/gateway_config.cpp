/*
 * Binds the root configuration record to the shared codec. A single field table pairs members with
 * their keys, and the TOML reader, the JSON reader and the snapshot writer are thin calls into
 * codec templates chosen by the record type. A section added to the struct is therefore neither
 * read nor written until it has a row in the table.
 */
#include "core/config/gateway_config.hpp"

namespace zarvex::core::config {

// Row order is part of the input format, because the root may also arrive as an array matched by
// position: element 0 is server, element 1 tls, element 2 providers. Moving or inserting a row
// changes what the later elements mean. The snapshot is ordered by key, so it does not show this
// order.
const RecordDesc<GatewayConfig>& GatewayConfig::describe() {
    using R = GatewayConfig;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; the language makes concurrent first calls construct it once. The omit_empty rows
    // vanish from the snapshot when their list is empty, while an empty list such as routes is
    // still written.
    static const RecordDesc<R> d{"GatewayConfig",
                                 {
                                     field<&R::server>("server"),
                                     field<&R::tls>("tls"),
                                     field<&R::providers>("providers"),
                                     field<&R::provider_defaults, void, omit_empty>("provider_defaults"),
                                     field<&R::routes>("routes"),
                                     field<&R::provider_groups>("provider_groups"),
                                     field<&R::provider_group_defaults, void, omit_empty>("provider_group_defaults"),
                                     field<&R::models>("models"),
                                     field<&R::virtual_keys>("virtual_keys"),
                                     field<&R::db_virtual_keys>("db_virtual_keys"),
                                     field<&R::mcp_servers>("mcp_servers"),
                                     field<&R::mcp_oauth_sessions>("mcp_oauth_sessions"),
                                     field<&R::model_prices>("model_prices"),
                                     field<&R::currency>("currency"),
                                     field<&R::budgets>("budgets"),
                                     field<&R::unpriced_policy>("unpriced_policy"),
                                     field<&R::rate_limits>("rate_limits"),
                                     field<&R::retry>("retry"),
                                     field<&R::cooldown>("cooldown"),
                                     field<&R::cache>("cache"),
                                     field<&R::responses>("responses"),
                                     field<&R::timeouts>("timeouts"),
                                     field<&R::compatibility>("compatibility"),
                                     field<&R::client>("client"),
                                     field<&R::model_defaults>("model_defaults"),
                                     field<&R::adaptive_routing>("adaptive_routing"),
                                     field<&R::queue>("queue"),
                                     field<&R::health>("health"),
                                     field<&R::breaker>("breaker"),
                                     field<&R::metrics_scrape>("metrics_scrape"),
                                     field<&R::realtime>("realtime"),
                                     field<&R::logging>("logging"),
                                     field<&R::usage_recording>("usage_recording"),
                                     field<&R::feature_flags>("feature_flags"),
                                     field<&R::guardrails>("guardrails"),
                                     field<&R::egress>("egress"),
                                     field<&R::guardrail_webhook>("guardrail_webhook"),
                                     field<&R::pii_sanitizer>("pii_sanitizer"),
                                     field<&R::prompt_templates>("prompt_templates"),
                                     field<&R::plugins>("plugins"),
                                 }};
    return d;
}

// Every member's initialiser is its section default, which is also what the readers
// give an absent key.
GatewayConfig default_gateway_config() { return GatewayConfig{}; }

TomlResult<GatewayConfig> gateway_config_from_toml(const TomlValue& v) { return read_toml<GatewayConfig>(v); }

// The reader is taken by reference and advanced past the root, so a caller can go on with whatever
// follows it.
Result<GatewayConfig> gateway_config_from_json(json::PullReader& r) { return read_json<GatewayConfig>(r); }

// The conversion can fail, so check the result before using the tree.
Result<json::Value> gateway_config_to_value(const GatewayConfig& config) { return to_value(config); }

}  // namespace zarvex::core::config
