#pragma once
// The usage recorder: after a response has been delivered, its cost goes to the spend
// counters of its budgets and its tokens to the token counters of its rate limits. The
// producer only offers a record to a bounded queue (a full queue drops and counts it); a
// fixed pool of worker tasks takes records in queue order, in batches taken at most once per
// interval while few wait, and writes them to Redis.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config/access_records.hpp"
#include "core/config/timestamp.hpp"
#include "gateway/admission/counter_reads.hpp"
#include "gateway/admission/redis_stores.hpp"
#include "gateway/admission/scope_ids.hpp"
#include "net/async/bounded_queue.hpp"
#include "net/async/semaphore.hpp"

namespace zarvex::gateway::metrics {
class GatewayMetrics;
}  // namespace zarvex::gateway::metrics

namespace zarvex::gateway::admission {

namespace asio = boost::asio;

// Whether a spend counter's text (an INCRBYFLOAT reply) reads, whole, as a number: a plain
// decimal of at most `kPlainSpendTextMax` characters is known to without parsing it;
// `spend_text_parses` always parses.
inline constexpr std::size_t kPlainSpendTextMax = 32;
bool spend_text_is_number(std::string_view text);
bool spend_text_parses(std::string_view text);

// Expiry after each spend increment: monthly 40 days, daily 2 days, total none.
inline constexpr std::uint64_t kMonthlySpendTtlSecs = 3456000;
inline constexpr std::uint64_t kDailySpendTtlSecs = 172800;
inline constexpr std::string_view kMonthlySpendTtlText = "3456000";
inline constexpr std::string_view kDailySpendTtlText = "172800";
static_assert(decimal_value(kMonthlySpendTtlText) == kMonthlySpendTtlSecs);
static_assert(decimal_value(kDailySpendTtlText) == kDailySpendTtlSecs);

// One priced response's cost against the budgets in force when it was admitted.
struct SpendRecord {
    double cost_usd = 0;
    ScopeIds scope_ids;
    std::shared_ptr<const std::vector<core::config::BudgetConfig>> budgets;
    std::shared_ptr<BudgetStore> store;
};

// One response's total tokens against the rate limits in force when it was admitted.
struct TokensRecord {
    std::uint64_t tokens = 0;
    ScopeIds scope_ids;
    std::shared_ptr<const std::vector<core::config::RateLimitConfig>> rate_limits;
    std::shared_ptr<RateLimitStore> store;
};

using UsageRecord = std::variant<SpendRecord, TokensRecord>;
struct UsageRecordPair;
// Frees a record made alone, or gives up its half of a pair made by `make_usage_records`:
// the pair is freed with the second of its records, wherever that goes.
struct UsageRecordDelete {
    UsageRecordPair* pair = nullptr;
    UsageRecordDelete() = default;
    explicit UsageRecordDelete(UsageRecordPair* p) : pair(p) {}
    UsageRecordDelete(std::default_delete<UsageRecord>) {}  // a record made by make_unique
    void operator()(UsageRecord* record) const;
};
// Records travel through the queue on the heap: six strings and two handles are moved once
// into it, not at every step of the queue.
using UsageRecordPtr = std::unique_ptr<UsageRecord, UsageRecordDelete>;

// A response's spend and tokens records in one allocation (empty records, to be filled in),
// each released on its own.
struct UsageRecordPair {
    UsageRecord spend{std::in_place_type<SpendRecord>};
    UsageRecord tokens{std::in_place_type<TokensRecord>};
    std::atomic<int> held{2};
};
struct UsageRecords {
    UsageRecordPtr spend;
    UsageRecordPtr tokens;
};
UsageRecords make_usage_records();

// The most records one worker takes at once.
inline constexpr std::size_t kMaxUsageBatch = 128;
// Batches are taken at most this often while fewer than kMaxUsageBatch records wait: a
// record waits for the recorder at most this long, and under load the recorder wakes and
// writes once per interval rather than once per response.
inline constexpr std::chrono::milliseconds kUsageBatchInterval{5};

// The queue with its depth: records offered and not yet taken by a worker.
class UsageQueue {
public:
    UsageQueue(asio::any_io_executor executor, std::size_t capacity,
               std::chrono::milliseconds interval = kUsageBatchInterval);

