/*
 * Writes the gateway's routing headers and reads prompt data out of a request. Routing values are
 * copied from a log row into RoutingHeaders, then written by one shared routine whose `replace`
 * flag is the only difference between the apply and add entry points. In the other direction,
 * header reads pass through header_value_str, which rejects text with non-visible bytes before
 * token ids are parsed from it. Prompt text from the JSON body is gathered word by word into a
 * single string.
 */
#include "gateway/pipeline/request_utils.hpp"

#include <algorithm>

#include "core/json/access.hpp"
#include "core/text/whitespace.hpp"
#include "gateway/pipeline/upstream_errors.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/translation/common.hpp"

namespace zarvex::gateway {

bool valid_header_value(std::string_view v) { return !net::has_control_bytes(v); }

namespace {

using Value = nlohmann::json;

// Sets one of this gateway's own headers, none of whose names is a standard field name:
// replacing any of that name, or added to a map known to hold none.
void set_own_header(net::http::Fields& headers, std::string_view name, std::string_view value, bool replace) {
    // set() first removes every field of that name, while insert() only adds, so inserting into a
    // map that already has the name would leave two.
    if (replace) {
        headers.set(boost::beast::string_view(name.data(), name.size()), boost::beast::string_view(value.data(), value.size()));
    } else {
        headers.insert(boost::beast::http::field::unknown, boost::beast::string_view(name.data(), name.size()),
                       boost::beast::string_view(value.data(), value.size()));
    }
}

void set_if_valid(net::http::Fields& headers, std::string_view name, const std::string& value, bool replace) {
    // A carriage return or line feed in a value could end the header line early, so such a value
    // is skipped whole rather than cut. Skipping writes nothing and removes nothing.
    if (!value.empty() && valid_header_value(value)) set_own_header(headers, name, value, replace);
}

void put_routing_headers(const RoutingHeaders& values, net::http::Fields& headers, bool replace) {
    set_if_valid(headers, "x-zarvex-provider", values.provider, replace);
    set_if_valid(headers, "x-zarvex-target", values.target, replace);
    set_if_valid(headers, "x-zarvex-model", values.model, replace);
    set_if_valid(headers, "x-zarvex-variant", values.variant, replace);
    // Needs no validity check because the value is one of two literals, so this header is written
    // even when the other four are skipped.
    set_own_header(headers, "x-zarvex-cache", values.cache_hit ? "HIT" : "MISS", replace);
}

// A string is taken whole; an array gives the "text" string of each object element.
void append_content(const Value* content, std::string& out) {
    // The member may be absent; like content that is neither string nor array, it then adds
    // nothing.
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

RoutingHeaders routing_headers_from_row(const RequestLogRow& row) {
    // Filled by position, so the order must follow the struct's fields: swapping two of the
    // strings would still compile and would mislabel the headers.
    return RoutingHeaders{row.provider, row.target, row.model, row.variant, row.cache_hit};
}

void apply_routing_headers(const RoutingHeaders& values, net::http::Fields* headers) {
    if (headers) put_routing_headers(values, *headers, true);
}

void add_routing_headers(const RoutingHeaders& values, net::http::Fields& headers) {
    put_routing_headers(values, headers, false);
}

std::optional<std::string_view> header_value_str(std::optional<std::string_view> value) {
    if (!value || net::has_non_visible_bytes(*value)) return std::nullopt;
    return value;
}

std::optional<std::string_view> header_text(const net::http::Fields& headers, std::string_view name) {
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return std::nullopt;
    // The result is a view into the map's own storage, so it must not be used after that field is
    // replaced or erased.
    return header_value_str(std::string_view(it->value().data(), it->value().size()));
}

std::optional<std::string> request_prompt_text(std::string_view body) {
    auto parsed = proxy::translation::parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::string out;
    out.reserve(std::min<std::size_t>(body.size(), 1024));
    const Value* messages = core::json::member(*parsed, "messages");
    // An array here settles the choice even when it yields no word: {"messages":[],"input":"hi"}
    // gives none, not "hi".
    if (messages && messages->is_array()) {
        for (const auto& message : *messages) {
            if (!message.is_object()) continue;
            if (auto role = core::json::string_member(message, "role")) append_normalized_words(*role, out);
            append_content(core::json::member(message, "content"), out);
        }
    } else {
        append_content(core::json::member(*parsed, "input"), out);
        append_content(core::json::member(*parsed, "prompt"), out);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

void append_normalized_words(std::string_view text, std::string& out) {
    for (std::string_view word : core::text::split_whitespace(text)) {
        // No space is ever written after the last word, so the text needs no trimming at the end.
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
}

std::optional<std::vector<std::uint32_t>> read_vllm_token_ids(const net::http::Fields& headers) {
    auto value = header_text(headers, kVllmTokenIdsHeader);
    if (!value) return std::nullopt;
    std::vector<std::uint32_t> ids;
    std::string_view rest = *value;
    while (true) {
        const std::size_t comma = rest.find(',');
        auto id = parse_decimal_u64(core::text::trim(rest.substr(0, comma)), UINT32_MAX);
        if (!id) return std::nullopt;
        ids.push_back(static_cast<std::uint32_t>(*id));
        // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing
        // and parse the last piece again without end. For "5,6" the first pass drops "5," and the
        // second stops here.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return ids;
}

}  // namespace zarvex::gateway
