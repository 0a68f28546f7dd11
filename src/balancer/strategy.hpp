#pragma once
// The interface every balancing strategy offers. One strategy object is shared by all
// request tasks of a compiled route and called concurrently: operations are const and each
// strategy keeps its changing state behind atomics or its own locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "balancer/selection.hpp"
#include "balancer/signals.hpp"

namespace zarvex::balancer {

// Decisions of the adaptive strategy.
struct AdaptiveSummary {
    std::uint64_t blend = 0;
    std::uint64_t exploration = 0;
    std::uint64_t fallback = 0;
    bool engaged = false;  // the way the latest pick went
};

struct AdaptiveTargetReport {
    std::uint64_t target = 0;
    float score = 0, latency_score = 0, cost_score = 0, load_score = 0;
    double latency_ms = 0, cost_per_mtok = 0;
    std::uint64_t in_flight = 0;
    std::uint64_t samples = 0;
    std::optional<std::uint64_t> last_sample_age_ms;
};

struct AdaptiveStrategyReport {
    bool engaged = false;  // the engagement test at report time
    std::uint64_t observed = 0;
    AdaptiveSummary decisions;
    AdaptivePolicy policy;  // after the strategy's limits
    std::vector<AdaptiveTargetReport> targets;
};

class RoutingStrategy {
public:
    virtual ~RoutingStrategy() = default;

    virtual std::string_view name() const = 0;
    // A target in 0..n-1; none only when the strategy has no targets.
    virtual std::optional<std::size_t> select(const SelectionKey& key, Loads loads) const = 0;
    // False when `select` never reads the loads: the caller then need not gather them.
    virtual bool reads_loads() const { return true; }
    // The pipeline tells the strategy which target it chose for the request with `key`.
    virtual void observe(std::size_t /*target*/, const SelectionKey& /*key*/) const {}
    // Only the adaptive strategy answers these two.
    virtual std::optional<AdaptiveSummary> adaptive_summary() const { return std::nullopt; }
    virtual std::optional<AdaptiveStrategyReport> adaptive_report(Loads /*loads*/) const { return std::nullopt; }
};

}  // namespace zarvex::balancer
