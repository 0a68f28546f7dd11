#pragma once
// The tables of live traffic that `GatewayState` shares and that outlive every runtime:
// in-flight counts, latencies and predictors, cache telemetry, the response-id registry,
// the circuit breaker, cooldowns, engine metrics and provider queues (provider health is
// the balancer's `HealthState`). Each keeps its own lock. The subsystems that fill them
// (handlers, signals, admission) add their operations next to these; until then the
// tables hold what the state, the compilation and snapshot application need and answer
// neutrally: nothing parked, zero load, no cache signal, the breaker allowing.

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
#include "gateway/routing/in_flight.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::gateway {

using RouteTarget = std::pair<std::string, std::size_t>;  // (route key, target index)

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

// Response ids the gateway handed out, with the limits that snapshots change in place.
class ResponseRegistry {
public:
    explicit ResponseRegistry(const core::config::ResponsesConfig& config);
    std::atomic<std::uint64_t>& ttl_secs() { return *ttl_secs_; }
    std::atomic<std::uint64_t>& max_entries() { return *max_entries_; }
    void record(const std::string& response_id, std::string provider, std::chrono::steady_clock::time_point now);
    bool contains(const std::string& response_id) const;
    std::size_t size() const;

private:
    friend void prune_response_registry(ResponseRegistry&, std::chrono::steady_clock::time_point);
    struct Entry {
        std::string provider;
        std::chrono::steady_clock::time_point stored;
        std::uint64_t order = 0;
    };
    std::shared_ptr<std::atomic<std::uint64_t>> ttl_secs_;
    std::shared_ptr<std::atomic<std::uint64_t>> max_entries_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::uint64_t next_order_ = 0;
};
std::shared_ptr<ResponseRegistry> new_response_registry(const core::config::ResponsesConfig& config);
// Drops every expired entry, then the oldest until at most the maximum remain.
void prune_response_registry(ResponseRegistry& registry, std::chrono::steady_clock::time_point now);

// Per-(route, target) failure slots with three settings that snapshots change in place.
class CircuitBreaker {
public:
    CircuitBreaker(bool enabled, std::uint32_t threshold, std::uint64_t open_secs);
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    std::uint32_t failure_threshold() const { return threshold_.load(std::memory_order_relaxed); }
    std::uint64_t open_secs() const { return open_secs_.load(std::memory_order_relaxed); }
    // Always true until failures are recorded by the admission subsystem.
    bool allows(const std::string& route, std::size_t target) const;
    void record_failure(const std::string& route, std::size_t target, std::chrono::steady_clock::time_point now);
    std::size_t entry_count() const;

private:
    friend void set_breaker_settings(CircuitBreaker&, const core::config::BreakerConfig&);
    friend void prune_breaker(CircuitBreaker&, std::chrono::seconds, std::chrono::steady_clock::time_point);
    struct Slot {
        std::uint32_t failures = 0;
        std::chrono::steady_clock::time_point last_activity;
    };
    std::atomic<bool> enabled_;
    std::atomic<std::uint32_t> threshold_;
    std::atomic<std::uint64_t> open_secs_;
    mutable std::mutex mutex_;
    std::map<RouteTarget, Slot> slots_;
};
// enabled = config enabled and threshold not 0; the threshold kept is max(1, threshold).
std::shared_ptr<CircuitBreaker> new_breaker(bool enabled, std::uint32_t failure_threshold, std::uint64_t open_secs);
void set_breaker_settings(CircuitBreaker& breaker, const core::config::BreakerConfig& config);
// Drops slots idle for longer than `window`.
void prune_breaker(CircuitBreaker& breaker, std::chrono::seconds window,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// max(900, open_secs × 10) seconds, the product saturating.
std::chrono::seconds breaker_prune_window(std::uint64_t open_secs);

// Targets and keys parked after transient failures (filled by the admission subsystem).
class Cooldowns {
public:
    bool cooling(const std::string& route_key, std::size_t target) const;

private:
    mutable std::mutex mutex_;
    std::map<RouteTarget, std::chrono::steady_clock::time_point> until_;
};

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

// One provider's bounded upstream queue; defined by the admission subsystem.
struct ProviderQueue;

// Per-provider upstream queues, made on first use by the admission subsystem. Copies share
// the map.
struct ProviderQueues {
    struct Map {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<ProviderQueue>> queues;
    };
    std::shared_ptr<proxy::UpstreamClientPool> pool;
    std::shared_ptr<GatewayMetrics> metrics;
    std::shared_ptr<Map> map = std::make_shared<Map>();
};

// Last unpriced-model warning per model.
struct UnpricedWarnings {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> last;
};

}  // namespace zarvex::gateway
