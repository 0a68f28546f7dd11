/*
 * Starts, restarts and ends the cache-telemetry feeds under one mutex, and picks out of the
 * gateway state what each signal task works with.
 */
#include "gateway/state/background_tasks.hpp"

#include "gateway/state/gateway_state.hpp"

namespace zarvex::gateway::state {

void BackgroundTasks::follow_cache_feeds(const std::vector<core::config::ProviderConfig>& providers) {
    std::lock_guard lock(mutex_);
    if (stopped_ || !telemetry_) return;
    signals::start_cache_telemetry(*telemetry_, providers);
}

void BackgroundTasks::stop() {
    std::lock_guard lock(mutex_);
    // Set under the lock that `follow_cache_feeds` holds while starting feeds: a snapshot applied
    // during shutdown either has its feeds ended below or sees the flag and starts none.
    stopped_ = true;
    if (telemetry_) telemetry_->stop_feeds();
}

void BackgroundTasks::stop_with(net::StopSignal& signal) {
    // `shared_from_this` throws unless a shared pointer already owns the object, so this cannot be
    // called from the constructor.
    signal.on_stop([self = shared_from_this()] { self->stop(); });
}

signals::HealthProberHandles health_prober_handles(const GatewayState& state) {
    return signals::HealthProberHandles{state.runtime, *state.health_state, state.upstream_pool, state.health_events,
                               state.metrics};
}

signals::EngineScraperHandles engine_scraper_handles(const GatewayState& state) {
    return signals::EngineScraperHandles{state.runtime, state.upstream_pool, state.engine_signals, state.metrics};
}

signals::StatusPageHandles status_page_handles(const GatewayState& state) {
    return signals::StatusPageHandles{state.runtime, state.health_events, state.metrics};
}

signals::AdaptiveReportHandles adaptive_report_handles(const GatewayState& state) {
    return signals::AdaptiveReportHandles{state.runtime, state.in_flight};
}

}  // namespace zarvex::gateway::state
