#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/runtime/runtime.hpp"

namespace zarvex::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both worker loops: the plain one and the one that polls before it sleeps.
TEST(NetRuntime, AnExceptionFromAHandlerDoesNotEndTheWorker) {
    for (auto idle_poll : {0us, 200us}) {
        SCOPED_TRACE(idle_poll.count());
        RuntimeOptions o;
        o.workers = 1;
        o.idle_poll = idle_poll;
        Runtime rt(o);
        rt.start();
        asio::post(rt.worker(0), [] { throw std::runtime_error("handler failed"); });
        asio::post(rt.worker(0), [] { throw 42; });
        std::atomic<bool> ran{false};
        asio::post(rt.worker(0), [&] { ran = true; });
        auto until = std::chrono::steady_clock::now() + 5s;
        while (!ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(ran);
        // Work posted to a worker that has gone to sleep wakes it.
        std::this_thread::sleep_for(20ms);
        std::atomic<bool> woke{false};
        asio::post(rt.worker(0), [&] { woke = true; });
        until = std::chrono::steady_clock::now() + 5s;
        while (!woke && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(woke);
        rt.request_stop();
        rt.wait();
    }
}

// A timer on one worker owned by a handler waiting on another: when the grace period
// ends with both waiting, destroying the runtime must release the handler while the
// timer's context still exists, whichever order the contexts go in.
TEST(NetRuntime, HandlersOwningIoObjectsOfOtherContextsAreReleasedSafely) {
    for (auto idle_poll : {0us, 200us}) {
        SCOPED_TRACE(idle_poll.count());
        RuntimeOptions o;
        o.workers = 3;
        o.shutdown_grace = 50ms;
        o.idle_poll = idle_poll;
        auto rt = std::make_unique<Runtime>(o);
        for (std::size_t owner = 0; owner < 3; ++owner) {
            for (std::size_t other = 0; other < 3; ++other) {
                auto foreign = std::make_shared<asio::steady_timer>(rt->worker(other), std::chrono::hours(1));
                foreign->async_wait([foreign](boost::system::error_code) {});
                auto waiting = std::make_shared<asio::steady_timer>(rt->worker(owner), std::chrono::hours(1));
                waiting->async_wait([waiting, foreign](boost::system::error_code) {});
            }
        }
        rt->start();
        rt->request_stop();
        rt->wait();
        rt.reset();  // under a sanitizer, any use of a destroyed context shows here
    }
}

// A worker polls while at least a quarter of its recent idle spells ended within the
// window: spells that outlast it turn polling off, a few short ones turn it on again.
TEST(NetRuntime, IdlePollFollowsTheIdleSpells) {
    IdlePoll poll(80us);
    EXPECT_EQ(poll.window(), 80us);
    struct Step {
        std::chrono::microseconds idle;
        int times;
        std::chrono::microseconds window_after;
    };
    const Step steps[] = {
        {30us, 20, 80us},   // short spells
        {1000us, 8, 80us},  // long ones: the share falls, but for a while stays above a quarter
        {1000us, 4, 0us},   // below it
        {81us, 20, 0us},    // just over the window
        {50us, 1, 0us},     // within it again: one is not enough yet
        {50us, 1, 80us},    // a second is
    };
    for (const auto& step : steps) {
        for (int i = 0; i < step.times; ++i) poll.spell(step.idle);
        EXPECT_EQ(poll.window(), step.window_after) << step.times << " spells of " << step.idle.count() << "us";
    }
    // Short and long spells by turns (one request in flight: the upstream's answer soon, the
    // client's next request later) keep it polling.
    for (int i = 0; i < 50; ++i) {
        poll.spell(50us);
        poll.spell(500us);
        EXPECT_EQ(poll.window(), 80us) << "after " << i + 1 << " pairs";
    }
}

}  // namespace
}  // namespace zarvex::net
