#pragma once
// Brings a running gateway up to a new configuration in place: registry limits, pool
// settings, egress policy, the cache feeds' settings (handed to the state's task owner,
// which restarts a feed whose settings changed), the runtime (one atomic swap), breaker
// settings and pruning, and three metrics. Live-traffic tables keep their contents. A
// provider whose key variable is unset is logged.

#include <cstdint>
#include <vector>

#include "core/config/gateway_config.hpp"
#include "gateway/state/gateway_state.hpp"

namespace zarvex::gateway::state {

// Called only by the snapshot poller, one call at a time; never fails. Logs what
// `warn_unset_provider_keys` logs for the new providers.
void apply_snapshot(const GatewayState& state, const core::config::GatewayConfig& config, std::uint64_t version);

// One warning per provider whose key variables (`api_key_env`, or the `env` of its
// `api_keys` entries) are unset, naming them (the provider is then called without those
// keys). Run on every configuration the gateway takes up, the first one included.
void warn_unset_provider_keys(const std::vector<core::config::ProviderConfig>& providers);

}  // namespace zarvex::gateway::state
