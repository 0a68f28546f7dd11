#pragma once
// The analytics and uptime endpoints, one row each: the route, the query record it reads and
// the function that turns the record into its one statement.

#include <span>
#include <string_view>

#include "control/analytics/analytics_client.hpp"

namespace zarvex::control {

struct AnalyticsRoute {
    std::string_view path;
    AnalyticsEndpoint endpoint;
};

// usage and cost (request_logs), invocations (request_logs with request_payloads), uptime
// (provider_health_events).
std::span<const AnalyticsRoute> analytics_routes();

// The objective written into the uptime statement: 0.99 when absent, clamped to
// [0.0001, 1]. At 1 the allowed failure rate is zero and ClickHouse computes the burn of a
// division by zero. Not-finite values have no objective (the request is refused).
std::optional<double> uptime_objective(std::optional<double> sla);

}  // namespace zarvex::control
