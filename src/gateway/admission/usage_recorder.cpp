#include "gateway/admission/usage_recorder.hpp"

#include <algorithm>
#include <utility>
#include <charconv>
#include <exception>
#include <limits>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/number_text.hpp"
#include "gateway/admission/budgets.hpp"
#include "gateway/admission/counter_reads.hpp"
#include "gateway/admission/rate_limits.hpp"
#include "gateway/metrics/gateway_metrics.hpp"

namespace zarvex::gateway::admission {

namespace {

const char* const kBudgetTarget = kBudgetStoreKind.target;
const char* const kRateLimitTarget = kRateLimitStoreKind.target;

std::size_t at_least_one(std::uint64_t n) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, std::numeric_limits<std::size_t>::max()));
}

bool reads_as_number(const net::RedisReply& reply) {
    const std::string* text = reply.string();
    return text && spend_text_is_number(*text);
}

// The expiry of a spend key as its EXPIRE writes it; empty for none.
std::string_view spend_ttl(core::config::BudgetPeriod period) {
    switch (period) {
        case core::config::BudgetPeriod::Monthly:
            return kMonthlySpendTtlText;
        case core::config::BudgetPeriod::Daily:
            return kDailySpendTtlText;
        case core::config::BudgetPeriod::Total:
            break;
    }
    return {};
}

}  // namespace

