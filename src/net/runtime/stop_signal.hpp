#pragma once
// The stop of the process or of one background task, and the wait such a task makes
// between its rounds.
//
// A stop is requested once and holds for good: it runs the callbacks registered with
// `on_stop`, then ends every wait on the signal. A wake-up ends the longest-running
// `wait_until` early, or is kept for the next one when none runs (the task is busy);
// wake-ups kept before a wait takes them count as one. A task's own signal follows the
// process's through `child_of`.
//
// Coroutines wait with `wait_until`/`wait_for`, parked on their own executor (see
// net/async/wait_list.hpp); threads with `block_until`/`block_for`. Every member is
// thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/async/wait_list.hpp"

namespace zarvex::net {

class StopSignal {
public:
    // How a wait ended.
    enum class WaitEnd { deadline, woken, stopped };

    StopSignal();
    // Waits still parked resume as stopped.
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // A signal that stops when `parent` does (at once when it has) or by its own request;
    // without a parent, by its own only. A parent stopping after the child is gone touches
    // nothing.
    static std::shared_ptr<StopSignal> child_of(StopSignal* parent);

    // The first call runs every registered callback once, in registration order, on the
    // calling thread, then ends every wait. Later calls do nothing.
    void request();
    bool requested() const { return requested_.load(std::memory_order_acquire); }

    // Runs `fn` when the stop is requested (at once when it already was). The callback
    // must be cheap and thread-safe: it typically posts to an executor.
    void on_stop(std::function<void()> fn);

    // Ends a running `wait_until`/`block_until`, or is kept for the next one.
    void wake();

    // Waits until `t` (one turn of the executor when it has passed), the stop or a
    // wake-up, whichever comes first; the stop and a kept wake-up end it without waiting.
    // A cancelled wait ends as at `t` (a wake-up it was given is kept).
    boost::asio::awaitable<WaitEnd> wait_until(std::chrono::steady_clock::time_point t);
    boost::asio::awaitable<WaitEnd> wait_for(std::chrono::steady_clock::duration d) {
        return wait_until(std::chrono::steady_clock::now() + d);
    }
    // Waits for the stop only (wake-ups are left to `wait_until`), or until cancelled.
    boost::asio::awaitable<void> wait();

    // `wait_until`/`wait_for` for a thread: blocks it.
    WaitEnd block_until(std::chrono::steady_clock::time_point t);
    WaitEnd block_for(std::chrono::steady_clock::duration d) { return block_until(std::chrono::steady_clock::now() + d); }

private:
    struct WakeUp {};
    // The parked waits, closed by the stop. With `takes_wake`, a wake-up goes to the
    // longest-parked one, or is kept (one at most) until a wait takes it.
    struct Waits final : detail::WaitState<WakeUp> {
        explicit Waits(bool takes) : takes_wake(takes) {}
        const bool takes_wake;
        bool stopped = false;
        bool kept = false;
        std::optional<WakeUp> take_locked() override;
        bool closed_locked() const override { return stopped; }
        void restore_locked(WakeUp w) override;
        void close_locked();
    };

    std::atomic<bool> requested_{false};
    std::mutex mutex_;  // guards `callbacks_`
    std::vector<std::function<void()>> callbacks_;
    std::shared_ptr<Waits> waits_;       // wait_until's
    std::shared_ptr<Waits> stop_waits_;  // wait's
    std::condition_variable blocked_;    // block_until's, under `waits_->mu`
};

}  // namespace zarvex::net
