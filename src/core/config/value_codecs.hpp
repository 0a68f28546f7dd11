#pragma once
// Value codecs shared by the provider and route records: maps of free-form JSON values,
// and inline credentials that the management text replaces by a placeholder.

#include <map>
#include <optional>
#include <string>

#include "core/config/codec.hpp"

namespace zarvex::core::config {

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

}  // namespace zarvex::core::config
