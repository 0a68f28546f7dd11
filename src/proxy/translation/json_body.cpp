/*
 * Parses body text into value trees and does the small edits and text conversions that the
 * converters share. Bad or unexpected input mostly shows up as an empty optional or a fallback
 * value, so callers test the result instead of catching a parse error.
 */
#include "proxy/translation/json_body.hpp"

#include "core/json/pull_reader.hpp"
#include "core/json/writer.hpp"

namespace zarvex::proxy::translation {

std::optional<Value> parse_json(std::string_view text) {
    // A leading byte-order mark is read as white space, as before.
    text = without_bom(text);
    // The reader stops at the first byte that cannot continue the document and keeps
    // nothing of the input in its error, so junk costs one pass and no copy.
    core::json::PullReader reader(text, kMaxJsonDepth + 1);
    auto value = reader.read_value();
    if (!value || !reader.finish()) return std::nullopt;
    return std::move(value).value();
}

std::optional<Value> take_member(Value& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    // The value is moved out before the erase, which destroys the element `it` refers to.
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
            // Elements without a string "text" are skipped and no separator is added: texts "a"
            // and "b" around an image part give "ab".
            if (auto t = string_at(e, "text")) out.append(*t);
        }
        return out;
    }
    return core::json::to_text(*content);
}

Value json_to_string(const Value* v) {
    if (!v) return Value("{}");
    if (v->is_string()) return *v;
    // Writing the tree can throw; the caller then gets the same "{}" as for an absent value.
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
    // Only the first comma splits, so later ones stay in the data. "data:image/png;base64,AAAA"
    // gives "image/png" and "AAAA".
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view meta = rest.substr(0, comma);
    if (meta.size() >= b64.size() && meta.substr(meta.size() - b64.size()) == b64) {
        meta.remove_suffix(b64.size());
    }
    // Both members are views into `text`, so the caller must keep that buffer alive while using
    // them.
    return DataUrl{meta, rest.substr(comma + 1)};
}

}  // namespace zarvex::proxy::translation
