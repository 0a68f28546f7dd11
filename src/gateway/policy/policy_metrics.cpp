/*
 * Adds each policy counter into the first unlabelled sample of its name, in a collector that
 * changes only samples already in the list.
 */
#include "gateway/policy/policy_metrics.hpp"

#include <string_view>
#include <vector>

namespace zarvex::gateway::policy {

void register_policy_metrics(telemetry::MetricsRegistry& registry, std::shared_ptr<const PolicyCounters> counters) {
    if (!counters) return;
    registry.add(telemetry::make_collector([counters = std::move(counters)](std::vector<telemetry::MetricSample>& out) {
        for_each_policy_counter(*counters, [&](std::string_view name, std::uint64_t value) {
            for (auto& sample : out) {
                // A labelled sample is a different series even under the same name, so it is
                // passed over.
                if (sample.name != name || !sample.labels.empty()) continue;
                sample.value += static_cast<double>(value);
                break;
            }
        });
    }));
}

}  // namespace zarvex::gateway::policy
