#pragma once
// Waiting inside a test's coroutine for what the test cannot be told of directly.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvex::test {

// Waits, letting the other tasks of the context run, until `done` holds or `limit` passes;
// whether it held.
inline boost::asio::awaitable<bool> until(std::function<bool()> done,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

}  // namespace zarvex::test
