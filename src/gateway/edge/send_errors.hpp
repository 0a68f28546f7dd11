#pragma once
// What a failed upstream attempt tells the client: the mapping of send and provider-queue
// failures to refusals, and the reading of an upstream "retry-after".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "gateway/edge/api_error.hpp"
#include "net/http/request.hpp"

namespace zarvex::gateway::edge {

// The client answer for a queue refusal.
struct QueueRefusal {
    unsigned status = 0;
    std::string code;
    std::string message;
};
// A refusal when the send error's text (after an optional "upstream error: ") begins with
// "provider queue"; nothing for any other error.
std::optional<QueueRefusal> classify_queue_refusal(std::string_view error_text);
std::optional<QueueRefusal> classify_queue_refusal(const core::CoreError& error);

// The refusal for the text of a failed send: a request-translation refusal ("config
// error: " and a refusal marker) is a 400 with the translation's code, on "messages" (role
// capability, content part, Interactions) or "cache_control" (prompt cache), with the
// explanation after the marker; a provider-queue failure (also after "upstream error: ") is 503 queue_dropped,
// 429 queue_timeout or 429 queue_full; anything else a 502 carrying the whole text.
ApiError send_error_to_api_error(std::string_view error_text);
// `send_error_to_api_error`, rendered.
net::http::Response classify_send_error(std::string_view error_text);

// The first "retry-after" value as whole seconds: visible ASCII, trimmed, an optional "+"
// and decimal digits that fit 64 bits. None for anything else (HTTP dates included).
std::optional<std::uint64_t> parse_retry_after_secs(const net::http::Fields& headers);
// The same over one header value (none when absent).
std::optional<std::uint64_t> parse_retry_after_value(std::optional<std::string_view> value);

// Digits with an optional leading "+", at most `max`; none for an empty text, a sign
// alone, any other character or a larger value.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace zarvex::gateway::edge
