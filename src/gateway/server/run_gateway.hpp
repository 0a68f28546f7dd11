#pragma once
// `zarvex gateway`: load and validate the bootstrap configuration, build the shared state,
// start the configuration watcher when managed, mount the router, serve until SIGINT or
// SIGTERM, then stop gracefully within the runtime's grace period.

#include "core/result.hpp"
#include "gateway/server/options.hpp"

namespace zarvex::gateway::server {

core::Result<void> run_gateway(const Args& args);

}  // namespace zarvex::gateway::server
