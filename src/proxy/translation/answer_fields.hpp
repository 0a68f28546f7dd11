#pragma once
// Small helpers shared by the response and stream converters: member reads with the
// converters' defaults, token-usage mapping between the dialects, stream error objects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/access.hpp"
#include "proxy/translation/sse.hpp"

namespace zarvex::proxy::translation::detail {

using Value = nlohmann::json;

inline const Value* at(const Value& v, std::string_view key) { return core::json::member(v, key); }
inline const Value* at(const Value* v, std::string_view key) { return v ? core::json::member(*v, key) : nullptr; }
inline const Value* ptr(const Value& v, std::string_view pointer) { return core::json::pointer(v, pointer); }
inline const Value* ptr(const Value* v, std::string_view pointer) { return v ? core::json::pointer(*v, pointer) : nullptr; }

// A number held as a non-negative integer.
inline bool is_count(const Value* v) {
    return v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0));
}
inline std::uint64_t count_or0(const Value* v) { return is_count(v) ? v->get<std::uint64_t>() : 0; }

inline bool is_string(const Value* v) { return v && v->is_string(); }
inline const std::string* str(const Value* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// A copy of `v`, or `fallback` when it is absent.
inline Value copy_or(const Value* v, Value fallback) { return v ? *v : std::move(fallback); }

// The first element of `v`'s "choices" (what the pointer "/choices/0" names).
inline const Value* first_choice(const Value& v) {
    const Value* choices = at(v, "choices");
    if (!choices) return nullptr;
    if (choices->is_array()) return choices->empty() ? nullptr : &(*choices)[0];
    return at(choices, "0");
}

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
