#pragma once
// Whole answers converted back into the client's dialect, and the finish-reason maps.
//
// Every converter takes the parsed upstream body by value and cannot fail: missing or
// mistyped members take fixed defaults. Output objects keep their members sorted by key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/translation/protocol.hpp"

namespace zarvex::proxy::translation {

using Value = nlohmann::json;

// A whole answer (or, with `event_stream`, a whole buffered event stream) in the client's
// dialect. Bodies that are not JSON, and pairs without a conversion, come back unchanged.
std::string translate_response(ProtocolRoute route, std::string body, bool event_stream);
// The same over a shared body: the body itself comes back when nothing is converted.
std::shared_ptr<const std::string> translate_response(ProtocolRoute route, const std::shared_ptr<const std::string>& body,
                                                      bool event_stream);
// The converted body, or nothing when the body passes unchanged.
std::optional<std::string> translated_response_body(ProtocolRoute route, std::string_view body, bool event_stream);

// Anthropic Messages <-> chat completions.
Value anthropic_to_chat_response(Value body);
Value chat_to_anthropic_response(Value body);
// Anthropic stop_reason -> chat finish_reason ("end_turn" -> "stop", ...), null otherwise.
Value chat_finish_reason(const Value* stop_reason);
// Chat finish_reason -> Anthropic stop_reason ("stop" -> "end_turn", ...), null otherwise.
Value anthropic_stop_reason(const Value* finish_reason);
// The same as a name ("end_turn", "max_tokens" or "tool_use"), or none for null.
std::optional<std::string_view> anthropic_stop_reason_name(const Value* finish_reason);

// Chat completion -> Responses object.
Value chat_to_responses_response(Value body);

// Gemini generateContent -> chat completion.
Value gemini_to_chat_response(Value body);
Value gemini_finish_reason(const Value* reason);

// Gemini Interactions -> chat completion.
Value interactions_to_chat_response(Value body);
struct InteractionsUsage {
    std::uint64_t prompt = 0;
    std::uint64_t completion = 0;
    std::uint64_t total = 0;
};
InteractionsUsage interactions_usage(const Value* usage);
Value interactions_finish_reason(const Value* status);
Value fallback_call_id(std::uint64_t index);
// The id of an Interactions function-call step: its `call_id`, else its `id`, else the
// fallback id of call number `index`.
Value interactions_call_id(const Value* step, std::uint64_t index);

}  // namespace zarvex::proxy::translation
