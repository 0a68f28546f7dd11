#pragma once
// Per-target state shared by every request: the circuit breaker and the cooldown table.
// Both address a slot by (name, position): a route key and a target index, or a provider's
// key-cooldown name and a key index. Both tables are split into shards by name, each shard
// under its own mutex held only for one short, non-waiting critical section.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config/server_records.hpp"

namespace zarvex::gateway::admission {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;
// Reads the monotonic clock; tests inject their own.
using ClockFn = std::function<MonoInstant()>;

// now + secs whole seconds, or the farthest representable instant when that overflows.
MonoInstant saturating_add_secs(MonoInstant now, std::uint64_t secs);

namespace detail {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Name-keyed vectors of optional slots, sharded by the name's hash.
template <class Slot>
struct ShardedSlots {
    static constexpr std::size_t kShards = 16;
    using Map = std::unordered_map<std::string, std::vector<std::optional<Slot>>, TextHash, std::equal_to<>>;
    struct Shard {
        std::mutex mutex;
        Map map;
    };
    std::array<Shard, kShards> shards;

    Shard& shard_for(std::string_view name) { return shards[TextHash{}(name) % kShards]; }
};

// True when no element holds a value.
template <class Slot>
bool all_empty(const std::vector<std::optional<Slot>>& v) {
    for (const auto& e : v)
        if (e) return false;
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Circuit breaker

enum class BreakerState { Closed, Open, HalfOpen };

struct BreakerSlot {
    BreakerState state = BreakerState::Closed;
    MonoInstant until{};  // meaningful while Open
    std::uint32_t consecutive_failures = 0;
    MonoInstant last_failure_at{};
};

class CircuitBreaker {
public:
    // `enabled` is stored as given; the threshold as max(1, failure_threshold).
    CircuitBreaker(bool enabled, std::uint32_t failure_threshold, std::uint64_t open_secs, ClockFn clock = {});

    // Enabled only with `enabled` and a non-zero threshold; slots are kept.
    void set_settings(const core::config::BreakerConfig& config);

    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    std::uint32_t failure_threshold() const { return threshold_.load(std::memory_order_relaxed); }
    std::uint64_t open_secs() const { return open_secs_.load(std::memory_order_relaxed); }

    // Whether the target may be tried now; an Open slot whose period has passed turns HalfOpen.
    bool allows(std::string_view route, std::size_t index);
    // One transient failure; true exactly when this call opened the slot.
    bool record_failure(std::string_view route, std::size_t index);
    // Forgets the slot; true exactly when it was Open or HalfOpen.
    bool record_success(std::string_view route, std::size_t index);
    // Drops Closed slots whose last failure is at least `max_idle` old (enabled or not).
    void prune(std::chrono::seconds max_idle);
    std::uint64_t entry_count();

    // The slot at (route, index), for inspection.
    std::optional<BreakerSlot> slot(std::string_view route, std::size_t index);
    // Length of the route's slot vector (0 without an entry), for inspection.
    std::size_t slot_vector_len(std::string_view route);

private:
    MonoInstant now() const { return clock_ ? clock_() : MonoClock::now(); }

    std::atomic<bool> enabled_;
    std::atomic<std::uint32_t> threshold_;
    std::atomic<std::uint64_t> open_secs_;
    ClockFn clock_;
    detail::ShardedSlots<BreakerSlot> slots_;
};

std::shared_ptr<CircuitBreaker> new_breaker(bool enabled, std::uint32_t failure_threshold, std::uint64_t open_secs,
                                            ClockFn clock = {});
// The breaker that the gateway builds from its configuration.
std::shared_ptr<CircuitBreaker> breaker_from_config(const core::config::BreakerConfig& config, ClockFn clock = {});

// The prune window of a configuration apply: max(900, open_secs × 10) seconds, saturating.
std::chrono::seconds breaker_prune_window(std::uint64_t open_secs);

// Free functions over the optional shared handle: an absent breaker answers as a disabled one.
bool breaker_allows(CircuitBreaker* breaker, std::string_view route, std::size_t index);
bool record_breaker_failure(CircuitBreaker* breaker, std::string_view route, std::size_t index);
bool record_breaker_success(CircuitBreaker* breaker, std::string_view route, std::size_t index);
void prune_breaker(CircuitBreaker* breaker, std::chrono::seconds max_idle);
std::uint64_t breaker_entry_count(CircuitBreaker* breaker);
// The breaker's share of a configuration apply: the new settings, then a prune with the
// window of the new `open_secs`; returns the entry count for the entries gauge (0 without
// a breaker).
std::uint64_t apply_breaker_config(CircuitBreaker* breaker, const core::config::BreakerConfig& config);

// ---------------------------------------------------------------------------------------
// Cooldowns

class Cooldowns {
public:
    explicit Cooldowns(ClockFn clock = {}) : clock_(std::move(clock)) {}

    // Parks the slot until now + secs, never shortening a later instant; 0 does nothing.
    void park(std::string_view name, std::size_t index, std::uint64_t secs);
    // True while the slot's instant lies ahead; an expired slot is cleared (and the name
    // removed when none of its slots is left).
    bool is_cooling(std::string_view name, std::size_t index);

    // For inspection: the stored instant, the vector length (0 without an entry), names held.
    std::optional<MonoInstant> parked_until(std::string_view name, std::size_t index);
    std::size_t slot_vector_len(std::string_view name);
    std::size_t name_count();

private:
    MonoInstant now() const { return clock_ ? clock_() : MonoClock::now(); }

    ClockFn clock_;
    detail::ShardedSlots<MonoInstant> slots_;
    // Names held over all shards: while none is parked, a request's check takes no lock.
    std::atomic<std::size_t> names_{0};
};

// The vector update of a park: grows to index + 1, keeps a stored instant at or after `until`.
void set_cooldown_slot(std::vector<std::optional<MonoInstant>>& slots, std::size_t index, MonoInstant until);

// The cooldown-table name of a provider's API keys: "key::{provider}".
std::string key_cooldown_name(std::string_view provider);

void park_target(Cooldowns* cooldowns, std::string_view name, std::size_t index, std::uint64_t secs);
bool is_target_cooling(Cooldowns* cooldowns, std::string_view name, std::size_t index);

}  // namespace zarvex::gateway::admission
