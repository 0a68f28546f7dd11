#pragma once
// The LMCache poller of one provider: GET on the controller's occupancy endpoint every
// `refresh_secs` (the first at once), keeping the latest good answer in the provider's
// `LmCacheEntry`. A failed poll only counts; the entry keeps serving until it goes stale.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/signals/cache_telemetry.hpp"
#include "net/runtime/stop_signal.hpp"

namespace zarvex::gateway::signals {

// The controller's answer: {"occupancy": number, "cache_available": bool (default true)}
// (other members ignored, these two not repeated), or [occupancy] / [occupancy, available].
struct LmCacheSignal {
    float occupancy = 0.0f;  // clamped to 0..1
    bool cache_available = true;
};
core::Result<LmCacheSignal, std::string> parse_lmcache_signal(std::string_view body);

// The poll bound of one request, head and body together.
inline constexpr std::chrono::seconds kLmCachePollTimeout{10};

struct LmCachePollerSettings {
    std::string endpoint;
    std::chrono::milliseconds refresh{2000};  // at least 1 ms
};

// The task body; ends only when `stop` is requested (checked after each poll; it ends the
// wait between polls at once).
boost::asio::awaitable<void> run_lmcache_poller(LmCachePollerSettings settings, std::shared_ptr<LmCacheEntry> entry,
                                                std::shared_ptr<metrics::GatewayMetrics> metrics,
                                                std::shared_ptr<net::StopSignal> stop);

}  // namespace zarvex::gateway::signals
