#pragma once
// Wakes one waiting task. A notification given while nobody waits is kept (at most one)
// and consumed by the next wait, so a wake-up between a check and a wait is not lost.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvex::net {

class Notify {
public:
    explicit Notify(boost::asio::any_io_executor executor) : permit_(std::move(executor), 1) {}

    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Thread-safe.
    void notify_one() { (void)permit_.try_send(boost::system::error_code{}); }

    // Waits until notified; throws when cancelled.
    boost::asio::awaitable<void> wait() { co_await permit_.async_receive(boost::asio::use_awaitable); }

    // Consumes a stored notification without waiting; true when there was one.
    bool try_take() {
        bool got = false;
        permit_.try_receive([&](boost::system::error_code ec) { got = !ec; });
        return got;
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permit_;
};

}  // namespace zarvex::net
