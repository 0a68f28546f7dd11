#pragma once
// The node's serving state as the control plane sets it on snapshot replies
// (`runtime::kNodeStateHeader`).

#include <optional>
#include <string_view>

#include "net/http/fields.hpp"

#include "gateway/runtime/node_identity.hpp"
#include "gateway/state/gateway_state.hpp"

namespace zarvex::gateway::state {

// The serving state a header value asks for: true for "draining" (any ASCII case), false
// for any other visible-ASCII-and-tab value (the empty one included), none for a value
// holding any other byte.
std::optional<bool> node_state_from_header(std::string_view value);

// Applies `x-zarvex-node-state` of a snapshot reply (its first value) to the draining
// flag; logs when the flag changes. A missing or unusable value changes nothing.
void apply_node_state(const GatewayState& state, const net::http::Fields& reply_headers);

}  // namespace zarvex::gateway::state
