#pragma once
// Reading a request or reply body as one JSON value, for the content policies.

#include <optional>
#include <string_view>

#include "core/json/writer.hpp"

namespace zarvex::gateway::policy {

// Deep enough that a real body is never taken for "not JSON" (which would skip a policy).
inline constexpr std::size_t kPolicyJsonDepthLimit = 512;

// The whole text as one JSON value (white space may follow it); none otherwise.
std::optional<core::json::Value> parse_json_body(std::string_view text);

}  // namespace zarvex::gateway::policy
