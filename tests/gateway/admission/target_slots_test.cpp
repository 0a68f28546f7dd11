/*
 * Checks two tables that decide whether a target may be tried: a circuit breaker that counts
 * failures, and cooldowns that park a target for a number of seconds. Both are keyed by a name and
 * a position in that name's vector, which grows to reach the position and goes away with its last
 * entry. Most tests inject a hand-moved clock, so boundaries are checked to the nanosecond without
 * waiting. Expiry is noticed when someone asks: a check turns an open breaker slot half-open or
 * clears a finished cooldown, so the order of checks and clock steps matters throughout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/admission/target_slots.hpp"

namespace zarvex::gateway::admission {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct ManualClock {
    // Shared with the functions handed out by fn(), so they see each advance and stay valid after
    // the ManualClock is gone.
    std::shared_ptr<MonoInstant> t = std::make_shared<MonoInstant>(MonoInstant{} + 1000h);
    ClockFn fn() const {
        auto p = t;
        return [p] { return *p; };
    }
    // Can be const because it changes the instant pointed to, not the pointer.
    void advance(MonoClock::duration d) const { *t += d; }
};

core::config::BreakerConfig breaker_config(bool enabled, std::uint32_t threshold, std::uint64_t open_secs) {
    core::config::BreakerConfig c;
    c.enabled = enabled;
    c.failure_threshold = threshold;
    c.open_secs = open_secs;
    return c;
}

// A threshold of 0 turns the breaker off even with enabled = true. The threshold then reads as 1,
// and failures leave no entry.
TEST(CircuitBreaker, ThresholdZeroDisablesAndOneOpensOnFirstFailure) {
    ManualClock clock;
    auto off = breaker_from_config(breaker_config(true, 0, 30), clock.fn());
    EXPECT_FALSE(off->enabled());
    EXPECT_EQ(off->failure_threshold(), 1u);
    EXPECT_FALSE(off->record_failure("r", 0));
    EXPECT_EQ(off->entry_count(), 0u);

    auto one = breaker_from_config(breaker_config(true, 1, 30), clock.fn());
    EXPECT_TRUE(one->record_failure("r", 0));
    EXPECT_FALSE(one->allows("r", 0));
}

// Walks one slot through closed, open, half-open, open again, half-open and removed, with a
// threshold of 3 and a 30 s period.
TEST(CircuitBreaker, StateMachineOnInjectedClock) {
    ManualClock clock;
    auto b = new_breaker(true, 3, 30, clock.fn());
    EXPECT_FALSE(b->record_failure("chat", 1));
    EXPECT_FALSE(b->record_failure("chat", 1));
    EXPECT_TRUE(b->allows("chat", 1));
    EXPECT_TRUE(b->record_failure("chat", 1));  // third failure opens
    const auto until = b->slot("chat", 1)->until;
    EXPECT_FALSE(b->allows("chat", 1));

    // A failure while open counts but does not extend the period.
    clock.advance(10s);
    // False because the return value reports an opening, and this slot was open already.
    EXPECT_FALSE(b->record_failure("chat", 1));
    EXPECT_EQ(b->slot("chat", 1)->consecutive_failures, 4u);
    EXPECT_EQ(b->slot("chat", 1)->until, until);

    // Just before `until` refused; at `until` half-open, and it stays allowing.
    clock.advance(20s - 1ns);
    EXPECT_FALSE(b->allows("chat", 1));
    clock.advance(1ns);
    EXPECT_TRUE(b->allows("chat", 1));
    // It was the allows() call above that moved the slot to half-open; time passing does not
    // change the stored state.
    EXPECT_EQ(b->slot("chat", 1)->state, BreakerState::HalfOpen);
    EXPECT_TRUE(b->allows("chat", 1));

    // A half-open failure re-opens with a fresh period, whatever the count.
    EXPECT_TRUE(b->record_failure("chat", 1));
    EXPECT_EQ(b->slot("chat", 1)->until, *clock.t + 30s);
    clock.advance(30s);
    // Needed before the success below: this ask makes the slot half-open again.
    EXPECT_TRUE(b->allows("chat", 1));

    // A half-open success removes the slot and reports it.
    EXPECT_TRUE(b->record_success("chat", 1));
    EXPECT_FALSE(b->slot("chat", 1).has_value());
    EXPECT_EQ(b->entry_count(), 0u);
    EXPECT_EQ(b->slot_vector_len("chat"), 0u);
}

// With a threshold of 2, failure, success, failure must leave a count of 1. If the success did not
// reset it, the second failure would open the slot.
TEST(CircuitBreaker, SuccessOnClosedForgetsCountAndUnknownSlotCreatesNothing) {
    ManualClock clock;
    auto b = new_breaker(true, 2, 30, clock.fn());
    EXPECT_FALSE(b->record_failure("r", 0));
    EXPECT_FALSE(b->record_success("r", 0));
    EXPECT_FALSE(b->record_failure("r", 0));
    EXPECT_EQ(b->slot("r", 0)->consecutive_failures, 1u);

    EXPECT_FALSE(b->record_success("other", 0));
    // Position 7 lies past the end of a vector of length 1, and a success there must not pad it.
    EXPECT_FALSE(b->record_success("r", 7));
    EXPECT_EQ(b->slot_vector_len("other"), 0u);
    EXPECT_EQ(b->slot_vector_len("r"), 1u);
}

TEST(CircuitBreaker, FirstFailureAtPositionFivePadsVector) {
    ManualClock clock;
    auto b = new_breaker(true, 5, 30, clock.fn());
    b->record_failure("r", 5);
    EXPECT_EQ(b->slot_vector_len("r"), 6u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(b->slot("r", i).has_value());
    EXPECT_EQ(b->entry_count(), 1u);
    // Success on another position of the vector leaves it alone; on 5 it removes the route.
    EXPECT_FALSE(b->record_success("r", 2));
    EXPECT_EQ(b->slot_vector_len("r"), 6u);
    b->record_success("r", 5);
    EXPECT_EQ(b->slot_vector_len("r"), 0u);
}

// While disabled the breaker allows everything and records nothing, yet its slots stay, so
// switching it back on picks up where it left off.
TEST(CircuitBreaker, DisabledKeepsSlotsAndPruneStillRuns) {
    ManualClock clock;
    auto b = new_breaker(true, 2, 30, clock.fn());
    b->record_failure("r", 0);
    b->record_failure("r", 1);
    b->record_failure("r", 1);  // opens
    b->set_settings(breaker_config(false, 2, 30));
    EXPECT_TRUE(b->allows("r", 1));
    EXPECT_FALSE(b->record_failure("r", 0));
    EXPECT_FALSE(b->record_success("r", 1));
    EXPECT_EQ(b->entry_count(), 2u);
    EXPECT_EQ(b->slot("r", 0)->consecutive_failures, 1u);

    // Slot 0 is now exactly 900 s old, which is enough to be pruned with a 900 s window.
    clock.advance(900s);
    b->prune(900s);
    EXPECT_FALSE(b->slot("r", 0).has_value());  // idle closed slot pruned
    EXPECT_EQ(b->slot("r", 1)->state, BreakerState::Open);

    // Re-enabled: the open slot acts again; expired, it turns half-open on the next ask.
    b->set_settings(breaker_config(true, 2, 30));
    // The 30 s period ran out during the 900 s advance, so the first ask after re-enabling is
    // allowed.
    EXPECT_TRUE(b->allows("r", 1));
    EXPECT_EQ(b->slot("r", 1)->state, BreakerState::HalfOpen);
}

TEST(CircuitBreaker, PruneWindowBoundaryTrimsAndKeepsOpen) {
    ManualClock clock;
    auto b = new_breaker(true, 3, 30, clock.fn());
    b->record_failure("a", 0);  // exactly 900 s old at the prune
    b->record_failure("a", 3);  // trailing, pruned
    b->record_failure("c", 0);  // route left with nothing
    b->record_failure("b", 2);
    b->record_failure("b", 2);
    b->record_failure("b", 2);  // open, never pruned
    clock.advance(1s);
    b->record_failure("a", 1);  // 899 s old
    // 1 s + 899 s puts the first failures at exactly 900 s and the one on position 1 of "a" at 899
    // s.
    clock.advance(899s);
    b->prune(900s);
    EXPECT_FALSE(b->slot("a", 0).has_value());
    EXPECT_TRUE(b->slot("a", 1).has_value());
    // The vector had four places. Position 3 is trimmed from the end, while the empty position 0
    // stays, because removing it would shift position 1 to another target.
    EXPECT_EQ(b->slot_vector_len("a"), 2u);
    EXPECT_EQ(b->slot("b", 2)->state, BreakerState::Open);
    EXPECT_EQ(b->slot_vector_len("c"), 0u);
    EXPECT_EQ(b->entry_count(), 2u);
}

TEST(CircuitBreaker, OpenSecsZeroIsExpiredAtOnce) {
    ManualClock clock;
    auto b = new_breaker(true, 1, 0, clock.fn());
    EXPECT_TRUE(b->record_failure("r", 0));
    EXPECT_TRUE(b->allows("r", 0));
    EXPECT_EQ(b->slot("r", 0)->state, BreakerState::HalfOpen);
}

// Adding this period to the current instant would overflow and could land in the past, leaving the
// slot expired at once. The end is held at the largest instant instead.
TEST(CircuitBreaker, HugeOpenPeriodSaturates) {
    ManualClock clock;
    auto b = new_breaker(true, 1, UINT64_MAX, clock.fn());
    EXPECT_TRUE(b->record_failure("r", 0));
    EXPECT_EQ(b->slot("r", 0)->until, MonoInstant::max());
    clock.advance(100000h);
    EXPECT_FALSE(b->allows("r", 0));
}

// The window is ten times the open period but at least 900 s: 60 gives 600, raised to 900, and 120
// gives 1200. The last check makes sure the multiplication does not overflow to a negative window.
TEST(CircuitBreaker, PruneWindow) {
    struct Case {
        std::uint64_t open_secs;
        std::int64_t window;
    };
    for (auto c : {Case{0, 900}, Case{30, 900}, Case{60, 900}, Case{120, 1200}, Case{1000, 10000}}) {
        EXPECT_EQ(breaker_prune_window(c.open_secs).count(), c.window) << c.open_secs;
    }
    EXPECT_GT(breaker_prune_window(UINT64_MAX).count(), 0);
}

TEST(CircuitBreaker, ConfigApplyPrunesWithTheNewWindow) {
    ManualClock clock;
    auto b = new_breaker(true, 5, 30, clock.fn());
    b->record_failure("r", 0);
    clock.advance(1000s);
    b->record_failure("r", 1);
    // open_secs 120: a 1200 s window keeps both; open_secs 60: 900 s drops the older one.
    EXPECT_EQ(apply_breaker_config(b.get(), breaker_config(true, 5, 120)), 2u);
    EXPECT_EQ(apply_breaker_config(b.get(), breaker_config(true, 5, 60)), 1u);
    EXPECT_EQ(b->open_secs(), 60u);
    EXPECT_EQ(apply_breaker_config(nullptr, breaker_config(true, 5, 60)), 0u);
}

// The free functions accept a null breaker and let every target through, so callers need no check
// of their own.
TEST(CircuitBreaker, AbsentHandleAnswersAsDisabled) {
    EXPECT_TRUE(breaker_allows(nullptr, "r", 0));
    EXPECT_FALSE(record_breaker_failure(nullptr, "r", 0));
    EXPECT_FALSE(record_breaker_success(nullptr, "r", 0));
    prune_breaker(nullptr, 900s);
    EXPECT_EQ(breaker_entry_count(nullptr), 0u);
}

// Four threads share one breaker on the real clock. Results inside the threads depend on timing
// and are not checked; only the final cleanup is.
TEST(CircuitBreaker, ConcurrentUseKeepsTheTableConsistent) {
    auto b = new_breaker(true, 3, 30);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&b, t] {
            const std::string routes[] = {"a", "b", "c::v", "key::p"};
            for (int i = 0; i < 5000; ++i) {
                // 4 and 7 have no common factor, so each thread reaches all 28 pairs of route and
                // position.
                const auto& r = routes[(i + t) % 4];
                const std::size_t idx = static_cast<std::size_t>(i % 7);
                b->record_failure(r, idx);
                (void)b->allows(r, idx);
                if (i % 3 == 0) b->record_success(r, idx);
            }
        });
    }
    for (auto& th : threads) th.join();
    // One success per pair must empty the table, including slots that may still be open. Anything
    // left over means the entries and the count have drifted apart.
    for (const char* r : {"a", "b", "c::v", "key::p"})
        for (std::size_t i = 0; i < 7; ++i) b->record_success(r, i);
    EXPECT_EQ(b->entry_count(), 0u);
    for (const char* r : {"a", "b", "c::v", "key::p"}) EXPECT_EQ(b->slot_vector_len(r), 0u);
}

TEST(Cooldowns, ZeroSecondsCreatesNothing) {
    ManualClock clock;
    Cooldowns c(clock.fn());
    c.park("r", 0, 0);
    EXPECT_EQ(c.name_count(), 0u);
}

// Parking keeps the later of two ends, whichever came first: 30 then 5 and 5 then 30 both end at
// t0 + 30 s.
TEST(Cooldowns, ParkNeverShortens) {
    ManualClock clock;
    Cooldowns c(clock.fn());
    const auto t0 = *clock.t;
    c.park("r", 0, 30);
    c.park("r", 0, 5);
    EXPECT_EQ(c.parked_until("r", 0), t0 + 30s);
    c.park("s", 0, 5);
    c.park("s", 0, 30);
    EXPECT_EQ(c.parked_until("s", 0), t0 + 30s);
    // Expired (and not yet checked): a new park stores the new instant.
    clock.advance(40s);
    c.park("r", 0, 5);
    // 40 s + 5 s. The old end at 30 s had passed and has no say any more.
    EXPECT_EQ(c.parked_until("r", 0), t0 + 45s);
}

// The end is exclusive: still cooling 1 ns before 10 s, free at exactly 10 s. The check that finds
// it expired also removes the slot and, as it was the last one, the name.
TEST(Cooldowns, ExpiryBoundaryClearsSlotAndName) {
    ManualClock clock;
    Cooldowns c(clock.fn());
    c.park("r", 3, 10);
    EXPECT_EQ(c.slot_vector_len("r"), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(c.parked_until("r", i).has_value());
    clock.advance(10s - 1ns);
    EXPECT_TRUE(c.is_cooling("r", 3));
    clock.advance(1ns);
    EXPECT_FALSE(c.is_cooling("r", 3));
    EXPECT_EQ(c.name_count(), 0u);
    // Parked again once none was left: checked again.
    c.park("r", 0, 10);
    EXPECT_TRUE(c.is_cooling("r", 0));
}

TEST(Cooldowns, ExpiredCheckOnOneOfTwoKeepsTheOther) {
    ManualClock clock;
    Cooldowns c(clock.fn());
    c.park("key::openai", 0, 5);
    c.park("key::openai", 1, 60);
    clock.advance(5s);
    // Clears position 0 only; the name stays because position 1 is still parked.
    EXPECT_FALSE(c.is_cooling("key::openai", 0));
    EXPECT_FALSE(c.parked_until("key::openai", 0).has_value());
    EXPECT_TRUE(c.is_cooling("key::openai", 1));
    EXPECT_EQ(c.name_count(), 1u);
}

TEST(Cooldowns, UnknownSlotsCreateNothingAndUncheckedEntriesStay) {
    ManualClock clock;
    Cooldowns c(clock.fn());
    EXPECT_FALSE(c.is_cooling("never", 0));
    c.park("r", 0, 1);
    EXPECT_FALSE(c.is_cooling("r", 5));
    EXPECT_EQ(c.slot_vector_len("r"), 1u);
    clock.advance(1h);
    EXPECT_EQ(c.name_count(), 1u);  // nothing sweeps in the background
    EXPECT_FALSE(is_target_cooling(nullptr, "r", 0));
    // Parking without a table is accepted and does nothing; the test only needs it to return.
    park_target(nullptr, "r", 0, 5);
}

// The prefix keeps such an entry apart from one stored under the plain name.
TEST(Cooldowns, KeyCooldownName) { EXPECT_EQ(key_cooldown_name("openai"), "key::openai"); }

}  // namespace
}  // namespace zarvex::gateway::admission
