#pragma once
// The published gauges of the self-hosted inference engines: one map, provider name to its
// engine's latest gauges, replaced whole at every sweep of the engine-metrics scraper
// (signals/engine_metrics.hpp) and read by routing, which adds a provider's queue depth to
// its targets' loads, and by the metrics page.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "net/async/swap_cell.hpp"

namespace zarvex::gateway::runtime {

// One engine's gauges from one sweep. The down record (every failed scrape) is the
// default value.
struct EngineMetrics {
    std::uint64_t queue_depth = 0;
    std::uint64_t running_requests = 0;
    std::optional<double> kv_cache_utilization;
    std::optional<double> generation_throughput;
    bool scrape_up = false;
    bool operator==(const EngineMetrics&) const = default;
};
// Provider name to its engine's gauges; replaced whole at every sweep.
using EngineMetricsMap = std::map<std::string, EngineMetrics, std::less<>>;
using EngineSignalsCell = net::SwapCell<EngineMetricsMap>;

}  // namespace zarvex::gateway::runtime
