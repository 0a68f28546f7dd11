#pragma once
// The options of `zarvex gateway`, as the run routine receives them. The command line
// (src/app) binds each option straight to a member; the defaults live here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zarvex::gateway::server {

struct Args {
    std::string config = "zarvex.toml";
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> snapshot_url;
    std::uint64_t snapshot_poll_secs = 5;
    std::optional<std::string> redis_url;
    std::optional<std::string> admin_url;
    std::optional<std::string> admin_token;
    std::optional<std::string> internal_token;
};
using GatewayOptions = Args;

// The bearer token of snapshot polls: the internal token when given, else the admin token.
std::optional<std::string> snapshot_token(const Args& args);
// The interval between snapshot polls: at least one second.
std::chrono::seconds snapshot_poll_interval(const Args& args);

}  // namespace zarvex::gateway::server
