#pragma once
// In-flight load and latency tracking per route target. One `InFlightTracker` lives in
// `GatewayState` for the life of the process (configuration reloads keep it); every
// upstream attempt holds an `InFlightGuard` from the pick until its response body has
// been relayed or dropped. Releasing the guard gives the slot back and, for an answered
// attempt, feeds the latency average and the route's latency predictor.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "balancer/signals.hpp"

namespace zarvex::gateway::routing {

// One target's latency model, as the predictor reads it; every field zero when made.
struct PredictorSlot {
    double intercept = 0;
    double in_flight_coefficient = 0;
    double token_coefficient = 0;  // milliseconds per 1000 input tokens
    std::uint64_t samples = 0;     // answered only from 8 samples on
};

class InFlightGuard;
class InFlightTracker;
InFlightGuard acquire_inflight(const std::shared_ptr<InFlightTracker>& tracker, std::string_view route_key,
                               std::size_t target);

// The latency predictor of one route key: one linear model per target under one mutex.
// Keeps the length it was made with; targets beyond it get no prediction and their
// samples are ignored. It also holds the tracker's in-flight counts of those targets
// (atomics, which every attempt changes without a lock) and their latency averages (under
// the mutex, taken once for the average and the sample).
class PredictorArray final : public balancer::LatencyPredictor {
public:
    explicit PredictorArray(std::size_t n)
        : slots_(n), averages_(n), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(n)), tracked_(n) {}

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
    friend class InFlightTracker;
    friend class InFlightGuard;
    friend InFlightGuard acquire_inflight(const std::shared_ptr<InFlightTracker>&, std::string_view, std::size_t);

    // The targets whose counts and averages live here: the length it was made with.
    std::size_t tracked() const { return tracked_; }
    std::atomic<std::uint64_t>& count(std::size_t target) const { return counts_[target]; }
    std::optional<double> average(std::size_t target) const;
    // Exponentially weighted (0.3) moving average; the first sample is taken as it is.
    void record_average(std::size_t target, double ms);
    // The average and the model's step under one hold of the lock.
    void record_answered(std::size_t target, std::uint64_t in_flight, std::uint64_t tokens, double latency_ms);
    // The model's step; the lock is held.
    bool learn(std::size_t target, std::uint64_t in_flight, std::uint64_t tokens, double latency_ms);

    mutable std::mutex mutex_;
    std::vector<PredictorSlot> slots_;
    std::vector<std::optional<double>> averages_;  // by target, under the mutex
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
    std::size_t tracked_ = 0;
    std::atomic<std::uint64_t> applied_{0};
};

namespace detail {

// (route key, target index) as a map key, looked up without building a string.
struct TargetKey {
    std::string route;
    std::size_t index = 0;
};
struct TargetKeyView {
    std::string_view route;
    std::size_t index = 0;
};
struct TargetKeyHash {
    using is_transparent = void;
    std::size_t operator()(TargetKeyView k) const noexcept {
        const std::size_t h = std::hash<std::string_view>{}(k.route);
        return h ^ (k.index + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
    std::size_t operator()(const TargetKey& k) const noexcept { return (*this)(TargetKeyView{k.route, k.index}); }
};
struct TargetKeyEq {
    using is_transparent = void;
    static TargetKeyView view(const TargetKey& k) { return {k.route, k.index}; }
    static TargetKeyView view(TargetKeyView k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return view(a).index == view(b).index && view(a).route == view(b).route;
    }
};
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TargetMap = std::unordered_map<TargetKey, V, TargetKeyHash, TargetKeyEq>;

}  // namespace detail

// Per (route key, target index) in-flight counts and latency averages, and per route key
// the shared latency predictor: three tables, each behind its own mutex, never two held
// at once. The targets of a key with a predictor are counted in the predictor itself, so
// that an attempt on a configured route takes none of the tracker's locks. The route key
// is the text the pipeline runs the request under (the requested model, or
// "route::variant"); the index is the position in that key's target list.
class InFlightTracker final : public balancer::LatencyStatsView {
public:
    using Clock = std::chrono::steady_clock;
    // Reads the monotonic clock for attempt latencies; tests inject their own.
    using ClockFn = std::function<Clock::time_point()>;

    explicit InFlightTracker(ClockFn clock = {});

    // Counts of targets 0..n-1 under one hold of the lock; 0 where none is in flight.
    std::vector<std::uint64_t> inflight_loads(std::string_view route_key, std::size_t n) const;
    // The sum of every count: the gauge `zarvex_inflight_requests`.
    std::uint64_t total_in_flight() const;
    // (route key, index) pairs with a count above zero.
    std::size_t in_flight_entries() const;

