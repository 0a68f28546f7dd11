/*
 * Turns the text of a failed upstream send into the error the client receives, and reads how long
 * a provider asks to wait. Classification works on text alone: translation refusals are tried
 * first, then queue failures, and the remainder becomes a 502. Since the prefixes and markers are
 * matched literally, rewording an error where it is raised changes the status and code sent to the
 * client.
 */
#include "gateway/edge/send_errors.hpp"

#include <array>
#include <string>

#include "core/text/whitespace.hpp"
#include "gateway/edge/headers.hpp"

namespace zarvex::gateway::edge {
namespace {

constexpr std::string_view kConfigErrorPrefix = "config error: ";
constexpr std::string_view kUpstreamPrefix = "upstream error: ";
constexpr std::string_view kQueuePrefix = "provider queue";

struct TranslationRefusal {
    std::string_view marker;
    std::string_view code;
    std::string_view param;
};
// Refusals of request translation that the client can act on: the model cannot take what
// the request holds, or the request's prompt-cache option is wrong for the provider.
constexpr std::array<TranslationRefusal, 5> kTranslationRefusals = {{
    {"role_capability: ", "role_capability_unsupported", "messages"},
    {"unsupported_content_part: ", "unsupported_content_part", "messages"},
    {"gemini_interactions_unsupported: ", "gemini_interactions_unsupported", "messages"},
    {"prompt_cache_unsupported: ", "prompt_cache_unsupported", "cache_control"},
    {"prompt_cache: ", "invalid_prompt_cache", "cache_control"},
}};

}  // namespace

// Example: "upstream error: provider queue timed out" loses its first prefix and gives 429
// "queue_timeout" with the message "provider queue timed out". Taking substr of a text shorter
// than the prefix just yields a shorter piece, so short and empty texts simply fail to match.
std::optional<QueueRefusal> classify_queue_refusal(std::string_view text) {
    if (text.substr(0, kUpstreamPrefix.size()) == kUpstreamPrefix) text.remove_prefix(kUpstreamPrefix.size());
    if (text.substr(0, kQueuePrefix.size()) != kQueuePrefix) return std::nullopt;
    QueueRefusal r;
    r.message = std::string(text);
    // The order decides when a text holds both phrases: "dropped" wins over "timed out". Any other
    // queue text counts as a full queue.
    if (text.find("dropped") != std::string_view::npos) {
        r.status = 503;
        r.code = "queue_dropped";
    } else if (text.find("timed out") != std::string_view::npos) {
        r.status = 429;
        r.code = "queue_timeout";
    } else {
        r.status = 429;
        r.code = "queue_full";
    }
    return r;
}

std::optional<QueueRefusal> classify_queue_refusal(const core::CoreError& error) {
    return classify_queue_refusal(std::string_view(error.display()));
}

ApiError send_error_to_api_error(std::string_view text) {
    if (text.starts_with(kConfigErrorPrefix)) {
        const std::string_view rest = text.substr(kConfigErrorPrefix.size());
        // The order of rows does not matter, because each marker includes its colon:
        // "prompt_cache: " cannot match a text that begins "prompt_cache_unsupported: ". A config
        // error without a known marker leaves the loop and, not being a queue text either, ends as
        // a 502 with its prefix intact.
        for (const auto& row : kTranslationRefusals) {
            if (!rest.starts_with(row.marker)) continue;
            return api_errors::client_request_refused(row.code, row.param, rest.substr(row.marker.size()));
        }
    }
    if (auto queue = classify_queue_refusal(text)) {
        ApiError e = new_api_error(static_cast<std::uint16_t>(queue->status), queue->message);
        e.code = std::move(queue->code);
        return e;
    }
    return new_api_error(502, text);
}

net::http::Response classify_send_error(std::string_view error_text) {
    return render_api_error(send_error_to_api_error(error_text));
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text, std::uint64_t max) {
    // Only one sign is removed: "+30" gives 30, while "++30" fails at the second plus.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value cannot wrap. With the default limit
        // 18446744073709551615, a value of 1844674407370955161 may still take the digit 5 but not
        // 6.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> parse_retry_after_value(std::optional<std::string_view> value) {
    // Bytes are checked before trimming, so " 120 " gives 120, but a value with a byte outside
    // visible ASCII and tab is refused as a whole. An HTTP date passes this check and fails at its
    // first letter.
    value = header_value_str(value);
    if (!value) return std::nullopt;
    return parse_decimal_u64(core::text::trim(*value));
}

std::optional<std::uint64_t> parse_retry_after_secs(const net::http::Fields& headers) {
    return parse_retry_after_value(header_text(headers, "retry-after"));
}

}  // namespace zarvex::gateway::edge
