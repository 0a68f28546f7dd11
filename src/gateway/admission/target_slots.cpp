/*
 * Decides whether a target may be tried now, from two in-memory tables: one counts failures and
 * blocks a slot for a period, the other parks a slot until an instant. Callers ask before an
 * attempt and report its outcome afterwards; a slot comes into being at its first failure or park,
 * and a missing slot means nothing stands against the target. Time is acted on lazily, since no
 * timer runs: an elapsed period takes effect at the next check. Breaker slots that saw no further
 * traffic go only through pruning, while expired cooldowns go when they are checked.
 */
#include "gateway/admission/target_slots.hpp"

#include <algorithm>
#include <limits>

namespace zarvex::gateway::admission {

MonoInstant saturating_add_secs(MonoInstant now, std::uint64_t secs) {
    using Dur = MonoClock::duration;
    const auto max = MonoInstant::max();
    // Seconds still representable after `now`.
    const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(max - now).count();
    // Headroom is cut down to whole seconds, so an equal count already saturates. Past this test
    // `secs` is below a non-negative signed count, which makes the narrowing cast and the addition
    // below fit.
    if (headroom < 0 || secs >= static_cast<std::uint64_t>(headroom)) return max;
    return now + std::chrono::duration_cast<Dur>(std::chrono::seconds(static_cast<std::int64_t>(secs)));
}

namespace {

// Only the tail may be cut, because a slot's position is its target index: [empty, set, empty]
// becomes [empty, set], and the set slot stays at index 1.
template <class Slot>
void trim_trailing(std::vector<std::optional<Slot>>& v) {
    while (!v.empty() && !v.back()) v.pop_back();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Circuit breaker

CircuitBreaker::CircuitBreaker(bool enabled, std::uint32_t failure_threshold, std::uint64_t open_secs, ClockFn clock)
    : enabled_(enabled),
      threshold_(std::max<std::uint32_t>(1, failure_threshold)),
      open_secs_(open_secs),
      clock_(std::move(clock)) {}

// Slots keep what they stored: one that is Open still waits for the `until` worked out from the
// earlier `open_secs`, while a new threshold counts from the next recorded failure.
void CircuitBreaker::set_settings(const core::config::BreakerConfig& config) {
    enabled_.store(config.enabled && config.failure_threshold != 0, std::memory_order_relaxed);
    threshold_.store(std::max<std::uint32_t>(1, config.failure_threshold), std::memory_order_relaxed);
    open_secs_.store(config.open_secs, std::memory_order_relaxed);
}

// HalfOpen does not limit callers: once the period has ended, each call passes until a reported
// outcome closes or reopens the slot.
bool CircuitBreaker::allows(std::string_view route, std::size_t index) {
    if (!enabled()) return true;
    auto& shard = slots_.shard_for(route);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(route);
    if (it == shard.map.end() || index >= it->second.size() || !it->second[index]) return true;
    auto& slot = *it->second[index];
    if (slot.state == BreakerState::Open) {
        // At exactly `until` the period is over, so with `open_secs` 0 the next check already
        // turns the slot HalfOpen.
        if (now() < slot.until) return false;
        slot.state = BreakerState::HalfOpen;
    }
    return true;
}

// With threshold 3, failures one and two return false, the third opens the slot and returns true,
// and a fourth that arrives while it is Open returns false.
bool CircuitBreaker::record_failure(std::string_view route, std::size_t index) {
    if (!enabled()) return false;
    const auto open_secs = this->open_secs();
    const auto threshold = failure_threshold();
    const auto at = now();
    const auto until = saturating_add_secs(at, open_secs);

    auto& shard = slots_.shard_for(route);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(route);
    if (it == shard.map.end()) it = shard.map.emplace(std::string(route), std::vector<std::optional<BreakerSlot>>{}).first;
    auto& vec = it->second;
    if (vec.size() < index + 1) vec.resize(index + 1);
    if (!vec[index]) vec[index].emplace();
    auto& slot = *vec[index];
    slot.last_failure_at = at;
    // Stops at the maximum, since wrapping to 0 would put a long-failing slot below the threshold
    // again.
    if (slot.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++slot.consecutive_failures;
    switch (slot.state) {
        case BreakerState::Closed:
            if (slot.consecutive_failures >= threshold) {
                slot.state = BreakerState::Open;
                slot.until = until;
                return true;
            }
            return false;
        case BreakerState::Open:
            // A late failure, such as from a request admitted before the slot opened, leaves
            // `until` alone, so stragglers cannot stretch the period.
            return false;
        case BreakerState::HalfOpen:
            // One failure after the period reopens the slot at once, whatever the threshold, for a
            // full new period.
            slot.state = BreakerState::Open;
            slot.until = until;
            return true;
    }
    return false;
}

bool CircuitBreaker::record_success(std::string_view route, std::size_t index) {
    if (!enabled()) return false;
    auto& shard = slots_.shard_for(route);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(route);
    if (it == shard.map.end() || index >= it->second.size()) return false;
    auto& vec = it->second;
    if (!vec[index]) return false;
    const auto state = vec[index]->state;
    // Dropping the slot also drops its count, so only failures with no success between them add up
    // to the threshold.
    vec[index].reset();
    if (detail::all_empty(vec)) shard.map.erase(it);
    return state != BreakerState::Closed;
}

// Open and HalfOpen slots stay however old they are; forgetting one would make the target look
// healthy without a success.
void CircuitBreaker::prune(std::chrono::seconds max_idle) {
    const auto at = now();
    for (auto& shard : slots_.shards) {
        std::lock_guard lock(shard.mutex);
        for (auto it = shard.map.begin(); it != shard.map.end();) {
            auto& vec = it->second;
            for (auto& e : vec) {
                if (!e || e->state != BreakerState::Closed) continue;
                // The clock was read before the locks were taken, so a failure recorded meanwhile
                // may be later than `at`; it counts as idle for zero time rather than a negative
                // one.
                const auto idle = at > e->last_failure_at ? at - e->last_failure_at : MonoClock::duration::zero();
                if (idle >= max_idle) e.reset();
            }
            trim_trailing(vec);
            if (vec.empty()) {
                it = shard.map.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Shards are locked one after another, so under traffic the sum is not a snapshot of a single
// moment.
std::uint64_t CircuitBreaker::entry_count() {
    std::uint64_t n = 0;
    for (auto& shard : slots_.shards) {
        std::lock_guard lock(shard.mutex);
        for (const auto& [name, vec] : shard.map)
            for (const auto& e : vec)
                if (e) ++n;
    }
    return n;
}

// Returns a copy and changes nothing: a slot whose period has ended still reads Open until
// `allows` is called for it.
std::optional<BreakerSlot> CircuitBreaker::slot(std::string_view route, std::size_t index) {
    auto& shard = slots_.shard_for(route);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(route);
    if (it == shard.map.end() || index >= it->second.size()) return std::nullopt;
    return it->second[index];
}

std::size_t CircuitBreaker::slot_vector_len(std::string_view route) {
    auto& shard = slots_.shard_for(route);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(route);
    return it == shard.map.end() ? 0 : it->second.size();
}

std::shared_ptr<CircuitBreaker> new_breaker(bool enabled, std::uint32_t failure_threshold, std::uint64_t open_secs,
                                            ClockFn clock) {
    return std::make_shared<CircuitBreaker>(enabled, failure_threshold, open_secs, std::move(clock));
}

// The zero threshold is tested here because the constructor would raise it to 1 and leave the
// breaker enabled.
std::shared_ptr<CircuitBreaker> breaker_from_config(const core::config::BreakerConfig& config, ClockFn clock) {
    return new_breaker(config.enabled && config.failure_threshold != 0, config.failure_threshold, config.open_secs,
                       std::move(clock));
}

std::chrono::seconds breaker_prune_window(std::uint64_t open_secs) {
    constexpr std::uint64_t kMin = 900;
    // Capped where a count of seconds still fits the duration's signed representation.
    constexpr auto kCap = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    // The division tests for overflow before multiplying. For example, 30 gives 300 and is lifted
    // to 900, while 120 gives 1200.
    std::uint64_t window = open_secs > std::numeric_limits<std::uint64_t>::max() / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                                      : open_secs * 10;
    window = std::min(std::max(window, kMin), kCap);
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(window));
}

bool breaker_allows(CircuitBreaker* breaker, std::string_view route, std::size_t index) {
    return breaker ? breaker->allows(route, index) : true;
}
bool record_breaker_failure(CircuitBreaker* breaker, std::string_view route, std::size_t index) {
    return breaker ? breaker->record_failure(route, index) : false;
}
bool record_breaker_success(CircuitBreaker* breaker, std::string_view route, std::size_t index) {
    return breaker ? breaker->record_success(route, index) : false;
}
void prune_breaker(CircuitBreaker* breaker, std::chrono::seconds max_idle) {
    if (breaker) breaker->prune(max_idle);
}
std::uint64_t breaker_entry_count(CircuitBreaker* breaker) { return breaker ? breaker->entry_count() : 0; }

std::uint64_t apply_breaker_config(CircuitBreaker* breaker, const core::config::BreakerConfig& config) {
    if (!breaker) return 0;
    breaker->set_settings(config);
    breaker->prune(breaker_prune_window(config.open_secs));
    return breaker->entry_count();
}

// ---------------------------------------------------------------------------------------
// Cooldowns

void set_cooldown_slot(std::vector<std::optional<MonoInstant>>& slots, std::size_t index, MonoInstant until) {
    if (slots.size() < index + 1) slots.resize(index + 1);
    auto& e = slots[index];
    // A stored instant 60 seconds ahead survives a new park of 10 seconds.
    if (e && *e >= until) return;
    e = until;
}

void Cooldowns::park(std::string_view name, std::size_t index, std::uint64_t secs) {
    if (secs == 0) return;
    const auto until = saturating_add_secs(now(), secs);
    auto& shard = slots_.shard_for(name);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(name);
    if (it == shard.map.end()) {
        it = shard.map.emplace(std::string(name), std::vector<std::optional<MonoInstant>>{}).first;
        // Counted under the shard's lock and only for a new name, matching the decrement in
        // `is_cooling`; a missed or doubled count would break that method's shortcut.
        names_.fetch_add(1, std::memory_order_release);
    }
    set_cooldown_slot(it->second, index, until);
}

bool Cooldowns::is_cooling(std::string_view name, std::size_t index) {
    if (names_.load(std::memory_order_acquire) == 0) return false;
    auto& shard = slots_.shard_for(name);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(name);
    if (it == shard.map.end() || index >= it->second.size() || !it->second[index]) return false;
    if (now() < *it->second[index]) return true;
    it->second[index].reset();
    // Emptied slots before a parked one stay in place, and the name goes only with its last parked
    // slot.
    if (detail::all_empty(it->second)) {
        shard.map.erase(it);
        names_.fetch_sub(1, std::memory_order_release);
    }
    return false;
}

// May return an instant already past, because only `is_cooling` clears expired slots.
std::optional<MonoInstant> Cooldowns::parked_until(std::string_view name, std::size_t index) {
    auto& shard = slots_.shard_for(name);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(name);
    if (it == shard.map.end() || index >= it->second.size()) return std::nullopt;
    return it->second[index];
}

std::size_t Cooldowns::slot_vector_len(std::string_view name) {
    auto& shard = slots_.shard_for(name);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(name);
    return it == shard.map.end() ? 0 : it->second.size();
}

std::size_t Cooldowns::name_count() {
    std::size_t n = 0;
    for (auto& shard : slots_.shards) {
        std::lock_guard lock(shard.mutex);
        n += shard.map.size();
    }
    return n;
}

// The prefix gives a provider's keys an entry apart from a route whose key is the bare provider
// name.
std::string key_cooldown_name(std::string_view provider) { return "key::" + std::string(provider); }

void park_target(Cooldowns* cooldowns, std::string_view name, std::size_t index, std::uint64_t secs) {
    if (cooldowns) cooldowns->park(name, index, secs);
}
bool is_target_cooling(Cooldowns* cooldowns, std::string_view name, std::size_t index) {
    return cooldowns ? cooldowns->is_cooling(name, index) : false;
}

}  // namespace zarvex::gateway::admission
