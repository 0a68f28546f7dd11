#pragma once
// Request and response bodies as the converters hold them: shared bytes, JSON parsed with
// a depth bound, member reads and takes, message content as text, data URLs.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/access.hpp"

namespace zarvex::proxy::translation {

using Value = nlohmann::json;

// A request or response body: shared, never changed once built. A step that does not
// change a body hands the same buffer on.
using SharedBytes = std::shared_ptr<const std::string>;

inline SharedBytes make_bytes(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// One JSON document, or nothing when the text does not parse. Documents nested deeper
// than `kMaxJsonDepth` arrays and objects count as not parsing: reading, copying and
// writing such trees recurses once per level and would exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;
std::optional<Value> parse_json(std::string_view text);
// The text after one leading byte-order mark, which `parse_json` reads as white space.
inline std::string_view without_bom(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    return text;
}

// The member `key` of an object, or nullptr when `v` is not an object or lacks it.
inline const Value* find_member(const Value& v, std::string_view key) { return core::json::member(v, key); }
inline Value* find_member(Value& v, std::string_view key) { return core::json::member(v, key); }
// Removes `key` from an object and returns its value; nothing when absent.
std::optional<Value> take_member(Value& obj, std::string_view key);
// The string member `key`, or nothing when absent or not a string.
inline std::optional<std::string_view> string_at(const Value& v, std::string_view key) {
    return core::json::string_member(v, key);
}

// Message content joined into one plain text: a string as it is, the "text" strings of a
// list's objects concatenated, any other value as its compact JSON text, "" when absent.
std::string content_text(const Value* content);

// A JSON string value: a string's own text, any other value's compact JSON text, "{}" when
// absent.
Value json_to_string(const Value* v);

// Removes each listed key that is present.
void remove_request_keys(Value& obj, const std::array<std::string_view, 5>& keys);

// "data:<meta>,<data>": the media type (meta without one trailing ";base64") and the data,
// verbatim. Nothing when the text does not start with "data:" or holds no comma.
struct DataUrl {
    std::string_view media_type;
    std::string_view data;
};
std::optional<DataUrl> parse_data_url(std::string_view text);

}  // namespace zarvex::proxy::translation
