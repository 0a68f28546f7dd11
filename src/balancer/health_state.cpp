/*
 * Keeps a health record per provider behind one mutex and turns probe outcomes into healthy or
 * unhealthy flags. A prober asks `should_probe` before a round and reports back through
 * `record_probe_outcome`, while `lookup_provider_health` answers from the flag. The `unhealthy`
 * counter must equal the number of entries whose flag is down, so each change of a flag changes it
 * under the same lock.
 */
#include "balancer/health_state.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/hash/siphash.hpp"
#include "core/random.hpp"
#include "core/saturating.hpp"

namespace zarvex::balancer {

namespace {

// SipHash-1-3 under keys drawn once per process, so that provider names cannot be chosen
// to collide.
struct KeyedHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
        static const std::uint64_t k0 = core::random_u64();
        static const std::uint64_t k1 = core::random_u64();
        return static_cast<std::size_t>(core::hash::siphash13(s, k0, k1));
    }
};

}  // namespace

struct HealthState::Shared {
    mutable std::mutex mutex;
    std::unordered_map<std::string, ProviderHealth, KeyedHash, std::equal_to<>> entries;
    // Entries whose flag is down, changed under the mutex: while it is zero every lookup
    // answers healthy without the lock, which every request on every core would take.
    std::atomic<std::size_t> unhealthy{0};

    // The caller must hold the mutex for as long as it uses the reference, since
    // `clear_health_state` destroys the entries.
    ProviderHealth& find_or_create(std::string_view provider) {
        auto it = entries.find(provider);
        if (it == entries.end()) it = entries.emplace(std::string(provider), ProviderHealth{}).first;
        return it->second;
    }
};

HealthState::HealthState() : shared_(std::make_shared<Shared>()) {}

bool HealthState::lookup_provider_health(std::string_view provider) const {
    // The acquire load pairs with the release writes made where a flag changes.
    if (shared_->unhealthy.load(std::memory_order_acquire) == 0) return true;
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->entries.find(provider);
    return it == shared_->entries.end() || it->second.healthy;
}

bool HealthState::should_probe(std::string_view provider) {
    std::lock_guard lock(shared_->mutex);
    ProviderHealth& h = shared_->find_or_create(provider);
    if (h.skip_rounds == 0) return true;
    --h.skip_rounds;
    return false;
}

HealthTransition HealthState::record_probe_outcome(std::string_view provider, ProbeClass cls,
                                                   std::uint32_t failure_threshold,
                                                   std::uint32_t recovery_threshold) {
    std::lock_guard lock(shared_->mutex);
    ProviderHealth& h = shared_->find_or_create(provider);
    if (cls == ProbeClass::Failure) {
        h.consecutive_successes = 0;
        h.consecutive_failures = core::saturating_add(h.consecutive_failures, 1u);
        // Testing `healthy` as well makes the transition happen once per outage, so the counter
        // rises by one however many failures follow. The streak is already at least 1 here, so a
        // threshold of 0 acts like 1.
        if (h.consecutive_failures >= failure_threshold && h.healthy) {
            h.healthy = false;
            shared_->unhealthy.fetch_add(1, std::memory_order_release);
            return HealthTransition::MarkedUnhealthy;
        }
        return HealthTransition::Unchanged;
    }
    if (cls == ProbeClass::Ok) {
        h.backoff_level = 0;
    } else {
        // Rate limits in a row skip 1, 2, 4 and then 8 rounds, staying at 8 as the level stops at
        // 3. Only an Ok outcome resets the level; a failure leaves it alone.
        h.skip_rounds = 1u << h.backoff_level;
        h.backoff_level = std::min(h.backoff_level + 1, 3u);
    }
    // A rate-limited probe also gets here, so it ends a failure streak and counts towards recovery
    // just as an Ok does.
    h.consecutive_failures = 0;
    h.consecutive_successes = core::saturating_add(h.consecutive_successes, 1u);
    if (h.consecutive_successes >= recovery_threshold && !h.healthy) {
        h.healthy = true;
        shared_->unhealthy.fetch_sub(1, std::memory_order_release);
        return HealthTransition::MarkedHealthy;
    }
    return HealthTransition::Unchanged;
}

void HealthState::clear_health_state() {
    std::lock_guard lock(shared_->mutex);
    shared_->entries.clear();
    // Must go to zero together with the entries: a count left over would never come down, and
    // every lookup would take the lock again.
    shared_->unhealthy.store(0, std::memory_order_release);
}

std::optional<ProviderHealth> HealthState::entry(std::string_view provider) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->entries.find(provider);
    if (it == shared_->entries.end()) return std::nullopt;
    return it->second;
}

}  // namespace zarvex::balancer
