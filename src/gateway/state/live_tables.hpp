#pragma once
// The tables of live traffic that `GatewayState` shares and that outlive every runtime:
// in-flight counts, latencies and predictors, cache telemetry, the unpriced-model warnings
// (and, from signals/engine_metrics.hpp, the engine-metrics map) (provider health is the balancer's `HealthState`; the response
// registry is in responses/; the circuit breaker, cooldowns and provider queues are in
// admission/). Each keeps its own lock. The subsystems that fill them (handlers, signals)
// add their operations next to these; until then the tables hold what the state, the
// compilation and snapshot application need and answer neutrally: zero load, no cache signal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "balancer/signals.hpp"
#include "core/config/provider_records.hpp"
#include "core/config/server_records.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/routing/in_flight.hpp"
#include "gateway/signals/engine_metrics.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::gateway {

using RouteTarget = std::pair<std::string, std::size_t>;  // (route key, target index)

// KV-event and LMCache signals per provider. The feeds that fill it (a ZeroMQ subscriber,
// an LMCache poller) are started by `start_cache_telemetry`; which providers have a
// running feed is remembered so that no feed starts twice and none is stopped.
class CacheTelemetry {
public:
    explicit CacheTelemetry(std::shared_ptr<GatewayMetrics> metrics) : metrics_(std::move(metrics)) {}
    // A provider's value, none while its feed has reported nothing.
    std::optional<double> kv_overlap(const std::string& provider) const;
    std::optional<double> lmcache_score(const std::string& provider) const;
    // Providers with a running KV-event or LMCache feed (feed kind, provider name).
    std::set<std::pair<std::string, std::string>> running_feeds() const;
    // True when the feed was not running yet (it is now recorded as running).
    bool claim_feed(const std::string& kind, const std::string& provider);

private:
    std::shared_ptr<GatewayMetrics> metrics_;
    mutable std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> feeds_;
    std::map<std::string, double> kv_overlap_;
    std::map<std::string, double> lmcache_;
};

// Marks the KV-event and LMCache feeds of every provider that configures them. The feed
// tasks themselves arrive with the signal subsystem; until then a feed is only recorded.
void start_cache_telemetry(CacheTelemetry& telemetry, const std::vector<core::config::ProviderConfig>& providers);


// Last unpriced-model warning per model.
struct UnpricedWarnings {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> last;
};

}  // namespace zarvex::gateway
