// Cancelling a waiter of Semaphore, Notify or BoundedQueue loses nothing: a permit, a
// wake-up or an item that was on its way to a cancelled waiter stays available.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/async/bounded_queue.hpp"
#include "net/async/notify.hpp"
#include "net/async/semaphore.hpp"

namespace zarvex::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// One primitive seen through three verbs: give one unit, wait for one, take one now.
struct Kind {
    std::function<bool()> give;
    std::function<asio::awaitable<bool>()> wait;
    std::function<bool()> take;
};

// The only permit is taken in the constructor, so a wait parks until give releases it. `held` is
// initialised from `sem`, so `sem` must stay declared before it. Permits that were won are kept in
// `got`, since destroying one would free the slot again.
struct SemaphoreKind {
    explicit SemaphoreKind(asio::io_context& ctx) : sem(ctx.get_executor(), 1), held(sem.try_acquire()) {}
    Semaphore sem;
    Semaphore::Permit held;
    std::vector<Semaphore::Permit> got;
    Kind kind() {
        return Kind{[this] {
                        held.release();
                        return true;
                    },
                    [this]() -> asio::awaitable<bool> {
                        auto p = co_await sem.acquire();
                        got.push_back(std::move(p));
                        co_return true;
                    },
                    [this] {
                        auto p = sem.try_acquire();
                        // Read before the move below empties `p`. Storing the permit keeps the
                        // slot taken; otherwise a second take would succeed and loops that take
                        // until failure would never end.
                        const bool ok = static_cast<bool>(p);
                        got.push_back(std::move(p));
                        return ok;
                    }};
    }
};

struct NotifyKind {
    explicit NotifyKind(asio::io_context& ctx) : n(ctx.get_executor()) {}
    Notify n;
    Kind kind() {
        return Kind{[this] {
                        n.notify_one();
                        return true;
                    },
                    [this]() -> asio::awaitable<bool> {
                        co_await n.wait();
                        co_return true;
                    },
                    [this] { return n.try_take(); }};
    }
};

// Each test keeps at most one item in flight, so a capacity of 4 means give never meets a full
// queue.
struct QueueKind {
    explicit QueueKind(asio::io_context& ctx) : q(ctx.get_executor(), 4) {}
    BoundedQueue<std::string> q;
    Kind kind() {
        return Kind{[this] { return q.try_push("item"); },
                    [this]() -> asio::awaitable<bool> {
                        auto v = co_await q.pop();
                        // A pop that ends without an item yields an empty optional, which counts
                        // as not having got a unit.
                        co_return v.has_value();
                    },
                    [this] { return q.try_pop().has_value(); }};
    }
};

// Which branch of `wait || timer` won, and whether the wait got its unit.
struct RaceEnd {
    // Stays -1 until the race has finished; 0 is the wait and 1 the timer, following the operand
    // order in spawn_race.
    int winner = -1;
    bool got = false;
};

// The coroutine holds references to all of its arguments, so they must outlive it; callers poll
// until the race is over before these go out of scope.
void spawn_race(asio::io_context& ctx, Kind& k, asio::steady_timer& t, RaceEnd& end) {
    asio::co_spawn(
        ctx,
        [&k, &t, &end]() -> asio::awaitable<void> {
            // `||` waits for the first branch that succeeds. as_tuple turns the timer's
            // cancellation error into an ordinary result, so cancelling the timer wins the race;
            // as an exception it would count as a failed branch and the wait would go on alone.
            auto r = co_await (k.wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
            end.winner = static_cast<int>(r.index());
            if (r.index() == 0) end.got = std::get<0>(r);
        },
        asio::detached);
}

void spawn_wait(asio::io_context& ctx, Kind& k, bool& got) {
    asio::co_spawn(
        ctx, [&k, &got]() -> asio::awaitable<void> { got = co_await k.wait(); }, asio::detached);
}

// Runs each test once per primitive, chosen by the parameter string. All three are built on
// `ctx_`, which is declared first so that it exists before them and is destroyed after them. The
// functions in `kind_` point into these members.
class Cancellation : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "semaphore") kind_ = sem_.kind();
        if (GetParam() == "notify") kind_ = notify_.kind();
        if (GetParam() == "queue") kind_ = queue_.kind();
    }
    asio::io_context ctx_;
    SemaphoreKind sem_{ctx_};
    NotifyKind notify_{ctx_};
    QueueKind queue_{ctx_};
    Kind kind_;
};

