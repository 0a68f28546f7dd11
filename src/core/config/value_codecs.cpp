/*
 * Converts a parsed TOML tree to a JSON value by recursion and reads free-form JSON values.
 */
#include "core/config/value_codecs.hpp"

#include <cmath>

namespace zarvex::core::config {

json::Value toml_to_json_value(const TomlValue& v) {
    switch (v.kind) {
        case TomlValue::Kind::String: return v.text;
        case TomlValue::Kind::Integer: return v.integer;
        // JSON has no NaN or infinity, so these become null.
        case TomlValue::Kind::Float: return std::isfinite(v.floating) ? json::Value(v.floating) : json::Value(nullptr);
        case TomlValue::Kind::Boolean: return v.boolean;
        case TomlValue::Kind::Array: {
            json::Value out = json::Value::array();
            for (const auto& e : v.array) out.push_back(toml_to_json_value(e));
            return out;
        }
        case TomlValue::Kind::Table: {
            json::Value out = json::Value::object();
            for (const auto& [k, e] : v.table) out[k] = toml_to_json_value(e);
            return out;
        }
        // The result is a plain JSON string; that it was a date-time is lost.
        default: return v.text;  // the date-time kinds
    }
}

Result<void> JsonValueCodec::read_json(json::PullReader& r, json::Value& out) {
    auto v = r.read_value();
    if (!v) return std::move(v).error();
    // Assigned only after a successful read, so a failure leaves out unchanged.
    out = std::move(*v);
    return {};
}

}  // namespace zarvex::core::config
