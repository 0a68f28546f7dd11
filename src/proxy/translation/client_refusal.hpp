#pragma once
// Refusals caused by the client's own request: built as Config errors carrying the code and
// param of the 400 answer, and recognised again by that code.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace zarvex::proxy::translation {

using core::CoreError;

// The refusal for a content part that `upstream` ("gemini generateContent",
// "interactions") cannot carry; `part_type` absent when the part has no string "type".
CoreError unsupported_part_error(std::string_view upstream, std::optional<std::string_view> part_type);

// Refusals caused by the client's own request (a turn order the provider's role profile
// cannot carry, a content part the upstream has no equivalent for, an endpoint without an
// Interactions equivalent, a bad or misplaced prompt-cache option). They are Config errors
// whose text starts with the refusal's tag and ": ", and they carry the code and param of
// the 400 answer in the error value. The caller answers them with 400 and must not count
// them against the target: sending the same request to the same target again would be
// refused the same way, and the target is healthy.
enum class RefusalKind : std::uint8_t {
    RoleCapability,
    UnsupportedContentPart,
    InteractionsUnsupported,
    PromptCacheUnsupported,
    InvalidPromptCache,
};
// "{tag}: {detail}" as a Config error carrying the refusal's code and param.
CoreError refusal_error(RefusalKind kind, std::string_view detail);

struct ClientRefusal {
    std::string_view code;     // error code of the 400 answer
    std::string_view param;    // the request member at fault
    std::string_view message;  // the text after the tag and ": "
};
// Recognised by the code in the error value only, never by the text.
std::optional<ClientRefusal> client_refusal(const CoreError& e);
inline bool is_client_refusal(const CoreError& e) { return client_refusal(e).has_value(); }

}  // namespace zarvex::proxy::translation
