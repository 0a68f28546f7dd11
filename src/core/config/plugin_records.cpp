/*
 * Reads signed 32-bit integers from TOML and JSON and describes the plugin records that use them,
 * `position` among them. Both readers work on a wider number and narrow it only once it is known
 * to fit, so an out-of-range value becomes an error instead of wrapping. On failure `out` is left
 * untouched.
 */
#include "core/config/plugin_records.hpp"

#include <limits>

#include <fmt/format.h>

namespace zarvex::core::config {
namespace {

constexpr std::string_view kI32 = "i32";
// Both limits are held as 64-bit values, so the comparisons below happen before any narrowing.
constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();

// An array-form value that must be given although the table form may leave it out.
constexpr FieldOptions kArrayRequiredOmitNone{Need::ArrayRequired, Omit::WhenNone};

}  // namespace

TomlStatus I32::read_toml(const TomlValue& v, std::int32_t& out) {
    if (v.kind != TomlValue::Kind::Integer) return toml_invalid_type(v, kI32);
    // 2147483647 passes, while 2147483648 is refused as an invalid value, not as a wrong type.
    if (v.integer < kMin || v.integer > kMax) return toml_fail(invalid_value_text(fmt::format("integer `{}`", v.integer), kI32));
    out = static_cast<std::int32_t>(v.integer);
    return {};
}

Result<void> I32::read_json(json::PullReader& r, std::int32_t& out) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    // The kind is peeked without consuming the value, so a text or table is reported as a type
    // error before any number is read.
    if (*k != json::ValueKind::Number) return json_invalid_type(r, kI32);
    auto n = r.read_number();
    if (!n) return std::move(n).error();
    switch (n->kind) {
        case json::Number::Kind::U64:
            // `kMax` is positive, so the cast loses nothing and both sides are compared unsigned;
            // a lower bound is not needed here.
            if (n->u > static_cast<std::uint64_t>(kMax)) return r.error(invalid_value_text(json_number_found(*n), kI32));
            out = static_cast<std::int32_t>(n->u);
            return {};
        case json::Number::Kind::I64:
            // Only the lower bound is tested, so this case relies on the JSON reader delivering
            // numbers above the 32-bit maximum as U64.
            if (n->i < kMin) return r.error(invalid_value_text(json_number_found(*n), kI32));
            out = static_cast<std::int32_t>(n->i);
            return {};
        // A floating-point number is a type error, even when its fraction is zero, because the
        // number's kind decides and not its value.
        case json::Number::Kind::F64: return r.error(invalid_type_text(json_number_found(*n), kI32));
    }
    return {};
}

const RecordDesc<PluginInstanceConfig>& PluginInstanceConfig::describe() {
    using R = PluginInstanceConfig;
    // `project_id` has its own options: a table may omit it, meaning the whole organisation, but
    // the array form must give its place a value.
    static const RecordDesc<R> d{"PluginInstanceConfig",
                                 {
                                     field<&R::slug, void, required>("slug"),
                                     field<&R::org_id, void, required>("org_id"),
                                     field<&R::project_id, void, kArrayRequiredOmitNone>("project_id"),
                                     field<&R::stage, void, required>("stage"),
                                     field<&R::position, void, required>("position"),
                                     field<&R::failure_mode, void, required>("failure_mode"),
                                     field<&R::endpoint, void, required>("endpoint"),
                                     field<&R::auth, void, omit_none>("auth"),
                                 }};
    return d;
}

const RecordDesc<PluginsConfig>& PluginsConfig::describe() {
    using R = PluginsConfig;
    static const RecordDesc<R> d{"PluginsConfig", {field<&R::instances>("instances")}};
    return d;
}
std::string plugin_unavailable_text(std::string_view slug) { return fmt::format("plugin '{}' is unavailable", slug); }

}  // namespace zarvex::core::config
