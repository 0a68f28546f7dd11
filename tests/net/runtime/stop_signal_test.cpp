// StopSignal: a stop ends every wait for good, a wake-up ends one wait (or is kept for
// the next), and a child follows its parent.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "net/runtime/stop_signal.hpp"
#include "support/peers.hpp"

namespace zarvex::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using WaitEnd = StopSignal::WaitEnd;

// Far beyond any wait that should end early: one that runs this long has failed.
constexpr auto kLong = std::chrono::seconds(30);

std::future<WaitEnd> spawn_wait(asio::io_context& io, StopSignal& s, std::chrono::steady_clock::duration d) {
    return asio::co_spawn(io, s.wait_for(d), asio::use_future);
}

TEST(StopSignal, AWakeUpEndsOneWaitAndIsKeptWhenNoneRuns) {
    asio::io_context io;
    StopSignal s;
    // Kept while nobody waits; two count as one.
    s.wake();
    s.wake();
    auto kept = spawn_wait(io, s, kLong);
    auto after = spawn_wait(io, s, 1ms);
    io.run();
    EXPECT_EQ(kept.get(), WaitEnd::woken);
    EXPECT_EQ(after.get(), WaitEnd::deadline);

    // A running wait ends at the wake-up.
    io.restart();
    auto running = spawn_wait(io, s, kLong);
    asio::post(io, [&] { s.wake(); });
    io.run();
    EXPECT_EQ(running.get(), WaitEnd::woken);
    EXPECT_FALSE(s.requested());
}

TEST(StopSignal, AStopEndsEveryWaitAndTheLaterOnesAtOnce) {
    asio::io_context io;
    StopSignal s;
    int callbacks = 0;
    s.on_stop([&] { ++callbacks; });
    auto timed = spawn_wait(io, s, kLong);
    auto stop_only = asio::co_spawn(io, s.wait(), asio::use_future);
    std::promise<WaitEnd> blocked;
    std::thread thread([&] { blocked.set_value(s.block_for(kLong)); });
    asio::post(io, [&] {
        s.request();
        s.request();
    });
    io.run();
    thread.join();
    EXPECT_EQ(timed.get(), WaitEnd::stopped);
    stop_only.get();
    EXPECT_EQ(blocked.get_future().get(), WaitEnd::stopped);
    EXPECT_EQ(callbacks, 1);

    // A stop holds for good, over a kept wake-up too.
    s.wake();
    io.restart();
    auto later = spawn_wait(io, s, kLong);
    io.run();
    EXPECT_EQ(later.get(), WaitEnd::stopped);
    EXPECT_EQ(s.block_for(kLong), WaitEnd::stopped);
    s.on_stop([&] { ++callbacks; });
    EXPECT_EQ(callbacks, 2);
}

// `wait` ends only at the stop: the wake-up given meanwhile goes to the `wait_until`.
TEST(StopSignal, AWaitForTheStopLeavesTheWakeUp) {
    asio::io_context io;
    StopSignal s;
    bool stop_seen = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await s.wait();
            stop_seen = true;
        },
        asio::detached);
    std::optional<WaitEnd> woken;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            s.wake();
            woken = co_await s.wait_for(kLong);
            EXPECT_FALSE(stop_seen);
            s.request();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(woken, WaitEnd::woken);
    EXPECT_TRUE(stop_seen);
}

// A wait cancelled (the losing side of a race) leaves nothing behind that would take the
// next wake-up.
TEST(StopSignal, ACancelledWaitEndsAsAtItsDeadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    StopSignal s;
    auto raced = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<WaitEnd> {
            auto wait = s.wait_for(kLong);
            auto sleep = test::sleep_for(1ms);
            auto outcome = co_await (std::move(wait) || std::move(sleep));
            EXPECT_EQ(outcome.index(), 1u);
            s.wake();
            co_return co_await s.wait_for(kLong);
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(raced.get(), WaitEnd::woken);
}

TEST(StopSignal, AThreadWaitsLikeACoroutine) {
    StopSignal s;
    EXPECT_EQ(s.block_for(1ms), WaitEnd::deadline);
    s.wake();
    EXPECT_EQ(s.block_for(kLong), WaitEnd::woken);
    std::thread thread([&] { EXPECT_EQ(s.block_for(kLong), WaitEnd::woken); });
    s.wake();  // before or after the thread blocks: either way its wait ends with it
    thread.join();
}

TEST(StopSignal, AChildStopsWithItsParent) {
    asio::io_context io;
    StopSignal parent;
    auto child = StopSignal::child_of(&parent);
    auto gone = StopSignal::child_of(&parent);
    gone.reset();  // a child gone before the stop is not touched
    auto waiting = spawn_wait(io, *child, kLong);
    asio::post(io, [&] { parent.request(); });
    io.run();
    EXPECT_EQ(waiting.get(), WaitEnd::stopped);
    EXPECT_TRUE(child->requested());

    // A child of a stopped parent is stopped from the start; one stopped on its own leaves
    // the parent running.
    EXPECT_TRUE(StopSignal::child_of(&parent)->requested());
    StopSignal other;
    StopSignal::child_of(&other)->request();
    EXPECT_FALSE(other.requested());
    EXPECT_FALSE(StopSignal::child_of(nullptr)->requested());
}

}  // namespace
}  // namespace zarvex::net