TEST_P(Cancellation, AWaiterCancelledWhileWaitingLeavesTheNextUnitAvailable) {
    // This timer never expires by itself, so the test decides the moment it completes by calling
    // cancel.
    asio::steady_timer t(ctx_, asio::steady_timer::time_point::max());
    RaceEnd end;
    spawn_race(ctx_, kind_, t, end);
    ctx_.poll();
    t.cancel();
    // Lets the cancelled wait unwind completely before a unit is given, so give finds no waiter
    // and the unit has to be kept for the take.
    ctx_.poll();
    EXPECT_EQ(end.winner, 1);
    EXPECT_TRUE(kind_.give());
    EXPECT_TRUE(kind_.take());
}

TEST_P(Cancellation, AUnitHandedToAWaiterThatIsBeingCancelledComesBack) {
    asio::steady_timer t(ctx_, asio::steady_timer::time_point::max());
    RaceEnd end;
    spawn_race(ctx_, kind_, t, end);
    ctx_.poll();
    // In one turn: the timer completes first, then the unit is handed to the waiter.
    t.cancel();
    // The timer's completion is only queued at this point, so the waiter is still parked and can
    // be handed the unit although it is about to lose the race.
    EXPECT_TRUE(kind_.give());
    ctx_.poll();
    EXPECT_EQ(end.winner, 1);
    EXPECT_TRUE(kind_.take());
    // The unit comes back once: one give must not satisfy two takes.
    EXPECT_FALSE(kind_.take());
}

TEST_P(Cancellation, AUnitThatArrivesFirstWinsTheRaceExactlyOnce) {
    asio::steady_timer t(ctx_, asio::steady_timer::time_point::max());
    RaceEnd end;
    spawn_race(ctx_, kind_, t, end);
    ctx_.poll();
    EXPECT_TRUE(kind_.give());
    // The unit's completion is already queued ahead of the timer's, so this cancel comes too late
    // to change the winner.
    t.cancel();
    ctx_.poll();
    EXPECT_EQ(end.winner, 0);
    EXPECT_TRUE(end.got);
    EXPECT_FALSE(kind_.take());
}

TEST_P(Cancellation, AUnitHandedToACancelledWaiterGoesToTheNextWaiter) {
    asio::steady_timer t(ctx_, asio::steady_timer::time_point::max());
    RaceEnd first;
    bool second = false;
    spawn_race(ctx_, kind_, t, first);
    ctx_.poll();
    spawn_wait(ctx_, kind_, second);
    // Polling after each spawn parks the racing waiter first and the plain one behind it, so the
    // unit is offered first to the waiter that gets cancelled.
    ctx_.poll();
    t.cancel();
    EXPECT_TRUE(kind_.give());
    ctx_.poll();
    EXPECT_EQ(first.winner, 1);
    EXPECT_TRUE(second);
    EXPECT_FALSE(kind_.take());
}

// Even rounds cancel first and odd rounds give first. Only the total is checked, so the test holds
// whichever side wins a given round.
TEST_P(Cancellation, RepeatedRacesLoseNoUnit) {
    // Alternates which side completes first in the same turn; every unit given is either
    // won by a wait or still there to take.
    int won = 0;
    int taken = 0;
    for (int i = 0; i < 200; ++i) {
        ctx_.restart();  // the previous round ran out of work
        asio::steady_timer t(ctx_, asio::steady_timer::time_point::max());
        RaceEnd end;
        spawn_race(ctx_, kind_, t, end);
        ctx_.poll();
        if (i % 2 == 0) {
            t.cancel();
            ASSERT_TRUE(kind_.give());
        } else {
            ASSERT_TRUE(kind_.give());
            t.cancel();
        }
        ctx_.poll();
        ASSERT_NE(end.winner, -1) << "the race ran";
        if (end.winner == 0 && end.got) ++won;
        while (kind_.take()) ++taken;
        // The round's permit, won or taken, sits in `got`. Clearing frees the slot and `held`
        // takes it again, so the next wait parks instead of succeeding at once.
        if (GetParam() == "semaphore") {
            // Hand the slot back for the next round.
            sem_.got.clear();
            sem_.held = sem_.sem.try_acquire();
            ASSERT_TRUE(sem_.held);
        }
    }
    EXPECT_EQ(won + taken, 200);
}

