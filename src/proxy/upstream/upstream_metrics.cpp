/*
 * Turns the upstream connection counters and the state of the egress-proxy members into metric
 * samples. `egress_samples` works only on the values it is given, while the collector fetches
 * fresh ones from the pool each time it runs and appends the result to the caller's list. Nothing
 * is cached between two runs.
 */
#include "proxy/upstream/upstream_metrics.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

namespace zarvex::proxy {

std::vector<telemetry::MetricSample> egress_samples(const std::optional<ConnectionCounts>& connections,
                                                    const std::vector<EgressProxySample>& proxies) {
    std::vector<telemetry::MetricSample> out;
    if (connections) {
        out.push_back(telemetry::scalar_sample(telemetry::MetricKind::counter, "zarvex_upstream_connections_total",
                                               "upstream connections established",
                                               static_cast<double>(connections->established)));
        out.push_back(telemetry::scalar_sample(telemetry::MetricKind::counter, "zarvex_upstream_connect_errors_total",
                                               "failed upstream connection attempts",
                                               static_cast<double>(connections->failed)));
    }
    constexpr std::string_view kRequests = "zarvex_egress_proxy_requests_total";
    constexpr std::string_view kRequestsHelp = "upstream requests sent through an egress proxy member, by outcome";
    for (const auto& p : proxies) {
        // Each member yields two samples, one per outcome, even when a count is 0, so both series
        // exist from the member's first appearance.
        for (const auto& [outcome, n] :
             {std::pair<const char*, std::uint64_t>{"ok", p.successes}, {"error", p.failures}}) {
            telemetry::MetricSample s = telemetry::scalar_sample(telemetry::MetricKind::counter, kRequests,
                                                                 kRequestsHelp, static_cast<double>(n));
            s.labels = {{"provider", p.provider}, {"proxy", p.label}, {"outcome", outcome}};
            out.push_back(std::move(s));
        }
    }
    // A second pass over the members keeps the samples of one metric name together: two members
    // give ok, error, ok, error and then two gauges, not a gauge between the counters.
    for (const auto& p : proxies) {
        telemetry::MetricSample s = telemetry::scalar_sample(
            telemetry::MetricKind::gauge, "zarvex_egress_proxy_quarantined",
            "1 while the egress proxy member is quarantined, 0 otherwise", p.quarantined ? 1.0 : 0.0);
        s.labels = {{"provider", p.provider}, {"proxy", p.label}};
        out.push_back(std::move(s));
    }
    return out;
}

std::shared_ptr<const telemetry::MetricsCollector> upstream_pool_collector(
    std::shared_ptr<const UpstreamClientPool> pool) {
    // The lambda holds a shared pointer, so the pool lives at least as long as the collector that
    // reads it.
    return telemetry::make_collector([pool = std::move(pool)](std::vector<telemetry::MetricSample>& out) {
        for (auto& s : egress_samples(upstream_connection_counts(), egress_proxy_snapshot(*pool))) {
            out.push_back(std::move(s));
        }
    });
}

}  // namespace zarvex::proxy
