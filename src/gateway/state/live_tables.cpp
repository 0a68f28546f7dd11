#include "gateway/state/live_tables.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gateway/state/signals.hpp"

namespace zarvex::gateway {

// ---- cache-signal sources ----------------------------------------------------------------

namespace {

// One value per provider (0 where it has none); none when no provider has one.
template <class Lookup>
std::optional<std::vector<float>> per_provider(const std::vector<std::string>& providers, Lookup lookup) {
    std::vector<float> out(providers.size(), 0.0f);
    bool any = false;
    for (std::size_t i = 0; i < providers.size(); ++i) {
        if (auto v = lookup(providers[i])) {
            out[i] = static_cast<float>(*v);
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<float>> TelemetryKvOverlapSource::lookup_kv_overlap(std::span<const std::uint32_t>) const {
    if (!telemetry_) return std::nullopt;
    return per_provider(providers_, [&](const std::string& p) { return telemetry_->kv_overlap(p); });
}

std::optional<std::vector<float>> TelemetryLmCacheSource::lookup_lmcache_score() const {
    if (!telemetry_) return std::nullopt;
    return per_provider(providers_, [&](const std::string& p) { return telemetry_->lmcache_score(p); });
}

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

std::uint64_t InFlightTracker::load(const std::string& route_key, std::size_t target) const {
    std::lock_guard lock(counts_mutex_);
    auto it = counts_.find({route_key, target});
    return it == counts_.end() ? 0 : it->second;
}

void InFlightTracker::begin(const std::string& route_key, std::size_t target) {
    std::lock_guard lock(counts_mutex_);
    ++counts_[{route_key, target}];
}

void InFlightTracker::end(const std::string& route_key, std::size_t target) {
    std::lock_guard lock(counts_mutex_);
    auto it = counts_.find({route_key, target});
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
}

std::vector<double> InFlightTracker::latency_stats_for_targets(std::string_view route_key, std::size_t n) const {
    std::vector<double> out(n, 0.0);
    RouteTarget key{std::string(route_key), 0};
    std::lock_guard lock(latency_mutex_);
    for (std::size_t i = 0; i < n; ++i) {
        key.second = i;
        auto it = latencies_.find(key);
        if (it != latencies_.end()) out[i] = it->second;
    }
    return out;
}

void InFlightTracker::record_latency(const std::string& route_key, std::size_t target, double ms) {
    std::lock_guard lock(latency_mutex_);
    auto [it, inserted] = latencies_.try_emplace({route_key, target}, ms);
    if (!inserted) it->second += (ms - it->second) * 0.3;
}

std::shared_ptr<PredictorArray> InFlightTracker::latency_predictor_for_route(const std::string& route_key,
                                                                             std::size_t target_count) {
    std::lock_guard lock(predictor_mutex_);
    auto& slot = predictors_[route_key];
    if (!slot) slot = std::make_shared<PredictorArray>(target_count);
    return slot;
}

std::size_t InFlightTracker::predictor_keys() const {
    std::lock_guard lock(predictor_mutex_);
    return predictors_.size();
}

// ---- cache telemetry ----------------------------------------------------------------------

std::optional<double> CacheTelemetry::kv_overlap(const std::string& provider) const {
    std::lock_guard lock(mutex_);
    auto it = kv_overlap_.find(provider);
    if (it == kv_overlap_.end()) return std::nullopt;
    return it->second;
}

std::optional<double> CacheTelemetry::lmcache_score(const std::string& provider) const {
    std::lock_guard lock(mutex_);
    auto it = lmcache_.find(provider);
    if (it == lmcache_.end()) return std::nullopt;
    return it->second;
}

std::set<std::pair<std::string, std::string>> CacheTelemetry::running_feeds() const {
    std::lock_guard lock(mutex_);
    return feeds_;
}

bool CacheTelemetry::claim_feed(const std::string& kind, const std::string& provider) {
    std::lock_guard lock(mutex_);
    return feeds_.emplace(kind, provider).second;
}

void start_cache_telemetry(CacheTelemetry& telemetry, const std::vector<core::config::ProviderConfig>& providers) {
    for (const auto& p : providers) {
        if (p.kv_events) telemetry.claim_feed("kv_events", p.name);
        if (p.lmcache) telemetry.claim_feed("lmcache", p.name);
    }
}

}  // namespace zarvex::gateway
