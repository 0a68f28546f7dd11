#include "gateway/routing/in_flight.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarvex::gateway {

// ---- latency predictor --------------------------------------------------------------------

std::vector<std::optional<double>> PredictorArray::predict_latencies(std::size_t n, std::span<const std::uint64_t> loads,
                                                                     std::uint64_t tokens) const {
    std::vector<std::optional<double>> out(n);
    const double x2 = static_cast<double>(tokens) / 1000.0;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n && i < slots_.size(); ++i) {
        const PredictorSlot& m = slots_[i];
        if (m.samples < 8) continue;
        const double x1 = i < loads.size() ? static_cast<double>(loads[i]) : 0.0;
        out[i] = std::max(0.0, m.intercept + m.in_flight_coefficient * x1 + m.token_coefficient * x2);
    }
    return out;
}

void PredictorArray::record_latency_sample(std::size_t target, std::uint64_t in_flight, std::uint64_t tokens,
                                           double latency_ms) {
    if (!std::isfinite(latency_ms) || latency_ms < 0) return;
    static constexpr double kLimit = 600000.0;
    auto clamp = [](double v) { return std::clamp(v, -kLimit, kLimit); };
    {
        std::lock_guard lock(mutex_);
        if (target >= slots_.size()) return;
        PredictorSlot& m = slots_[target];
        const double h = static_cast<double>(in_flight);
        const double l = static_cast<double>(tokens) / 1000.0;
        const double p = m.intercept + m.in_flight_coefficient * h + m.token_coefficient * l;
        const double e = (latency_ms - std::max(p, 0.0)) * 0.15;
        const double q = l * l + (h * h + 1.0) + 0.001;
        m.intercept = clamp(m.intercept + e / q);
        m.in_flight_coefficient = clamp(m.in_flight_coefficient + h * e / q);
        m.token_coefficient = clamp(m.token_coefficient + l * e / q);
        if (m.samples != std::numeric_limits<std::uint64_t>::max()) ++m.samples;
    }
    applied_.fetch_add(1, std::memory_order_relaxed);
}

std::size_t PredictorArray::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

std::vector<PredictorSlot> PredictorArray::slots() const {
    std::lock_guard lock(mutex_);
    return slots_;
}

// ---- in-flight tracker --------------------------------------------------------------------

namespace {

// The values of (route key, 0..n-1) under one hold of the table's lock; V{} where absent.
template <class V>
std::vector<V> values_for_targets(std::mutex& mutex, const detail::TargetMap<V>& table, std::string_view route_key,
                                  std::size_t n) {
    std::vector<V> out(n, V{});
    std::lock_guard lock(mutex);
    if (table.empty()) return out;
    for (std::size_t i = 0; i < n; ++i) {
        auto it = table.find(detail::TargetKeyView{route_key, i});
        if (it != table.end()) out[i] = it->second;
    }
    return out;
}

}  // namespace

std::uint64_t InFlightTracker::begin(std::string_view route_key, std::size_t target) {
    const detail::TargetKeyView key{route_key, target};
    std::lock_guard lock(counts_mutex_);
    auto it = counts_.find(key);
    if (it == counts_.end()) it = counts_.emplace(detail::TargetKey{std::string(route_key), target}, 0).first;
    const std::uint64_t before = it->second;
    if (it->second != std::numeric_limits<std::uint64_t>::max()) ++it->second;
    return before;
}

void InFlightTracker::end(std::string_view route_key, std::size_t target) {
    std::lock_guard lock(counts_mutex_);
    auto it = counts_.find(detail::TargetKeyView{route_key, target});
    if (it == counts_.end()) return;
    if (it->second <= 1) counts_.erase(it);
    else --it->second;
}

std::vector<std::uint64_t> InFlightTracker::inflight_loads(std::string_view route_key, std::size_t n) const {
    return values_for_targets(counts_mutex_, counts_, route_key, n);
}

std::uint64_t InFlightTracker::total_in_flight() const {
    std::uint64_t sum = 0;
    std::lock_guard lock(counts_mutex_);
    for (const auto& [key, count] : counts_) {
        sum = count > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                      : sum + count;
    }
    return sum;
}

std::size_t InFlightTracker::in_flight_entries() const {
    std::lock_guard lock(counts_mutex_);
    return counts_.size();
}

std::vector<double> InFlightTracker::latency_stats_for_targets(std::string_view route_key, std::size_t n) const {
    return values_for_targets(latency_mutex_, latencies_, route_key, n);
}

void InFlightTracker::record_latency(std::string_view route_key, std::size_t target, double ms) {
    std::lock_guard lock(latency_mutex_);
    auto it = latencies_.find(detail::TargetKeyView{route_key, target});
    if (it == latencies_.end()) latencies_.emplace(detail::TargetKey{std::string(route_key), target}, ms);
    else it->second += (ms - it->second) * 0.3;
}

std::shared_ptr<PredictorArray> InFlightTracker::latency_predictor_for_route(std::string_view route_key,
                                                                             std::size_t target_count) {
    std::lock_guard lock(predictor_mutex_);
    auto it = predictors_.find(route_key);
    if (it == predictors_.end())
        it = predictors_.emplace(std::string(route_key), std::make_shared<PredictorArray>(target_count)).first;
    return it->second;
}

std::shared_ptr<PredictorArray> InFlightTracker::find_predictor(std::string_view route_key) const {
    std::lock_guard lock(predictor_mutex_);
    auto it = predictors_.find(route_key);
    return it == predictors_.end() ? nullptr : it->second;
}

std::size_t InFlightTracker::predictor_keys() const {
    std::lock_guard lock(predictor_mutex_);
    return predictors_.size();
}

// ---- guard --------------------------------------------------------------------------------

InFlightGuard acquire_inflight(const std::shared_ptr<InFlightTracker>& tracker, std::string_view route_key,
                               std::size_t target) {
    InFlightGuard g;
    if (!tracker) return g;
    g.before_ = tracker->begin(route_key, target);  // in-flight lock, released here
    g.predictor_ = tracker->find_predictor(route_key);  // then the predictor-table lock
    g.tracker_ = tracker;
    g.route_ = std::string(route_key);
    g.target_ = target;
    g.start_ = tracker->now();
    return g;
}

void InFlightGuard::take(InFlightGuard& other) noexcept {
    tracker_ = std::move(other.tracker_);
    other.tracker_.reset();
    route_ = std::move(other.route_);
    target_ = other.target_;
    start_ = other.start_;
    predictor_ = std::move(other.predictor_);
    other.predictor_.reset();
    before_ = other.before_;
    prompt_tokens_ = other.prompt_tokens_;
    record_latency_ = other.record_latency_;
}

void InFlightGuard::release() noexcept {
    if (!tracker_) return;
    std::shared_ptr<InFlightTracker> tracker = std::move(tracker_);
    tracker_.reset();
    std::shared_ptr<PredictorArray> predictor = std::move(predictor_);
    predictor_.reset();
    tracker->end(route_, target_);
    // Failed attempts and attempts that never got a status feed nothing. Averages are kept
    // only for route keys that have a predictor, that is configured routes and variants:
    // their strategies are the only readers, and on-the-fly keys are client text that
    // would otherwise grow the table without bound.
    if (!record_latency_ || !predictor) return;
    const auto elapsed = tracker->now() - start_;
    const double sample =
        elapsed.count() < 0 ? 0.0
                            : static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    tracker->record_latency(route_, target_, sample);
    predictor->record_latency_sample(target_, before_, prompt_tokens_, sample);
}

}  // namespace zarvex::gateway
