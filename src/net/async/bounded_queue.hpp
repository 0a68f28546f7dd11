#pragma once
// A bounded multi-producer queue between the request path and a background consumer.
// Pushing never waits: a push into a full (or closed) queue drops the item, counts the
// drop and says so, so the request path is never slowed by a slow consumer.

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvex::net {

template <class T>
class BoundedQueue {
public:
    BoundedQueue(boost::asio::any_io_executor consumer_executor, std::size_t capacity)
        : channel_(std::move(consumer_executor), capacity) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Thread-safe. Returns false (and counts a drop) when the queue is full or closed.
    bool try_push(T item) {
        if (channel_.try_send(boost::system::error_code{}, std::move(item))) return true;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    // Waits for the next item; nothing once the queue is closed and drained, or when the
    // wait is cancelled.
    boost::asio::awaitable<std::optional<T>> pop() {
        auto [ec, item] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return std::optional<T>(std::move(item));
    }

    // Takes an item if one is ready, without waiting.
    std::optional<T> try_pop() {
        std::optional<T> out;
        channel_.try_receive([&](boost::system::error_code ec, T item) {
            if (!ec) out.emplace(std::move(item));
        });
        return out;
    }

    // Later pushes drop; a waiting consumer is woken once the queue is empty.
    void close() { channel_.close(); }

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace zarvex::net
