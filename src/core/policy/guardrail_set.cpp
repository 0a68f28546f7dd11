/*
 * Compiles the configured guardrail rules and works out which of them are on for a route. Rules
 * that fail to compile are dropped, and a route's mask is built by walking the surviving list, so
 * a mask belongs to the set it was built from and has to be rebuilt when that set changes. The
 * pre-call check reads the two together, by index.
 */
#include "core/policy/guardrail_set.hpp"

#include <algorithm>

#include "core/policy/guardrail_pattern.hpp"

namespace zarvex::core::policy {
namespace {

bool listed(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string_view builtin_detector_pattern(config::BuiltinDetector detector) {
    switch (detector) {
        case config::BuiltinDetector::Email: return R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,24})";
        case config::BuiltinDetector::Phone: return R"(\+?\d[\d .\-]{6,18}\d)";
        case config::BuiltinDetector::ApiToken:
            return R"((?:sk-[A-Za-z0-9]{16,}|ghp_[A-Za-z0-9]{20,}|AKIA[A-Z0-9]{16}|xox[baprs]-[A-Za-z0-9\-]{10,}))";
        // Twelve to eighteen digits, each followed by at most one space or dash, plus a last digit
        // make 13 to 19 digits. The word boundaries keep a match from starting or ending inside a
        // longer unbroken run of digits.
        case config::BuiltinDetector::PaymentCard: return R"(\b(?:\d[ \-]?){12,18}\d\b)";
    }
    return {};
}

std::optional<CompiledGuardrailRule> compile_guardrail_rule(const config::GuardrailRule& rule) {
    // A view is enough: it points at a string literal or into `rule`, and both outlive the compile
    // call.
    std::string_view source;
    std::string replacement;
    if (rule.builtin) {
        source = builtin_detector_pattern(*rule.builtin);
        replacement = std::string(config::builtin_detector_placeholder(*rule.builtin));
    } else if (rule.pattern) {
        source = *rule.pattern;
        replacement = std::string(config::kPatternRulePlaceholder);
    } else {
        return std::nullopt;
    }
    auto compiled = compile_guardrail_pattern(source);
    if (!compiled) return std::nullopt;
    CompiledGuardrailRule out;
    out.name = std::string(config::guardrail_rule_name_key(rule.name));
    out.replacement = rule.replacement ? *rule.replacement : std::move(replacement);
    out.pattern = std::move(*compiled);
    out.stage = rule.stage;
    out.include_system = rule.include_system;
    out.action = rule.action;
    return out;
}

CompiledGuardrails compile_guardrails(const config::GuardrailsConfig& section) {
    CompiledGuardrails out;
    // A dropped rule leaves no gap: when the second of three fails, the third gets index 1.
    // Indexes into the configured list therefore don't fit a mask.
    for (const auto& rule : section.rules)
        if (auto c = compile_guardrail_rule(rule)) out.rules.push_back(std::move(*c));
    out.max_scan_bytes = section.max_scan_bytes.value_or(kDefaultGuardrailMaxScanBytes);
    out.enabled = section.enabled;
    out.streaming_post_call = section.streaming_post_call;
    return out;
}

RouteRuleMask build_route_rule_mask(const CompiledGuardrails& guardrails, const config::RouteGuardrails& overrides) {
    // Without overrides, or without rules, nothing can be switched off, and the empty mask already
    // says that every rule is on.
    if ((overrides.disable.empty() && overrides.enable.empty()) || guardrails.rules.empty()) return {};
    RouteRuleMask mask;
    mask.reserve(guardrails.rules.size());
    // `enable` wins over `disable`, and a rule in neither list is on: for rules a, b, c with a and
    // b disabled and b enabled, the mask is false, true, true. Names are compared exactly with the
    // compiled rule's name, and rules sharing a name switch together.
    for (const auto& rule : guardrails.rules)
        mask.push_back(listed(overrides.enable, rule.name) || !listed(overrides.disable, rule.name));
    return mask;
}

bool has_active_pre_call_rule(const CompiledGuardrails& guardrails, const RouteRuleMask& mask) {
    // The section switch comes first; a route's `enable` list can't turn on a rule of a disabled
    // section.
    if (!guardrails.enabled) return false;
    for (std::size_t i = 0; i < guardrails.rules.size(); ++i)
        if (guardrails.rules[i].stage == config::GuardrailStage::PreCall && rule_on(mask, i)) return true;
    return false;
}

}  // namespace zarvex::core::policy
