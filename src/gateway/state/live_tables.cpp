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

}  // namespace zarvex::gateway
