#include "core/config/balancing_strategy.hpp"

namespace zarvex::core::config {

std::string_view balancing_strategy_name(BalancingStrategy s) { return EnumCodec<BalancingStrategy>::text(s); }

std::variant<BalancingStrategy, std::string> balancing_strategy_from_name(std::string_view text) {
    return parse_enum_text<BalancingStrategy>(text);
}

TomlResult<BalancingStrategy> read_balancing_strategy_toml(const TomlValue& v) { return read_toml<BalancingStrategy>(v); }
Result<BalancingStrategy> read_balancing_strategy_json(json::PullReader& r) { return read_json<BalancingStrategy>(r); }

void balancing_strategy_to_value(BalancingStrategy s, json::Value& holder) {
    holder["strategy"] = std::string(balancing_strategy_name(s));
}

void write_balancing_strategy_json(json::TextWriter& w, BalancingStrategy s) {
    w.key("strategy");
    w.string(balancing_strategy_name(s));
}

}  // namespace zarvex::core::config
