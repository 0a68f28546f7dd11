#pragma once
// Fields of answers that several converters map the same way between the dialects: token
// usage (cache counters included), the Responses incomplete reason, tool-call ids and
// arguments, and stream error objects.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zarvex::proxy::translation::detail {

using Value = nlohmann::json;

// Gemini function-call "args" as compact JSON text; "{}" when absent.
std::string gemini_arguments(const Value* args);

// "call_" and the index in decimal.
std::string call_id_text(std::uint64_t index);

// Usage of a chat chunk from Anthropic-style or chat-style counts. Anthropic's cache reads
// and writes join the prompt count, the reads also as prompt_tokens_details.cached_tokens.
Value chat_chunk_usage(const Value& usage);
// Usage of a whole chat completion from an Anthropic usage object.
Value chat_usage_from_anthropic(const Value* usage);
// Anthropic usage (input_tokens, output_tokens, cache_read_input_tokens) from chat counts.
Value anthropic_usage_from_chat(const Value* usage, bool with_output);
// The compact text of that value appended to `out`; written straight when the counts it
// reads are absent or counts, as they mostly are.
void append_anthropic_usage(std::string& out, const Value* usage, bool with_output);
// Responses usage from chat counts; `stream` takes the chunk's own total when it has one.
Value responses_usage_from_chat(const Value* usage, bool stream);

// Why a Responses answer is "incomplete", from the chat finish reason; null when it is not.
Value responses_incomplete_reason(const Value* finish_reason);

// A stream error in chat form, {"code","message","param","type"}, from any dialect's error
// event data (an object holding "error", or the error object itself).
Value chat_error_from(const Value& data);
// A chat stream error object: {"error":{...}}.
Value chat_error_body(const Value& data);

// The "error" object of a chat chunk, when the chunk is an error.
const Value* chunk_error(const Value& chunk);

}  // namespace zarvex::proxy::translation::detail
