#include "proxy/translation/json_body.hpp"

#include <algorithm>

#include <fmt/format.h>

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
            if (auto t = string_at(e, "text")) out.append(*t);
        }
        return out;
    }
    return core::json::to_text(*content);
}

Value json_to_string(const Value* v) {
    if (!v) return Value("{}");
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
    if (meta.size() >= b64.size() && meta.substr(meta.size() - b64.size()) == b64) {
        meta.remove_suffix(b64.size());
    }
    return DataUrl{meta, rest.substr(comma + 1)};
}

namespace {

struct RefusalRow {
    RefusalKind kind;
    std::string_view tag;
    core::ErrorCode code;
};

constexpr RefusalRow kRefusals[] = {
    {RefusalKind::RoleCapability, "role_capability", {"role_capability_unsupported", "messages"}},
    {RefusalKind::UnsupportedContentPart, "unsupported_content_part", {"unsupported_content_part", "messages"}},
    {RefusalKind::InteractionsUnsupported, "gemini_interactions_unsupported", {"gemini_interactions_unsupported", "messages"}},
    {RefusalKind::PromptCacheUnsupported, "prompt_cache_unsupported", {"prompt_cache_unsupported", "cache_control"}},
    {RefusalKind::InvalidPromptCache, "prompt_cache", {"invalid_prompt_cache", "cache_control"}},
};

}  // namespace

CoreError refusal_error(RefusalKind kind, std::string_view detail) {
    const RefusalRow& row = kRefusals[static_cast<std::size_t>(kind)];
    std::string message;
    message.reserve(row.tag.size() + 2 + detail.size());
    message.append(row.tag).append(": ").append(detail);
    return CoreError::config(std::move(message)).with_code(row.code);
}

CoreError unsupported_part_error(std::string_view upstream, std::optional<std::string_view> part_type) {
    std::string what = part_type ? fmt::format("content part type '{}'", *part_type)
                                 : std::string("a content part with no 'type' field");
    return refusal_error(RefusalKind::UnsupportedContentPart,
                         fmt::format("the {} upstream has no equivalent for {}; remove it or route this model to a "
                                     "provider that accepts it",
                                     upstream, what));
}

std::optional<ClientRefusal> client_refusal(const CoreError& e) {
    if (e.kind() != CoreError::Kind::Config || !e.code()) return std::nullopt;
    for (const auto& row : kRefusals) {
        if (row.code.code != e.code()->code) continue;
        std::string_view rest = e.message();
        rest.remove_prefix(std::min(rest.size(), row.tag.size() + 2));
        return ClientRefusal{row.code.code, row.code.param, rest};
    }
    return std::nullopt;
}

}  // namespace zarvex::proxy::translation
