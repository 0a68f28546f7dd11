#pragma once
// The data plane's one bundle of shared state. Copying it copies handles, never data:
// every handler and task works on its own copy and sees the same tables. No member is
// replaced after construction; the swap cells are re-pointed by `apply_snapshot` and the
// tables change inside.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "balancer/health_state.hpp"
#include "core/config/gateway_config.hpp"
#include "gateway/admission/budgets.hpp"
#include "gateway/admission/provider_queues.hpp"
#include "gateway/admission/redis_stores.hpp"
#include "gateway/admission/target_slots.hpp"
#include "gateway/admission/usage_recorder.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/policy/policy_counters.hpp"
#include "gateway/request_log/request_log.hpp"
#include "gateway/responses/response_registry.hpp"
#include "gateway/routing/in_flight.hpp"
#include "gateway/runtime/compiled_runtime.hpp"
#include "gateway/runtime/engine_signals.hpp"
#include "gateway/signals/cache_telemetry.hpp"
#include "gateway/signals/health_events.hpp"
#include "gateway/state/compile_runtime.hpp"
#include "telemetry/metrics.hpp"
#include "net/async/swap_cell.hpp"
#include "net/runtime/stop_signal.hpp"
#include "proxy/send/upstream_sender.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::gateway::pipeline {
struct OutcomeContext;
}  // namespace zarvex::gateway::pipeline

namespace zarvex::gateway::state {

class BackgroundTasks;

struct GatewayState {
    std::shared_ptr<runtime::RuntimeCell> runtime;
    std::shared_ptr<std::atomic<bool>> draining;
    std::shared_ptr<proxy::EgressPolicyCell> egress_policy;
    std::shared_ptr<proxy::UpstreamClientPool> upstream_pool;
    // The upstream send of the attempts and the semantic cache; an attempt passes the
    // provider queue first when queueing is on.
    std::shared_ptr<proxy::UpstreamSender> upstream_sender;
    std::shared_ptr<admission::ProviderQueues> provider_queues;
    // The page of the metrics route: the gateway's own table first, then the blocks of
    // the engine gauges, the upstream pool and the cache telemetry.
    std::shared_ptr<telemetry::MetricsRegistry> metrics_registry;
    std::shared_ptr<metrics::GatewayMetrics> metrics;
    // Blocks, transforms and errors of the content policies and plugins.
    std::shared_ptr<policy::PolicyCounters> policy_counters;
    request_log::RequestLogSink request_log{nullptr, nullptr};
    // Health events of probes, status pages and finished requests (no sender without
    // ClickHouse at start-up).
    signals::HealthEventPublisher health_events;
    std::shared_ptr<admission::BudgetStore> budget_store;                 // absent without Redis
    std::shared_ptr<admission::UnpricedWarnings> unpriced_warnings;
    std::shared_ptr<admission::RateLimitStore> rate_limit_store;          // absent without Redis
    std::shared_ptr<admission::CacheStore> response_cache_store;          // absent without Redis
    admission::UsageSink usage;                                // no queue without Redis
    // Where the end of every relayed response is accounted: the request log and the usage
    // sink above, made once by the gateway's run routine after it builds the state (a state
    // without it accounts each response from those sinks directly).
    std::shared_ptr<const pipeline::OutcomeContext> outcome;
    std::shared_ptr<responses::ResponseRegistry> stored_responses;
    std::shared_ptr<admission::Cooldowns> target_cooldowns;
    std::shared_ptr<routing::InFlightTracker> in_flight;
    std::optional<balancer::HealthState> health_state;  // itself a shared handle: copies share the flags
    std::shared_ptr<admission::CircuitBreaker> circuit_breaker;
    std::shared_ptr<runtime::EngineSignalsCell> engine_signals;  // present only with metrics_scrape.enabled
    std::shared_ptr<signals::CacheTelemetryStore> kv_telemetry;
    // Starts and ends the cache-telemetry feeds (state/background_tasks.hpp).
    std::shared_ptr<BackgroundTasks> background_tasks;
    std::shared_ptr<std::atomic<std::uint64_t>> realtime_sessions;
    bool managed = false;

    // The runtime in force, kept alive for as long as the caller holds it.
    std::shared_ptr<const runtime::CompiledRuntime> current_runtime() const { return runtime->load(); }
    CompileContext compile_context() const { return CompileContext{in_flight, kv_telemetry}; }
};

// Seams of the construction; the defaults serve the gateway.
struct GatewayStateOptions {
    // Where the background writers, the usage-recorder workers and the provider-queue
    // workers run; required.
    boost::asio::any_io_executor background;
    proxy::UpstreamPoolHooks pool_hooks;
    // The upstream send of the attempts and the semantic cache; absent, the state's upstream
    // client pool sends (`proxy::new_pool_upstream_sender`). Tests script their own.
    std::shared_ptr<proxy::UpstreamSender> upstream_sender;
};

// Builds the state from the validated bootstrap configuration (host and port options
// applied) and the optional Redis URL. Starts the request-log writer when the logging
// section names ClickHouse and, with a Redis URL, the stores and the usage recorder.
// `managed` is false.
GatewayState build_gateway_state(const core::config::GatewayConfig& config, const std::optional<std::string>& redis_url,
                                 GatewayStateOptions options);

// What keeps a stopping gateway's contexts busy after its last request: the idle upstream
// connections of each context's client pool (their expiry timer), the provider queues'
// waiting workers and, with Redis, the usage recorder's waiting workers and the stores'
// connections (each keeps a read waiting). When `stop` fires and, later,
// `open_connections()` reads 0 (every request answered, so every usage record queued), this
// closes the usage queue, waits until its workers have written what it holds, ends the
// provider queues, closes the stores' connections and shuts down the pool of each of
// `contexts`, so the gateway exits then instead of at the end of the shutdown grace. Runs on
// the first of `contexts`.
void release_on_drain(const GatewayState& state, std::function<std::size_t()> open_connections,
                      std::vector<boost::asio::any_io_executor> contexts, net::StopSignal& stop);

}  // namespace zarvex::gateway::state
