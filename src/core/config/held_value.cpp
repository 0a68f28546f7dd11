/*
 * Turns a held JSON value into the wording used by invalid-type messages. Scalars include their
 * value, whereas arrays and objects give only their kind; numbers are repacked as json::Number so
 * that json_number_found words them.
 */
#include "core/config/held_value.hpp"

#include "core/config/codec.hpp"

namespace zarvex::core::config {

std::string held_value_found(const json::Value& v) {
    json::Number n;
    switch (v.type()) {
        case json::Value::value_t::null: return "null";
        case json::Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::Value::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
        case json::Value::value_t::array: return "sequence";
        case json::Value::value_t::object: return "map";
        case json::Value::value_t::number_unsigned:
            // The kind is not set here, unlike in the other two number cases, so this relies on
            // Number's default kind going with u.
            n.u = v.get<std::uint64_t>();
            return json_number_found(n);
        case json::Value::value_t::number_integer:
            n.kind = json::Number::Kind::I64;
            n.i = v.get<std::int64_t>();
            return json_number_found(n);
        case json::Value::value_t::number_float:
            n.kind = json::Number::Kind::F64;
            n.f = v.get<double>();
            return json_number_found(n);
        default: return "value";
    }
}

}  // namespace zarvex::core::config
