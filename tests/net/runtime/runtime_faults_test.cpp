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

TEST(NetRuntime, AnExceptionFromAHandlerDoesNotEndTheWorker) {
    RuntimeOptions o;
    o.workers = 1;
    Runtime rt(o);
    rt.start();
    asio::post(rt.worker(0), [] { throw std::runtime_error("handler failed"); });
    asio::post(rt.worker(0), [] { throw 42; });
    std::atomic<bool> ran{false};
    asio::post(rt.worker(0), [&] { ran = true; });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ran);
    rt.request_stop();
    rt.wait();
}

// A timer on one worker owned by a handler waiting on another: when the grace period
// ends with both waiting, destroying the runtime must release the handler while the
// timer's context still exists, whichever order the contexts go in.
TEST(NetRuntime, HandlersOwningIoObjectsOfOtherContextsAreReleasedSafely) {
    RuntimeOptions o;
    o.workers = 3;
    o.shutdown_grace = 50ms;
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
    SUCCEED();
}

}  // namespace
}  // namespace zarvex::net
