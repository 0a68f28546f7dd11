#pragma once
// The node's name and build towards the control plane, and the names of the headers that
// carry them (and the serving state the control plane sets on snapshot replies).

#include <optional>
#include <string>
#include <string_view>

namespace zarvex::gateway::runtime {

inline constexpr std::string_view kNodeIdHeader = "x-zarvex-node-id";
inline constexpr std::string_view kNodeRoleHeader = "x-zarvex-node-role";
inline constexpr std::string_view kNodeBuildHeader = "x-zarvex-node-build";
inline constexpr std::string_view kNodeStateHeader = "x-zarvex-node-state";
inline constexpr std::string_view kNodeRole = "gateway";
// Sent as `x-zarvex-node-build` beside the node id.
inline constexpr std::string_view kGatewayBuild = "0.1.0";

// ZARVEX_NODE_ID, else HOSTNAME, each trimmed of white space; none when neither gives text.
// Reads the environment on every call.
std::optional<std::string> resolve_node_id();

}  // namespace zarvex::gateway::runtime
