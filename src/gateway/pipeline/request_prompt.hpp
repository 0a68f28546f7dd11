#pragma once
// What a request carries of its prompt: the prompt text the semantic cache embeds
// and client-supplied prompt token ids.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/request.hpp"

namespace zarvex::gateway::pipeline {

inline constexpr std::string_view kVllmTokenIdsHeader = "x-zarvex-vllm-token-ids";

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
// The same from the header's first value as `edge::header_text` reads it.
std::optional<std::vector<std::uint32_t>> parse_vllm_token_ids(std::optional<std::string_view> value);

}  // namespace zarvex::gateway::pipeline
