/*
 * Helpers shared by the translators: depth-limited JSON parsing, taking or removing members of a
 * request, turning content and arguments into text, splitting data URLs, and writing and
 * recognising tagged refusal messages. They keep no state between calls. Parsing and lookup report
 * failure as an empty optional, and the caller picks the fallback. Data URL and refusal results
 * are views into the text they were read from, so that text must stay alive while they are used.
 */
#include "proxy/translation/common.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace zarvex::proxy::translation {

namespace {

// Deepest nesting of arrays and objects in `text`, counted outside strings, stopping once
// it passes `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash shields exactly one following character, so an escaped quote does not
            // end the string. Brackets inside strings are not counted: [{"a":"]]"}] has depth 2.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // Stopping here makes the result limit + 1 at most, which is all the caller needs to
            // know.
            if (deepest > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::optional<Value> parse_json(std::string_view text) {
    // The scan runs before the parser, so text that is too deep is refused without building a
    // tree. A depth of exactly kMaxJsonDepth still passes.
    if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return std::nullopt;
    // The last argument turns exceptions off; malformed text comes back as a discarded value
    // instead.
    Value v = Value::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// Moves the value out and removes its key, so a second call for the same key finds nothing. A
// member holding null is returned as a null value, which differs from the empty optional for a
// missing one.
std::optional<Value> take_member(Value& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    Value out = std::move(*it);
    obj.erase(it);
    return out;
}


std::string content_text(const Value* content) {
    if (!content) return {};
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array()) {
        std::string out;
        for (const auto& e : *content) {
            // Texts are joined without a separator and elements without a string "text" are passed
            // over: "a", an image and "b" give "ab".
            if (auto t = string_at(e, "text")) out.append(*t);
        }
        return out;
    }
    return core::json::to_text(*content);
}

Value json_to_string(const Value* v) {
    if (!v) return Value("{}");
    // A string is taken to be encoded already and is returned as it is; writing it again would add
    // a second layer of quotes. A missing value or a failed write gives "{}", so the caller gets a
    // string in every case.
    if (v->is_string()) return *v;
    try {
        return Value(core::json::to_text(*v));
    } catch (const std::exception&) {
        return Value("{}");
    }
}

void remove_request_keys(Value& obj, const std::array<std::string_view, 5>& keys) {
    if (!obj.is_object()) return;
    for (auto k : keys) {
        auto it = obj.find(k);
        if (it != obj.end()) obj.erase(it);
    }
}

std::optional<DataUrl> parse_data_url(std::string_view text) {
    constexpr std::string_view prefix = "data:";
    constexpr std::string_view b64 = ";base64";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = text.substr(prefix.size());
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view meta = rest.substr(0, comma);
    // The size check comes first because the subtraction would wrap round for a shorter text. From
    // "image/png;base64" the media type "image/png" remains. The data after the comma is neither
    // decoded nor checked.
    if (meta.size() >= b64.size() && meta.substr(meta.size() - b64.size()) == b64) {
        meta.remove_suffix(b64.size());
    }
    return DataUrl{meta, rest.substr(comma + 1)};
}

CoreError unsupported_part_error(std::string_view upstream, std::optional<std::string_view> part_type) {
    std::string what = part_type ? fmt::format("content part type '{}'", *part_type)
                                 : std::string("a content part with no 'type' field");
    return CoreError::config(fmt::format(
        "unsupported_content_part: the {} upstream has no equivalent for {}; remove it or route this model to a "
        "provider that accepts it",
        upstream, what));
}

std::optional<ClientRefusal> client_refusal(const CoreError& e) {
    if (e.kind() != CoreError::Kind::Config) return std::nullopt;
    struct Tag {
        std::string_view prefix;
        std::string_view code;
        std::string_view param;
    };
    // Encoding failures share the first and last tags but are the gateway's own faults.
    static constexpr std::string_view kEncodeFailure = "failed to encode request: ";
    static constexpr Tag kTags[] = {
        {"role_capability: ", "role_capability_unsupported", "messages"},
        {"unsupported_content_part: ", "unsupported_content_part", "messages"},
        {"gemini_interactions_unsupported: ", "gemini_interactions_unsupported", "messages"},
        {"prompt_cache_unsupported: ", "prompt_cache_unsupported", "cache_control"},
        {"prompt_cache: ", "invalid_prompt_cache", "cache_control"},
    };
    std::string_view m = e.message();
    for (const auto& t : kTags) {
        // The prefixes include ": ", so "prompt_cache: " cannot match a message that starts with
        // "prompt_cache_unsupported: ".
        if (m.substr(0, t.prefix.size()) != t.prefix) continue;
        std::string_view rest = m.substr(t.prefix.size());
        if (rest.substr(0, kEncodeFailure.size()) == kEncodeFailure) return std::nullopt;
        return ClientRefusal{t.code, t.param, rest};
    }
    return std::nullopt;
}

}  // namespace zarvex::proxy::translation
