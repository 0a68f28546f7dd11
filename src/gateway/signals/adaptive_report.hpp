#pragma once
// The adaptive-routing report of a managed gateway: every 15 seconds, the decision
// counters, policy and per-target scores of every route balanced by the adaptive
// strategy, sent as one JSON document by POST to the control plane's
// `/internal/adaptive-telemetry` (derived from the snapshot URL). Observation only:
// nothing is retried or kept; a report without routes is sent once after the last
// adaptive route is gone.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "balancer/strategy.hpp"
#include "gateway/routing/in_flight.hpp"
#include "gateway/runtime/compiled_runtime.hpp"
#include "net/http_client/http_client.hpp"
#include "net/runtime/stop_signal.hpp"

namespace zarvex::gateway::signals {

inline constexpr std::chrono::seconds kAdaptiveReportPeriod{15};
inline constexpr std::chrono::seconds kAdaptiveReportTimeout{10};

// What the report reads: the runtime in force (its adaptive routes, loaded every tick) and
// the in-flight counts (none: every target reads 0).
struct AdaptiveReportHandles {
    std::shared_ptr<const runtime::RuntimeCell> runtime;
    std::shared_ptr<const routing::InFlightTracker> in_flight;
};

struct TargetLabel {
    std::string provider;
    std::string upstream_model;  // the route's model when the target names none
};

struct AdaptiveRouteReport {
    std::string model;
    balancer::AdaptiveStrategyReport report;
    std::vector<TargetLabel> target_labels;
};

// The report URL of a snapshot URL: cut at the first '?' or '#', trailing '/' removed,
// and a path ending in "/internal/snapshot" (exactly) turned into one ending in
// "/internal/adaptive-telemetry"; none for any other URL.
std::optional<std::string> adaptive_report_url(std::string_view snapshot_url);

// Every route of the current runtime whose strategy answers `adaptive_report`, ascending
// by model name (byte order).
std::vector<AdaptiveRouteReport> build_adaptive_report(const AdaptiveReportHandles& handles);
// The `AdaptiveReport` document: {"routes":[...]}, compact, keys in declared order.
std::string serialize_adaptive_report(const std::vector<AdaptiveRouteReport>& routes);

// "telemetry endpoint returned {code} {reason}" ("<unknown status code>" without one).
std::string telemetry_status_error(unsigned status);

// Derives the report URL and starts the reporter on `executor`, or logs why it does not.
// `token`, when given, is sent as the bearer credential (the internal token: the admin
// token never leaves the gateway with a report). With `process_stop` the task ends when
// the process stops. `period` is fixed in production.
void start_adaptive_telemetry(AdaptiveReportHandles handles, std::string_view snapshot_url,
                              std::optional<std::string> token, boost::asio::any_io_executor executor,
                              net::StopSignal* process_stop = nullptr,
                              std::chrono::milliseconds period = kAdaptiveReportPeriod);

// The task body; returns only when `stop` is requested, which also ends its wait at once.
boost::asio::awaitable<void> run_adaptive_telemetry(AdaptiveReportHandles handles, std::string url,
                                                    std::optional<std::string> token, net::HttpClient client,
                                                    std::chrono::milliseconds period,
                                                    std::shared_ptr<net::StopSignal> stop);

}  // namespace zarvex::gateway::signals
