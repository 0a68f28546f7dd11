#pragma once
// The node's name towards the control plane and its serving state as the control plane
// sets it on snapshot replies.

#include <optional>
#include <string>
#include <string_view>

#include "net/http/fields.hpp"

#include "gateway/state/gateway_state.hpp"

namespace zarvex::gateway {

inline constexpr std::string_view kNodeIdHeader = "x-zarvex-node-id";
inline constexpr std::string_view kNodeRoleHeader = "x-zarvex-node-role";
inline constexpr std::string_view kNodeBuildHeader = "x-zarvex-node-build";
inline constexpr std::string_view kNodeStateHeader = "x-zarvex-node-state";
inline constexpr std::string_view kNodeRole = "gateway";

// ZARVEX_NODE_ID, else HOSTNAME, each trimmed of white space; none when neither gives text.
// Reads the environment on every call.
std::optional<std::string> resolve_node_id();

// The serving state a header value asks for: true for "draining" (any ASCII case), false
// for any other visible-ASCII-and-tab value (the empty one included), none for a value
// holding any other byte.
std::optional<bool> node_state_from_header(std::string_view value);

// Applies `x-zarvex-node-state` of a snapshot reply (its first value) to the draining
// flag; logs when the flag changes. A missing or unusable value changes nothing.
void apply_node_state(const GatewayState& state, const net::http::Fields& reply_headers);

}  // namespace zarvex::gateway
