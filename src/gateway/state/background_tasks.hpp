#pragma once
// The start and end of the gateway's background tasks, on top of the state they read.
//
// The signal tasks (prober, engine scraper, status pages, adaptive report) are started by
// `run_gateway` with the handles taken here and end with the runtime's stop request. The
// cache-telemetry feeds (each provider's KV-event subscriber and LMCache poller) follow
// the configuration: `BackgroundTasks` is handed the providers at start-up and by every
// applied snapshot, restarts a feed whose settings changed, and ends every feed when the
// gateway stops.

#include <memory>
#include <mutex>
#include <vector>

#include "core/config/provider_records.hpp"
#include "gateway/signals/adaptive_report.hpp"
#include "gateway/signals/cache_telemetry.hpp"
#include "gateway/signals/engine_metrics.hpp"
#include "gateway/signals/health_prober.hpp"
#include "gateway/signals/status_pages.hpp"
#include "net/runtime/stop_signal.hpp"

namespace zarvex::gateway::state {

struct GatewayState;

// Owned by a shared pointer (the state's `background_tasks`).
class BackgroundTasks : public std::enable_shared_from_this<BackgroundTasks> {
public:
    explicit BackgroundTasks(std::shared_ptr<signals::CacheTelemetryStore> telemetry) : telemetry_(std::move(telemetry)) {}
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Starts the feeds the providers' `kv_events` and `lmcache` settings ask for and
    // restarts those whose settings changed (`start_cache_telemetry`); nothing once
    // stopped. Thread-safe.
    void follow_cache_feeds(const std::vector<core::config::ProviderConfig>& providers);
    // Ends every feed; later settings start none. Thread-safe; once is enough.
    void stop();
    // `stop` when `signal` is requested; the callback keeps the owner alive.
    void stop_with(net::StopSignal& signal);

private:
    std::shared_ptr<signals::CacheTelemetryStore> telemetry_;
    std::mutex mutex_;
    bool stopped_ = false;
};

// What each signal task reads of the state.
signals::HealthProberHandles health_prober_handles(const GatewayState& state);
signals::EngineScraperHandles engine_scraper_handles(const GatewayState& state);
signals::StatusPageHandles status_page_handles(const GatewayState& state);
signals::AdaptiveReportHandles adaptive_report_handles(const GatewayState& state);

}  // namespace zarvex::gateway::state
