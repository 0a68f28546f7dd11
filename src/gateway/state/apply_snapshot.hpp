#pragma once
// Brings a running gateway up to a new configuration in place: registry limits, pool
// settings, egress policy, KV feeds, the runtime (one atomic swap), breaker settings and
// pruning, and three metrics. Live-traffic tables keep their contents.

#include <cstdint>

#include "core/config/gateway_config.hpp"
#include "gateway/state/gateway_state.hpp"

namespace zarvex::gateway {

// Called only by the snapshot poller, one call at a time; never fails.
void apply_snapshot(const GatewayState& state, const core::config::GatewayConfig& config, std::uint64_t version);

}  // namespace zarvex::gateway
