#pragma once
// The one codec behind every configuration record.
//
// A record is described once, as a table of its fields (`RecordDesc`): key, member,
// value codec, required or defaulted, whether a none or empty value is left out of the
// output, and redaction in the management text. From that table, generic code:
//   - reads the record from the TOML value tree and from the JSON pull reader, by key or
//     by position, with the reader error texts;
//   - writes the snapshot value (a sorted `nlohmann::json` object, f32 widened to f64,
//     non-finite floats as null);
//   - writes the management-API text (declared member order, f32 as f32, redaction).
//
// A value codec is a type with static members:
//   static TomlStatus read_toml(const TomlValue&, T&);
//   static Result<void> read_json(json::PullReader&, T&);
//   static bool to_value(const T&, json::Value&);          // false: not writable
//   static bool write_text(json::TextWriter&, const T&);   // false: not writable
// and, for codecs of values with keys of their own (records, lists, maps, tagged unions):
//   static void walk_toml(const TomlValue&, KeyWalk&);     // notes the keys it skips
// Custom codecs (tagged unions, irregular forms) are such types too and plug into field
// tables like the built-in ones.
//
// Adding a record is adding its table:
//
//   struct QueueConfig {
//       bool enabled = true;
//       std::uint64_t capacity = 256;
//       static const RecordDesc<QueueConfig>& describe() {
//           static const RecordDesc<QueueConfig> d{"QueueConfig", {
//               field<&QueueConfig::enabled>("enabled"),
//               field<&QueueConfig::capacity, Usize>("capacity"),
//           }};
//           return d;
//       }
//   };
//
// after which read_toml<QueueConfig>, read_json<QueueConfig>, to_value and write_json
// work for it, and for lists and optionals of it.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/config/key_walk.hpp"
#include "core/config/timestamp.hpp"
#include "core/config/toml_value.hpp"
#include "core/json/pull_reader.hpp"
#include "core/json/writer.hpp"
#include "core/result.hpp"

namespace zarvex::core::config {

// ---------------------------------------------------------------------------------------
// Reader errors.

// A TOML reader error: the message and the keys from the section down to the value.
struct TomlReadError {
    std::string message;
    std::vector<std::string> path;
    std::size_t line = 0;    // where the offending value starts; 0 when not known
    std::size_t column = 0;

