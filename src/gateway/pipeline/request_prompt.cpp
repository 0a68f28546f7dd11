/*
 * Reduces a request to two forms of its prompt: plain text from the JSON body and token ids from a
 * header. Body text collects in one string that every field appends to through
 * append_normalized_words, so differences in white space alone do not change the result. Token ids
 * are all or nothing: one piece that fails to parse discards the whole list.
 */
#include "gateway/pipeline/request_prompt.hpp"

#include <algorithm>

#include "core/json/access.hpp"
#include "core/text/whitespace.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/edge/send_errors.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/translation/json_body.hpp"

namespace zarvex::gateway::pipeline {
namespace {

using Value = nlohmann::json;

// A string is taken whole; an array gives the "text" string of each object element.
void append_content(const Value* content, std::string& out) {
    if (!content) return;
    if (content->is_string()) {
        append_normalized_words(content->get_ref<const std::string&>(), out);
    } else if (content->is_array()) {
        for (const auto& part : *content) {
            if (auto text = core::json::string_member(part, "text")) append_normalized_words(*text, out);
        }
    }
}

}  // namespace

std::optional<std::string> request_prompt_text(std::string_view body) {
    auto parsed = proxy::translation::parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::string out;
    // The cap keeps a large body from reserving its full size up front; longer text simply grows
    // the string.
    out.reserve(std::min<std::size_t>(body.size(), 1024));
    const Value* messages = core::json::member(*parsed, "messages");
    if (messages && messages->is_array()) {
        for (const auto& message : *messages) {
            if (!message.is_object()) continue;
            if (auto role = core::json::string_member(message, "role")) append_normalized_words(*role, out);
            append_content(core::json::member(message, "content"), out);
        }
    } else {
        // Also reached when "messages" is present but not an array. Both members are appended, so
        // {"input":"a  b","prompt":"c"} gives "a b c".
        append_content(core::json::member(*parsed, "input"), out);
        append_content(core::json::member(*parsed, "prompt"), out);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

void append_normalized_words(std::string_view text, std::string& out) {
    for (std::string_view word : core::text::split_whitespace(text)) {
        // Testing `out` rather than the first word also separates successive calls: "user", then
        // "hi  there", gives "user hi there".
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
}

std::optional<std::vector<std::uint32_t>> read_vllm_token_ids(const net::http::Fields& headers) {
    return parse_vllm_token_ids(edge::header_text(headers, kVllmTokenIdsHeader));
}

std::optional<std::vector<std::uint32_t>> parse_vllm_token_ids(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::vector<std::uint32_t> ids;
    std::string_view rest = *value;
    while (true) {
        const std::size_t comma = rest.find(',');
        // On the last piece `comma` is npos, and substr then takes all that remains. "7, 42" is
        // read as "7" and " 42", the second trimmed to "42".
        auto id = edge::parse_decimal_u64(core::text::trim(rest.substr(0, comma)), UINT32_MAX);
        if (!id) return std::nullopt;
        ids.push_back(static_cast<std::uint32_t>(*id));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return ids;
}

}  // namespace zarvex::gateway::pipeline
