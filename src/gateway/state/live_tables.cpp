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

// ---- cooldowns ----------------------------------------------------------------------------

bool Cooldowns::cooling(const std::string& route_key, std::size_t target) const {
    std::lock_guard lock(mutex_);
    auto it = until_.find({route_key, target});
    return it != until_.end() && it->second > std::chrono::steady_clock::now();
}

}  // namespace zarvex::gateway
