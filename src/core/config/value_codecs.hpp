#pragma once
// Value codecs shared by the provider and route records: maps of any value codec, maps
// of free-form JSON values, and inline credentials that the management text replaces by
// a placeholder.

#include <map>
#include <optional>
#include <string>

#include "core/config/codec.hpp"

namespace zarvex::core::config {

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
            if (auto s = C::read_toml(val, x); !s) return std::move(s).error().under(k);
            m.insert_or_assign(k, std::move(x));
        }
        out = std::move(m);
        return {};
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

// Request parameters and other free-form fields.
using JsonMap = std::map<std::string, json::Value>;
using JsonMapCodec = MapCodec<JsonValueCodec, JsonMap>;

// The placeholder of a credential value in the management text.
inline constexpr std::string_view kCredentialPlaceholder = kRedacted;

// An inline credential: carried as stored in the snapshot value; in the management text a
// present value (the empty text included) becomes the placeholder and none stays null.
struct CredentialCodec {
    using Inner = OptionalCodec<StringCodec, std::string>;
    static TomlStatus read_toml(const TomlValue& v, std::optional<std::string>& out) { return Inner::read_toml(v, out); }
    static Result<void> read_json(json::PullReader& r, std::optional<std::string>& out) {
        return Inner::read_json(r, out);
    }
    static bool to_value(const std::optional<std::string>& s, json::Value& out) { return Inner::to_value(s, out); }
    static bool write_text(json::TextWriter& w, const std::optional<std::string>& s) {
        if (s) {
            w.string(kCredentialPlaceholder);
        } else {
            w.null();
        }
        return true;
    }
};

// Writes `v` through codec C under `key` of the snapshot object `root`; false when the
// value cannot be written (root unchanged).
template <class C, class T>
bool put_value(json::Value& root, std::string_view key, const T& v) {
    json::Value out;
    if (!C::to_value(v, out)) return false;
    root[std::string(key)] = std::move(out);
    return true;
}

// Appends `key` and `v` through codec C to the management text, or nothing when the value
// cannot be written.
template <class C, class T>
bool put_text(json::TextWriter& w, std::string_view key, const T& v) {
    json::TextWriter probe;
    if (!C::write_text(probe, v)) return false;
    w.key(key);
    w.raw(probe.text());
    return true;
}

}  // namespace zarvex::core::config
