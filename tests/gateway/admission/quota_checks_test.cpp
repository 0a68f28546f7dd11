/*
 * Tests the joint quota check, which judges budgets and rate limits together, against the two
 * separate checks run in sequence on the same counters. The fixture's Redis is flushed and seeded
 * through the key-making functions, a check runs at one fixed time, and its verdict is turned into
 * a short text to compare. The request counter is read back too, because a verdict can be right
 * while the count it leaves is wrong. Further tests put the two stores on different databases and
 * stop the server, where a request has to pass.
 */
#include "gateway/admission/quota_checks.hpp"

#include <gtest/gtest.h>

#include "admission_fixture.hpp"

namespace zarvex::gateway::admission {
namespace {

using core::config::BudgetConfig;
using core::config::RateLimitConfig;
using fixture::AdmissionRedisTest;
using fixture::budget;
using fixture::rule;
using fixture::scope_ids;

// Minutes since the Unix epoch, the unit the rate-limit keys end in; kNow is the same minute in
// seconds, 29000000 × 60 + 30 = 1740000030.
constexpr std::int64_t kMinute = 29000000;
constexpr std::int64_t kNow = kMinute * 60 + 30;  // second 30: the previous minute counts half

// The budget is looked at first, so a verdict carrying both refusals would read as a budget one.
// The limit is part of the rate-limit text, which tells apart two rules with the same id.
std::string describe(const QuotaVerdict& v) {
    if (v.budget) return "budget " + v.budget->id;
    if (v.rate_limit) return v.rate_limit->kind + " " + v.rate_limit->id + " " + std::to_string(v.rate_limit->limit);
    return "pass";
}

class QuotaChecks : public AdmissionRedisTest {
protected:
    // Null stands for a configuration without budgets or without rules, and is passed on to the
    // check as it is.
    QuotaVerdict together(const std::vector<BudgetConfig>* budgets, const std::vector<RateLimitConfig>* rules,
                          const ScopeIds& ids) {
        return test::run(io_, check_quotas(budgets, budgets_.get(), rules, rate_limits_.get(), ids, kNow));
    }
    // The reference the joint check is held to: the budget check, then the rate-limit check, each
    // with its own trip to Redis.
    QuotaVerdict apart(const std::vector<BudgetConfig>* budgets, const std::vector<RateLimitConfig>* rules,
                       const ScopeIds& ids) {
        QuotaVerdict v;
        if (budgets)
            v.budget = test::run(io_, check_budgets(*budgets, budgets_.get(), ids, Timestamp::from_unix(kNow)));
        // A budget refusal ends the sequence here, so the refused request never reaches the
        // rate-limit check and is not counted.
        if (!v.budget && rules) v.rate_limit = test::run(io_, check_rate_limits(rate_limits_.get(), *rules, ids, kNow));
        return v;
    }
    // With kMinute - 1 this names the previous minute's counter, the one the estimate weighs by
    // half at second 30.
    std::string req_key(const std::string& id, std::int64_t minute = kMinute) {
        return rate_limit_key(QuotaScope::Key, id, "req", minute);
    }
};

// Whatever the mix, the joint check gives the verdict and leaves the counters as the budget
// check followed by the rate-limit check would.
TEST_F(QuotaChecks, AgreeWithTheChecksOneAfterTheOther) {
    const std::string spend = budget_key(budget(QuotaScope::Org, "acme", 5), Timestamp::from_unix(kNow));
    const std::string cur = req_key("vk-1");
    const std::string prev = req_key("vk-1", kMinute - 1);
    const std::string tok = rate_limit_key(QuotaScope::Key, "vk-1", "tok", kMinute);
    const std::vector<BudgetConfig> budgets = {budget(QuotaScope::Org, "acme", 5)};
    const std::vector<BudgetConfig> other_budgets = {budget(QuotaScope::Org, "other", 0)};
    const std::vector<RateLimitConfig> rpm7 = {rule(QuotaScope::Key, "vk-1", 7)};
    const std::vector<RateLimitConfig> rpm8_tpm5 = {rule(QuotaScope::Key, "vk-1", 8, 5)};
    const std::vector<RateLimitConfig> tpm_only = {rule(QuotaScope::Key, "vk-1", std::nullopt, 5)};
    const std::vector<RateLimitConfig> no_limits = {rule(QuotaScope::Key, "vk-1", std::nullopt)};
    struct Case {
        const char* name;
        const std::vector<BudgetConfig>* budgets;
        const std::vector<RateLimitConfig>* rules;
        std::vector<std::pair<std::string, std::string>> seed;
        const char* verdict;
    };
    // The long texts are 41 and 42 characters but small numbers: a spend of 4 stays below 5, and
    // 0.5 × 14 = 7 requests refuse at rpm 7. In "unreadable count counts zero" the current 50
    // alone would refuse, yet the bad previous value voids it as well, so the request passes.
    const Case cases[] = {
        // 2 + 0.5 × 10 = 7 counted: rpm 7 refuses, rpm 8 admits.
        {"budget reached first", &budgets, &rpm7, {{spend, "5"}, {cur, "2"}, {prev, "10"}}, "budget acme"},
        {"budget below, limit refuses", &budgets, &rpm7, {{spend, "4.99"}, {cur, "2"}, {prev, "10"}}, "rpm vk-1 7"},
        {"both pass", &budgets, &rpm8_tpm5, {{spend, "1"}, {cur, "2"}, {prev, "10"}, {tok, "4"}}, "pass"},
        {"tokens reached", &budgets, &rpm8_tpm5, {{tok, "5"}}, "tpm vk-1 5"},
        {"unreadable spend never blocks", &budgets, &rpm7, {{spend, "lots"}, {cur, "2"}, {prev, "10"}}, "rpm vk-1 7"},
        {"unreadable count counts zero", &budgets, &rpm7, {{spend, "1"}, {cur, "50"}, {prev, "many"}}, "pass"},
        {"unreadable count, budget still judged", &budgets, &rpm7, {{spend, "9"}, {prev, "many"}}, "budget acme"},
        {"long texts", &budgets, &rpm7, {{spend, std::string(40, '0') + "4"}, {prev, std::string(40, '0') + "14"}},
         "rpm vk-1 7"},
        {"long spend text below", &budgets, &rpm7, {{spend, "4.900000000000000000000000000000001"}, {cur, "1"}}, "pass"},
        {"tpm only counts no request", &budgets, &tpm_only, {{tok, "4"}}, "pass"},
        {"rule without limits", &budgets, &no_limits, {{spend, "1"}}, "pass"},
        {"no budgets", nullptr, &rpm7, {{cur, "2"}, {prev, "10"}}, "rpm vk-1 7"},
        {"no rules", &budgets, nullptr, {{spend, "5"}}, "budget acme"},
        {"budget of another tenant", &other_budgets, &rpm7, {{cur, "1"}}, "pass"},
    };
    const auto ids = scope_ids("acme", "", "vk-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::optional<std::string>> counters;
        for (bool joint : {false, true}) {
            // Each way starts from freshly seeded counters, because a passing request raises the
            // request counter and would change what the second way reads.
            redis(net::RedisCommand("FLUSHALL"));
            for (const auto& [k, v] : c.seed) set(k, v);
            EXPECT_EQ(describe(joint ? together(c.budgets, c.rules, ids) : apart(c.budgets, c.rules, ids)), c.verdict)
                << (joint ? "together" : "apart");
            counters.push_back(get(cur));
        }
        // Both entries may be empty, as when a rule has no rpm and nothing was seeded; the point
        // is that the two ways leave the same value.
        EXPECT_EQ(counters[0], counters[1]) << "the request counter after each way";
    }
    // A passing request is counted once per rule with rpm, and only then.
    redis(net::RedisCommand("FLUSHALL"));
    // The call counts are cleared after the flush and just before the check, so the numbers below
    // belong to that one request.
    reset_stats();
    EXPECT_EQ(describe(together(&budgets, &rpm8_tpm5, ids)), "pass");
    EXPECT_EQ(get(cur), "1");
    EXPECT_EQ(calls("mget"), 1) << "one read of the spend and the request counters";
    EXPECT_EQ(calls("incrby"), 1);
}

// Stores on two databases are two servers to the check: each reads its own counters.
TEST_F(QuotaChecks, StoresOnDifferentDatabasesReadTheirOwnCounters) {
    // Replaces the fixture's limiter with one on database 1, while the budget store keeps its own
    // database. A check that sent both reads over one connection would look up one kind of counter
    // in the wrong place.
    rate_limits_ = start_rate_limiter(redis_->url("", 1), fixture::quick_limits());
    const std::vector<BudgetConfig> budgets = {budget(QuotaScope::Org, "acme", 5)};
    const std::vector<RateLimitConfig> rules = {rule(QuotaScope::Key, "vk-1", 3)};
    auto in_db1 = [&](net::RedisCommand command) { return redis(std::move(command), 1); };
    in_db1(net::RedisCommand("SET", req_key("vk-1"), "3"));
    // Database 1 holds 3 and the limit is 3, so 3 + 1 > 3 refuses.
    EXPECT_EQ(describe(together(&budgets, &rules, scope_ids("acme", "", "vk-1"))), "rpm vk-1 3");
    set(req_key("vk-1"), "3");
    // Now the refusing count is in database 0 alone. A pass shows that the check does not look
    // there for requests.
    in_db1(net::RedisCommand("DEL", req_key("vk-1")));
    EXPECT_EQ(describe(together(&budgets, &rules, scope_ids("acme", "", "vk-1"))), "pass");
    const auto counted = in_db1(net::RedisCommand("GET", req_key("vk-1")));
    // The count has to exist before it is read on the next line, so a missing one ends the test
    // here.
    ASSERT_TRUE(counted.string());
    EXPECT_EQ(*counted.string(), "1");
    EXPECT_EQ(get(req_key("vk-1")), "3") << "database 0 is not the rate limits' store";
}

// The spend of 9 against a budget of 5 stays seeded until the server stops, so the passes that
// follow come from the outage and not from a tenant within its quota.
TEST_F(QuotaChecks, RedisDownFailsOpen) {
    const std::vector<BudgetConfig> budgets = {budget(QuotaScope::Org, "acme", 5)};
    const std::vector<RateLimitConfig> rules = {rule(QuotaScope::Key, "vk-1", 1)};
    const auto ids = scope_ids("acme", "", "vk-1");
    set(budget_key(budgets[0], Timestamp::from_unix(kNow)), "9");
    // Shows that the stores are connected and the seeded spend is seen; without this, a pass after
    // the stop would prove nothing.
    ASSERT_EQ(describe(together(&budgets, &rules, ids)), "budget acme");
    redis_->stop();
    // Asked twice because the first check can still hold the connection that broke, while the
    // second has to cope with finding none.
    EXPECT_EQ(describe(together(&budgets, &rules, ids)), "pass");
    EXPECT_EQ(describe(together(&budgets, &rules, ids)), "pass");
}

}  // namespace
}  // namespace zarvex::gateway::admission
