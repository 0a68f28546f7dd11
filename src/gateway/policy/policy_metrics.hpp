#pragma once
// The content policies' block of the metrics page. Their counters are rows of the gateway's
// unlabelled counter table (metrics/gateway_metrics.hpp), whose page order interleaves
// subsystems and is fixed: the block adds each of `PolicyCounters` to the row of its name
// that the table wrote before it, so every name keeps one series in its place.

#include <memory>

#include "gateway/policy/policy_counters.hpp"
#include "telemetry/metrics.hpp"

namespace zarvex::gateway::policy {

// Registers the block; call it right after the gateway's own metrics are registered. A
// counter whose row is not on the page is left out.
void register_policy_metrics(telemetry::MetricsRegistry& registry, std::shared_ptr<const PolicyCounters> counters);

}  // namespace zarvex::gateway::policy
