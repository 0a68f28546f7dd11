#pragma once
// The metrics page blocks of the gateway's signal sources: the upstream-engine gauges of
// the engine-metrics scraper and the ages of the cache-telemetry signals. Each source makes
// its rows at scrape time; `engine_gauge_collector` and `cache_telemetry_collector` turn a
// row source into a collector to register.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/metrics.hpp"

namespace zarvex::gateway::signals {

// One inference engine's gauges from the engine-metrics scraper.
struct EngineGaugeRow {
    std::string provider;
    double queue_depth = 0;
    double running_requests = 0;
    std::optional<double> kv_cache_utilization;
    std::optional<double> generation_throughput;
    bool scrape_up = false;
};
// The five upstream-engine gauges, one group per gauge, providers in the given order;
// nothing at all when `rows` is empty.
std::vector<telemetry::MetricSample> upstream_gauge_samples(const std::vector<EngineGaugeRow>& rows);
std::shared_ptr<const telemetry::MetricsCollector> engine_gauge_collector(
    std::function<std::vector<EngineGaugeRow>()> rows);

// One cache-telemetry signal: its provider, source ("vllm" or "lmcache") and age.
struct CacheTelemetryRow {
    std::string provider;
    std::string source;
    std::uint64_t age_seconds = 0;
};
// Whole seconds from `stored_ms` to `now_ms`, 0 when the stored time is later.
std::uint64_t telemetry_age_seconds(std::uint64_t now_ms, std::uint64_t stored_ms);
std::vector<telemetry::MetricSample> cache_telemetry_samples(const std::vector<CacheTelemetryRow>& rows);
std::shared_ptr<const telemetry::MetricsCollector> cache_telemetry_collector(
    std::function<std::vector<CacheTelemetryRow>()> rows);

}  // namespace zarvex::gateway::signals