// The parameter becomes the test name's suffix, so the values must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Primitives, Cancellation, ::testing::Values("semaphore", "notify", "queue"),
                         [](const auto& info) { return info.param; });

TEST(QueueCancellation, ItemsPushedFromAnotherThreadDuringTimedPopsAllArriveInOrder) {
    asio::io_context ctx;
    constexpr int kItems = 2000;
    // Room for every item, so a push cannot fail however far the consumer lags.
    BoundedQueue<int> q(ctx.get_executor(), kItems);
    std::vector<int> got;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(ctx);
            // If an item were lost, the loop would end here and the size check would fail instead
            // of the test hanging.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (static_cast<int>(got.size()) < kItems && std::chrono::steady_clock::now() < deadline) {
                tick.expires_after(std::chrono::microseconds(50));
                // Whenever the tick wins, the pop is cancelled, possibly just as the other thread
                // hands it an item. That item must return to its place in the queue, or the count
                // or the order below breaks.
                auto r = co_await (q.pop() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
                if (r.index() == 0 && std::get<0>(r)) got.push_back(*std::get<0>(r));
            }
        },
        asio::detached);
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            EXPECT_TRUE(q.try_push(i));
            // Pauses at 0, 64, 128 and so on up to 1984, giving the consumer a chance to drain the
            // queue and park, so that pushes meet waiting pops as well as stored items.
            if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    ctx.run();
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
    EXPECT_EQ(q.dropped(), 0u);
}

TEST(QueueCancellation, ClosingWakesAParkedConsumerAndDestroyingWakesIt) {
    asio::io_context ctx;
    auto q = std::make_unique<BoundedQueue<int>>(ctx.get_executor(), 2);
    int ends = 0;
    // The coroutine reaches its captures through this closure, so the closure is a named variable
    // that outlives it rather than a temporary.
    auto consumer = [&]() -> asio::awaitable<void> {
        auto v = co_await q->pop();
        EXPECT_FALSE(v.has_value());
        ++ends;
    };
    asio::co_spawn(ctx, consumer(), asio::detached);
    ctx.poll();
    q->close();
    ctx.poll();
    EXPECT_EQ(ends, 1);

    // The context stopped when the first consumer finished and left it without work; without a
    // restart, poll would run nothing.
    ctx.restart();
    auto q2 = std::make_unique<BoundedQueue<int>>(ctx.get_executor(), 2);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto v = co_await q2->pop();
            EXPECT_FALSE(v.has_value());
            ++ends;
        },
        asio::detached);
    ctx.poll();
    // No close this time: destruction alone must end the parked pop with an empty result. The
    // coroutine does not touch `q2` after it resumes.
    q2.reset();
    ctx.poll();
    EXPECT_EQ(ends, 2);
}

// Unlike a queue's pop, which ends with an empty value, an acquire reports the loss of its
// semaphore by throwing operation_aborted.
TEST(SemaphoreCancellation, DestroyingTheSemaphoreEndsItsWaitersWithTheCancellationError) {
    asio::io_context ctx;
    auto sem = std::make_unique<Semaphore>(ctx.get_executor(), 1);
    // Takes the only permit so that the acquire below has to park.
    auto held = sem->try_acquire();
    bool aborted = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            try {
                auto p = co_await sem->acquire();
            } catch (const boost::system::system_error& e) {
                aborted = e.code() == asio::error::operation_aborted;
            }
        },
        asio::detached);
    ctx.poll();
    sem.reset();
    ctx.poll();
    EXPECT_TRUE(aborted);
    held.release();  // a permit may outlive its semaphore
}

}  // namespace
}  // namespace zarvex::net
