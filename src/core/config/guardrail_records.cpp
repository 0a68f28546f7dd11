/*
 * Supplies the codec field tables of the guardrail records and decides whether a named rule runs
 * on a route. That decision reduces the rule's name to its key, then looks for the key in the
 * route's two override lists.
 */
#include "core/config/guardrail_records.hpp"

#include "core/config/text_checks.hpp"

namespace zarvex::core::config {

std::string_view builtin_detector_placeholder(BuiltinDetector d) {
    // Indexed by the enumerator's value, so entries must keep the order of BuiltinDetector:
    // PaymentCard is 3 and gives the CARD text. A new detector needs an entry here too, or the
    // lookup runs past the end.
    static constexpr std::string_view kPlaceholders[] = {"[REDACTED:EMAIL]", "[REDACTED:PHONE]",
                                                         "[REDACTED:API_TOKEN]", "[REDACTED:CARD]"};
    return kPlaceholders[static_cast<std::size_t>(d)];
}

const RecordDesc<GuardrailRule>& GuardrailRule::describe() {
    using R = GuardrailRule;
    // Only name must be present in the input; the omit_none fields are left out of the output
    // while unset.
    static const RecordDesc<R> d{"GuardrailRule",
                                 {
                                     field<&R::name, void, required>("name"),
                                     field<&R::builtin, void, omit_none>("builtin"),
                                     field<&R::pattern, void, omit_none>("pattern"),
                                     field<&R::stage>("stage"),
                                     field<&R::action>("action"),
                                     field<&R::replacement, void, omit_none>("replacement"),
                                     field<&R::include_system>("include_system"),
                                 }};
    return d;
}

const RecordDesc<GuardrailsConfig>& GuardrailsConfig::describe() {
    using R = GuardrailsConfig;
    static const RecordDesc<R> d{"GuardrailsConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::max_scan_bytes, void, omit_none>("max_scan_bytes"),
                                     field<&R::streaming_post_call>("streaming_post_call"),
                                     field<&R::rules, void, omit_empty>("rules"),
                                 }};
    return d;
}

const RecordDesc<RouteGuardrails>& RouteGuardrails::describe() {
    using R = RouteGuardrails;
    static const RecordDesc<R> d{"RouteGuardrails",
                                 {
                                     field<&R::disable, void, omit_empty>("disable"),
                                     field<&R::enable, void, omit_empty>("enable"),
                                 }};
    return d;
}
// Returns a view into the caller's text, so the key must not outlive it.
std::string_view guardrail_rule_name_key(std::string_view name) { return text::trim(name); }

bool route_guardrails_runs(const RouteGuardrails& overrides, std::string_view rule_name) {
    const std::string_view key = guardrail_rule_name_key(rule_name);
    auto names = [&](const std::vector<std::string>& list) {
        // List entries are compared untrimmed: a rule configured as " pii " matches the entry
        // "pii", but an entry " pii " matches no rule.
        for (const auto& n : list)
            if (n == key) return true;
        return false;
    };
    // Testing enable first lets it override disable. With disable holding a and b, and enable
    // holding b, a is skipped, b runs, and so does an unlisted c.
    if (names(overrides.enable)) return true;
    return !names(overrides.disable);
}

}  // namespace zarvex::core::config
