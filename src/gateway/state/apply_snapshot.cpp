#include "gateway/state/apply_snapshot.hpp"

#include <chrono>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "gateway/state/background_tasks.hpp"

namespace zarvex::gateway::state {

namespace {
constexpr const char* kStateTarget = "zarvex_gateway::state";
}  // namespace

void warn_unset_provider_keys(const std::vector<core::config::ProviderConfig>& providers) {
    for (const auto& p : providers) {
        const auto unset = p.unset_key_variables(core::process_env);
        if (unset.empty()) continue;
        std::string names;
        for (const auto& name : unset) names += (names.empty() ? "" : ",") + name;
        core::log_warn(kStateTarget, "provider api key variable is unset", {{"provider", p.name}, {"env", names}});
    }
}

void apply_snapshot(const GatewayState& state, const core::config::GatewayConfig& config, std::uint64_t version) {
    // 1.-2. Registry limits, then pruning under them.
    state.stored_responses->ttl_secs().store(config.responses.registry_ttl_secs);
    state.stored_responses->max_entries().store(config.responses.registry_max_entries);
    responses::prune_response_registry(*state.stored_responses, state.stored_responses->now());
    // 3. Pool settings, in the order of construction.
    proxy::refresh_upstream_pool(*state.upstream_pool, config.timeouts);
    proxy::set_compatibility(*state.upstream_pool, config.compatibility);
    proxy::set_client_config(*state.upstream_pool, config.client);
    proxy::set_model_defaults(*state.upstream_pool, config.model_defaults);
    // 4. Egress policy: new name resolutions use it from here on.
    state.egress_policy->store(config.egress);
    // 5. Cache-telemetry feeds: the task owner restarts those whose settings changed (or
    // starts them for new providers).
    state.background_tasks->follow_cache_feeds(config.providers);
    // 6. The runtime: requests that loaded the previous one finish on it.
    warn_unset_provider_keys(config.providers);
    state.runtime->store(
        std::make_shared<const runtime::CompiledRuntime>(compile_runtime(config, state.compile_context())));
    // 7.-9. Breaker settings, pruning with the new window, and the slot count.
    const std::uint64_t entries = admission::apply_breaker_config(state.circuit_breaker.get(), config.breaker);
    // 10. Metrics.
    auto& m = *state.metrics;
    m.set(metrics::Gauge::breaker_entries, entries);
    m.set(metrics::Gauge::config_version, version);
    m.inc(metrics::Counter::config_reloads_total);
}

}  // namespace zarvex::gateway::state
