#pragma once
// A latency table for strategy tests: the in-flight tracker's view with fixed averages.

#include <memory>
#include <vector>

#include "balancer/signals.hpp"

namespace zarvex::balancer::test {

class FixedLatencies final : public LatencyStatsView {
public:
    explicit FixedLatencies(std::vector<double> v) : v_(std::move(v)) {}
    std::vector<double> latency_stats_for_targets(std::string_view, std::size_t n) const override {
        std::vector<double> out(n, 0.0);
        for (std::size_t i = 0; i < n && i < v_.size(); ++i) out[i] = v_[i];
        return out;
    }

private:
    std::vector<double> v_;
};

// One route's latency source over fixed averages (0 = no sample).
inline std::shared_ptr<const LatencySource> latencies(std::vector<double> v) {
    return std::make_shared<const LatencySource>("r", std::make_shared<const FixedLatencies>(std::move(v)));
}

}  // namespace zarvex::balancer::test
