#pragma once
// Validation of a whole configuration into an ordered list of problem texts.

#include <optional>
#include <string>
#include <vector>

#include "core/config/gateway_config.hpp"

namespace zarvex::core::config {

// Every problem of the configuration, in a fixed step order: CA bundles, currency, model
// prices, metrics path, providers, MCP servers and sessions, routes, virtual keys,
// budgets, rate limits, logging, queue, settings numbers, guardrail rules and route
// overrides, then the webhook, PII sanitizer, plugins and prompt templates. None when
// there is no problem; never an empty list.
std::optional<std::vector<std::string>> validate_config(const GatewayConfig& config);

}  // namespace zarvex::core::config
