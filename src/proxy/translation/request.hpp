#pragma once
// Translation of a client's request body into the provider's wire format. Chat
// completions is the pivot: every other pair is composed of converters meeting there,
// except Responses to Interactions, which has its own.
//
// Converters are pure functions over parsed JSON values. Those to Anthropic, from
// Anthropic and from Responses edit the client's object, so members they do not name pass
// through; those to Gemini generateContent and Interactions build a new body.

#include <optional>
#include <string>
#include <string_view>

#include "core/config/compatibility.hpp"
#include "core/result.hpp"
#include "proxy/translation/client_refusal.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/protocol.hpp"

namespace zarvex::proxy::translation {

using core::Result;
using core::config::CompatibilityConfig;

// The client's body in the upstream's format. Checks the turn order against the role
// profile, converts by the table row of the route, adds "max_tokens" for an Anthropic
// upstream and rewrites developer turns for a system-only profile. A body that is not JSON
// comes back as the same buffer. Refusals are Config errors (see `client_refusal`).
Result<SharedBytes> translate_request(ProtocolRoute route, const SharedBytes& body, const CompatibilityConfig& compat);

// The refusal of a route that no body can cross (an endpoint without an Interactions
// equivalent), decided before the body is looked at.
Result<void> check_route_convertible(ProtocolRoute route);

// The steps of `translate_request` after parsing, on the parsed body in place (the caller
// checks the route first). True when the body is no longer the client's: converted by a
// row, or a developer turn rewritten; false when it is untouched.
Result<bool> translate_request_value(ProtocolRoute route, Value& body, const CompatibilityConfig& compat);

// Developer turns become system turns for a Chat upstream under the system_only profile.
void apply_role_capability(Value& body, WireProtocol protocol, ProtocolRoute route);

CoreError encode_request_error(std::string_view what);

// Chat completions to Anthropic Messages.
Value chat_to_anthropic_request(Value body);
// Chat content to Anthropic content blocks (also used when writing Anthropic answers).
// `stringify_scalars` is true for system and developer turns.
Value::array_t chat_content_to_anthropic(const Value* content, bool stringify_scalars);
Value chat_part_to_anthropic_block(const Value& part);

// Anthropic Messages to chat completions.
Value anthropic_to_chat_request(Value body);
// The same from text to text for the usual request (a system text, turns whose content is
// a text, no tools, tool choice or prompt-cache option): byte for byte what `parse_json`,
// `anthropic_to_chat_request`, the developer-turn rewrite of a system-only profile, the
// model replaced by `model` when given and different, and `core::json::to_text` make of it.
// With `stream_usage`, a body whose "stream" is true also gets "stream_options" with
// "include_usage" true (a body with a "stream_options" of its own is left to the tree).
// Nothing for any other text, which then takes that road. With `unique_names` (for a text
// already outlined, where no object names a member twice) repeated names are not looked for.
std::optional<std::string> anthropic_to_chat_request_text(std::string_view text,
                                                          std::optional<std::string_view> model,
                                                          bool system_only, bool stream_usage = false,
                                                          bool unique_names = false);
Value::array_t anthropic_content_blocks(const Value* content);

// OpenAI Responses to chat completions.
Value responses_to_chat_request(Value body);

// Chat completions to Gemini generateContent.
Result<Value> chat_to_gemini_request(Value body);
Result<Value::array_t> chat_content_to_gemini_parts(const Value* content);
Result<Value> part_to_gemini_part(const Value& part);
Value::array_t tools_to_function_declarations(const Value::array_t& tools);

// Chat completions and Responses to Gemini Interactions.
Result<Value> chat_to_interactions_request(Value body);
Result<Value> responses_to_interactions_request(Value body);
Result<Value::array_t> content_to_interactions_parts(const Value* content);
Result<Value> part_to_interactions_part(const Value& part);

}  // namespace zarvex::proxy::translation
