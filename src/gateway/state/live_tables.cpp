#include "gateway/state/live_tables.hpp"

#include <algorithm>
#include <limits>

namespace zarvex::gateway {

// ---- signal sources -----------------------------------------------------------------------

std::vector<TargetLatency> LatencySource::latencies(std::span<const std::size_t> candidates) const {
    std::vector<TargetLatency> out;
    out.reserve(candidates.size());
    for (std::size_t c : candidates) out.push_back(in_flight_ ? in_flight_->latency(route_key_, c) : TargetLatency{});
    return out;
}

std::vector<double> KvOverlapSource::overlap(std::span<const std::size_t> candidates) const {
    std::vector<double> out;
    out.reserve(candidates.size());
    for (std::size_t c : candidates)
        out.push_back(telemetry_ && c < providers_.size() ? telemetry_->kv_overlap(providers_[c]) : 0.0);
    return out;
}

std::vector<double> LmCacheSource::scores(std::span<const std::size_t> candidates) const {
    std::vector<double> out;
    out.reserve(candidates.size());
    for (std::size_t c : candidates)
        out.push_back(telemetry_ && c < providers_.size() ? telemetry_->lmcache_score(providers_[c]) : 0.0);
    return out;
}

namespace {

class FirstCandidateStrategy final : public RoutingStrategy {
public:
    explicit FirstCandidateStrategy(core::config::BalancingStrategy kind) : kind_(kind) {}
    core::config::BalancingStrategy kind() const override { return kind_; }
    std::optional<std::size_t> select(const SelectionKey&, std::span<const std::size_t> candidates,
                                      std::span<const std::uint64_t>) override {
        if (candidates.empty()) return std::nullopt;
        return candidates.front();
    }

private:
    core::config::BalancingStrategy kind_;
};

}  // namespace

StrategyFactory neutral_strategy_factory() {
    return [](core::config::BalancingStrategy kind, const std::vector<std::uint32_t>&, std::size_t,
              const StrategySignals&) -> std::unique_ptr<RoutingStrategy> {
        return std::make_unique<FirstCandidateStrategy>(kind);
    };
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

TargetLatency InFlightTracker::latency(const std::string& route_key, std::size_t target) const {
    std::lock_guard lock(latency_mutex_);
    auto it = latencies_.find({route_key, target});
    return it == latencies_.end() ? TargetLatency{} : it->second;
}

void InFlightTracker::record_latency(const std::string& route_key, std::size_t target, double ms) {
    std::lock_guard lock(latency_mutex_);
    auto& l = latencies_[{route_key, target}];
    ++l.samples;
    l.mean_ms += (ms - l.mean_ms) / static_cast<double>(l.samples);
}

std::shared_ptr<PredictorArray> InFlightTracker::predictor_array(const std::string& route_key,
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

double CacheTelemetry::kv_overlap(const std::string& provider) const {
    std::lock_guard lock(mutex_);
    auto it = kv_overlap_.find(provider);
    return it == kv_overlap_.end() ? 0.0 : it->second;
}

double CacheTelemetry::lmcache_score(const std::string& provider) const {
    std::lock_guard lock(mutex_);
    auto it = lmcache_.find(provider);
    return it == lmcache_.end() ? 0.0 : it->second;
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

// ---- response registry --------------------------------------------------------------------

ResponseRegistry::ResponseRegistry(const core::config::ResponsesConfig& config)
    : ttl_secs_(std::make_shared<std::atomic<std::uint64_t>>(config.registry_ttl_secs)),
      max_entries_(std::make_shared<std::atomic<std::uint64_t>>(config.registry_max_entries)) {}

void ResponseRegistry::record(const std::string& response_id, std::string provider,
                              std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    entries_[response_id] = Entry{std::move(provider), now, next_order_++};
}

bool ResponseRegistry::contains(const std::string& response_id) const {
    std::lock_guard lock(mutex_);
    return entries_.count(response_id) > 0;
}

std::size_t ResponseRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::shared_ptr<ResponseRegistry> new_response_registry(const core::config::ResponsesConfig& config) {
    return std::make_shared<ResponseRegistry>(config);
}

void prune_response_registry(ResponseRegistry& r, std::chrono::steady_clock::time_point now) {
    const auto ttl = std::chrono::seconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(r.ttl_secs().load(), std::numeric_limits<std::int32_t>::max())));
    const std::uint64_t max = r.max_entries().load();
    std::lock_guard lock(r.mutex_);
    std::erase_if(r.entries_, [&](const auto& e) { return now - e.second.stored >= ttl; });
    if (r.entries_.size() <= max) return;
    std::vector<std::pair<std::uint64_t, std::string>> by_age;
    by_age.reserve(r.entries_.size());
    for (const auto& [id, e] : r.entries_) by_age.emplace_back(e.order, id);
    std::sort(by_age.begin(), by_age.end());
    const std::size_t excess = r.entries_.size() - static_cast<std::size_t>(max);
    for (std::size_t i = 0; i < excess; ++i) r.entries_.erase(by_age[i].second);
}

// ---- circuit breaker ----------------------------------------------------------------------

CircuitBreaker::CircuitBreaker(bool enabled, std::uint32_t threshold, std::uint64_t open_secs)
    : enabled_(enabled), threshold_(std::max<std::uint32_t>(1, threshold)), open_secs_(open_secs) {}

bool CircuitBreaker::allows(const std::string&, std::size_t) const { return true; }

void CircuitBreaker::record_failure(const std::string& route, std::size_t target,
                                    std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[{route, target}];
    ++slot.failures;
    slot.last_activity = now;
}

std::size_t CircuitBreaker::entry_count() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

std::shared_ptr<CircuitBreaker> new_breaker(bool enabled, std::uint32_t failure_threshold, std::uint64_t open_secs) {
    return std::make_shared<CircuitBreaker>(enabled, failure_threshold, open_secs);
}

void set_breaker_settings(CircuitBreaker& b, const core::config::BreakerConfig& config) {
    b.threshold_.store(std::max<std::uint32_t>(1, config.failure_threshold), std::memory_order_relaxed);
    b.open_secs_.store(config.open_secs, std::memory_order_relaxed);
    b.enabled_.store(config.enabled && config.failure_threshold != 0, std::memory_order_relaxed);
}

std::chrono::seconds breaker_prune_window(std::uint64_t open_secs) {
    const std::uint64_t product =
        open_secs > std::numeric_limits<std::uint64_t>::max() / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                    : open_secs * 10;
    const std::uint64_t secs = std::max<std::uint64_t>(900, product);
    // A window longer than a duration holds keeps every slot, as the largest one does.
    const auto max_rep = static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 2);
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, max_rep)));
}

void prune_breaker(CircuitBreaker& b, std::chrono::seconds window, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(b.mutex_);
    std::erase_if(b.slots_, [&](const auto& e) {
        return now > e.second.last_activity &&
               std::chrono::duration_cast<std::chrono::seconds>(now - e.second.last_activity) > window;
    });
}

// ---- cooldowns and health -----------------------------------------------------------------

bool Cooldowns::cooling(const std::string& route_key, std::size_t target) const {
    std::lock_guard lock(mutex_);
    auto it = until_.find({route_key, target});
    return it != until_.end() && it->second > std::chrono::steady_clock::now();
}

bool HealthState::healthy(const std::string& provider) const {
    std::lock_guard lock(mutex_);
    auto it = healthy_.find(provider);
    return it == healthy_.end() || it->second;
}

void HealthState::set_healthy(const std::string& provider, bool healthy) {
    std::lock_guard lock(mutex_);
    healthy_[provider] = healthy;
}

}  // namespace zarvex::gateway
