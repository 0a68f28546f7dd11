#pragma once
// Provider status pages: when the bootstrap configuration names a `status_page_url` for
// some provider, one task polls, at a fixed period, the status document of every provider
// of the current runtime that has one, reads its `status.indicator` and reports each
// successful poll as a `status_page` health event; a page that is not operational also
// counts `zarvex_status_page_degraded_total`. Observation only: nothing here touches
// health flags or routing.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config/codec.hpp"
#include "core/config/gateway_config.hpp"
#include "core/result.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/runtime/compiled_runtime.hpp"
#include "gateway/signals/health_events.hpp"
#include "net/http_client/http_client.hpp"
#include "net/runtime/stop_signal.hpp"

namespace zarvex::gateway::signals {

// What the poller reads and writes: the runtime in force (its providers' pages, loaded
// every sweep), the event publisher and the degraded counter (none counted without metrics).
struct StatusPageHandles {
    std::shared_ptr<const runtime::RuntimeCell> runtime;
    HealthEventPublisher health_events;
    std::shared_ptr<metrics::GatewayMetrics> metrics;
};

inline constexpr std::string_view kStatusPageTarget = "zarvex_gateway::status_page";

// The document read: `{"status": {"indicator": "..."}}`; other keys are ignored, a
// declared key given twice is refused, and arrays holding the fields in order are read
// in place of the objects.
struct StatusIndicator {
    std::string indicator;  // absent reads as empty
    static const core::config::RecordDesc<StatusIndicator>& describe();
};
struct StatusJson {
    StatusIndicator status;  // required
    static const core::config::RecordDesc<StatusJson>& describe();
};

// The document of a page body; nothing but white space may follow it.
core::Result<StatusJson> parse_status_json(std::string_view body);

// The indicator without surrounding white space, lower-cased; empty or "none" is operational.
std::string normalize_status_indicator(std::string_view indicator);
inline bool is_operational(std::string_view normalized) { return normalized.empty() || normalized == "none"; }

// One sweep over the current runtime's status pages, one poll after the other, each
// bounded by `poll_limit` (request, head and body together).
boost::asio::awaitable<void> run_status_page_sweep(const StatusPageHandles& handles, const net::HttpClient& client,
                                                   std::chrono::milliseconds poll_limit);

// The task: a sweep at once, then one per period (missed ticks follow back to back).
// Returns when its HTTP client cannot be built, or at the runtime's stop request.
boost::asio::awaitable<void> run_status_page_poller(StatusPageHandles handles, std::chrono::milliseconds period,
                                                    net::StopSignal* stop);

// Starts the poller on a strand of `executor` when some provider of the bootstrap
// configuration has `status_page_url`; otherwise no task exists.
void start_status_pages(const core::config::GatewayConfig& config, const StatusPageHandles& handles,
                        const boost::asio::any_io_executor& executor, net::StopSignal* stop);

}  // namespace zarvex::gateway::signals
