#pragma once
// Small pieces every request pipeline shares: the routing headers of a proxied response,
// the prompt text the semantic cache embeds, client-supplied prompt token ids, and the
// reading of a header as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/request_log/request_log.hpp"
#include "net/http/request.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::gateway {

inline constexpr std::string_view kVllmTokenIdsHeader = "x-zarvex-vllm-token-ids";

// What a response tells the client about the target that served it, copied from the row.
struct RoutingHeaders {
    std::string provider;
    std::string target;
    std::string model;
    std::string variant;
    bool cache_hit = false;
};

RoutingHeaders routing_headers_from_row(const RequestLogRow& row);

// True when no byte is a control character other than tab (below 0x20, or 0x7F).
bool valid_header_value(std::string_view value);

// Sets (replacing) "x-zarvex-provider", "-target", "-model" and "-variant" for each text
// that is not empty and is a valid header value (nothing below 0x20 but tab, no 0x7F),
// and always "x-zarvex-cache" ("HIT" or "MISS"). A null map is left alone.
void apply_routing_headers(const RoutingHeaders& values, net::http::Fields* headers);
// The same headers added to a map that holds none of them yet (a response being built),
// without looking for ones to replace.
void add_routing_headers(const RoutingHeaders& values, net::http::Fields& headers);

// The header value as text when every byte is a tab or visible ASCII (0x20-0x7E); none
// when absent or holding any other byte. Not trimmed.
std::optional<std::string_view> header_value_str(std::optional<std::string_view> value);
// The first value of `name` in `headers`, through `header_value_str`.
std::optional<std::string_view> header_text(const net::http::Fields& headers, std::string_view name);

// The words of a request's prompt: the roles and contents of "messages" (an array), or
// else "input" then "prompt"; strings and the "text" of content parts. None for a body
// that is not a JSON object or holds no word.
std::optional<std::string> request_prompt_text(std::string_view body);

// Appends the Unicode-white-space separated words of `text`, one space before each word
// when `out` is not empty.
void append_normalized_words(std::string_view text, std::string& out);

// The ids of the first "x-zarvex-vllm-token-ids" value: comma-separated unsigned 32-bit
// decimals (white space around each, an optional "+"). None when absent, not visible
// ASCII, or when any piece is not such a number.
std::optional<std::vector<std::uint32_t>> read_vllm_token_ids(const net::http::Fields& headers);

}  // namespace zarvex::gateway
