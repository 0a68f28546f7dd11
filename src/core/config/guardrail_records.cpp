#include "core/config/guardrail_records.hpp"

#include "core/config/trim.hpp"

namespace zarvex::core::config {

const RecordDesc<RouteGuardrails>& RouteGuardrails::describe() {
    using R = RouteGuardrails;
    static const RecordDesc<R> d{"RouteGuardrails",
                                 {
                                     field<&R::disable, void, omit_empty>("disable"),
                                     field<&R::enable, void, omit_empty>("enable"),
                                 }};
    return d;
}
ZARVEX_DEFINE_SECTION_OPS(RouteGuardrails, route_guardrails, "guardrails")

std::string_view guardrail_rule_name_key(std::string_view name) {
    return trim_white_space(name);
}

bool route_guardrails_runs(const RouteGuardrails& overrides, std::string_view rule_name) {
    const std::string_view key = guardrail_rule_name_key(rule_name);
    auto names = [&](const std::vector<std::string>& list) {
        for (const auto& n : list)
            if (n == key) return true;
        return false;
    };
    if (names(overrides.enable)) return true;
    return !names(overrides.disable);
}

}  // namespace zarvex::core::config
