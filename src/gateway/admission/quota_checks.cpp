/*
 * Decides whether one request may pass its budgets and rate limits, giving a budget refusal
 * precedence. The combined path reads both sets of counters with one MGET, splits the reply where
 * the budget keys end, judges the two parts in turn and counts the request only if neither
 * refuses. When that path cannot apply, the two separate checks run in sequence instead. One
 * timestamp serves every step on either path.
 */
#include "gateway/admission/quota_checks.hpp"

#include <boost/asio/this_coro.hpp>

#include "gateway/admission/counter_reads.hpp"

namespace zarvex::gateway::admission {

namespace {

// Either list may be null, which skips its check. A budget refusal also skips the rate-limit
// check, so a refused request is not added to the request counters.
asio::awaitable<QuotaVerdict> check_one_after_the_other(const std::vector<BudgetConfig>* budgets,
                                                        const BudgetStore* budget_store,
                                                        const std::vector<RateLimitConfig>* rules,
                                                        const RateLimitStore* rate_limit_store, const ScopeIds& ids,
                                                        std::int64_t t) {
    QuotaVerdict verdict;
    if (budgets) verdict.budget = co_await check_budgets(*budgets, budget_store, ids, Timestamp::from_unix(t));
    if (!verdict.budget && rules) verdict.rate_limit = co_await check_rate_limits(rate_limit_store, *rules, ids, t);
    co_return verdict;
}

}  // namespace

// Not a coroutine itself: the clock is read and the check's own frame made at once.
asio::awaitable<QuotaVerdict> check_quotas(const std::vector<BudgetConfig>* budgets, const BudgetStore* budget_store,
                                           const std::vector<RateLimitConfig>* rules,
                                           const RateLimitStore* rate_limit_store, const ScopeIds& ids) {
    return check_quotas(budgets, budget_store, rules, rate_limit_store, ids, unix_now_secs());
}

// The coroutine keeps the pointers and the reference to `ids` across its suspensions, so the
// caller must keep what they refer to alive until it finishes.
asio::awaitable<QuotaVerdict> check_quotas(const std::vector<BudgetConfig>* budgets, const BudgetStore* budget_store,
                                           const std::vector<RateLimitConfig>* rules,
                                           const RateLimitStore* rate_limit_store, const ScopeIds& ids,
                                           std::int64_t t) {
    // The null tests come first because both stores are dereferenced in the last comparison.
    const bool one_server = budgets && budget_store && rules && rate_limit_store &&
                            budget_store->client == rate_limit_store->client;
    if (!one_server)
        co_return co_await check_one_after_the_other(budgets, budget_store, rules, rate_limit_store, ids, t);
    const ApplicableRules<BudgetConfig> charged_rules(*budgets, ids);
    const ApplicableRules<RateLimitConfig> limited_rules(*rules, ids);
    const auto charged = charged_rules.rules();
    const auto limited = limited_rules.rules();
    const ReadRoom spend_room = budget_read_room(charged);
    const ReadRoom limit_room = rate_limit_read_room(limited);
    // `limit_room.keys` is also 0 when rules apply but none has rpm or tpm.
    if (charged.empty() || limit_room.keys == 0)
        co_return co_await check_one_after_the_other(budgets, budget_store, rules, rate_limit_store, ids, t);
    // Both stores reach one server, so the reads and the count all travel on the budget
    // store's connection: a worker's admission traffic is one stream of batched writes and
    // reads instead of two. One MGET reads the spends, then the limits' counters.
    // An open connection is taken without a coroutine of its own.
    auto connection = budget_store->connection.ready(co_await asio::this_coro::executor);
    if (!connection) connection = co_await connect_budget_store(*budget_store);
    if (!connection)
        co_return co_await check_one_after_the_other(budgets, budget_store, rules, rate_limit_store, ids, t);

    // A limit rule with both rpm and tpm adds 4 keys, two minutes for each.
    auto mget = net::RedisCommand::with_room("MGET", spend_room.keys + limit_room.keys,
                                             spend_room.bytes + limit_room.bytes);
    // Budget keys must go in first, since the reply is split at `spend_room.keys`.
    add_budget_reads(mget, charged, Timestamp::from_unix(t));
    add_rate_limit_reads(mget, limited, t);
    const std::size_t keys = spend_room.keys + limit_room.keys;
    net::RedisOutcome reply;
    net::RedisFlatArray read_room;
    counter_room(reply, read_room, keys);
    co_await connection->command_in_place(mget, reply);
    const auto values = counter_values(reply, keys, spend_room.keys);
    QuotaVerdict verdict;
    verdict.budget = judge_budgets(charged, values.first);
    if (verdict.budget) co_return verdict;
    // A failed read judges as zero counts, so limits above zero let the request through.
    verdict.rate_limit = judge_rate_limits(limited, values.second, t);
    // Uses the same `t` as the reads: with t = 125 it adds to minute 2, even if the clock has
    // since moved on.
    if (!verdict.rate_limit) count_admitted_request(*connection, limited, t);
    co_return verdict;
}

}  // namespace zarvex::gateway::admission
