#pragma once
// Records of the local guardrails: the per-route overrides of rules.

#include <string>
#include <string_view>
#include <vector>

#include "core/config/codec.hpp"
#include "core/config/section_ops.hpp"

namespace zarvex::core::config {

// A route's opt-outs from (and opt-ins to) named guardrail rules. A name in both lists
// runs; a name only in `enable` changes nothing.
struct RouteGuardrails {
    std::vector<std::string> disable;
    std::vector<std::string> enable;

    static const RecordDesc<RouteGuardrails>& describe();
    bool operator==(const RouteGuardrails&) const = default;
};
// read_route_guardrails_toml / _json; route_guardrails_to_value and
// write_route_guardrails_json add the member "guardrails" to a route's `advanced` object
// (`{}` when both lists are empty).
ZARVEX_DECLARE_SECTION_OPS(RouteGuardrails, route_guardrails)

// A rule is known by its name trimmed of surrounding white space; route entries name it
// by that key, byte for byte. The validator and the runtime both compare this way.
std::string_view guardrail_rule_name_key(std::string_view name);
// Whether the rule named `rule_name` (as configured) runs on a route with these overrides.
bool route_guardrails_runs(const RouteGuardrails& overrides, std::string_view rule_name);

}  // namespace zarvex::core::config
