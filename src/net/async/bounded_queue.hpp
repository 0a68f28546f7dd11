#pragma once
// A bounded multi-producer queue between the request path and a background consumer.
// Pushing never waits: a push into a full (or closed) queue drops the item, counts the
// drop and says so, so the request path is never slowed by a slow consumer. A consumer
// cancelled while an item was being handed to it puts the item back at the front (see
// wait_list.hpp), so cancelling a pop (`pop() || timer`) loses nothing.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/async/wait_list.hpp"

namespace zarvex::net {

template <class T>
class BoundedQueue {
    struct State final : detail::WaitState<T> {
        std::size_t capacity = 1;
        std::deque<T> items;
        bool closed = false;
        std::optional<T> take_locked() override {
            if (items.empty()) return std::nullopt;
            std::optional<T> out(std::move(items.front()));
            items.pop_front();
            return out;
        }
        bool closed_locked() const override { return closed && items.empty(); }
        void restore_locked(T item) override {
            // It was taken from the front (or handed over instead of queued): it goes back
            // first, over the capacity if producers filled the queue meanwhile.
            if (!this->grant_locked(item)) items.push_front(std::move(item));
        }
    };

public:
    // The executor is kept for the interface; the consumer parks on its own executor.
    BoundedQueue(boost::asio::any_io_executor, std::size_t capacity) : state_(std::make_shared<State>()) {
        state_->capacity = capacity;
    }

    // Parked consumers resume with nothing.
    ~BoundedQueue() {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        state_->items.clear();
        state_->wake_all_locked();
    }

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Thread-safe. Returns false (and counts a drop) when the queue is full or closed.
    bool try_push(T item) {
        {
            std::lock_guard lock(state_->mu);
            if (!state_->closed) {
                if (state_->grant_locked(item)) return true;
                if (state_->items.size() < state_->capacity) {
                    state_->items.push_back(std::move(item));
                    return true;
                }
            }
        }
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    // `try_push` of each item in order under one lock, for a consumer that takes what is
    // queued after each pop: only the first may go to a parked consumer, which then finds
    // the others queued (one wake-up for all of them). Returns how many were taken; an item
    // that does not fit leaves the rest out too, each counted as a drop.
    std::size_t try_push_each(std::span<T> items) {
        std::size_t taken = 0;
        {
            std::lock_guard lock(state_->mu);
            for (; taken < items.size() && !state_->closed; ++taken) {
                if (taken == 0 && state_->grant_locked(items[taken])) continue;
                if (state_->items.size() >= state_->capacity) break;
                state_->items.push_back(std::move(items[taken]));
            }
        }
        dropped_.fetch_add(items.size() - taken, std::memory_order_relaxed);
        return taken;
    }

    // Waits for the next item; nothing once the queue is closed and drained, or when the
    // wait is cancelled.
    boost::asio::awaitable<std::optional<T>> pop() {
        if (auto item = try_pop()) co_return item;
        std::shared_ptr<detail::WaitState<T>> state = state_;
        auto r = co_await detail::park(state);
        co_return std::move(r.value);
    }

    // Takes an item if one is ready, without waiting.
    std::optional<T> try_pop() {
        std::lock_guard lock(state_->mu);
        return state_->take_locked();
    }

    // Takes the items ready, in order, into `out` until it holds `most`, under one lock: the
    // same as `try_pop` until that finds nothing or `out` is full. How many it took.
    template <class Out>
    std::size_t try_pop_into(Out& out, std::size_t most) {
        std::lock_guard lock(state_->mu);
        std::size_t taken = 0;
        for (; out.size() < most && !state_->items.empty(); ++taken) {
            out.push_back(std::move(state_->items.front()));
            state_->items.pop_front();
        }
        return taken;
    }

    // Later pushes drop; a waiting consumer is woken once the queue is empty.
    void close() {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        if (state_->items.empty()) state_->wake_all_locked();
    }

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<State> state_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace zarvex::net
