#pragma once
// Records of the local guardrails: rules with their stages, actions and built-in
// detectors, the guardrails section, and the per-route overrides of rules.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/codec.hpp"

namespace zarvex::core::config {

enum class GuardrailStage { PreCall, PostCall };
template <>
struct EnumTraits<GuardrailStage> {
    static constexpr std::array<std::string_view, 2> texts{"pre_call", "post_call"};
};

enum class GuardrailAction { Annotate, Block, Redact };
template <>
struct EnumTraits<GuardrailAction> {
    static constexpr std::array<std::string_view, 3> texts{"annotate", "block", "redact"};
};

enum class BuiltinDetector { Email, Phone, ApiToken, PaymentCard };
template <>
struct EnumTraits<BuiltinDetector> {
    static constexpr std::array<std::string_view, 4> texts{"email", "phone", "api_token", "payment_card"};
};
// "[REDACTED:EMAIL]", "[REDACTED:PHONE]", "[REDACTED:API_TOKEN]", "[REDACTED:CARD]".
std::string_view builtin_detector_placeholder(BuiltinDetector d);
// The replacement of a pattern rule that sets none.
inline constexpr std::string_view kPatternRulePlaceholder = "[REDACTED]";

// What a streamed request gets while a response-side content policy is active.
enum class StreamingPostCallMode { Reject, Passthrough };
template <>
struct EnumTraits<StreamingPostCallMode> {
    static constexpr std::array<std::string_view, 2> texts{"reject", "passthrough"};
};

struct GuardrailRule {
    std::string name;  // required
    std::optional<BuiltinDetector> builtin;
    std::optional<std::string> pattern;
    GuardrailStage stage = GuardrailStage::PreCall;
    GuardrailAction action = GuardrailAction::Annotate;
    std::optional<std::string> replacement;
    bool include_system = false;

    static const RecordDesc<GuardrailRule>& describe();
    bool operator==(const GuardrailRule&) const = default;
};

struct GuardrailsConfig {
    bool enabled = false;
    // Absent: the runtime scans up to kDefaultGuardrailScanBytes.
    std::optional<std::uint64_t> max_scan_bytes;
    StreamingPostCallMode streaming_post_call = StreamingPostCallMode::Reject;
    std::vector<GuardrailRule> rules;

    static const RecordDesc<GuardrailsConfig>& describe();
    bool operator==(const GuardrailsConfig&) const = default;
};
inline constexpr std::uint64_t kDefaultGuardrailScanBytes = 262144;

// A route's opt-outs from (and opt-ins to) named guardrail rules. A name in both lists
// runs; a name only in `enable` changes nothing.
struct RouteGuardrails {
    std::vector<std::string> disable;
    std::vector<std::string> enable;

    static const RecordDesc<RouteGuardrails>& describe();
    bool operator==(const RouteGuardrails&) const = default;
};

// A rule is known by its name trimmed of surrounding white space; route entries name it
// by that key, byte for byte. The validator and the runtime both compare this way.
std::string_view guardrail_rule_name_key(std::string_view name);
// Whether the rule named `rule_name` (as configured) runs on a route with these overrides.
bool route_guardrails_runs(const RouteGuardrails& overrides, std::string_view rule_name);

}  // namespace zarvex::core::config
