#pragma once
// What the ClickHouse writers share (request log, provider health events): a bounded queue
// that producers fill without waiting, a sender that closes it when the last copy goes,
// the batching loop of the one consumer task, and a bounded insert.
//
// The loop: the first tick comes at once; an item joins the batch (with whatever is already
// queued, up to the batch limit) and a full batch is flushed at once; a tick flushes what
// the batch holds and the next tick is one period after the tick was handled (no burst of
// catch-up ticks after a slow flush). Once the queue closes, what is left is flushed and
// the task ends. A flush runs to its end before anything else is taken.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.hpp"
#include "net/async/bounded_queue.hpp"
#include "net/clickhouse/clickhouse_transport.hpp"

namespace zarvex::gateway::request_log {

// Largest queue a writer makes; a larger configured capacity is clamped to it.
inline constexpr std::size_t kMaxBatchQueue = std::size_t{1} << 22;

template <class Row>
struct BatchQueue {
    BatchQueue(const boost::asio::any_io_executor& ex, std::size_t capacity) : channel(ex, capacity) {}
    net::BoundedQueue<Row> channel;
    std::atomic<bool> closing{false};
};

// The sending end, shared by every producer handle. When it goes the queue is marked
// closing: the writer writes what is still queued and ends.
template <class Row>
class BatchSender {
public:
    explicit BatchSender(std::shared_ptr<BatchQueue<Row>> q) : queue_(std::move(q)) {}
    ~BatchSender() {
        if (!queue_) return;
        queue_->closing.store(true, std::memory_order_release);
        // Wakes a writer waiting for rows; queued rows stay in the buffer.
        queue_->channel.close();
    }
    BatchSender(const BatchSender&) = delete;
    BatchSender& operator=(const BatchSender&) = delete;
    // Never waits; false when the queue is full or closed.
    bool try_send(Row&& row) { return queue_->channel.try_push(std::move(row)); }

private:
    std::shared_ptr<BatchQueue<Row>> queue_;
};

// The settings of a writer: from the `logging` section for both writers.
struct BatchWriterSettings {
    std::size_t batch_max = 1000;                     // 0 is read as 1
    std::chrono::milliseconds flush_interval{1000};   // 0 is read as 1 ms
    std::size_t queue_capacity = 10000;               // 0 is read as 1, at most kMaxBatchQueue
    std::chrono::milliseconds insert_timeout{30000};  // bound on one insert
};

struct BatchLimits {
    std::size_t batch_max = 1;                 // at least 1
    std::chrono::milliseconds flush_period{1};  // above 0
};

// Batch limit at least 1, period at least 1 ms, queue capacity 1 to `kMaxBatchQueue`.
BatchLimits clamp_batch_limits(std::size_t batch_max, std::chrono::milliseconds flush_period);
std::size_t clamp_queue_capacity(std::size_t capacity);

// The consumer task. `flush(batch)` (an awaitable taking the batch by reference) writes a
// non-empty batch; the loop empties it afterwards, keeping its reserved room.
template <class Row, class Flush>
boost::asio::awaitable<void> run_batch_writer(std::shared_ptr<BatchQueue<Row>> queue, BatchLimits limits, Flush flush) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    std::vector<Row> batch;
    batch.reserve(std::min<std::size_t>(limits.batch_max, 4096));
    auto take_queued = [&] {
        while (batch.size() < limits.batch_max) {
            auto row = queue->channel.try_pop();
            if (!row) break;
            batch.push_back(std::move(*row));
        }
    };
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        if (queue->closing.load(std::memory_order_acquire)) {
            for (;;) {
                take_queued();
                if (batch.empty()) break;
                co_await flush(batch);
                batch.clear();
            }
            co_return;
        }
        tick.expires_at(next_tick);
        // A pop cancelled by the tick leaves its row in the queue.
        auto r = co_await (queue->channel.pop() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
        bool flush_now = false;
        if (r.index() == 0) {
            auto& row = std::get<0>(r);
            if (!row) continue;  // woken for closing: the loop head decides
            batch.push_back(std::move(*row));
            take_queued();
            flush_now = batch.size() >= limits.batch_max;
        } else {
            flush_now = true;
            next_tick = std::chrono::steady_clock::now() + limits.flush_period;
        }
        if (flush_now && !batch.empty()) {
            co_await flush(batch);
            batch.clear();
        }
    }
}

// Creates the queue of max(1, `capacity`) rows (at most `kMaxBatchQueue`), starts the
// consumer task on `executor` and returns the sending end.
template <class Row, class Flush>
std::shared_ptr<BatchSender<Row>> start_batch_writer(const boost::asio::any_io_executor& executor, std::size_t capacity,
                                                     BatchLimits limits, Flush flush) {
    auto queue = std::make_shared<BatchQueue<Row>>(executor, clamp_queue_capacity(capacity));
    boost::asio::co_spawn(executor, run_batch_writer(queue, limits, std::move(flush)), boost::asio::detached);
    return std::make_shared<BatchSender<Row>>(std::move(queue));
}

// The bound of one insert when none (or 0) is configured.
inline constexpr std::chrono::milliseconds kDefaultInsertTimeout{30000};
inline std::chrono::milliseconds insert_timeout_or_default(std::chrono::milliseconds t) {
    return t.count() <= 0 ? kDefaultInsertTimeout : t;
}

// How one insert ended.
struct InsertOutcome {
    enum class Kind { accepted, refused, failed };
    Kind kind = Kind::failed;
    unsigned status = 0;  // refused: the reply's status
    std::string text;     // refused: the reply body; failed: the failure; credentials removed
};

// One insert bounded by `limit`, so a stalled server cannot halt a writer; a 2xx reply is
// accepted, another status refused, no reply (or a transport that throws) failed.
boost::asio::awaitable<InsertOutcome> insert_batch(net::ClickHouseTransport& transport, std::string table,
                                                   std::string body, std::chrono::milliseconds limit);

// A transport over a client of its own (default settings) for a writer started at
// gateway start-up; a config error for a URL that is not http(s).
core::Result<std::shared_ptr<net::ClickHouseTransport>> writer_transport(const std::string& clickhouse_url);

}  // namespace zarvex::gateway::request_log
