#pragma once
// Checks of the content-policy sections, for the configuration validator. Each gives the
// problem texts of its section in order; none stops at the first problem or changes a
// record. The validator runs them in the order declared here, the route overrides once
// per route in the order of the routes.

#include <string>
#include <string_view>
#include <vector>

#include "core/config/guardrail_records.hpp"
#include "core/config/pii_records.hpp"
#include "core/config/plugin_records.hpp"
#include "core/config/template_records.hpp"
#include "core/config/webhook_records.hpp"

namespace zarvex::core::config {

// Longest replacement text of a rule, in bytes.
inline constexpr std::size_t kMaxGuardrailReplacementBytes = 64;

// Names (trimmed) non-empty and unique; exactly one detector; a pattern that compiles
// within the bounds; the replacement's length. Runs whether or not the section is enabled.
std::vector<std::string> validate_guardrail_rules(const GuardrailsConfig& guardrails);

// Every `disable` entry, then every `enable` entry, of one route that names no rule.
// Rules are named by their trimmed names, as the runtime holds them.
std::vector<std::string> check_route_guardrail_overrides(const GuardrailsConfig& guardrails,
                                                         std::string_view route_model,
                                                         const RouteGuardrails& overrides);

// Only when enabled.
std::vector<std::string> validate_guardrail_webhook(const GuardrailWebhookConfig& webhook);
// Only when enabled.
std::vector<std::string> validate_pii_sanitizer(const PiiSanitizerConfig& pii);
std::vector<std::string> validate_plugin_endpoints(const PluginsConfig& plugins);
// Template identity, then its variables and decorators. Runs whether or not the section
// is enabled.
std::vector<std::string> validate_prompt_templates(const PromptTemplatesConfig& templates);

}  // namespace zarvex::core::config