bool spend_text_parses(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

bool spend_text_is_number(std::string_view text) {
    // What a counter holds: "-"?digits("."digits)?, short enough to be in range, decided by
    // its characters alone; any other text goes through the parser.
    if (text.empty() || text.size() > kPlainSpendTextMax) return spend_text_parses(text);
    const char* p = text.data() + (text[0] == '-');
    const char* const end = text.data() + text.size();
    const char* const first = p;
    const char* point = nullptr;
    for (; p != end; ++p) {
        if (static_cast<unsigned char>(*p - '0') < 10) continue;
        if (*p != '.' || point) break;
        point = p;
    }
    if (p == end && point != first && point != end - 1 && first != end) return true;
    return spend_text_parses(text);
}

void UsageRecordDelete::operator()(UsageRecord* record) const {
    if (!pair) {
        delete record;
        return;
    }
    if (pair->held.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pair;
}

UsageRecords make_usage_records() {
    auto* pair = new UsageRecordPair;
    return {UsageRecordPtr(&pair->spend, UsageRecordDelete(pair)), UsageRecordPtr(&pair->tokens, UsageRecordDelete(pair))};
}

// The wait of a worker for the interval's end: nothing is ever handed over; closing the
// queue ends the wait.
struct UsageQueue::Pace final : net::detail::WaitState<bool> {
    bool closing = false;
    bool woken = false;  // a wake-up that came before the worker was queued
    std::optional<bool> take_locked() override {
        if (!std::exchange(woken, false)) return std::nullopt;
        return true;
    }
    bool closed_locked() const override { return closing; }
    void restore_locked(bool) override {}
};

UsageQueue::UsageQueue(asio::any_io_executor executor, std::size_t capacity, std::chrono::milliseconds interval)
    : capacity_(capacity),
      wake_depth_(std::max<std::size_t>(1, std::min(kMaxUsageBatch, capacity / 2))),
      interval_(interval),
      queue_(executor, capacity),
      turn_(executor, 1),
      pace_(std::make_shared<Pace>()) {}

void UsageQueue::close() {
    {
        std::lock_guard lock(pace_->mu);
        pace_->closing = true;
        pace_->wake_all_locked();
    }
    queue_.close();
}

asio::awaitable<bool> UsageQueue::take_batch(std::vector<UsageRecordPtr>& batch, net::Semaphore::Permit& turn) {
    batch.clear();
    if (!turn) turn = co_await turn_.acquire();
    // The queue's own wait, without one of `pop` around it.
    auto record = co_await queue_.pop();
    if (!record) co_return false;
    taken_.fetch_add(1, std::memory_order_relaxed);
    batch.push_back(std::move(*record));
    // A recorder whose last batch held one response's records at most is not under load: it
    // writes at once, as the interval would gather nothing.
    const auto due = last_taken_ + interval_;
    if (last_size_ > 2 && depth() + 1 < wake_depth_ && std::chrono::steady_clock::now() < due) {
        std::shared_ptr<net::detail::WaitState<bool>> pace = pace_;
        pacing_.store(true, std::memory_order_seq_cst);
        // Records offered before the flag could be seen would not cut the wait short.
        const std::uint64_t taken = taken_.load(std::memory_order_seq_cst);
        if (pushed_.load(std::memory_order_seq_cst) - taken + 1 < wake_depth_) co_await net::detail::park(pace, due);
        pacing_.store(false, std::memory_order_relaxed);
    }
    taken_.fetch_add(queue_.try_pop_into(batch, kMaxUsageBatch), std::memory_order_relaxed);
    last_taken_ = std::chrono::steady_clock::now();
    last_size_ = batch.size();
    // With a full batch waiting already, another worker takes it while this one is written.
    if (depth() >= kMaxUsageBatch) turn = net::Semaphore::Permit();
    co_return true;
}

bool UsageQueue::try_push(UsageRecord record) {
    return try_push(UsageRecordPtr(std::make_unique<UsageRecord>(std::move(record))));
}

bool UsageQueue::try_push(UsageRecordPtr record) {
    // Counted before the push: a worker may take the record at once.
    pushed_.fetch_add(1, std::memory_order_seq_cst);
    if (queue_.try_push(std::move(record))) {
        wake_when_filled();
        return true;
    }
    pushed_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

std::size_t UsageQueue::try_push_each(std::span<UsageRecordPtr> records) {
    pushed_.fetch_add(records.size(), std::memory_order_seq_cst);
    const std::size_t taken = queue_.try_push_each(records);
    pushed_.fetch_sub(records.size() - taken, std::memory_order_relaxed);
    if (taken != 0) wake_when_filled();
    return taken;
}

void UsageQueue::wake_when_filled() {
    // The waiting worker holds one record already.
    if (!pacing_.load(std::memory_order_seq_cst) || depth() + 1 < wake_depth_) return;
    std::lock_guard lock(pace_->mu);
    bool woken = true;
    if (!pace_->grant_locked(woken)) pace_->woken = true;
}

asio::awaitable<UsageRecordPtr> UsageQueue::pop() {
    auto record = co_await queue_.pop();
    if (!record) co_return nullptr;
    taken_.fetch_add(1, std::memory_order_relaxed);
    co_return std::move(*record);
}

UsageRecordPtr UsageQueue::try_pop() {
    auto record = queue_.try_pop();
    if (!record) return nullptr;
    taken_.fetch_add(1, std::memory_order_relaxed);
    return std::move(*record);
}

std::uint64_t UsageQueue::depth() const {
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    const std::uint64_t pushed = pushed_.load(std::memory_order_relaxed);
    return pushed > taken ? std::min<std::uint64_t>(pushed - taken, capacity_) : 0;
}

UsageSink start_usage_recorder(asio::any_io_executor executor, std::uint64_t queue_capacity, std::uint64_t workers,
                               std::shared_ptr<metrics::GatewayMetrics> metrics, std::chrono::milliseconds interval) {
    auto queue = std::make_shared<UsageQueue>(executor, at_least_one(queue_capacity), interval);
    const std::size_t n = at_least_one(std::min<std::uint64_t>(workers, 1u << 16));
    // Counted before the tasks run, so no moment shows none; each uncounts itself as it ends.
    queue->running_.fetch_add(n, std::memory_order_acq_rel);
    for (std::size_t i = 0; i < n; ++i) {
        asio::co_spawn(executor, run_usage_recorder(queue), [queue](std::exception_ptr) {
            queue->running_.fetch_sub(1, std::memory_order_acq_rel);
        });
    }
    return UsageSink{std::move(queue), std::move(metrics)};
}

void enqueue_usage_record(const UsageSink& sink, UsageRecord record) {
    if (!sink.queue) return;
    enqueue_usage_record(sink, UsageRecordPtr(std::make_unique<UsageRecord>(std::move(record))));
}

void enqueue_usage_record(const UsageSink& sink, UsageRecordPtr record) {
    if (!sink.queue) return;
    if (!sink.queue->try_push(std::move(record)) && sink.metrics)
        sink.metrics->inc(metrics::Counter::usage_records_dropped_total);
}

void enqueue_usage_records(const UsageSink& sink, UsageRecordPtr spend, UsageRecordPtr tokens) {
    if (!sink.queue) return;
    if (!spend || !tokens) {
        if (spend) enqueue_usage_record(sink, std::move(spend));
        if (tokens) enqueue_usage_record(sink, std::move(tokens));
        return;
    }
    UsageRecordPtr both[] = {std::move(spend), std::move(tokens)};
    const std::size_t dropped = 2 - sink.queue->try_push_each(both);
    if (sink.metrics)
        for (std::size_t i = 0; i < dropped; ++i) sink.metrics->inc(metrics::Counter::usage_records_dropped_total);
}

namespace {

// Keys in the order of their first use, each once, their texts one after the other in one
// text (a key function's text is its own only until its next call, so each key is copied).
// A batch mostly writes a few keys, whatever its number of records: those are found by
// comparing them in turn, and only a list grown past `kScanned` keys is indexed.
class KeyList {
public:
    // The index of `key`, copied in when new.
    std::size_t add(std::string_view key) {
        if (index_.empty()) {
            std::size_t begin = 0;
            for (std::size_t i = 0; i < ends_.size(); ++i) {
                if (std::string_view(text_.data() + begin, ends_[i] - begin) == key) return i;
                begin = ends_[i];
            }
            append(key);
            if (ends_.size() > kScanned)
                for (std::size_t i = 0; i < ends_.size(); ++i) index_.emplace(std::string(at(i)), i);
            return ends_.size() - 1;
        }
        auto [it, added] = index_.try_emplace(std::string(key), ends_.size());
        if (added) append(key);
        return it->second;
    }
    std::size_t size() const { return ends_.size(); }
    // Valid until the next `add`.
    std::string_view at(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {text_.data() + begin, ends_[i] - begin};
    }
    // Empty again, the room kept.
    void clear() {
        text_.clear();
        ends_.clear();
        if (!index_.empty()) index_.clear();
    }

private:
    void append(std::string_view key) {
        text_.append(key);
        ends_.push_back(text_.size());
    }
    static constexpr std::size_t kScanned = 8;
    std::string text_;
    std::vector<std::size_t> ends_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The lists writing a batch fills besides its pipeline: a worker keeps them from batch to
// batch, cleared, so that they keep their room.
struct UsageWriteRoom {
    std::vector<const SpendRecord*> spends;
    std::vector<const TokensRecord*> tokens;
    KeyList spend_keys;
    std::vector<std::size_t> key_of;       // per INCRBYFLOAT, its key
    std::vector<std::string_view> ttl_of;  // per spend key
    std::vector<bool> warned;              // per spend key
    KeyList token_keys;
    std::vector<std::uint64_t> sums;  // per tokens key
};

asio::awaitable<void> write_usage_batch_in(const std::vector<UsageRecordPtr>& batch, std::int64_t unix_secs,
                                           UsageWriteRoom& room);

}  // namespace

asio::awaitable<void> run_usage_recorder(std::shared_ptr<UsageQueue> queue) {
    std::vector<UsageRecordPtr> batch;
    net::Semaphore::Permit turn;
    UsageWriteRoom room;
    // One exchange per store for the whole batch.
    while (co_await queue->take_batch(batch, turn)) {
        try {
            co_await write_usage_batch_in(batch, unix_now_secs(), room);
        } catch (const std::exception& e) {
            // The batch is lost; the worker goes on with the next.
            log_admission_warning(kBudgetTarget, "failed to record usage", e.what());
        }
    }
}

// Not coroutines themselves: the one-record list is built before any frame exists.
asio::awaitable<void> write_spend_record(const SpendRecord& record, core::config::Timestamp now) {
    return write_spend_records(std::vector<const SpendRecord*>(1, &record), now);
}

asio::awaitable<void> write_tokens_record(const TokensRecord& record, std::int64_t unix_secs) {
    return write_tokens_records(std::vector<const TokensRecord*>(1, &record), unix_secs);
}

namespace {

// The records that share the first one's store, taken out of `left`.
template <class Record>
std::vector<const Record*> take_same_store(std::vector<const Record*>& left) {
    std::vector<const Record*> same;
    std::vector<const Record*> rest;
    const auto* store = left.front()->store.get();
    for (const Record* r : left) (r->store.get() == store ? same : rest).push_back(r);
    left = std::move(rest);
    return same;
}

// Room for one record's increment: most keys and amounts are short.
constexpr std::size_t kPipelineBytesPerRecord = 96;

// Commands as they go on the wire, written one after the other into one text.
struct PipelineText {
    std::string bytes;
    std::size_t commands = 0;
    void add(std::initializer_list<std::string_view> args) {
        net::append_command(bytes, args);
        ++commands;
    }
};

// What one group of spend records adds: an INCRBYFLOAT per record and applicable budget,
// then one EXPIRE per key with an expiry, appended to `pipeline`. Each record adds its own
// amount to each applicable budget (two budgets sharing a key add it twice), in record order,
// so the counter reads as if every record had been written alone; each key gets its expiry
// once, behind its last increment. The keys go to `room.spend_keys`, the key of each
// INCRBYFLOAT (the first commands of the pipeline) to `room.key_of`.
void spend_writes(const std::vector<const SpendRecord*>& group, core::config::Timestamp now, PipelineText& pipeline,
                  UsageWriteRoom& room) {
    KeyList& keys = room.spend_keys;
    keys.clear();
    room.key_of.clear();
    room.ttl_of.clear();
    for (const SpendRecord* record : group) {
        char amount_text[core::kJsonFloatChars];
        const std::string_view amount(amount_text, core::write_json_f64(amount_text, record->cost_usd));
        for_each_applicable(*record->budgets, record->scope_ids, [&](const core::config::BudgetConfig& budget) {
            const std::size_t k = keys.add(kept_budget_key(budget, now));
            if (k == room.ttl_of.size()) room.ttl_of.emplace_back();
            if (const std::string_view ttl = spend_ttl(budget.period); !ttl.empty()) room.ttl_of[k] = ttl;
            room.key_of.push_back(k);
            pipeline.add({"INCRBYFLOAT", keys.at(k), amount});
        });
    }
    for (std::size_t k = 0; k < room.ttl_of.size(); ++k) {
        if (!room.ttl_of[k].empty()) pipeline.add({"EXPIRE", keys.at(k), room.ttl_of[k]});
    }
}

// The warnings of a spend pipeline (its keys and commands in `room`, as `spend_writes` left
// them): per key for a failed exchange, else one per key whose increments were refused,
// however many of the batch it refused. `replies` starts with the INCRBYFLOAT replies.
void report_spend(UsageWriteRoom& room, const net::RedisResult<std::vector<net::RedisReply>>& replies) {
    const KeyList& keys = room.spend_keys;
    if (!replies) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::string key(keys.at(k));
            log_admission_warning(kBudgetTarget, "failed to record budget spend", replies.error().message, &key);
        }
        return;
    }
    room.warned.assign(keys.size(), false);
    for (std::size_t i = 0; i < room.key_of.size(); ++i) {
        const net::RedisReply& reply = replies.value()[i];
        std::string error;
        if (reply.error()) {
            error = reply.error()->message;
        } else if (!reads_as_number(reply)) {
            error = "unexpected reply " + reply.describe();
        } else {
            continue;
        }
        const std::size_t k = room.key_of[i];
        if (room.warned[k]) continue;
        room.warned[k] = true;
        const std::string key(keys.at(k));
        log_admission_warning(kBudgetTarget, "failed to record budget spend", error, &key);
    }
}

// What one group of tokens records adds, appended to `pipeline`. Whole numbers add up
// exactly: each key gets the group's sum in one INCRBY (two rules with the same scope and id
// count the tokens once each), and its EXPIRE.
void tokens_writes(const std::vector<const TokensRecord*>& group, std::int64_t minute, PipelineText& pipeline,
                   UsageWriteRoom& room) {
    KeyList& keys = room.token_keys;
    keys.clear();
    room.sums.clear();
    for (const TokensRecord* record : group) {
        for_each_applicable(*record->rate_limits, record->scope_ids, [&](const core::config::RateLimitConfig& rule) {
            if (!rule.tpm) return;
            const std::size_t k = keys.add(rate_limit_keys(rule, minute).tok_now);
            if (k == room.sums.size()) room.sums.push_back(0);
            room.sums[k] += record->tokens;
        });
    }
    for (std::size_t k = 0; k < room.sums.size(); ++k) {
        char digits[24];
        const auto sum = std::string_view(
            digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, room.sums[k]).ptr - digits));
        pipeline.add({"INCRBY", keys.at(k), sum});
        pipeline.add({"EXPIRE", keys.at(k), kRateLimitCounterTtlText});
    }
}

void report_tokens_failure(const net::RedisError& error) {
    log_admission_warning(kRateLimitTarget, "failed to record token rate-limit count", error.message);
}

bool nothing_to_spend(const SpendRecord* r) { return !(r->cost_usd > 0) || !r->store || !r->budgets; }
bool no_tokens(const TokensRecord* r) { return r->tokens == 0 || !r->store || !r->rate_limits; }

template <class Record>
bool one_store(const std::vector<const Record*>& records) {
    return std::all_of(records.begin(), records.end(),
                       [&](const Record* r) { return r->store == records.front()->store; });
}

// Both families of a batch (records with something to write) in one pipeline, when each
// comes from one store and the two stores reach one server: one round trip on the budget
// store's connection instead of two. The pipeline, or nothing when that does not apply.
bool one_server_pipeline(const std::vector<const SpendRecord*>& spends, const std::vector<const TokensRecord*>& tokens,
                         core::config::Timestamp now, std::int64_t unix_secs, UsageWriteRoom& room,
                         PipelineText& pipeline) {
    if (spends.empty() || tokens.empty() || !one_store(spends) || !one_store(tokens) ||
        !(spends.front()->store->client == tokens.front()->store->client))
        return false;
    // Spend first, as when the two are written one after the other. Room for a budget's or a
    // limit's increment per record: what most deployments have.
    pipeline.bytes.reserve(kPipelineBytesPerRecord * (spends.size() + tokens.size()));
    spend_writes(spends, now, pipeline, room);
    if (room.key_of.empty()) return false;
    const std::size_t spend_commands = pipeline.commands;
    tokens_writes(tokens, unix_secs / 60, pipeline, room);
    return pipeline.commands != spend_commands;
}

asio::awaitable<void> write_spend_records_in(std::vector<const SpendRecord*> records, core::config::Timestamp now,
                                             UsageWriteRoom& room) {
    std::erase_if(records, nothing_to_spend);
    while (!records.empty()) {
        const std::vector<const SpendRecord*> group = take_same_store(records);
        PipelineText pipeline;
        pipeline.bytes.reserve(kPipelineBytesPerRecord * group.size());
        spend_writes(group, now, pipeline, room);
        if (pipeline.commands == 0) continue;
        auto connection = co_await connect_budget_store(*group.front()->store);
        if (!connection) continue;
        report_spend(room, co_await connection->pipeline(std::move(pipeline.bytes), pipeline.commands));
    }
}

asio::awaitable<void> write_tokens_records_in(std::vector<const TokensRecord*> records, std::int64_t unix_secs,
                                              UsageWriteRoom& room) {
    std::erase_if(records, no_tokens);
    while (!records.empty()) {
        const std::vector<const TokensRecord*> group = take_same_store(records);
        PipelineText pipeline;
        tokens_writes(group, unix_secs / 60, pipeline, room);
        if (pipeline.commands == 0) continue;
        auto connection = co_await connect_rate_limit_store(*group.front()->store);
        if (!connection) continue;
        auto sent = co_await connection->pipeline(std::move(pipeline.bytes), pipeline.commands);
        if (!sent) report_tokens_failure(sent.error());
    }
}

asio::awaitable<void> write_usage_batch_in(const std::vector<UsageRecordPtr>& batch, std::int64_t unix_secs,
                                           UsageWriteRoom& room) {
    std::vector<const SpendRecord*>& spends = room.spends;
    std::vector<const TokensRecord*>& tokens = room.tokens;
    spends.clear();
    tokens.clear();
    for (const UsageRecordPtr& record : batch) {
        if (const auto* spend = std::get_if<SpendRecord>(record.get())) {
            spends.push_back(spend);
        } else {
            tokens.push_back(&std::get<TokensRecord>(*record));
        }
    }
    std::erase_if(spends, nothing_to_spend);
    std::erase_if(tokens, no_tokens);
    const auto now = core::config::Timestamp::from_unix(unix_secs);
    if (PipelineText pipeline; one_server_pipeline(spends, tokens, now, unix_secs, room, pipeline)) {
        // An open connection is taken without a coroutine of its own.
        const BudgetStore& store = *spends.front()->store;
        auto connection = store.connection.ready(co_await asio::this_coro::executor);
        if (!connection) connection = co_await connect_budget_store(store);
        if (connection) {
            auto replies = co_await connection->pipeline(std::move(pipeline.bytes), pipeline.commands);
            report_spend(room, replies);
            if (!replies) report_tokens_failure(replies.error());
            co_return;
        }
    }
    // The lists go to the writes by value: the room's lists are theirs to fill meanwhile.
    if (!spends.empty()) co_await write_spend_records_in(spends, now, room);
    if (!tokens.empty()) co_await write_tokens_records_in(tokens, unix_secs, room);
}

}  // namespace

asio::awaitable<void> write_spend_records(std::vector<const SpendRecord*> records, core::config::Timestamp now) {
    UsageWriteRoom room;
    co_await write_spend_records_in(std::move(records), now, room);
}

asio::awaitable<void> write_tokens_records(std::vector<const TokensRecord*> records, std::int64_t unix_secs) {
    UsageWriteRoom room;
    co_await write_tokens_records_in(std::move(records), unix_secs, room);
}

asio::awaitable<void> write_usage_batch(const std::vector<UsageRecordPtr>& batch, std::int64_t unix_secs) {
    UsageWriteRoom room;
    co_await write_usage_batch_in(batch, unix_secs, room);
}

}  // namespace zarvex::gateway::admission
