#pragma once
// The tables of live traffic that `GatewayState` shares and that outlive every runtime:
// in-flight counts, latencies and predictors, cache telemetry, engine metrics and the
// unpriced-model warnings (provider health is the balancer's `HealthState`; the response
// registry is in responses/; the circuit breaker, cooldowns and provider queues are in
// admission/). Each keeps its own lock. The subsystems that fill them (handlers, signals)
// add their operations next to these; until then the tables hold what the state, the
// compilation and snapshot application need and answer neutrally: zero load, no cache signal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "balancer/signals.hpp"
#include "core/config/provider_records.hpp"
#include "core/config/server_records.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::gateway {

using RouteTarget = std::pair<std::string, std::size_t>;  // (route key, target index)

// One target's latency model, as the predictor reads it; every field zero when made.
struct PredictorSlot {
    double intercept = 0;
    double in_flight_coefficient = 0;
    double token_coefficient = 0;  // milliseconds per 1000 input tokens
    std::uint64_t samples = 0;     // answered only from 8 samples on
};

// The latency predictor of one route key: one linear model per target under one mutex.
// Keeps the length it was made with; targets beyond it get no prediction and their
// samples are ignored.
class PredictorArray final : public balancer::LatencyPredictor {
public:
    explicit PredictorArray(std::size_t n) : slots_(n) {}

    std::vector<std::optional<double>> predict_latencies(std::size_t n, std::span<const std::uint64_t> loads,
                                                         std::uint64_t tokens) const override;
    // One normalised least-mean-squares step (rate 0.15, regulariser 0.001); a latency that
    // is not finite or is negative changes nothing.
    void record_latency_sample(std::size_t target, std::uint64_t in_flight, std::uint64_t tokens,
                               double latency_ms) override;

    std::size_t size() const;
    std::vector<PredictorSlot> slots() const;
    std::uint64_t applied_samples() const { return applied_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex mutex_;
    std::vector<PredictorSlot> slots_;
    std::atomic<std::uint64_t> applied_{0};
};

// Per (route key, target index) in-flight counts and latency averages, and per route key
// the shared latency predictor. Routing reads the averages through the balancer's
// `LatencyStatsView`.
class InFlightTracker final : public balancer::LatencyStatsView {
public:
    // Requests in flight per (route key, target index).
    std::uint64_t load(const std::string& route_key, std::size_t target) const;
    // The averages of targets 0..n-1 under one hold of the lock; 0.0 = no sample yet.
    std::vector<double> latency_stats_for_targets(std::string_view route_key, std::size_t n) const override;
    // Exponentially weighted (0.3) moving average; the first sample is taken as it is.
    void record_latency(const std::string& route_key, std::size_t target, double ms);
    // The predictor of a route key, made with `target_count` zeroed models on first use;
    // later calls keep its length.
    std::shared_ptr<PredictorArray> latency_predictor_for_route(const std::string& route_key,
                                                                std::size_t target_count);
    std::size_t predictor_keys() const;

    // Raised and lowered by the in-flight guard of a request.
    void begin(const std::string& route_key, std::size_t target);
    void end(const std::string& route_key, std::size_t target);

private:
    mutable std::mutex counts_mutex_;
    std::map<RouteTarget, std::uint64_t> counts_;
    mutable std::mutex latency_mutex_;
    std::map<RouteTarget, double> latencies_;
    mutable std::mutex predictor_mutex_;
    std::map<std::string, std::shared_ptr<PredictorArray>> predictors_;
};

// KV-event and LMCache signals per provider. The feeds that fill it (a ZeroMQ subscriber,
// an LMCache poller) are started by `start_cache_telemetry`; which providers have a
// running feed is remembered so that no feed starts twice and none is stopped.
class CacheTelemetry {
public:
    explicit CacheTelemetry(std::shared_ptr<GatewayMetrics> metrics) : metrics_(std::move(metrics)) {}
    // A provider's value, none while its feed has reported nothing.
    std::optional<double> kv_overlap(const std::string& provider) const;
    std::optional<double> lmcache_score(const std::string& provider) const;
    // Providers with a running KV-event or LMCache feed (feed kind, provider name).
    std::set<std::pair<std::string, std::string>> running_feeds() const;
    // True when the feed was not running yet (it is now recorded as running).
    bool claim_feed(const std::string& kind, const std::string& provider);

private:
    std::shared_ptr<GatewayMetrics> metrics_;
    mutable std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> feeds_;
    std::map<std::string, double> kv_overlap_;
    std::map<std::string, double> lmcache_;
};

// Marks the KV-event and LMCache feeds of every provider that configures them. The feed
// tasks themselves arrive with the signal subsystem; until then a feed is only recorded.
void start_cache_telemetry(CacheTelemetry& telemetry, const std::vector<core::config::ProviderConfig>& providers);


// One inference engine's scraped gauges.
struct EngineMetrics {
    double queue_depth = 0;
    double running_requests = 0;
    std::optional<double> kv_cache_utilization;
    std::optional<double> generation_throughput;
    bool scrape_up = false;
};
using EngineMetricsMap = std::map<std::string, EngineMetrics>;
using EngineSignalsCell = net::SwapCell<EngineMetricsMap>;

// Last unpriced-model warning per model.
struct UnpricedWarnings {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> last;
};

}  // namespace zarvex::gateway
