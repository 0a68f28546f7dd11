#pragma once
// The waiting machinery under Semaphore, Notify, BoundedQueue and StopSignal.
//
// A task that has to wait parks on a timer of its own that expires at its deadline (never,
// unless one is given); it is queued in FIFO order in the primitive's state. Handing it something (a permit, a wake-up, an item)
// stores the value in its slot and cancels its timer, under the state's lock. When the task
// resumes it looks at its slot:
// - a value and the task not cancelled: the value is its result;
// - the task cancelled (its own timer wait aborted by the caller, or a value arrived while
//   the caller was cancelling): a value in the slot goes back to the primitive (to the next
//   waiter, or stored) before the task reports the cancellation.
// So a cancelled waiter never takes a value with it, and nothing is lost in a race between
// a hand-over and a cancellation (`a || b` on a wait included).
//
// The state is shared between the primitive and its parked tasks, so a task may outlive
// the primitive (it then resumes as closed). Every call is thread-safe.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvex::net::detail {

template <class T>
class WaitState {
public:
    struct Waiter {
        Waiter(const boost::asio::any_io_executor& ex, WaitState* s, std::chrono::steady_clock::time_point deadline)
            : owner(s), timer(ex, deadline) {}
        // A task destroyed while parked (its context shut down) leaves the queue; one whose
        // wait has ended was taken out of it already.
        ~Waiter() {
            if (settled) return;
            std::lock_guard lock(owner->mu);
            owner->remove_locked(this);
        }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        WaitState* owner;
        boost::asio::steady_timer timer;
        std::optional<T> value;  // set by a hand-over
        bool queued = false;
        bool closed = false;  // woken because the primitive closed
        // Set by the task once its wait has ended and it left the queue: no one else refers
        // to the waiter any more.
        bool settled = false;
    };

    virtual ~WaitState() = default;

    std::mutex mu;

    // All below: called with `mu` held.

    // A value the caller may take at once, if any.
    virtual std::optional<T> take_locked() = 0;
    // True once waiting can bring nothing more.
    virtual bool closed_locked() const = 0;
    // A value handed to a waiter that was cancelled before it resumed comes back.
    virtual void restore_locked(T value) = 0;

    // Hands `value` to the longest-waiting task; false (value untouched) when none waits.
    bool grant_locked(T& value) {
        if (waiters_.empty()) return false;
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->queued = false;
        w->value.emplace(std::move(value));
        w->timer.cancel();
        return true;
    }

    // Wakes every waiting task without a value (the primitive closed or went away).
    void wake_all_locked() {
        while (!waiters_.empty()) {
            Waiter* w = waiters_.front();
            waiters_.pop_front();
            w->queued = false;
            w->closed = true;
            w->timer.cancel();
        }
    }

    // Called by the initiation of a park, after the timer wait has started.
    void enqueue_locked(Waiter* w) {
        if (auto v = take_locked()) {
            w->value = std::move(v);
            w->timer.cancel();
        } else if (closed_locked()) {
            w->closed = true;
            w->timer.cancel();
        } else {
            w->queued = true;
            waiters_.push_back(w);
        }
    }

    void remove_locked(Waiter* w) {
        if (!w->queued) return;
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (*it == w) {
                waiters_.erase(it);
                break;
            }
        }
        w->queued = false;
    }

private:
    std::deque<Waiter*> waiters_;
};

enum class ParkEnd { value, closed, cancelled, deadline };

template <class T>
struct ParkResult {
    ParkEnd end = ParkEnd::closed;
    std::optional<T> value;
};

// Starts the timer wait, then queues the waiter: a hand-over can only cancel a wait that
// is already pending. The handler takes the wait's error code as a tuple.
template <class T>
struct ParkInitiation {
    WaitState<T>* state;
    typename WaitState<T>::Waiter* waiter;

    template <class Handler>
    void operator()(Handler&& handler) const {
        waiter->timer.async_wait(
            boost::asio::detail::as_tuple_handler<std::decay_t<Handler>>(std::forward<Handler>(handler)));
        std::lock_guard lock(state->mu);
        state->enqueue_locked(waiter);
    }
};

// The wait, awaited as an operation: the parking task's frame is the only one.
template <class T>
struct ParkWait {
    using Signature = void(std::tuple<boost::system::error_code>);
    ParkInitiation<T> init;

    template <boost::asio::completion_token_for<Signature> Token>
    auto operator()(Token&& token) const {
        return boost::asio::async_initiate<Token, Signature>(init, token);
    }
};

// Waits until the state hands this task a value, closes, the task is cancelled or the
// deadline passes.
template <class T>
boost::asio::awaitable<ParkResult<T>> park(
    std::shared_ptr<WaitState<T>> state,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    namespace asio = boost::asio;
    typename WaitState<T>::Waiter waiter(co_await asio::this_coro::executor, state.get(), deadline);
    // The hand-over also ends the wait through cancel(): the error code says nothing.
    co_await ParkWait<T>{ParkInitiation<T>{state.get(), &waiter}};
    auto cs = co_await asio::this_coro::cancellation_state;
    bool cancelled = cs.cancelled() != asio::cancellation_type::none;
    ParkResult<T> out;
    {
        std::lock_guard lock(state->mu);
        state->remove_locked(&waiter);
        waiter.settled = true;
        if (cancelled) {
            if (waiter.value) state->restore_locked(std::move(*waiter.value));
            out.end = ParkEnd::cancelled;
        } else if (waiter.value) {
            out.end = ParkEnd::value;
            out.value = std::move(waiter.value);
        } else if (waiter.closed) {
            out.end = ParkEnd::closed;
        } else {
            out.end = ParkEnd::deadline;
        }
    }
    co_return out;
}

}  // namespace zarvex::net::detail
