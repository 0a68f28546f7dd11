#pragma once
// The tables of live traffic that `GatewayState` shares and that outlive every runtime:
// in-flight counts, latencies and predictors (provider
// health is the balancer's `HealthState`; the response registry is in responses/; the
// circuit breaker, cooldowns and provider queues are in admission/; the cache telemetry is
// `CacheTelemetryStore` and the engine-metrics map `EngineMetricsMap`, both in signals/).
// Each keeps its own lock.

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
#include "gateway/signals/engine_metrics.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::gateway {

using RouteTarget = std::pair<std::string, std::size_t>;  // (route key, target index)

}  // namespace zarvex::gateway