    // The message, then a line "in `a.b`" when the path is not empty.
    std::string display() const;
    // The error of the file `source`: the syntax-error layout (position, quoted line,
    // caret; line 1, column 1 when the position is not known), then `display()`.
    CoreError to_core_error(std::string_view source) const;
    TomlReadError&& under(std::string key) && {
        path.insert(path.begin(), std::move(key));
        return std::move(*this);
    }
    // As above; an error without a position takes the position of `value`, the value
    // read under `key`.
    TomlReadError&& under(std::string key, const TomlValue& value) && {
        if (line == 0) {
            line = value.line;
            column = value.column;
        }
        return std::move(*this).under(std::move(key));
    }
};
using TomlStatus = Result<void, TomlReadError>;
template <class T>
using TomlResult = Result<T, TomlReadError>;

std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`, `c`" ("`a` or `b`" for two).
std::string unknown_variant_text(std::string_view text, const std::string_view* variants, std::size_t count);

// How a TOML value is named in "invalid type" messages.
std::string toml_found(const TomlValue& v);
TomlReadError toml_invalid_type(const TomlValue& v, std::string_view expected);

// Consumes the value at the reader (scalars) or looks at it (containers) and gives the
// "invalid type" error naming it.
CoreError json_invalid_type(json::PullReader& r, std::string_view expected);
std::string json_number_found(const json::Number& n);

// Walks `v` with codec C's `walk_toml`; nothing for codecs without keys (scalars, free-form values).
template <class C>
void walk_toml_keys(const TomlValue& v, KeyWalk& w) {
    if constexpr (requires { C::walk_toml(v, w); }) C::walk_toml(v, w);
}

inline TomlStatus toml_fail(std::string message) { return TomlReadError{std::move(message), {}}; }
// A failure located at `v` (a missing field at its table).
inline TomlStatus toml_fail_at(const TomlValue& v, std::string message) {
    return TomlReadError{std::move(message), {}, v.line, v.column};
}

// ---------------------------------------------------------------------------------------
// Scalar codecs.

struct StringCodec {
    static constexpr std::string_view expecting = "a string";
    static TomlStatus read_toml(const TomlValue& v, std::string& out);
    static Result<void> read_json(json::PullReader& r, std::string& out);
    static bool to_value(const std::string& s, json::Value& out) {
        out = s;
        return true;
    }
    static bool write_text(json::TextWriter& w, const std::string& s) {
        w.string(s);
        return true;
    }
};

// A file path: a string on input; both writers refuse text that is not valid UTF-8.
struct PathCodec {
    static TomlStatus read_toml(const TomlValue& v, std::string& out);
    static Result<void> read_json(json::PullReader& r, std::string& out);
    static bool to_value(const std::string& s, json::Value& out);
    static bool write_text(json::TextWriter& w, const std::string& s);
};
inline constexpr const char* kInvalidPathText = "path contains invalid UTF-8 characters";

struct BoolCodec {
    static TomlStatus read_toml(const TomlValue& v, bool& out);
    static Result<void> read_json(json::PullReader& r, bool& out);
    static bool to_value(bool b, json::Value& out) {
        out = b;
        return true;
    }
    static bool write_text(json::TextWriter& w, bool b) {
        w.boolean(b);
        return true;
    }
};

struct UIntRules {
    static TomlStatus read_toml(const TomlValue& v, std::uint64_t max, std::string_view name, std::uint64_t& out);
    static Result<void> read_json(json::PullReader& r, std::uint64_t max, std::string_view name, std::uint64_t& out);
};

template <class T, std::uint64_t Max, const char* Name>
struct UIntCodec {
    static TomlStatus read_toml(const TomlValue& v, T& out) {
        std::uint64_t x = 0;
        auto s = UIntRules::read_toml(v, Max, Name, x);
        if (s) out = static_cast<T>(x);
        return s;
    }
    static Result<void> read_json(json::PullReader& r, T& out) {
        std::uint64_t x = 0;
        auto s = UIntRules::read_json(r, Max, Name, x);
        if (s) out = static_cast<T>(x);
        return s;
    }
    static bool to_value(T v, json::Value& out) {
        out = static_cast<std::uint64_t>(v);
        return true;
    }
    static bool write_text(json::TextWriter& w, T v) {
        w.u64(v);
        return true;
    }
};

inline constexpr char kU16Name[] = "u16";
inline constexpr char kU32Name[] = "u32";
inline constexpr char kU64Name[] = "u64";
inline constexpr char kUsizeName[] = "usize";
using U16 = UIntCodec<std::uint16_t, 0xFFFF, kU16Name>;
using U32 = UIntCodec<std::uint32_t, 0xFFFFFFFFull, kU32Name>;
using U64 = UIntCodec<std::uint64_t, std::numeric_limits<std::uint64_t>::max(), kU64Name>;
using Usize = UIntCodec<std::uint64_t, std::numeric_limits<std::uint64_t>::max(), kUsizeName>;

struct FloatRules {
    static TomlStatus read_toml(const TomlValue& v, std::string_view name, double& out);
    static Result<void> read_json(json::PullReader& r, std::string_view name, double& out);
};

struct F64 {
    static TomlStatus read_toml(const TomlValue& v, double& out) { return FloatRules::read_toml(v, "f64", out); }
    static Result<void> read_json(json::PullReader& r, double& out) { return FloatRules::read_json(r, "f64", out); }
    static bool to_value(double d, json::Value& out);
    static bool write_text(json::TextWriter& w, double d) {
        w.f64(d);
        return true;
    }
};

struct F32 {
    static TomlStatus read_toml(const TomlValue& v, float& out);
    static Result<void> read_json(json::PullReader& r, float& out);
    // Widened to f64 in the snapshot value.
    static bool to_value(float f, json::Value& out);
    static bool write_text(json::TextWriter& w, float f) {
        w.f32(f);
        return true;
    }
};

struct TimestampCodec {
    static constexpr std::string_view expecting = "an RFC 3339 formatted date and time string";
    static TomlStatus read_toml(const TomlValue& v, Timestamp& out);
    static Result<void> read_json(json::PullReader& r, Timestamp& out);
    static bool to_value(const Timestamp& t, json::Value& out) {
        out = format_timestamp(t);
        return true;
    }
    static bool write_text(json::TextWriter& w, const Timestamp& t) {
        w.string(format_timestamp(t));
        return true;
    }
};

// ---------------------------------------------------------------------------------------
// Enumerations: variant texts matched exactly, plus the one-entry tagged forms.

template <class E>
struct EnumTraits;  // specialise: static constexpr std::array<std::string_view, N> texts;

struct EnumRules {
    // Gives the variant index.
    static TomlStatus read_toml(const TomlValue& v, const std::string_view* texts, std::size_t n, std::size_t& out);
    static Result<void> read_json(json::PullReader& r, const std::string_view* texts, std::size_t n, std::size_t& out);
};

template <class E>
struct EnumCodec {
    static constexpr const auto& texts() { return EnumTraits<E>::texts; }
    static std::string_view text(E e) { return texts()[static_cast<std::size_t>(e)]; }
    static std::optional<E> parse(std::string_view s) {
        for (std::size_t i = 0; i < texts().size(); ++i)
            if (texts()[i] == s) return static_cast<E>(i);
        return std::nullopt;
    }
    static TomlStatus read_toml(const TomlValue& v, E& out) {
        std::size_t i = 0;
        auto s = EnumRules::read_toml(v, texts().data(), texts().size(), i);
        if (s) out = static_cast<E>(i);
        return s;
    }
    static Result<void> read_json(json::PullReader& r, E& out) {
        std::size_t i = 0;
        auto s = EnumRules::read_json(r, texts().data(), texts().size(), i);
        if (s) out = static_cast<E>(i);
        return s;
    }
    static bool to_value(E e, json::Value& out) {
        out = std::string(text(e));
        return true;
    }
    static bool write_text(json::TextWriter& w, E e) {
        w.string(text(e));
        return true;
    }
};

// A text to variant, or the unknown-variant message.
template <class E>
std::variant<E, std::string> parse_enum_text(std::string_view s) {
    if (auto e = EnumCodec<E>::parse(s)) return *e;
    return unknown_variant_text(s, EnumTraits<E>::texts.data(), EnumTraits<E>::texts.size());
}

// ---------------------------------------------------------------------------------------
// Containers.

// An optional value: JSON null means none; TOML has no null.
template <class C, class T>
struct OptionalCodec {
    static TomlStatus read_toml(const TomlValue& v, std::optional<T>& out) {
        T x{};
        auto s = C::read_toml(v, x);
        if (s) out = std::move(x);
        return s;
    }
    static void walk_toml(const TomlValue& v, KeyWalk& w) { walk_toml_keys<C>(v, w); }
    static Result<void> read_json(json::PullReader& r, std::optional<T>& out) {
        auto k = r.peek_kind();
        if (!k) return std::move(k).error();
        if (*k == json::ValueKind::Null) {
            out.reset();
            return r.read_null();
        }
        T x{};
        auto s = C::read_json(r, x);
        if (s) out = std::move(x);
        return s;
    }
    static bool to_value(const std::optional<T>& o, json::Value& out) {
        if (!o) {
            out = nullptr;
            return true;
        }
        return C::to_value(*o, out);
    }
    static bool write_text(json::TextWriter& w, const std::optional<T>& o) {
        if (!o) {
            w.null();
            return true;
        }
        return C::write_text(w, *o);
    }
};

// A list: only arrays ("a sequence").
template <class C, class T>
struct ListCodec {
    static TomlStatus read_toml(const TomlValue& v, std::vector<T>& out) {
        if (v.kind != TomlValue::Kind::Array) return toml_invalid_type(v, "a sequence");
        std::vector<T> items;
        items.reserve(v.array.size());
        for (const auto& e : v.array) {
            T x{};
            if (auto s = C::read_toml(e, x); !s) return s;
            items.push_back(std::move(x));
        }
        out = std::move(items);
        return {};
    }
    static void walk_toml(const TomlValue& v, KeyWalk& w) {
        if (v.kind != TomlValue::Kind::Array) return;
        for (std::size_t i = 0; i < v.array.size(); ++i) {
            const auto step = w.element(i);
            walk_toml_keys<C>(v.array[i], w);
        }
    }
    static Result<void> read_json(json::PullReader& r, std::vector<T>& out) {
        auto k = r.peek_kind();
        if (!k) return std::move(k).error();
        if (*k != json::ValueKind::Array) return json_invalid_type(r, "a sequence");
        if (auto s = r.begin_array(); !s) return s;
        std::vector<T> items;
        while (true) {
            auto more = r.next_element();
            if (!more) return std::move(more).error();
            if (!*more) break;
            T x{};
            if (auto s = C::read_json(r, x); !s) return s;
            items.push_back(std::move(x));
        }
        out = std::move(items);
        return {};
    }
    static bool to_value(const std::vector<T>& v, json::Value& out) {
        out = json::Value::array();
        for (const auto& x : v) {
            json::Value e;
            if (!C::to_value(x, e)) return false;
            out.push_back(std::move(e));
        }
        return true;
    }
    static bool write_text(json::TextWriter& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& x : v)
            if (!C::write_text(w, x)) return false;
        w.end_array();
        return true;
    }
};

using PathList = ListCodec<PathCodec, std::string>;

// A map of string to values of codec C ("a map"). Keys come out in the map's order; a
// repeated JSON member replaces the earlier value. TOML errors carry the entry's key.
template <class C, class Map>
struct MapCodec {
    using Value = typename Map::mapped_type;
    static TomlStatus read_toml(const TomlValue& v, Map& out) {
        if (v.kind != TomlValue::Kind::Table) return toml_invalid_type(v, "a map");
        Map m;
        for (const auto& [k, val] : v.table) {
            Value x{};
            if (auto s = C::read_toml(val, x); !s) return std::move(s).error().under(k, val);
            m.insert_or_assign(k, std::move(x));
        }
        out = std::move(m);
        return {};
    }
    static void walk_toml(const TomlValue& v, KeyWalk& w) {
        if (v.kind != TomlValue::Kind::Table) return;
        for (const auto& [k, val] : v.table) {
            const auto step = w.member(k);
            walk_toml_keys<C>(val, w);
        }
    }
    static Result<void> read_json(json::PullReader& r, Map& out) {
        auto k = r.peek_kind();
        if (!k) return std::move(k).error();
        if (*k != json::ValueKind::Object) return json_invalid_type(r, "a map");
        if (auto s = r.begin_object(); !s) return s;
        Map m;
        while (true) {
            auto key = r.next_key();
            if (!key) return std::move(key).error();
            if (!*key) break;
            std::string name(**key);
            Value x{};
            if (auto s = C::read_json(r, x); !s) return s;
            m.insert_or_assign(std::move(name), std::move(x));
        }
        out = std::move(m);
        return {};
    }
    static bool to_value(const Map& m, json::Value& out) {
        out = json::Value::object();
        for (const auto& [k, v] : m) {
            json::Value e;
            if (!C::to_value(v, e)) return false;
            out[std::string(k)] = std::move(e);
        }
        return true;
    }
    static bool write_text(json::TextWriter& w, const Map& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(k);
            if (!C::write_text(w, v)) return false;
        }
        w.end_object();
        return true;
    }
};

using StringMapCodec = MapCodec<StringCodec, std::map<std::string, std::string>>;

// A free-form JSON value (for example a route's request parameters): any TOML value is
// taken as its JSON equivalent (date-times as their text), any JSON value as it stands.
struct JsonValueCodec {
    static TomlStatus read_toml(const TomlValue& v, json::Value& out);
    static Result<void> read_json(json::PullReader& r, json::Value& out);
    static bool to_value(const json::Value& v, json::Value& out) {
        out = v;
        return true;
    }
    static bool write_text(json::TextWriter& w, const json::Value& v) {
        w.value(v);
        return true;
    }
};
// The JSON form of a TOML value; NaN and the infinities become null.
json::Value toml_to_json(const TomlValue& v);

// ---------------------------------------------------------------------------------------
// Record descriptions.

// ArrayRequired: may be left out of the table form, but must be given in the array form
// (an optional value that later required values follow).
enum class Need { Defaulted, Required, ArrayRequired };
enum class Omit { Never, WhenNone, WhenEmpty };
enum class Redact { None, Secret, UrlUserinfo };

inline constexpr std::string_view kRedacted = "[REDACTED]";
// Replaces the user information of a URL: "user:pass@" becomes "user:[REDACTED]@", a
// bare "token@" becomes "[REDACTED]@". Other URLs come back unchanged.
std::string redact_url_userinfo(std::string_view url);

template <class R>
struct FieldDesc {
    std::string_view key;
    Need need = Need::Defaulted;
    TomlStatus (*read_toml)(const TomlValue&, R&) = nullptr;
    void (*walk_toml)(const TomlValue&, KeyWalk&) = nullptr;
    Result<void> (*read_json)(json::PullReader&, R&) = nullptr;
    // Add the member to `obj` (or leave it out); false when the value cannot be written.
    bool (*to_value)(const R&, json::Value& obj, std::string_view key) = nullptr;
    bool (*write_text)(const R&, json::TextWriter&, std::string_view key) = nullptr;
};

template <class R>
struct RecordDesc {
    std::string_view name;  // "ServerConfig": expecting texts "struct ServerConfig", ...
    std::vector<FieldDesc<R>> fields;
};

namespace detail {
template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using owner = C;
    using type = T;
};

template <class T>
bool is_empty_value(const T& v) {
    if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;
    }
}

template <class T>
bool is_none(const T& v) {
    if constexpr (requires { v.has_value(); }) {
        return !v.has_value();
    } else {
        return false;
    }
}

// The management-text form of a credential.
template <class T>
bool write_redacted(json::TextWriter& w, const T& v, Redact how) {
    auto one = [&](const std::string& s) {
        if (how == Redact::Secret) {
            w.string(s.empty() ? std::string_view() : kRedacted);
        } else {
            w.string(redact_url_userinfo(s));
        }
    };
    if constexpr (std::is_same_v<T, std::string>) {
        one(v);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (v) {
            one(*v);
        } else {
            w.null();
        }
    } else {
        static_assert(sizeof(T) == 0, "only text fields can be redacted");
    }
    return true;
}
}  // namespace detail

// Default codec per member type.
template <class T, class = void>
struct DefaultCodec;
template <>
struct DefaultCodec<std::string> {
    using type = StringCodec;
};
template <>
struct DefaultCodec<bool> {
    using type = BoolCodec;
};
template <>
struct DefaultCodec<std::uint16_t> {
    using type = U16;
};
template <>
struct DefaultCodec<std::uint32_t> {
    using type = U32;
};
template <>
struct DefaultCodec<std::uint64_t> {
    using type = U64;
};
template <>
struct DefaultCodec<double> {
    using type = F64;
};
template <>
struct DefaultCodec<float> {
    using type = F32;
};
template <>
struct DefaultCodec<Timestamp> {
    using type = TimestampCodec;
};
template <>
struct DefaultCodec<std::map<std::string, std::string>> {
    using type = StringMapCodec;
};
template <class T>
struct DefaultCodec<std::optional<T>> {
    using type = OptionalCodec<typename DefaultCodec<T>::type, T>;
};
template <class T>
struct DefaultCodec<std::vector<T>> {
    using type = ListCodec<typename DefaultCodec<T>::type, T>;
};
template <class E>
struct DefaultCodec<E, std::enable_if_t<std::is_enum_v<E>>> {
    using type = EnumCodec<E>;
};
template <class R>
struct RecordCodec;
template <class R>
struct DefaultCodec<R, std::void_t<decltype(R::describe())>> {
    using type = RecordCodec<R>;
};

namespace detail {
template <class Codec, class T>
struct pick_codec {
    using type = Codec;
};
template <class T>
struct pick_codec<void, T> {
    using type = typename DefaultCodec<T>::type;
};
}  // namespace detail

struct FieldOptions {
    Need need = Need::Defaulted;
    Omit omit = Omit::Never;
    Redact redact = Redact::None;
};
inline constexpr FieldOptions required{Need::Required};
inline constexpr FieldOptions omit_none{Need::Defaulted, Omit::WhenNone};
inline constexpr FieldOptions omit_empty{Need::Defaulted, Omit::WhenEmpty};
inline constexpr FieldOptions secret{Need::Defaulted, Omit::Never, Redact::Secret};
inline constexpr FieldOptions required_secret{Need::Required, Omit::Never, Redact::Secret};
inline constexpr FieldOptions url_userinfo{Need::Defaulted, Omit::Never, Redact::UrlUserinfo};
inline constexpr FieldOptions required_url_userinfo{Need::Required, Omit::Never, Redact::UrlUserinfo};

// One field of record R: `field<&R::member>("key")`, or with an explicit codec
// `field<&R::member, Usize>("key")`. Omission and redaction are part of the options and
// fixed per field at compile time.
template <auto Member, class Codec = void, FieldOptions Opt = FieldOptions{}>
auto field(std::string_view key) {
    using Traits = detail::member_traits<decltype(Member)>;
    using R = typename Traits::owner;
    using T = typename Traits::type;
    using C = typename detail::pick_codec<Codec, T>::type;
    FieldDesc<R> f;
    f.key = key;
    f.need = Opt.need;
    f.read_toml = [](const TomlValue& v, R& r) -> TomlStatus { return C::read_toml(v, r.*Member); };
    f.walk_toml = [](const TomlValue& v, KeyWalk& w) { walk_toml_keys<C>(v, w); };
    f.read_json = [](json::PullReader& p, R& r) -> Result<void> { return C::read_json(p, r.*Member); };
    f.to_value = [](const R& r, json::Value& obj, std::string_view k) -> bool {
        const T& v = r.*Member;
        if constexpr (Opt.omit == Omit::WhenNone) {
            if (detail::is_none(v)) return true;
        }
        if constexpr (Opt.omit == Omit::WhenEmpty) {
            if (detail::is_empty_value(v)) return true;
        }
        json::Value out;
        if (!C::to_value(v, out)) return false;
        obj[std::string(k)] = std::move(out);
        return true;
    };
    f.write_text = [](const R& r, json::TextWriter& w, std::string_view k) -> bool {
        const T& v = r.*Member;
        if constexpr (Opt.omit == Omit::WhenNone) {
            if (detail::is_none(v)) return true;
        }
        if constexpr (Opt.omit == Omit::WhenEmpty) {
            if (detail::is_empty_value(v)) return true;
        }
        w.key(k);
        if constexpr (Opt.redact != Redact::None) {
            return detail::write_redacted(w, v, Opt.redact);
        } else {
            return C::write_text(w, v);
        }
    };
    return f;
}

// The generic record reader and writers over a description (non-template core).
namespace detail {
template <class R>
struct RecordOps {
    static TomlStatus read_toml(const RecordDesc<R>& d, const TomlValue& v, R& out) {
        R rec{};
        if (v.kind == TomlValue::Kind::Table) {
            std::vector<bool> seen(d.fields.size(), false);
            for (const auto& [k, val] : v.table) {
                for (std::size_t i = 0; i < d.fields.size(); ++i) {
                    if (d.fields[i].key != k) continue;
                    seen[i] = true;
                    if (auto s = d.fields[i].read_toml(val, rec); !s) return std::move(s).error().under(k, val);
                    break;
                }
            }
            for (std::size_t i = 0; i < d.fields.size(); ++i)
                if (!seen[i] && d.fields[i].need == Need::Required)
                    return toml_fail_at(v, missing_field_text(d.fields[i].key));
        } else if (v.kind == TomlValue::Kind::Array) {
            const std::size_t n = v.array.size();
            for (std::size_t i = 0; i < d.fields.size(); ++i) {
                if (i < n) {
                    if (auto s = d.fields[i].read_toml(v.array[i], rec); !s) return s;
                } else if (d.fields[i].need != Need::Defaulted) {
                    return toml_fail(invalid_length_text(i, with_elements(d)));
                }
            }
            if (n > d.fields.size()) return toml_fail(invalid_length_text(n, "fewer elements in array"));
        } else {
            return toml_invalid_type(v, struct_text(d));
        }
        out = std::move(rec);
        return {};
    }

    // The keys the table form skips, and those of every field's value (table or array form).
    static void walk_toml(const RecordDesc<R>& d, const TomlValue& v, KeyWalk& w) {
        if (v.kind == TomlValue::Kind::Table) {
            for (const auto& member : v.table) {
                const FieldDesc<R>* f = nullptr;
                for (const auto& candidate : d.fields)
                    if (candidate.key == member.first) f = &candidate;
                if (f == nullptr) {
                    w.unknown(member, keys(d));
                    continue;
                }
                const auto step = w.member(member.first);
                f->walk_toml(member.second, w);
            }
        } else if (v.kind == TomlValue::Kind::Array) {
            for (std::size_t i = 0; i < v.array.size() && i < d.fields.size(); ++i) {
                const auto step = w.element(i);
                d.fields[i].walk_toml(v.array[i], w);
            }
        }
    }
    static std::vector<std::string_view> keys(const RecordDesc<R>& d) {
        std::vector<std::string_view> out;
        out.reserve(d.fields.size());
        for (const auto& f : d.fields) out.push_back(f.key);
        return out;
    }

    static Result<void> read_json(const RecordDesc<R>& d, json::PullReader& p, R& out) {
        auto k = p.peek_kind();
        if (!k) return std::move(k).error();
        R rec{};
        if (*k == json::ValueKind::Object) {
            if (auto s = p.begin_object(); !s) return s;
            std::vector<bool> seen(d.fields.size(), false);
            while (true) {
                auto key = p.next_key();
                if (!key) return std::move(key).error();
                if (!*key) break;
                std::size_t i = 0;
                while (i < d.fields.size() && d.fields[i].key != **key) ++i;
                if (i == d.fields.size()) {
                    if (auto s = p.skip_value(); !s) return s;
                    continue;
                }
                if (seen[i]) return p.key_error(duplicate_field_text(d.fields[i].key));
                seen[i] = true;
                if (auto s = d.fields[i].read_json(p, rec); !s) return s;
            }
            for (std::size_t i = 0; i < d.fields.size(); ++i)
                if (!seen[i] && d.fields[i].need == Need::Required) return p.error(missing_field_text(d.fields[i].key));
        } else if (*k == json::ValueKind::Array) {
            if (auto s = p.begin_array(); !s) return s;
            bool open = true;
            for (std::size_t i = 0; i < d.fields.size(); ++i) {
                if (open) {
                    auto more = p.next_element();
                    if (!more) return std::move(more).error();
                    open = *more;
                }
                if (open) {
                    if (auto s = d.fields[i].read_json(p, rec); !s) return s;
                } else if (d.fields[i].need != Need::Defaulted) {
                    return p.error(invalid_length_text(i, with_elements(d)));
                }
            }
            if (open)
                if (auto s = p.end_array(); !s) return s;
        } else {
            return json_invalid_type(p, struct_text(d));
        }
        out = std::move(rec);
        return {};
    }

    static bool to_value(const RecordDesc<R>& d, const R& r, json::Value& out) {
        out = json::Value::object();
        for (const auto& f : d.fields)
            if (!f.to_value(r, out, f.key)) return false;
        return true;
    }

    static bool write_text(const RecordDesc<R>& d, json::TextWriter& w, const R& r) {
        w.begin_object();
        for (const auto& f : d.fields)
            if (!f.write_text(r, w, f.key)) return false;
        w.end_object();
        return true;
    }

    static std::string struct_text(const RecordDesc<R>& d) { return "struct " + std::string(d.name); }
    static std::string with_elements(const RecordDesc<R>& d) {
        return "struct " + std::string(d.name) + " with " + std::to_string(d.fields.size()) +
               (d.fields.size() == 1 ? " element" : " elements");
    }
};
}  // namespace detail

// The codec of a described record (R has `static const RecordDesc<R>& describe()`).
template <class R>
struct RecordCodec {
    static TomlStatus read_toml(const TomlValue& v, R& out) { return detail::RecordOps<R>::read_toml(R::describe(), v, out); }
    static void walk_toml(const TomlValue& v, KeyWalk& w) { detail::RecordOps<R>::walk_toml(R::describe(), v, w); }
    static Result<void> read_json(json::PullReader& p, R& out) {
        return detail::RecordOps<R>::read_json(R::describe(), p, out);
    }
    static bool to_value(const R& r, json::Value& out) { return detail::RecordOps<R>::to_value(R::describe(), r, out); }
    static bool write_text(json::TextWriter& w, const R& r) {
        return detail::RecordOps<R>::write_text(R::describe(), w, r);
    }
};

// ---------------------------------------------------------------------------------------
// Generic entry points, for any value that has a default codec.

template <class T, class C = typename DefaultCodec<T>::type>
TomlResult<T> read_toml(const TomlValue& v) {
    T out{};
    if (auto s = C::read_toml(v, out); !s) return std::move(s).error();
    return out;
}

template <class T, class C = typename DefaultCodec<T>::type>
Result<T> read_json(json::PullReader& p) {
    T out{};
    if (auto s = C::read_json(p, out); !s) return std::move(s).error();
    return out;
}

// The snapshot value of `v`; fails only for text that must be valid UTF-8 (paths).
template <class T, class C = typename DefaultCodec<T>::type>
Result<json::Value> to_value(const T& v) {
    json::Value out;
    if (!C::to_value(v, out)) return CoreError::config(kInvalidPathText);
    return out;
}

// Appends the management-API form of `v`.
template <class T, class C = typename DefaultCodec<T>::type>
Result<void> write_json(json::TextWriter& w, const T& v) {
    if (!C::write_text(w, v)) return CoreError::config(kInvalidPathText);
    return {};
}

// Management-API text of one value on its own.
template <class T, class C = typename DefaultCodec<T>::type>
std::string to_json_text(const T& v) {
    json::TextWriter w;
    (void)C::write_text(w, v);
    return std::move(w).text();
}

}  // namespace zarvex::core::config
