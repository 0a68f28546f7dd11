#pragma once
// An asynchronous counting semaphore. A permit is an RAII value: it gives its slot back
// when destroyed, on every path, also when the holder's coroutine is cancelled. A waiter
// cancelled while a slot was being handed to it passes the slot on (see wait_list.hpp).

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "net/async/wait_list.hpp"

namespace zarvex::net {

class Semaphore {
    struct Slot {};
    struct State final : detail::WaitState<Slot> {
        std::size_t free = 0;
        std::optional<Slot> take_locked() override {
            if (free == 0) return std::nullopt;
            --free;
            return Slot{};
        }
        bool gone = false;
        bool closed_locked() const override { return gone; }
        void restore_locked(Slot s) override { give_back_locked(s); }
        void give_back_locked(Slot s) {
            if (!grant_locked(s)) ++free;
        }
        void give_back() {
            std::lock_guard lock(mu);
            give_back_locked(Slot{});
        }
    };

public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& o) noexcept : owner_(std::move(o.owner_)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::move(o.owner_);
            }
            return *this;
        }
        ~Permit() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release() {
            if (owner_) owner_->give_back();
            owner_.reset();
        }

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> s) : owner_(std::move(s)) {}
        std::shared_ptr<State> owner_;
    };

    // The executor is kept for the interface; waiters park on their own executors.
    Semaphore(boost::asio::any_io_executor, std::size_t permits) : state_(std::make_shared<State>()) {
        state_->free = permits;
    }

    // Parked tasks resume with the cancellation exception.
    ~Semaphore() {
        std::lock_guard lock(state_->mu);
        state_->gone = true;
        state_->wake_all_locked();
    }

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits for a free slot; throws when cancelled (the usual cancellation exception).
    boost::asio::awaitable<Permit> acquire() {
        if (Permit p = try_acquire()) co_return p;
        std::shared_ptr<detail::WaitState<Slot>> state = state_;
        auto r = co_await detail::park(state);
        if (r.end != detail::ParkEnd::value) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        co_return Permit(state_);
    }

    // A permit when a slot is free right now, an empty permit otherwise.
    Permit try_acquire() {
        std::lock_guard lock(state_->mu);
        if (!state_->take_locked()) return Permit();
        return Permit(state_);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace zarvex::net
