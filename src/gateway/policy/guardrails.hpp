#pragma once
// Local guardrail rules at run time: the per-text engine, the input scan of a request body
// and the output scan of a whole reply body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/access.hpp"
#include "core/policy/guardrail_set.hpp"
#include "gateway/policy/policy_counters.hpp"
#include "gateway/policy/policy_refusal.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway::policy {

using core::policy::CompiledGuardrails;
using core::policy::RouteRuleMask;
using core::config::GuardrailStage;

// One input scan or one output scan.
struct ScanState {
    std::uint64_t remaining = 0;
    std::uint64_t redactions = 0;
    std::optional<std::string> blocked_by;

    explicit ScanState(std::uint64_t budget) : remaining(budget) {}
};

struct RuleOutcome {
    enum class Kind { Unchanged, Changed, Blocked };
    Kind kind = Kind::Unchanged;
    std::string text;  // Changed: the new text; Blocked: the rule's name
};

// Runs the rules of `stage` that are on for the route over one text, charging its length to
// the scan budget. A text longer than what is left ends scanning for the rest of the scan.
RuleOutcome apply_guardrail_rules(const CompiledGuardrails& set, std::string_view text, GuardrailStage stage,
                                  bool system, ScanState& state, const RouteRuleMask& mask);

// Expands a redaction replacement for one match: "$n", "$name", "${n}", "${name}" insert a
// capture group (empty when it did not take part or does not exist), "$$" one dollar sign;
// any other "$" stays as written.
void append_replacement(std::string& out, std::string_view replacement, const re2::RE2& re,
                        const re2::StringPiece* groups, int group_count);

// Blocked with the rule's name, or the number of redactions made in `body`.
struct InputScanResult {
    std::optional<std::string> blocked_by;
    std::uint64_t redactions = 0;
};
InputScanResult apply_input_guardrails(const CompiledGuardrails& set, const RouteRuleMask& mask,
                                       std::string_view path, core::json::Value& body);

// The set is enabled and some post_call rule is on for the route.
bool has_active_post_call_rule(const CompiledGuardrails& set, const RouteRuleMask& mask);

struct OutputContext {
    const CompiledGuardrails& set;
    const RouteRuleMask& mask;
    PolicyCounters& counters;
    std::string_view path;
    // The request whose span parents the scan's span; none: a span without a parent.
    telemetry::RequestContext* request = nullptr;
};

struct OutputScanResult {
    enum class Kind { Unchanged, Redacted, Withheld };
    Kind kind = Kind::Unchanged;
    std::string body;  // Redacted: the new body bytes
    std::string rule;  // Withheld: the rule's name
};
// The rule name used when a redacted reply cannot be written again.
inline constexpr std::string_view kGuardrailSerializationRule = "guardrail_serialization";

// Scans a whole reply body (not JSON: unchanged). Counts output blocks and redactions.
OutputScanResult apply_output_guardrails(const OutputContext& context, std::string_view body);

PolicyRefusal guardrail_blocked_error(std::string_view rule);
PolicyRefusal guardrail_withheld_error(std::string_view rule);
PolicyRefusal guardrail_streaming_error();

// What the pipeline calls. The input step: nothing when no pre_call rule is on; a block is
// counted and refused; redactions are counted and set `body_changed`.
std::optional<PolicyRefusal> run_input_guardrails(const CompiledGuardrails& set, const RouteRuleMask& mask,
                                                  std::string_view path, core::json::Value& body,
                                                  PolicyCounters& counters, bool& body_changed);

// The once-per-request decision on output rules. `apply` tells whether the reply is scanned;
// a streamed request under `reject` is refused (and counted), under `passthrough` it is
// served without output rules.
struct OutputRulesDecision {
    bool apply = false;
    std::optional<PolicyRefusal> refusal;
};
OutputRulesDecision decide_output_rules(const CompiledGuardrails& set, const RouteRuleMask& mask, bool stream,
                                        PolicyCounters& counters);

}  // namespace zarvex::gateway::policy
