#pragma once
// The tables of live traffic that `GatewayState` shares and that outlive every runtime:
// in-flight counts, latencies and predictors, cache telemetry, engine metrics and the
// unpriced-model warnings (provider health is the balancer's `HealthState`; the response
// registry is in responses/; the circuit breaker, cooldowns and provider queues are in
// admission/; the cache telemetry is `CacheTelemetryStore` in signals/). Each keeps its own
// lock.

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
#include "gateway/signals/cache_telemetry.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::gateway {

using RouteTarget = std::pair<std::string, std::size_t>;  // (route key, target index)

// One inference engine's scraped gauges.
struct EngineMetrics {
    double queue_depth = 0;
    double running_requests = 0;
    std::optional<double> kv_cache_utilization;
    std::optional<double> generation_throughput;
    bool scrape_up = false;
};
using EngineMetricsMap = std::map<std::string, EngineMetrics>;
using EngineSignalsCell = net::SwapCell<EngineMetricsMap>;

// Last unpriced-model warning per model.
struct UnpricedWarnings {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> last;
};

}  // namespace zarvex::gateway