    bool try_push(UsageRecord record);
    bool try_push(UsageRecordPtr record);
    // Pushes the records in order in one step (a worker woken by the first takes the others
    // with it); how many were taken, the rest dropped.
    std::size_t try_push_each(std::span<UsageRecordPtr> records);
    // The next record; nothing once the queue is closed and empty.
    asio::awaitable<UsageRecordPtr> pop();
    // The next record if one is waiting, without waiting.
    UsageRecordPtr try_pop();
    // The next batch into `batch` (cleared first): one worker at a time, the holder of
    // `turn` (taken first when empty), waits for a record, then, when the last batch held
    // more than one response's two records, fewer than kMaxUsageBatch wait and the queue is
    // open, until the interval since the last batch taken has passed, and takes what waits
    // then (at most kMaxUsageBatch). The worker keeps the turn, and a record offered to an
    // empty queue wakes it alone, unless a full batch waits already: then it gives the turn
    // up, so another worker takes that batch while this one is written. A worker waiting out
    // the interval is woken as soon as a full batch, or half the queue's room, waits, so a
    // small queue fills no sooner than it did without the wait. False once the queue is
    // closed and empty.
    asio::awaitable<bool> take_batch(std::vector<UsageRecordPtr>& batch, net::Semaphore::Permit& turn);
    // Later offers drop; a worker waiting out the interval takes its batch at once.
    void close();
    std::size_t capacity() const { return capacity_; }
    std::uint64_t depth() const;
    // Workers that have not returned yet: after `close`, 0 once every record is written.
    std::size_t workers_running() const { return running_.load(std::memory_order_acquire); }

private:
    struct Pace;
    // Wakes the worker waiting out the interval once `wake_depth_` records wait.
    void wake_when_filled();
    std::size_t capacity_;
    std::size_t wake_depth_;  // kMaxUsageBatch, or half the capacity when that is less
    std::chrono::milliseconds interval_;
    net::BoundedQueue<UsageRecordPtr> queue_;
    // Held by the worker that takes the next batch.
    net::Semaphore turn_;
    std::shared_ptr<Pace> pace_;
    std::chrono::steady_clock::time_point last_taken_{};  // these two by the holder of `turn_`
    std::size_t last_size_ = 0;
    std::atomic<bool> pacing_{false};  // a worker waits out the interval
    std::atomic<std::uint64_t> pushed_{0};
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::size_t> running_{0};
    friend struct UsageSink start_usage_recorder(asio::any_io_executor, std::uint64_t, std::uint64_t,
                                                 std::shared_ptr<metrics::GatewayMetrics>, std::chrono::milliseconds);
};

// The producer's handle, held by the gateway state; no queue without a Redis URL.
struct UsageSink {
    std::shared_ptr<UsageQueue> queue;
    std::shared_ptr<metrics::GatewayMetrics> metrics;

    // Records waiting for a worker (the gauge `zarvex_usage_records_queued`); 0 without a queue.
    std::uint64_t queued() const { return queue ? queue->depth() : 0; }
};

// Creates the queue of max(1, queue_capacity) records and starts max(1, workers) worker
// tasks on `executor`, taking batches at most once per `interval` while few records wait.
UsageSink start_usage_recorder(asio::any_io_executor executor, std::uint64_t queue_capacity, std::uint64_t workers,
                               std::shared_ptr<metrics::GatewayMetrics> metrics,
                               std::chrono::milliseconds interval = kUsageBatchInterval);

// Offers the record without waiting. Without a queue it is discarded silently; when the
// queue is full or closed it is discarded and `zarvex_usage_records_dropped_total` grows.
void enqueue_usage_record(const UsageSink& sink, UsageRecord record);
void enqueue_usage_record(const UsageSink& sink, UsageRecordPtr record);
// The same for a response's two records, either of which may be null, offered together so
// that one batch writes both: the spend record first.
void enqueue_usage_records(const UsageSink& sink, UsageRecordPtr spend, UsageRecordPtr tokens);

// The body of one worker: take a batch (`UsageQueue::take_batch`), write it, repeat, until
// the queue is closed and empty.
asio::awaitable<void> run_usage_recorder(std::shared_ptr<UsageQueue> queue);

// The writes of a batch at one clock reading, one pipeline per store: spend records first,
// then tokens records. When the spend records share one store, the tokens records another,
// and the two reach one server, both go in one pipeline on the budget store's connection.
asio::awaitable<void> write_usage_batch(const std::vector<UsageRecordPtr>& batch, std::int64_t unix_secs);

// Spend: INCRBYFLOAT of each record's amount per applicable budget, then one expiry per
// key; records with nothing to add are skipped.
asio::awaitable<void> write_spend_records(std::vector<const SpendRecord*> records, core::config::Timestamp now);
// Tokens: per key of an applicable rule with `tpm`, INCRBY of the records' sum and EXPIRE.
asio::awaitable<void> write_tokens_records(std::vector<const TokensRecord*> records, std::int64_t unix_secs);

// The same for one record.
asio::awaitable<void> write_spend_record(const SpendRecord& record, core::config::Timestamp now);
asio::awaitable<void> write_tokens_record(const TokensRecord& record, std::int64_t unix_secs);

}  // namespace zarvex::gateway::admission
