#pragma once
// Wakes one waiting task. A notification given while nobody waits is kept (at most one)
// and consumed by the next wait, so a wake-up between a check and a wait is not lost. A
// waiter cancelled while being woken passes the wake-up on (see wait_list.hpp).

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "net/async/wait_list.hpp"

namespace zarvex::net {

class Notify {
    struct WakeUp {};
    struct State final : detail::WaitState<WakeUp> {
        bool stored = false;
        std::optional<WakeUp> take_locked() override {
            if (!stored) return std::nullopt;
            stored = false;
            return WakeUp{};
        }
        bool gone = false;
        bool closed_locked() const override { return gone; }
        void restore_locked(WakeUp w) override {
            if (!grant_locked(w)) stored = true;
        }
    };

public:
    // The executor is kept for the interface; waiters park on their own executors.
    explicit Notify(boost::asio::any_io_executor) : state_(std::make_shared<State>()) {}

    // Parked tasks resume with the cancellation exception.
    ~Notify() {
        std::lock_guard lock(state_->mu);
        state_->gone = true;
        state_->wake_all_locked();
    }

    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Thread-safe.
    void notify_one() {
        std::lock_guard lock(state_->mu);
        state_->restore_locked(WakeUp{});
    }

    // Waits until notified; throws when cancelled.
    boost::asio::awaitable<void> wait() {
        if (try_take()) co_return;
        std::shared_ptr<detail::WaitState<WakeUp>> state = state_;
        auto r = co_await detail::park(state);
        if (r.end != detail::ParkEnd::value) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }

    // Consumes a stored notification without waiting; true when there was one.
    bool try_take() {
        std::lock_guard lock(state_->mu);
        return state_->take_locked().has_value();
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace zarvex::net
