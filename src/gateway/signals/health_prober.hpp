#pragma once
// The active health prober: one task, started at gateway start-up whether or not probing
// is enabled, that reads the health settings afresh every round. While `health.enabled`
// is set, each round probes every provider of the current runtime (a liveness GET, or a
// one-token completion call for providers that ask for it), feeds each outcome into
// `HealthState` and the health-event publisher, and counts providers that go down or come
// back. Switching probing off clears every provider's health at the next round.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "balancer/health_state.hpp"
#include "core/config/provider_records.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/runtime/compiled_runtime.hpp"
#include "gateway/signals/health_events.hpp"
#include "net/async/semaphore.hpp"
#include "net/http_client/http_client.hpp"
#include "net/runtime/stop_signal.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::gateway::signals {

inline constexpr std::string_view kHealthTarget = "zarvex_gateway::health";

// What the prober reads and writes: the runtime in force (its providers and health
// settings, loaded every round), the health flags, the upstream clients, the event
// publisher and the down/recovered counters (none counted without metrics).
struct HealthProberHandles {
    std::shared_ptr<const runtime::RuntimeCell> runtime;
    balancer::HealthState health;  // a handle: copies share the flags
    std::shared_ptr<proxy::UpstreamClientPool> upstream_pool;
    HealthEventPublisher health_events;
    std::shared_ptr<metrics::GatewayMetrics> metrics;
};

struct ProbeRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // an LLM-call probe's JSON; none for a liveness GET
    HealthEventSource source = HealthEventSource::probe;
    bool operator==(const ProbeRequest&) const = default;
};

struct ProbeSpec {
    std::string provider;
    ProbeRequest request;
    net::HttpClient client;
};

struct ProbeResult {
    std::string provider;
    std::optional<std::uint16_t> status;
    std::uint32_t latency_ms = 0;
    balancer::ProbeClass cls = balancer::ProbeClass::Failure;
    HealthEventSource source = HealthEventSource::probe;
    bool timed_out = false;
};

// The provider's probe with the health `path`. A provider that asks for an LLM-call probe
// but lacks the model (or a key, other than ollama) gets the liveness probe and a warning.
ProbeRequest build_probe_request(const core::config::ProviderConfig& provider, std::string_view path);

// What one provider's probe needs: the request and the provider's upstream client; none
// (after a warning) when the client cannot be had.
std::optional<ProbeSpec> build_probe_client(proxy::UpstreamClientPool& pool, const core::config::ProviderConfig& provider,
                                            std::string_view path);

// The round's jitter window: a quarter of the interval, at most 2000 ms.
std::uint64_t jitter_window_ms(std::uint64_t interval_ms);
// The provider's fixed offset in the window: h = h * 31 + byte over the name (wrapping),
// modulo the window.
std::uint64_t probe_jitter_ms(std::string_view provider, std::uint64_t window_ms);

// How a probe waits out its jitter; the default sleeps on the caller's executor.
using JitterSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// One probe: the jitter is slept first, then a permit of the round is taken, so waiting
// providers never hold a permit that another could probe with; the permit is held from
// the request until the outcome is classified. Any status below 500 other than 429 is
// alive (401 and 404 included), 429 is rate limited, 500 and above and no reply fail.
boost::asio::awaitable<ProbeResult> probe_target(ProbeSpec spec, std::chrono::milliseconds timeout,
                                                 std::shared_ptr<net::Semaphore> permits,
                                                 std::chrono::milliseconds jitter, JitterSleep sleep);

HealthEvent classify_probe_outcome(const ProbeResult& result);

// One pass of the round loop: reads the health settings; disabled, clears the health
// state after an enabled round; enabled, probes every provider that is not backing off and
// records each result as it finishes. `was_enabled` carries across passes. Answers the
// pause before the next pass.
boost::asio::awaitable<std::chrono::milliseconds> run_probe_pass(const HealthProberHandles& handles, bool& was_enabled,
                                                                 const JitterSleep& sleep);

// The task: passes and pauses for ever (until the runtime's stop is requested).
boost::asio::awaitable<void> run_health_probe_round(HealthProberHandles handles, net::StopSignal* stop);

// Starts the task on a strand of `executor` and returns at once.
void start_health_prober(const HealthProberHandles& handles, const boost::asio::any_io_executor& executor,
                         net::StopSignal* stop);

}  // namespace zarvex::gateway::signals
