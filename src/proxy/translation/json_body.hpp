#pragma once
// Helpers shared by the request and response converters.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json/access.hpp"
#include "core/result.hpp"

namespace zarvex::proxy::translation {

using Value = nlohmann::json;
using core::CoreError;
using core::Result;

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

// The refusal for a content part that `upstream` ("gemini generateContent",
// "interactions") cannot carry; `part_type` absent when the part has no string "type".
CoreError unsupported_part_error(std::string_view upstream, std::optional<std::string_view> part_type);

// Refusals caused by the client's own request (a turn order the provider's role profile
// cannot carry, a content part the upstream has no equivalent for, an endpoint without an
// Interactions equivalent, a bad or misplaced prompt-cache option). They are Config errors
// whose text starts with the refusal's tag and ": ", and they carry the code and param of
// the 400 answer in the error value. The caller answers them with 400 and must not count
// them against the target: sending the same request to the same target again would be
// refused the same way, and the target is healthy.
enum class RefusalKind : std::uint8_t {
    RoleCapability,
    UnsupportedContentPart,
    InteractionsUnsupported,
    PromptCacheUnsupported,
    InvalidPromptCache,
};
// "{tag}: {detail}" as a Config error carrying the refusal's code and param.
CoreError refusal_error(RefusalKind kind, std::string_view detail);

struct ClientRefusal {
    std::string_view code;     // error code of the 400 answer
    std::string_view param;    // the request member at fault
    std::string_view message;  // the text after the tag and ": "
};
// Recognised by the code in the error value only, never by the text.
std::optional<ClientRefusal> client_refusal(const CoreError& e);
inline bool is_client_refusal(const CoreError& e) { return client_refusal(e).has_value(); }

// Chat content to Anthropic content blocks (also used when writing Anthropic answers).
// `stringify_scalars` is true for system and developer turns.
Value::array_t chat_content_to_anthropic(const Value* content, bool stringify_scalars);
Value chat_part_to_anthropic_block(const Value& part);

}  // namespace zarvex::proxy::translation
