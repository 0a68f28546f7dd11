/*
 * Keeps a one-way stop flag plus two shared wait states: one for waits that a wake-up may end, one
 * for waits that only the stop ends. Coroutines park on a state and threads block on a condition
 * variable tied to the first state's mutex, so both compete for the same kept wake-up. A stop sets
 * the flag, runs the callbacks, then closes both states.
 */
#include "net/runtime/stop_signal.hpp"

namespace zarvex::net {

namespace asio = boost::asio;

std::optional<StopSignal::WakeUp> StopSignal::Waits::take_locked() {
    if (stopped || !kept) return std::nullopt;
    kept = false;
    return WakeUp{};
}

void StopSignal::Waits::restore_locked(WakeUp w) {
    if (!takes_wake || stopped) return;
    // With no parked wait to grant it to, the wake-up is kept in a flag, not a count: three calls
    // before the next wait end only that one.
    if (!grant_locked(w)) kept = true;
}

void StopSignal::Waits::close_locked() {
    stopped = true;
    kept = false;
    wake_all_locked();
}

StopSignal::StopSignal() : waits_(std::make_shared<Waits>(true)), stop_waits_(std::make_shared<Waits>(false)) {}

StopSignal::~StopSignal() {
    for (const auto& w : {waits_, stop_waits_}) {
        std::lock_guard lock(w->mu);
        w->close_locked();
    }
}

std::shared_ptr<StopSignal> StopSignal::child_of(StopSignal* parent) {
    auto child = std::make_shared<StopSignal>();
    // The parent's callback holds a weak pointer, so registering does not keep the child alive.
    if (parent) parent->on_stop([weak = std::weak_ptr<StopSignal>(child)] {
            if (auto c = weak.lock()) c->request();
        });
    return child;
}

void StopSignal::request() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(mutex_);
        if (requested_.exchange(true, std::memory_order_acq_rel)) return;
        run.swap(callbacks_);
    }
    // Run outside the mutex, so a callback may call on_stop on this signal without deadlock.
    for (auto& fn : run) fn();
    for (const auto& w : {waits_, stop_waits_}) {
        std::lock_guard lock(w->mu);
        w->close_locked();
    }
    blocked_.notify_all();
}

void StopSignal::on_stop(std::function<void()> fn) {
    {
        // request sets the flag and takes the list under this same mutex, so a callback is either
        // in that list or sees the flag here and runs at once.
        std::lock_guard lock(mutex_);
        if (!requested_.load(std::memory_order_acquire)) {
            callbacks_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void StopSignal::wake() {
    {
        std::lock_guard lock(waits_->mu);
        waits_->restore_locked(WakeUp{});
    }
    blocked_.notify_all();
}

asio::awaitable<StopSignal::WaitEnd> StopSignal::wait_until(std::chrono::steady_clock::time_point t) {
    if (requested()) co_return WaitEnd::stopped;
    bool kept = false;
    {
        std::lock_guard lock(waits_->mu);
        kept = waits_->take_locked().has_value();
    }
    if (kept) co_return WaitEnd::woken;
    std::shared_ptr<detail::WaitState<WakeUp>> state = waits_;
    // The signal may be gone once the wait resumes: only the state is looked at.
    const auto parked = co_await detail::park(state, t);
    switch (parked.end) {
        case detail::ParkEnd::value: co_return WaitEnd::woken;
        case detail::ParkEnd::closed: co_return WaitEnd::stopped;
        default: co_return WaitEnd::deadline;
    }
}

asio::awaitable<void> StopSignal::wait() {
    if (requested()) co_return;
    std::shared_ptr<detail::WaitState<WakeUp>> state = stop_waits_;
    co_await detail::park(state);
}

StopSignal::WaitEnd StopSignal::block_until(std::chrono::steady_clock::time_point t) {
    std::unique_lock lock(waits_->mu);
    for (;;) {
        if (waits_->stopped) return WaitEnd::stopped;
        if (waits_->take_locked()) return WaitEnd::woken;
        if (blocked_.wait_until(lock, t) == std::cv_status::timeout) {
            if (waits_->stopped) return WaitEnd::stopped;
            // A wake-up kept by the time the timeout is seen still wins over the deadline.
            return waits_->take_locked() ? WaitEnd::woken : WaitEnd::deadline;
        }
    }
}

}  // namespace zarvex::net
