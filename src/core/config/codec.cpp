/*
 * Converts single configuration values from TOML and JSON to C++ values and, for some types, back
 * to JSON. TOML arrives as a parsed tree of `TomlValue`, while JSON is pulled from a reader, so
 * the JSON functions peek at the kind before they consume anything. Both sides check the kind,
 * then the range or spelling, and return at the first error. The error texts come from shared
 * builders, which keeps the wording of both formats alike. Bounds, type names and enum texts are
 * passed in by the caller, so one function serves many types.
 */
#include "core/config/codec.hpp"

#include "core/text/utf8.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/number_text.hpp"

namespace zarvex::core::config {
namespace {


// Float as named in messages: "1.5", "2.0", "NaN", "inf".
std::string float_display(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // A whole number comes back without a point, and ".0" is added so that the message still shows
    // a float: 2 becomes "2.0". The special values are handled before this, as they must not get
    // that ending.
    std::string s = format_display_f64(d);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

const char* toml_type_name(const TomlValue& v) {
    switch (v.kind) {
        case TomlValue::Kind::String: return "string";
        case TomlValue::Kind::Integer: return "integer";
        case TomlValue::Kind::Float: return "float";
        case TomlValue::Kind::Boolean: return "boolean";
        case TomlValue::Kind::Array: return "array";
        case TomlValue::Kind::Table: return "table";
        // The remaining kinds are the date and time forms, which share one name.
        default: return "datetime";
    }
}

}  // namespace

std::string TomlReadError::display() const {
    // Without a path the message stands alone. With the path "tls", "ca_bundles" a second line
    // follows: in `tls.ca_bundles`. The keys are joined in stored order, so the outermost must
    // come first.
    if (path.empty()) return message;
    std::string joined;
    for (const auto& k : path) {
        if (!joined.empty()) joined += '.';
        joined += k;
    }
    return message + "\nin `" + joined + "`";
}

CoreError TomlReadError::to_core_error(std::string_view source) const {
    const std::size_t l = line == 0 ? 1 : line;
    const std::size_t c = line == 0 ? 1 : column;
    return CoreError::toml(TomlError{format_toml_error(source, l, c, display()), l, c});
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
    // For a value of the wrong kind, such as a string where a number belongs.
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value_text(std::string_view found, std::string_view expected) {
    // For a value of the right kind that is not acceptable: -1 for an unsigned field gives
    // "invalid value: integer `-1`, expected ..." with the type's name at the end.
    return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length_text(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field_text(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant_text(std::string_view text, const std::string_view* variants, std::size_t count) {
    // The wording depends on the count: two names are joined by "or", three or more follow "one
    // of". For the budget periods the end reads: expected one of `monthly`, `daily`, `total`.
    std::string expected;
    if (count == 0) {
        expected = "no variants";
    } else if (count == 1) {
        expected = fmt::format("`{}`", variants[0]);
    } else if (count == 2) {
        expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", variants[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

std::string toml_found(const TomlValue& v) {
    switch (v.kind) {
        // Text is quoted through `debug_quote`, so the message shows where the value begins and
        // ends.
        case TomlValue::Kind::String: return "string " + debug_quote(v.text);
        case TomlValue::Kind::Integer: return fmt::format("integer `{}`", v.integer);
        case TomlValue::Kind::Float: return fmt::format("floating point `{}`", float_display(v.floating));
        case TomlValue::Kind::Boolean: return fmt::format("boolean `{}`", v.boolean);
        case TomlValue::Kind::Array: return "sequence";
        case TomlValue::Kind::Table: return "map";
        // Date-times are described as strings, in line with the string codecs, which accept them
        // by their text.
        default: return "string " + debug_quote(v.text);
    }
}

TomlReadError toml_invalid_type(const TomlValue& v, std::string_view expected) {
    // Takes the position from the value itself. The path starts out empty, as this function does
    // not know which keys led to the value.
    return TomlReadError{invalid_type_text(toml_found(v), expected), {}, v.line, v.column};
}

std::string json_number_found(const json::Number& n) {
    // Integers of either sign read the same in messages; only the float form is named differently.
    switch (n.kind) {
        case json::Number::Kind::U64: return fmt::format("integer `{}`", n.u);
        case json::Number::Kind::I64: return fmt::format("integer `{}`", n.i);
        case json::Number::Kind::F64: return fmt::format("floating point `{}`", float_display(n.f));
    }
    return {};
}

CoreError json_invalid_type(json::PullReader& r, std::string_view expected) {
    // Always ends in an error, so callers return its result directly. A scalar is read first
    // because the message quotes it, and if that read fails, the reader's own error is returned in
    // place of the type error. Arrays and objects are named without reading their content.
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    switch (*k) {
        case json::ValueKind::Null: {
            if (auto s = r.read_null(); !s) return std::move(s).error();
            return r.error(invalid_type_text("null", expected));
        }
        case json::ValueKind::Boolean: {
            auto b = r.read_bool();
            if (!b) return std::move(b).error();
            return r.error(invalid_type_text(*b ? "boolean `true`" : "boolean `false`", expected));
        }
        case json::ValueKind::Number: {
            auto n = r.read_number();
            if (!n) return std::move(n).error();
            return r.error(invalid_type_text(json_number_found(*n), expected));
        }
        case json::ValueKind::String: {
            auto s = r.read_string();
            if (!s) return std::move(s).error();
            return r.error(invalid_type_text("string " + debug_quote(*s), expected));
        }
        case json::ValueKind::Array: return r.error(invalid_type_text("sequence", expected));
        case json::ValueKind::Object: return r.error(invalid_type_text("map", expected));
    }
    return r.error(invalid_type_text("value", expected));
}

// --- scalars ---------------------------------------------------------------------------

TomlStatus StringCodec::read_toml(const TomlValue& v, std::string& out) {
    // An unquoted TOML date is accepted where a string is expected and keeps its text.
    if (v.kind == TomlValue::Kind::String || v.is_date_time()) {
        out = v.text;
        return {};
    }
    return toml_invalid_type(v, expecting);
}

Result<void> StringCodec::read_json(json::PullReader& r, std::string& out) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    if (*k != json::ValueKind::String) return json_invalid_type(r, expecting);
    auto s = r.read_string();
    if (!s) return std::move(s).error();
    // Copies the characters, so `out` does not depend on what the reader does next.
    out.assign(s->data(), s->size());
    return {};
}

TomlStatus PathCodec::read_toml(const TomlValue& v, std::string& out) {
    // Same acceptance as for strings; only the expected type named in the error differs.
    if (v.kind == TomlValue::Kind::String || v.is_date_time()) {
        out = v.text;
        return {};
    }
    return toml_invalid_type(v, "path string");
}

Result<void> PathCodec::read_json(json::PullReader& r, std::string& out) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    if (*k != json::ValueKind::String) return json_invalid_type(r, "path string");
    auto s = r.read_string();
    if (!s) return std::move(s).error();
    out.assign(s->data(), s->size());
    return {};
}

bool PathCodec::to_value(const std::string& s, json::Value& out) {
    // A path is a run of bytes that need not be UTF-8, whereas JSON text must be. On false `out`
    // is untouched, and the caller has to handle the refusal.
    if (!text::is_valid_utf8(s)) return false;
    out = s;
    return true;
}

bool PathCodec::write_text(json::TextWriter& w, const std::string& s) {
    // The test comes before any output, so a refused path leaves nothing half written.
    if (!text::is_valid_utf8(s)) return false;
    w.string(s);
    return true;
}

TomlStatus BoolCodec::read_toml(const TomlValue& v, bool& out) {
    // Nothing is converted: the string "true" and the number 1 are both type errors.
    if (v.kind != TomlValue::Kind::Boolean) return toml_invalid_type(v, "a boolean");
    out = v.boolean;
    return {};
}

Result<void> BoolCodec::read_json(json::PullReader& r, bool& out) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    if (*k != json::ValueKind::Boolean) return json_invalid_type(r, "a boolean");
    auto b = r.read_bool();
    if (!b) return std::move(b).error();
    out = *b;
    return {};
}

TomlStatus UIntRules::read_toml(const TomlValue& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
    if (v.kind != TomlValue::Kind::Integer) return toml_invalid_type(v, name);
    // The sign is tested before the cast, since -1 cast to unsigned is the largest 64-bit value
    // and would pass when `max` is that large. With a `max` of 65535, 65535 is accepted and 70000
    // is an invalid value.
    if (v.integer < 0 || static_cast<std::uint64_t>(v.integer) > max)
        return toml_fail(invalid_value_text(fmt::format("integer `{}`", v.integer), name));
    out = static_cast<std::uint64_t>(v.integer);
    return {};
}

Result<void> UIntRules::read_json(json::PullReader& r, std::uint64_t max, std::string_view name, std::uint64_t& out) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    if (*k != json::ValueKind::Number) return json_invalid_type(r, name);
    auto n = r.read_number();
    if (!n) return std::move(n).error();
    // Only the unsigned form can succeed. The signed form is refused as a bad value without
    // comparing it to `max`, and a float is a type error even when its value is whole.
    switch (n->kind) {
        case json::Number::Kind::U64:
            if (n->u > max) return r.error(invalid_value_text(json_number_found(*n), name));
            out = n->u;
            return {};
        case json::Number::Kind::I64: return r.error(invalid_value_text(json_number_found(*n), name));
        case json::Number::Kind::F64: return r.error(invalid_type_text(json_number_found(*n), name));
    }
    return {};
}

TomlStatus FloatRules::read_toml(const TomlValue& v, std::string_view name, double& out) {
    if (v.kind == TomlValue::Kind::Float) {
        out = v.floating;
        return {};
    }
    // Whole numbers are welcome, so a limit can be written as 5 and not only as 5.0. Beyond 2^53
    // the conversion may round, since a double no longer holds each integer.
    if (v.kind == TomlValue::Kind::Integer) {
        out = static_cast<double>(v.integer);
        return {};
    }
    return toml_invalid_type(v, name);
}

Result<void> FloatRules::read_json(json::PullReader& r, std::string_view name, double& out) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    if (*k != json::ValueKind::Number) return json_invalid_type(r, name);
    auto n = r.read_number();
    if (!n) return std::move(n).error();
    // All three number forms are accepted, as on the TOML side.
    switch (n->kind) {
        case json::Number::Kind::U64: out = static_cast<double>(n->u); break;
        case json::Number::Kind::I64: out = static_cast<double>(n->i); break;
        case json::Number::Kind::F64: out = n->f; break;
    }
    return {};
}

bool F64::to_value(double d, json::Value& out) {
    // JSON has no NaN or infinity, so these become null. The result is true all the same, because
    // there is a value to write.
    if (std::isfinite(d)) {
        out = d;
    } else {
        out = nullptr;
    }
    return true;
}

TomlStatus F32::read_toml(const TomlValue& v, float& out) {
    double d = 0;
    auto s = FloatRules::read_toml(v, "f32", d);
    // Read as a double and then narrowed; on failure `out` keeps its old value.
    if (s) out = static_cast<float>(d);
    return s;
}

Result<void> F32::read_json(json::PullReader& r, float& out) {
    double d = 0;
    auto s = FloatRules::read_json(r, "f32", d);
    if (s) out = static_cast<float>(d);
    return s;
}

bool F32::to_value(float f, json::Value& out) {
    if (std::isfinite(f)) {
        // Widening is exact and therefore shows the float's real value: 0.1 stored as a float
        // comes out as 0.10000000149011612.
        out = static_cast<double>(f);
    } else {
        out = nullptr;
    }
    return true;
}

TomlStatus TimestampCodec::read_toml(const TomlValue& v, Timestamp& out) {
    if (v.kind != TomlValue::Kind::String && !v.is_date_time()) return toml_invalid_type(v, expecting);
    // Quoted and native date-times take the same route through their text, so one parser sets the
    // rules for both. It returns either the timestamp or a message.
    auto parsed = parse_timestamp(v.text);
    if (auto* msg = std::get_if<std::string>(&parsed)) return toml_fail(*msg);
    out = std::get<Timestamp>(parsed);
    return {};
}

Result<void> TimestampCodec::read_json(json::PullReader& r, Timestamp& out) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    if (*k != json::ValueKind::String) return json_invalid_type(r, expecting);
    auto s = r.read_string();
    if (!s) return std::move(s).error();
    auto parsed = parse_timestamp(*s);
    // The kind was right and only the text was not, so the parser's message is passed on in place
    // of a type error.
    if (auto* msg = std::get_if<std::string>(&parsed)) return r.error(*msg);
    out = std::get<Timestamp>(parsed);
    return {};
}

// --- enums -----------------------------------------------------------------------------

TomlStatus EnumRules::read_toml(const TomlValue& v, const std::string_view* texts, std::size_t n, std::size_t& out) {
    auto match = [&](std::string_view s) -> TomlStatus {
        for (std::size_t i = 0; i < n; ++i) {
            if (texts[i] == s) {
                // The index is the result, so the order of `texts` must match the enumerators. The
                // comparison is exact, including case.
                out = i;
                return {};
            }
        }
        return toml_fail(unknown_variant_text(s, texts, n));
    };
    if (v.kind == TomlValue::Kind::String) return match(v.text);
    // The long form of a variant: a table with the name as its only key and an empty table or
    // array as its value, so { daily = {} } means the same as "daily".
    if (v.kind == TomlValue::Kind::Table) {
        if (v.table.empty()) return toml_fail("wanted exactly 1 element, found 0 elements");
        if (v.table.size() > 1) return toml_fail("wanted exactly 1 element, more than 1 element");
        const auto& [key, inner] = v.table.front();
        // The name is checked before its content, so an unknown variant is reported even if the
        // content is wrong too. `out` is already set when the content check fails, so callers must
        // look at the status first.
        if (auto s = match(key); !s) return s;
        if (inner.kind == TomlValue::Kind::Table) {
            if (!inner.table.empty()) return toml_fail("expected empty table");
        } else if (inner.kind == TomlValue::Kind::Array) {
            if (!inner.array.empty()) return toml_fail("expected empty array");
        } else {
            return toml_fail(fmt::format("expected table, found {}", toml_type_name(inner)));
        }
        return {};
    }
    // Reached by numbers, booleans, arrays and date-times; unlike strings, enums do not accept a
    // date-time. The text is fixed and does not quote the value.
    return toml_fail(invalid_type_text("unit variant", "string only"));
}

Result<void> EnumRules::read_json(json::PullReader& r, const std::string_view* texts, std::size_t n, std::size_t& out) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    auto match = [&](std::string_view s) -> bool {
        for (std::size_t i = 0; i < n; ++i) {
            if (texts[i] == s) {
                out = i;
                return true;
            }
        }
        return false;
    };
    if (*k == json::ValueKind::String) {
        auto s = r.read_string();
        if (!s) return std::move(s).error();
        if (!match(*s)) return r.error(unknown_variant_text(*s, texts, n));
        return {};
    }
    // Besides a string, JSON allows an object with one member whose value is null: {"daily":
    // null}.
    if (*k != json::ValueKind::Object) return r.peek_error("expected value");
    if (auto s = r.begin_object(); !s) return s;
    auto key = r.next_key();
    if (!key) return std::move(key).error();
    // No first key means an empty object, which names no variant.
    if (!*key) return r.error("expected value");
    if (!match(**key)) return r.key_error(unknown_variant_text(**key, texts, n));
    auto vk = r.peek_kind();
    if (!vk) return std::move(vk).error();
    // The content differs from the TOML form: here it must be null, and an empty object or array
    // is refused.
    if (*vk != json::ValueKind::Null) return json_invalid_type(r, "unit");
    if (auto s = r.read_null(); !s) return s;
    // Asking for another key also consumes the end of the object, which leaves the reader behind
    // it for the next value. A second member is an error.
    auto end = r.next_key();
    if (!end) return std::move(end).error();
    if (*end) return r.key_error("expected value");
    return {};
}

// --- free-form values ------------------------------------------------------------------

json::Value toml_to_json(const TomlValue& v) {
    switch (v.kind) {
        case TomlValue::Kind::String: return v.text;
        case TomlValue::Kind::Integer: return v.integer;
        // Null replaces NaN and infinity, which TOML can express and JSON cannot.
        case TomlValue::Kind::Float: return std::isfinite(v.floating) ? json::Value(v.floating) : json::Value(nullptr);
        case TomlValue::Kind::Boolean: return v.boolean;
        case TomlValue::Kind::Array: {
            json::Value a = json::Value::array();
            // Recurses once per nesting level, and order and empty arrays are preserved.
            for (const auto& e : v.array) a.push_back(toml_to_json(e));
            return a;
        }
        case TomlValue::Kind::Table: {
            json::Value o = json::Value::object();
            for (const auto& [k, e] : v.table) o[k] = toml_to_json(e);
            return o;
        }
        // Date-times have no JSON counterpart and become strings with their original text.
        default: return v.text;
    }
}

TomlStatus JsonValueCodec::read_toml(const TomlValue& v, json::Value& out) {
    // Any TOML value has a JSON form here, so this read cannot fail.
    out = toml_to_json(v);
    return {};
}

Result<void> JsonValueCodec::read_json(json::PullReader& r, json::Value& out) {
    auto v = r.read_value();
    if (!v) return std::move(v).error();
    out = std::move(*v);
    return {};
}

// --- redaction -------------------------------------------------------------------------

std::string redact_url_userinfo(std::string_view url) {
    const auto scheme = url.find("://");
    // Text without "://" is treated as starting directly with the host part.
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    auto auth_end = url.find_first_of("/?#", start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    // Takes the last "@" before that end, so in "a@b@host" all of "a@b" counts as user
    // information. The test for 0 keeps the subtraction from wrapping when the text is empty or
    // begins with one of the end characters.
    const auto at = url.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
    if (at == std::string_view::npos || at < start) return std::string(url);
    const std::string_view userinfo = url.substr(start, at - start);
    std::string out(url.substr(0, start));
    const auto colon = userinfo.find(':');
    // Without a colon the whole part may be a token, so all of it is replaced. Otherwise the name
    // stays and everything after the first colon goes: "ab:c:d@host" keeps "ab:" and "@host"
    // around the replacement.
    if (colon == std::string_view::npos) {
        out += kRedacted;
    } else {
        out += userinfo.substr(0, colon + 1);
        out += kRedacted;
    }
    out += url.substr(at);
    return out;
}

}  // namespace zarvex::core::config
