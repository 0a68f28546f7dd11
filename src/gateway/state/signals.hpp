#pragma once
// The routing-signal seams of the compiled runtime. A route's balancer is built from its
// strategy kind, its target weights and a `StrategySignals` record whose four sources read
// state that lives in `GatewayState` (in-flight latencies, predictor samples, KV-cache and
// LMCache signals), so a reload keeps what they gathered.
//
// The strategies themselves belong to the balancer library. Until it is wired in,
// `neutral_strategy_factory` builds a strategy that keeps the first candidate; the gateway
// state takes its factory as a parameter, so wiring the real one in is one line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/config/balancing_strategy.hpp"
#include "core/config/model_settings_records.hpp"

namespace zarvex::gateway {

class InFlightTracker;
class CacheTelemetry;
struct PredictorArray;

// Observed latency of one target of a route key.
struct TargetLatency {
    std::uint64_t samples = 0;
    double mean_ms = 0;
};

// Latencies of a route key's targets, read from `InFlightTracker`'s latency map.
class LatencySource {
public:
    LatencySource(std::string route_key, std::shared_ptr<InFlightTracker> in_flight)
        : route_key_(std::move(route_key)), in_flight_(std::move(in_flight)) {}
    const std::string& route_key() const { return route_key_; }
    // One entry per candidate target index; targets without samples answer zero.
    std::vector<TargetLatency> latencies(std::span<const std::size_t> candidates) const;

private:
    std::string route_key_;
    std::shared_ptr<InFlightTracker> in_flight_;
};

// Cached-prefix overlap (KV events) or LMCache score of each candidate, by the targets'
// provider names in target order. Without a feed every score is 0.
class KvOverlapSource {
public:
    KvOverlapSource(std::vector<std::string> providers, std::shared_ptr<CacheTelemetry> telemetry)
        : providers_(std::move(providers)), telemetry_(std::move(telemetry)) {}
    const std::vector<std::string>& providers() const { return providers_; }
    std::vector<double> overlap(std::span<const std::size_t> candidates) const;

private:
    std::vector<std::string> providers_;
    std::shared_ptr<CacheTelemetry> telemetry_;
};

class LmCacheSource {
public:
    LmCacheSource(std::vector<std::string> providers, std::shared_ptr<CacheTelemetry> telemetry)
        : providers_(std::move(providers)), telemetry_(std::move(telemetry)) {}
    const std::vector<std::string>& providers() const { return providers_; }
    std::vector<double> scores(std::span<const std::size_t> candidates) const;

private:
    std::vector<std::string> providers_;
    std::shared_ptr<CacheTelemetry> telemetry_;
};

// The predictor samples of one route key (shared with `InFlightTracker`).
class LatencyPredictor {
public:
    explicit LatencyPredictor(std::shared_ptr<PredictorArray> slots) : slots_(std::move(slots)) {}
    const std::shared_ptr<PredictorArray>& slots() const { return slots_; }

private:
    std::shared_ptr<PredictorArray> slots_;
};

struct StrategySignals {
    std::vector<double> costs;  // per target: input + output price per million tokens, base currency
    core::config::AdaptiveRoutingConfig adaptive;
    std::shared_ptr<LatencySource> latency;
    std::shared_ptr<KvOverlapSource> kv_overlap;
    std::shared_ptr<LmCacheSource> lmcache;
    std::shared_ptr<LatencyPredictor> predictor;
};

// The per-request input of a strategy.
struct SelectionKey {
    std::optional<std::string> affinity_key;
    std::optional<std::string> prompt;
    std::optional<std::vector<std::uint32_t>> token_ids;
    std::optional<std::string> requested_model;
};

// A route's (or a variant's) balancer: picks one of the candidate target indexes.
class RoutingStrategy {
public:
    virtual ~RoutingStrategy() = default;
    virtual core::config::BalancingStrategy kind() const = 0;
    // None only when `candidates` is empty.
    virtual std::optional<std::size_t> select(const SelectionKey& key, std::span<const std::size_t> candidates,
                                              std::span<const std::uint64_t> loads) = 0;
};

using StrategyFactory = std::function<std::unique_ptr<RoutingStrategy>(
    core::config::BalancingStrategy kind, const std::vector<std::uint32_t>& weights, std::size_t target_count,
    const StrategySignals& signals)>;

// A factory whose strategies keep the first candidate (and remember their kind).
StrategyFactory neutral_strategy_factory();

}  // namespace zarvex::gateway
