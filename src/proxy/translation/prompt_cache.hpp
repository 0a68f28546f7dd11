#pragma once
// Anthropic prompt-cache markers requested by the client's top-level "cache_control"
// option: {"enabled": true, "ttl": "5m"|"1h", "breakpoints": ["system", "tools", "messages"]}.

#include <string_view>

#include "core/config/provider_kind.hpp"
#include "core/result.hpp"
#include "proxy/translation/client_refusal.hpp"
#include "proxy/translation/json_body.hpp"

namespace zarvex::proxy::translation {

using core::Result;

// Takes the option out of the upstream body and places the markers it asks for. The option
// is refused for every provider kind but anthropic. A body without the option, or that is
// not a JSON object, comes back as the same buffer.
Result<SharedBytes> apply_prompt_cache(const SharedBytes& body, core::config::ProviderKind kind);

// The same on a parsed body in place; true when the option was there (and taken out).
Result<bool> apply_prompt_cache_value(Value& body, core::config::ProviderKind kind);

// The three breakpoints; each leaves an entry that already carries "cache_control" alone.
void cache_system(Value& body, const Value& marker);
void cache_last_tool(Value& body, const Value& marker);
void cache_last_message(Value& body, const Value& marker);

CoreError encode_prompt_cache_error(std::string_view what);

}  // namespace zarvex::proxy::translation
