#pragma once
// The start of the gateway's background tasks, on top of the state they read: the signal
// tasks (prober, engine scraper, status pages, adaptive report) are started by
// `run_gateway` with the handles taken here and end with the runtime's stop request.

#include "gateway/signals/adaptive_report.hpp"
#include "gateway/signals/engine_metrics.hpp"
#include "gateway/signals/health_prober.hpp"
#include "gateway/signals/status_pages.hpp"

namespace zarvex::gateway {

struct GatewayState;

// What each signal task reads of the state.
HealthProberHandles health_prober_handles(const GatewayState& state);
EngineScraperHandles engine_scraper_handles(const GatewayState& state);
StatusPageHandles status_page_handles(const GatewayState& state);
AdaptiveReportHandles adaptive_report_handles(const GatewayState& state);

}  // namespace zarvex::gateway
