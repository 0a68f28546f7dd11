#pragma once
// The inference-engine metrics scraper: while `metrics_scrape` is enabled at start-up, one
// task sweeps every provider of the current runtime at a fixed period, fetches
// `{api_base}{path}` through the provider's upstream client, reads four gauges from the
// Prometheus text and publishes all providers' results as one map. Routing adds a
// provider's queue depth to its targets' loads; the metrics page shows every entry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config/gateway_config.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/runtime/compiled_runtime.hpp"
#include "gateway/runtime/engine_signals.hpp"
#include "net/runtime/stop_signal.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::gateway::signals {

// What the scraper reads and writes: the runtime in force (its providers, loaded every
// sweep), the upstream clients, the engine map it publishes (none: nothing is published)
// and the sweep counter (none counted without metrics).
struct EngineScraperHandles {
    std::shared_ptr<const runtime::RuntimeCell> runtime;
    std::shared_ptr<proxy::UpstreamClientPool> upstream_pool;
    std::shared_ptr<runtime::EngineSignalsCell> engine_signals;
    std::shared_ptr<metrics::GatewayMetrics> metrics;
};

// The gauges read from a reachable page (`scrape_up` true). Counts are the alias sums
// rounded half away from zero and saturated, 0 when absent or not above 0; the KV-cache
// share is divided by 100 when above 1 (a percentage).
runtime::EngineMetrics parse_engine_metrics(std::string_view text);

// The page URL: `api_base` without its trailing "/"s, then `path` unchanged.
std::string engine_metrics_url(std::string_view api_base, std::string_view path);

// Swaps the new map in; nothing without a map.
void publish_engine_metrics(runtime::EngineSignalsCell* cell, runtime::EngineMetricsMap map);

struct ScrapeSettings {
    std::string path = "/metrics";
    std::chrono::milliseconds interval{5000};  // at least 1 s
    std::chrono::milliseconds timeout{2000};   // at least 1 s; the head of each page
};
ScrapeSettings scrape_settings(const core::config::MetricsScrapeConfig& config);

// One sweep over the current runtime's providers, published, and the sweep counted.
boost::asio::awaitable<void> run_metrics_sweep(const EngineScraperHandles& handles, const ScrapeSettings& settings);

// The task: a sweep at once, then one per period; sweeps that fell due during a long one
// follow back to back. Ends only when the runtime's stop is requested.
boost::asio::awaitable<void> run_metrics_scraper(EngineScraperHandles handles, ScrapeSettings settings,
                                                 net::StopSignal* stop);

// Starts the task on a strand of `executor` when `metrics_scrape.enabled` of the bootstrap
// configuration is set; otherwise nothing happens.
void start_metrics_scraper(const core::config::GatewayConfig& config, const EngineScraperHandles& handles,
                           const boost::asio::any_io_executor& executor, net::StopSignal* stop);

}  // namespace zarvex::gateway::signals
