#pragma once
// The shared signal sources that a strategy receives when it is built. The sources are
// owned elsewhere (the gateway's in-flight tracker and cache telemetry) and outlive
// configuration reloads; a strategy that uses one keeps its own reference.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "balancer/random_source.hpp"
#include "core/config/model_settings_records.hpp"

namespace zarvex::balancer {

// The adaptive strategy's policy: the gateway's `adaptive_routing` values.
struct AdaptivePolicy {
    bool enabled = false;
    float latency_weight = 1.0f;
    float cost_weight = 0.5f;
    float load_weight = 0.25f;
    float exploration_ratio = 0.05f;
    std::uint32_t min_samples = 50;

    static AdaptivePolicy from_config(const core::config::AdaptiveRoutingConfig& c) {
        return {c.enabled, c.latency_weight, c.cost_weight, c.load_weight, c.exploration_ratio, c.min_samples};
    }
    bool operator==(const AdaptivePolicy&) const = default;
};

// What the in-flight tracker offers routing: per (route key, target index) latency
// averages in milliseconds, read for all n targets under one lock; 0.0 = no sample yet.
class LatencyStatsView {
public:
    virtual ~LatencyStatsView() = default;
    virtual std::vector<double> latency_stats_for_targets(std::string_view route, std::size_t n) const = 0;
};

// The latency view of one route: the tracker's averages under the route's key.
class LatencySource {
public:
    LatencySource(std::string route, std::shared_ptr<const LatencyStatsView> stats)
        : route_(std::move(route)), stats_(std::move(stats)) {}

    // One value per target index; 0 where there is none yet.
    std::vector<double> latencies(std::size_t n) const {
        if (!stats_) return std::vector<double>(n, 0.0);
        return stats_->latency_stats_for_targets(route_, n);
    }

private:
    std::string route_;
    std::shared_ptr<const LatencyStatsView> stats_;
};

// Share of a request's KV-cache blocks that each target's engine holds; none when no
// target has fresh data.
class KvOverlapSource {
public:
    virtual ~KvOverlapSource() = default;
    virtual std::optional<std::vector<float>> lookup_kv_overlap(std::span<const std::uint32_t> token_ids) const = 0;
};

// Per-target LMCache scores (1 - occupancy of a fresh, available cache); none when no
// target has a fresh report.
class LmCacheSource {
public:
    virtual ~LmCacheSource() = default;
    virtual std::optional<std::vector<float>> lookup_lmcache_score() const = 0;
};

// A route's per-target latency model, fed by the in-flight tracker when an attempt ends.
class LatencyPredictor {
public:
    virtual ~LatencyPredictor() = default;
    // n predictions in milliseconds; none for a target without a usable model.
    virtual std::vector<std::optional<double>> predict_latencies(std::size_t n, std::span<const std::uint64_t> loads,
                                                                 std::uint64_t tokens) const = 0;
    virtual void record_latency_sample(std::size_t target, std::uint64_t in_flight, std::uint64_t tokens,
                                       double latency_ms) = 0;
};

struct StrategySignals {
    std::vector<double> costs;  // per target, 0 = no price
    AdaptivePolicy adaptive;
    std::shared_ptr<const LatencySource> latency;
    std::shared_ptr<const KvOverlapSource> kv_overlap;
    std::shared_ptr<const LmCacheSource> lmcache;
    std::shared_ptr<LatencyPredictor> predictor;
    // The draws of the strategy; none = the per-thread generators.
    std::shared_ptr<RandomSource> random;
};

// `signals.random`, or the per-thread generators.
inline std::shared_ptr<RandomSource> random_of(const StrategySignals& signals) {
    return signals.random ? signals.random : thread_random();
}

}  // namespace zarvex::balancer