    // The averages of targets 0..n-1 under one hold of the lock; 0.0 = no sample yet.
    std::vector<double> latency_stats_for_targets(std::string_view route_key, std::size_t n) const override;
    // Exponentially weighted (0.3) moving average; the first sample is taken as it is.
    void record_latency(std::string_view route_key, std::size_t target, double ms);

    // The predictor of a route key, made with `target_count` zeroed models on first use;
    // later calls keep its length. Made by the runtime compilation for every configured
    // route and variant, so predictors survive reloads.
    std::shared_ptr<PredictorArray> latency_predictor_for_route(std::string_view route_key, std::size_t target_count);
    // The predictor of a route key if one was made; never makes one. Predictors are never
    // dropped, so each thread keeps those it found and asks the table only for others.
    std::shared_ptr<PredictorArray> find_predictor(std::string_view route_key) const;
    std::size_t predictor_keys() const;

    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

private:
    friend class InFlightGuard;
    friend InFlightGuard acquire_inflight(const std::shared_ptr<InFlightTracker>&, std::string_view, std::size_t);
    // The predictor of a route key as `find_predictor` gives it, by address: it lives as long
    // as this tracker, which never drops one.
    PredictorArray* predictor_of(std::string_view route_key) const;
    // Adds one; returns the count before.
    std::uint64_t begin(std::string_view route_key, std::size_t target);
    // Takes one away, never below 0; the entry goes when it reaches 0.
    void end(std::string_view route_key, std::size_t target);

    ClockFn clock_;
    // The counts and averages of targets no predictor tracks: route keys of client text,
    // and targets beyond a predictor's length. Counts go at zero, so that client text
    // cannot grow the table.
    mutable std::mutex counts_mutex_;
    detail::TargetMap<std::uint64_t> counts_;
    std::atomic<std::size_t> count_entries_{0};  // the size of counts_, read without the lock
    mutable std::mutex latency_mutex_;
    detail::TargetMap<double> latencies_;
    mutable std::mutex predictor_mutex_;
    std::unordered_map<std::string, std::shared_ptr<PredictorArray>, detail::TextHash, std::equal_to<>> predictors_;
    const std::uint64_t serial_;  // names this tracker in the threads' caches
};

// One upstream attempt's in-flight slot. Move-only; the slot is released exactly once:
// by `release()` or by the destructor of whichever object holds the guard last (the
// attempt loop, the response-body observer, a cancelled request's frame). A
// default-made or moved-from guard holds nothing.
class InFlightGuard {
public:
    InFlightGuard() = default;
    // A moved shared_ptr is left empty: the members move straight, with no reset after. The
    // route key is moved only for a slot counted in the tracker's table, the only one that
    // keeps it.
    InFlightGuard(InFlightGuard&& other) noexcept
        : tracker_(std::move(other.tracker_)),
          target_(other.target_),
          start_(other.start_),
          predictor_(other.predictor_),
          before_(other.before_),
          prompt_tokens_(other.prompt_tokens_),
          record_latency_(other.record_latency_),
          counted_by_predictor_(other.counted_by_predictor_) {
        if (!counted_by_predictor_) route_ = std::move(other.route_);
    }
    InFlightGuard& operator=(InFlightGuard&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    ~InFlightGuard() { release(); }

    // The prompt size that the predictor learns against: the number of prompt token ids,
    // else the prompt's bytes / 4, else 0 (`SelectionKey::token_estimate`).
    void set_prompt_tokens(std::uint64_t tokens) { prompt_tokens_ = tokens; }
    // Set when the upstream answered with a status below 400; only such attempts feed
    // the latency average and the predictor.
    void set_record_latency(bool on) { record_latency_ = on; }

    bool holds_slot() const { return tracker_ != nullptr; }
    // The (route key, target) count just before this attempt was counted.
    std::uint64_t in_flight_before() const { return before_; }

    // Gives the slot back now (`release_in_flight`); later calls do nothing.
    void release() noexcept;

private:
    friend InFlightGuard acquire_inflight(const std::shared_ptr<InFlightTracker>&, std::string_view, std::size_t);
    void take(InFlightGuard& other) noexcept;

    std::shared_ptr<InFlightTracker> tracker_;
    std::string route_;  // kept only for a slot counted in the tracker's table, else empty
    std::size_t target_ = 0;
    InFlightTracker::Clock::time_point start_{};
    // The route key's predictor, held by the tracker that `tracker_` keeps alive.
    PredictorArray* predictor_ = nullptr;
    std::uint64_t before_ = 0;
    std::uint64_t prompt_tokens_ = 0;
    bool record_latency_ = false;
    bool counted_by_predictor_ = false;  // else in the tracker's table
};

// Counts one more attempt on (route key, target) and returns its guard. A null tracker
// gives a guard that holds nothing.
InFlightGuard acquire_inflight(const std::shared_ptr<InFlightTracker>& tracker, std::string_view route_key,
                               std::size_t target);

}  // namespace zarvex::gateway::routing
