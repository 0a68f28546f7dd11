#pragma once
// The compiled local guardrail rule set and the per-route rule switches.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/config/guardrail_records.hpp"

namespace zarvex::core::policy {

// The section's scan budget when it sets none.
inline constexpr std::uint64_t kDefaultGuardrailMaxScanBytes = 262144;

struct CompiledGuardrailRule {
    std::string name;  // trimmed
    std::string replacement;
    std::shared_ptr<const re2::RE2> pattern;
    config::GuardrailStage stage = config::GuardrailStage::PreCall;
    bool include_system = false;
    config::GuardrailAction action = config::GuardrailAction::Annotate;
};

struct CompiledGuardrails {
    std::vector<CompiledGuardrailRule> rules;  // a rule's place is its index in every mask
    std::uint64_t max_scan_bytes = kDefaultGuardrailMaxScanBytes;
    bool enabled = false;
    config::StreamingPostCallMode streaming_post_call = config::StreamingPostCallMode::Reject;
};

// Empty: every rule on; otherwise one entry per compiled rule. An index at or past the end
// counts as on.
using RouteRuleMask = std::vector<bool>;

// The pattern source of a built-in detector.
std::string_view builtin_detector_pattern(config::BuiltinDetector detector);

// A built-in detector wins over `pattern`; the configured replacement replaces the
// detector's placeholder or "[REDACTED]". None for a rule with neither, or whose pattern
// does not compile (validation reports those).
std::optional<CompiledGuardrailRule> compile_guardrail_rule(const config::GuardrailRule& rule);

// Every rule that compiles, in order, whether or not the section is enabled.
CompiledGuardrails compile_guardrails(const config::GuardrailsConfig& section);

RouteRuleMask build_route_rule_mask(const CompiledGuardrails& guardrails, const config::RouteGuardrails& overrides);

// Whether rule `index` is on for a route with `mask`.
inline bool rule_on(const RouteRuleMask& mask, std::size_t index) { return index >= mask.size() || mask[index]; }

// The section is enabled and some pre_call rule is on for the route.
bool has_active_pre_call_rule(const CompiledGuardrails& guardrails, const RouteRuleMask& mask);

}  // namespace zarvex::core::policy
