#include "gateway/admission/usage_recorder.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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
    if (!text) return false;
    double value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    return ec == std::errc() && ptr == end;
}

std::optional<std::uint64_t> spend_ttl(core::config::BudgetPeriod period) {
    switch (period) {
        case core::config::BudgetPeriod::Monthly:
            return kMonthlySpendTtlSecs;
        case core::config::BudgetPeriod::Daily:
            return kDailySpendTtlSecs;
        case core::config::BudgetPeriod::Total:
            break;
    }
    return std::nullopt;
}

}  // namespace

UsageQueue::UsageQueue(asio::any_io_executor executor, std::size_t capacity)
    : capacity_(capacity), queue_(std::move(executor), capacity) {}

bool UsageQueue::try_push(UsageRecord record) {
    // Counted before the push: a worker may take the record at once.
    pushed_.fetch_add(1, std::memory_order_relaxed);
    if (queue_.try_push(std::move(record))) return true;
    pushed_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

asio::awaitable<std::optional<UsageRecord>> UsageQueue::pop() {
    auto record = co_await queue_.pop();
    if (record) taken_.fetch_add(1, std::memory_order_relaxed);
    co_return record;
}

std::optional<UsageRecord> UsageQueue::try_pop() {
    auto record = queue_.try_pop();
    if (record) taken_.fetch_add(1, std::memory_order_relaxed);
    return record;
}

std::uint64_t UsageQueue::depth() const {
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    const std::uint64_t pushed = pushed_.load(std::memory_order_relaxed);
    return pushed > taken ? std::min<std::uint64_t>(pushed - taken, capacity_) : 0;
}

UsageSink start_usage_recorder(asio::any_io_executor executor, std::uint64_t queue_capacity, std::uint64_t workers,
                               std::shared_ptr<GatewayMetrics> metrics) {
    auto queue = std::make_shared<UsageQueue>(executor, at_least_one(queue_capacity));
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
    if (!sink.queue->try_push(std::move(record)) && sink.metrics)
        sink.metrics->inc(Counter::usage_records_dropped_total);
}

asio::awaitable<void> run_usage_recorder(std::shared_ptr<UsageQueue> queue) {
    for (;;) {
        auto record = co_await queue->pop();
        if (!record) co_return;
        try {
            if (auto* spend = std::get_if<SpendRecord>(&*record)) {
                co_await write_spend_record(*spend, core::config::Timestamp::from_unix(unix_now_secs()));
            } else {
                co_await write_tokens_record(std::get<TokensRecord>(*record), unix_now_secs());
            }
        } catch (const std::exception& e) {
            // One record is lost; the worker goes on with the next.
            log_admission_warning(kBudgetTarget, "failed to record usage", e.what());
        }
    }
}

asio::awaitable<void> write_spend_record(const SpendRecord& record, core::config::Timestamp now) {
    if (!(record.cost_usd > 0) || !record.store || !record.budgets) co_return;
    const auto applicable = applicable_budgets(*record.budgets, record.scope_ids);
    if (applicable.empty()) co_return;
    auto connection = co_await connect_budget_store(*record.store);
    if (!connection) co_return;
    const std::string amount = core::format_json_f64(record.cost_usd);
    // One pipeline, budget after budget: two budgets sharing a key each add the cost to it,
    // and each counter gets its expiry behind its increment.
    std::vector<std::string> keys;
    std::vector<std::size_t> reply_of;  // the index of each budget's INCRBYFLOAT reply
    std::vector<net::RedisCommand> pipeline;
    for (const core::config::BudgetConfig* budget : applicable) {
        keys.push_back(budget_key(*budget, now));
        reply_of.push_back(pipeline.size());
        pipeline.emplace_back("INCRBYFLOAT", keys.back(), amount);
        if (auto ttl = spend_ttl(budget->period)) pipeline.emplace_back("EXPIRE", keys.back(), std::to_string(*ttl));
    }
    auto replies = co_await connection->pipeline(std::move(pipeline));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::string error;
        if (!replies) {
            error = replies.error().message;
        } else if (const auto& reply = replies.value()[reply_of[i]]; reply.error()) {
            error = reply.error()->message;
        } else if (!reads_as_number(reply)) {
            error = "unexpected reply " + reply.describe();
        } else {
            continue;
        }
        log_admission_warning(kBudgetTarget, "failed to record budget spend", error, &keys[i]);
    }
}

asio::awaitable<void> write_tokens_record(const TokensRecord& record, std::int64_t unix_secs) {
    if (record.tokens == 0 || !record.store || !record.rate_limits) co_return;
    const auto applicable = applicable_rate_limits(*record.rate_limits, record.scope_ids);
    if (applicable.empty()) co_return;
    auto connection = co_await connect_rate_limit_store(*record.store);
    if (!connection) co_return;
    const std::int64_t minute = unix_secs / 60;
    const std::string tokens = std::to_string(record.tokens);
    std::vector<net::RedisCommand> pipeline;
    for (const core::config::RateLimitConfig* rule : applicable) {
        if (!rule->tpm) continue;
        const std::string key = rate_limit_key(rule->scope, rule->id, "tok", minute);
        pipeline.emplace_back("INCRBY", key, tokens);
        pipeline.emplace_back("EXPIRE", key, std::to_string(kRateLimitCounterTtlSecs));
    }
    if (pipeline.empty()) co_return;
    auto sent = co_await connection->pipeline(std::move(pipeline));
    if (!sent)
        log_admission_warning(kRateLimitTarget, "failed to record token rate-limit count", sent.error().message);
}

}  // namespace zarvex::gateway::admission
