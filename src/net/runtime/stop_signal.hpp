#pragma once
// The process-wide stop request shared by the runtime, the servers and background tasks.

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zarvex::net {

class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Thread-safe; the first call runs every registered callback once, in registration
    // order, on the calling thread. Later calls do nothing.
    void request();
    bool requested() const { return requested_.load(std::memory_order_acquire); }

    // Runs `fn` when the stop is requested (at once when it already was). The callback
    // must be cheap and thread-safe: it typically posts to an executor.
    void on_stop(std::function<void()> fn);

    // Completes when the stop is requested (or the wait is cancelled).
    boost::asio::awaitable<void> wait();

private:
    std::atomic<bool> requested_{false};
    std::mutex mutex_;
    std::vector<std::function<void()>> callbacks_;
};

}  // namespace zarvex::net
