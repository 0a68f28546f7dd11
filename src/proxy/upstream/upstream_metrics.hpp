#pragma once
// The upstream pool's block of the metrics page: the process-wide connection counters and,
// per egress-proxy member, its outcomes and quarantine. `upstream_pool_collector` reads the
// pool's own state at scrape time.

#include <memory>
#include <optional>
#include <vector>

#include "proxy/upstream/egress.hpp"
#include "proxy/upstream/pool.hpp"
#include "telemetry/metrics.hpp"

namespace zarvex::proxy {

// `zarvex_upstream_connections_total`, `zarvex_upstream_connect_errors_total` (when
// `connections` is given), then per member `zarvex_egress_proxy_requests_total` (labels
// proxy, outcome "ok"/"error") and `zarvex_egress_proxy_quarantined` (1 or 0); no member
// series without members.
std::vector<telemetry::MetricSample> egress_samples(const std::optional<ConnectionCounts>& connections,
                                                    const std::vector<EgressProxySample>& proxies);

// The block of `pool`: `upstream_connection_counts()` and `egress_proxy_snapshot(*pool)`.
std::shared_ptr<const telemetry::MetricsCollector> upstream_pool_collector(
    std::shared_ptr<const UpstreamClientPool> pool);

}  // namespace zarvex::proxy
