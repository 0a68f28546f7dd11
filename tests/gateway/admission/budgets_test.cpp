/*
 * Pins down how a recorded spend becomes a decision to let a request through or refuse it. A
 * budget and an instant give a Redis key, the text stored there is read as a number, and a spend
 * that reaches the limit yields a `BudgetExceeded`, which `budget_refusal` turns into a 402.
 * Models without a price take a separate path, where a policy decides between serving, warning and
 * refusing. Instants are passed in as arguments, so month ends and hourly limits are tested
 * without waiting. The `Budgets` tests need the Redis of their fixture, while the plain `TEST`
 * cases run without it.
 */
#include "gateway/admission/budgets.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "admission_fixture.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "support/log_capture.hpp"

namespace zarvex::gateway::admission {
namespace {

using core::config::BudgetConfig;
using core::config::parse_timestamp;
using fixture::AdmissionRedisTest;
using fixture::budget;
using fixture::at;
using fixture::scope_ids;

// Runs the coroutine `check_budgets` to its end on the fixture's context, so a test can treat it
// as a plain call.
class Budgets : public AdmissionRedisTest {
protected:
    // The default instant decides which counters are read: monthly budgets look under 202612 and
    // daily ones under 20261219. Seeds in the tests below must use these buckets to count;
    // changing the default silently turns them into spend of another period.
    std::optional<BudgetExceeded> check(const std::vector<BudgetConfig>& budgets, const ScopeIds& ids,
                                        Timestamp now = at("2026-12-19T10:00:00Z")) {
        return test::run(io_, check_budgets(budgets, budgets_.get(), ids, now));
    }
};

// A spend's text reads as the parser reads it, bit for bit: the plain decimals computed from
// their digits (every length up to the exact bounds and past them, every place of the point)
// and every other text.
TEST(SpendValues, PlainDecimalsReadAsTheParserReadsThem) {
    // Several entries sit on the edges of exact double arithmetic. 9007199254740992 is 2^53, and
    // the integer after it has no double of its own. 10^22 is the largest power of ten a double
    // holds exactly, hence the fractions of 22 and 23 places. The 400-digit texts go beyond the
    // range of a double at both ends.
    std::vector<std::string> texts = {
        "0", "-0", "1", "-1", "12.5", "0.00004", "-0.5", "007", "0.0014688", "1000000000.0", "99.999999999999986",
        "9007199254740991", "9007199254740992", "9007199254740993", "0.9007199254740993", "1.0000000000000000000001",
        "0.1", "0.2", "0.3", "123456789012345678", "1234567890123456789", "12345678901234567890", "0." + std::string(22, '1'),
        "0." + std::string(21, '0') + "7", "0." + std::string(22, '0') + "7", "4.319999999999999e-05", "1e3", "inf",
        "nan", ".5", "-.5", "1.", "", "-", "+1", "1.5.", "1.5x", " 1", "1 ", "--1", "abc", "0x10", std::string(400, '9'),
        "0." + std::string(400, '0') + "1"};
    // Decimals of every digit count and point position, as INCRBYFLOAT writes sums of prices.
    std::uint64_t seed = 0x9e3779b97f4a7c15u;
    // For each length this adds 200 decimals and 100 negated ones, 6000 texts in all.
    for (int digits = 1; digits <= 20; ++digits) {
        for (int n = 0; n < 200; ++n) {
            std::string d;
            for (int i = 0; i < digits; ++i) {
                // The generator starts from a fixed seed and relies on unsigned wraparound, so a
                // failing text comes back on the next run.
                seed = seed * 6364136223846793005u + 1442695040888963407u;
                // The low bits of such a generator repeat after short periods, so the digit is
                // taken from higher ones.
                d += static_cast<char>('0' + (seed >> 33) % 10);
            }
            // The place lies between 0 and digits - 1, and 0 means no point. With "1234", 1 gives
            // "1.234" and 3 gives "123.4", so a digit stands on both sides of the point.
            const std::size_t point = (seed >> 40) % static_cast<std::uint64_t>(digits);
            texts.push_back(point == 0 ? d : d.substr(0, point) + "." + d.substr(point));
            if (n % 2) texts.push_back("-" + texts.back());
        }
    }
    for (const std::string& text : texts) {
        // Comparing bits instead of doubles lets NaN match itself and tells -0 from 0, which `==`
        // would get wrong both ways.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(spend_value(text)), std::bit_cast<std::uint64_t>(spend_value_parsed(text)))
            << text << ": " << spend_value(text) << " vs " << spend_value_parsed(text);
    }
    // The loop only shows that the two functions agree; these fixed values also catch both being
    // wrong in the same way.
    EXPECT_EQ(spend_value("0.0014688"), 0.0014688);
    EXPECT_EQ(spend_value("abc"), 0.0);
}

// The instants lie one second apart around a month's end, so a bucket that is off by a second
// shows up. The id "a:b" goes into the key unescaped, and a total budget ignores the date
// altogether.
TEST(BudgetKeys, PeriodBuckets) {
    const auto monthly = budget(QuotaScope::Org, "acme", 5);
    const auto daily = budget(QuotaScope::Team, "a:b", 5, BudgetPeriod::Daily);
    const auto total = budget(QuotaScope::Customer, "c", 5, BudgetPeriod::Total);
    EXPECT_EQ(budget_key(monthly, at("2026-01-31T23:59:59Z")), "zarvex:budget:org:acme:202601");
    EXPECT_EQ(budget_key(monthly, at("2026-02-01T00:00:00Z")), "zarvex:budget:org:acme:202602");
    EXPECT_EQ(budget_key(daily, at("2026-01-31T23:59:59Z")), "zarvex:budget:team:a:b:20260131");
    EXPECT_EQ(budget_key(daily, at("2026-02-01T00:00:00Z")), "zarvex:budget:team:a:b:20260201");
    EXPECT_EQ(budget_key(total, at("1999-01-01T00:00:00Z")), "zarvex:budget:customer:c:all");
}

// The key a thread keeps per budget is the one `budget_key` makes, also when the budget at
// an address, or the day, changes between two calls.
TEST(BudgetKeys, KeptKeysAreTheMadeOnes) {
    // Both objects outlive all steps and are changed in place, so their addresses stay the same
    // while scope, id and period change. A key kept by address alone would then be stale.
    BudgetConfig one = budget(QuotaScope::Org, "acme", 1, BudgetPeriod::Monthly);
    BudgetConfig other = budget(QuotaScope::Key, "vk-1", 1, BudgetPeriod::Daily);
    struct Step {
        BudgetConfig* budget;
        QuotaScope scope;
        std::string id;
        BudgetPeriod period;
        const char* now;
    };
    // Steps differ from the previous use of the same budget in as little as one property: the
    // month, the period, the scope or the id. The last two straddle the epoch: one second before
    // it is -1, and dividing that by the seconds of a day with truncation gives day 0, the same as
    // the step after it. The day must be rounded down to keep the two keys apart.
    const std::vector<Step> steps = {
        {&one, QuotaScope::Org, "acme", BudgetPeriod::Monthly, "2026-01-31T10:00:00Z"},
        {&one, QuotaScope::Org, "acme", BudgetPeriod::Monthly, "2026-01-31T23:59:59Z"},
        {&other, QuotaScope::Key, "vk-1", BudgetPeriod::Daily, "2026-01-31T23:59:59Z"},
        {&one, QuotaScope::Org, "acme", BudgetPeriod::Monthly, "2026-02-01T00:00:00Z"},
        {&other, QuotaScope::Key, "vk-1", BudgetPeriod::Daily, "2026-02-01T00:00:00Z"},
        {&one, QuotaScope::Org, "acme", BudgetPeriod::Daily, "2026-02-01T00:00:01Z"},
        {&one, QuotaScope::Team, "acme", BudgetPeriod::Daily, "2026-02-01T00:00:01Z"},
        {&one, QuotaScope::Team, std::string(200, 'x'), BudgetPeriod::Daily, "2026-02-01T00:00:01Z"},
        {&one, QuotaScope::Team, "a", BudgetPeriod::Total, "2026-02-01T00:00:01Z"},
        {&one, QuotaScope::Team, "a", BudgetPeriod::Daily, "1969-12-31T23:59:59Z"},
        {&one, QuotaScope::Team, "a", BudgetPeriod::Daily, "1970-01-01T00:00:00Z"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        s.budget->scope = s.scope;
        s.budget->id = s.id;
        s.budget->period = s.period;
        // The expected key is made afresh from the same fields, and the step's index is printed
        // because the outcome depends on the steps before it.
        EXPECT_EQ(kept_budget_key(*s.budget, at(s.now)), budget_key(*s.budget, at(s.now))) << i;
    }
}

TEST_F(Budgets, PeriodsLimitsAndTenants) {
    const auto ids = scope_ids("acme", "t1", "vk-1");
    struct Case {
        const char* name;
        std::vector<BudgetConfig> budgets;
        ScopeIds ids;
        std::vector<std::pair<std::string, std::string>> seed;
        // Without a value the check must let the request pass.
        std::optional<std::string> blocked_by;  // "scope-text id"
    };
    // Blocking starts at the limit, not above it: 5 of 5 blocks and 4.99 does not. A missing
    // counter or unreadable text counts as 0, so a limit of 0 or -1 blocks with nothing spent. NaN
    // compares false with any limit and therefore passes. A budget whose id is empty or differs
    // from the caller's at that scope is skipped even with a limit of 0. In the last row acme has
    // spent nothing of its 100, so the first budget that blocks is the key's, ahead of the team's.
    const Case cases[] = {
        {"spend equal to the limit", {budget(QuotaScope::Org, "acme", 5)}, ids,
         {{"zarvex:budget:org:acme:202612", "5"}}, "org acme"},
        {"one cent below", {budget(QuotaScope::Org, "acme", 5)}, ids, {{"zarvex:budget:org:acme:202612", "4.99"}},
         std::nullopt},
        {"last month's spend", {budget(QuotaScope::Org, "acme", 5)}, ids, {{"zarvex:budget:org:acme:202611", "50"}},
         std::nullopt},
        {"daily bucket", {budget(QuotaScope::Team, "t1", 1, BudgetPeriod::Daily)}, ids,
         {{"zarvex:budget:team:t1:20261219", "1.5"}}, "team t1"},
        {"yesterday's daily spend", {budget(QuotaScope::Team, "t1", 1, BudgetPeriod::Daily)}, ids,
         {{"zarvex:budget:team:t1:20261218", "1.5"}}, std::nullopt},
        {"total never resets", {budget(QuotaScope::Key, "vk-1", 10, BudgetPeriod::Total)}, ids,
         {{"zarvex:budget:key:vk-1:all", "10.5"}}, "key vk-1"},
        {"zero limit without a counter", {budget(QuotaScope::Org, "acme", 0)}, ids, {}, "org acme"},
        {"negative limit", {budget(QuotaScope::Org, "acme", -1)}, ids, {}, "org acme"},
        {"not a number counts zero", {budget(QuotaScope::Org, "acme", 1)}, ids,
         {{"zarvex:budget:org:acme:202612", "plenty"}}, std::nullopt},
        {"NaN never blocks", {budget(QuotaScope::Org, "acme", 1)}, ids, {{"zarvex:budget:org:acme:202612", "nan"}},
         std::nullopt},
        {"no id at the scope", {budget(QuotaScope::Project, "", 0)}, ids, {}, std::nullopt},
        {"no key at all", {budget(QuotaScope::Org, "acme", 0)}, ScopeIds{}, {}, std::nullopt},
        {"other tenant", {budget(QuotaScope::Org, "globex", 0)}, ids, {}, std::nullopt},
        {"first blocking in order",
         {budget(QuotaScope::Org, "acme", 100), budget(QuotaScope::Key, "vk-1", 0), budget(QuotaScope::Team, "t1", 0)},
         ids, {}, "key vk-1"},
    };
    for (const auto& c : cases) {
        // Cases reuse the same keys, so a counter left from one would decide the next.
        redis(net::RedisCommand("FLUSHALL"));
        for (const auto& [k, v] : c.seed) set(k, v);
        auto result = check(c.budgets, c.ids);
        if (!c.blocked_by) {
            EXPECT_FALSE(result) << c.name;
            continue;
        }
        // The next line dereferences the result, so a missing one has to end the test here.
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(std::string(quota_scope_key_text(result->scope)) + " " + result->id, *c.blocked_by) << c.name;
    }
}

// Reading counters one by one would make the cost of a request grow with the number of budgets.
TEST_F(Budgets, OneReadWhateverTheBudgetCountAndNoWrite) {
    for (int n : {1, 5, 20}) {
        std::vector<BudgetConfig> list;
        // The limit is far above the absent spend, so no budget blocks and the whole list is gone
        // through.
        for (int i = 0; i < n; ++i) list.push_back(budget(QuotaScope::Org, "acme", 1000));
        // Clears the command counts of the previous round, so the figure below belongs to one
        // check.
        reset_stats();
        EXPECT_FALSE(check(list, scope_ids("acme")));
        EXPECT_EQ(calls("mget"), 1) << n;
    }
    // A reply that is not an integer becomes -1 and fails the comparison. Zero keys means that
    // checking did not create the counters it looked for.
    EXPECT_EQ(redis(net::RedisCommand("DBSIZE")).integer() ? *redis(net::RedisCommand("DBSIZE")).integer() : -1, 0);
}

TEST_F(Budgets, RedisDownFailsOpen) {
    const std::vector<BudgetConfig> list = {budget(QuotaScope::Org, "acme", 1)};
    set("zarvex:budget:org:acme:202612", "3");
    // Spend 3 against limit 1 blocks while Redis answers, so the passes after the stop can only
    // come from the outage.
    ASSERT_TRUE(check(list, scope_ids("acme")));
    redis_->stop();
    test::LogCapture logs;
    EXPECT_FALSE(check(list, scope_ids("acme")));
    EXPECT_FALSE(check(list, scope_ids("acme")));
    EXPECT_NE(logs.text().find("zarvex_gateway::budgets|warning|redis unavailable; budgets fail open"),
              std::string::npos)
        << logs.text();
}

// A limit of 0 blocks even without a counter when there is a store, so passing here shows that a
// null store skips the comparison itself.
TEST(BudgetsNoStore, NothingBlocks) {
    boost::asio::io_context io;
    EXPECT_FALSE(test::run(io, check_budgets({budget(QuotaScope::Org, "acme", 0)}, nullptr, scope_ids("acme"))));
}

// The message names the scope in its own spelling, "BusinessUnit", and rounds the limit to cents:
// 12.3456 becomes $12.35. The second refusal passes no metrics, which must be accepted.
TEST(BudgetRefusal, MessageCodeAndCounter) {
    metrics::GatewayMetrics metrics;
    BudgetExceeded e;
    e.id = "acme";
    e.limit_usd = 500;
    e.scope = QuotaScope::Org;
    auto refusal = budget_refusal(e, &metrics);
    EXPECT_EQ(refusal.status, 402);
    EXPECT_EQ(refusal.code, "insufficient_quota");
    EXPECT_FALSE(refusal.param);
    EXPECT_EQ(refusal.message, "budget exceeded for Org 'acme' (limit $500.00)");
    EXPECT_EQ(metrics.get(metrics::Counter::budget_blocks_total), 1u);
    e.scope = QuotaScope::BusinessUnit;
    e.limit_usd = 12.3456;
    EXPECT_EQ(budget_refusal(e, nullptr).message, "budget exceeded for BusinessUnit 'acme' (limit $12.35)");
}

// A warning is due again once 3600 seconds have passed since the last one given. Calls that are
// turned down must not move that instant: if the one at 3599 did, the one at 3600 would come only
// a second later and stay silent. After the warning at 3600, 7199 is 3599 seconds on and silent,
// and 7200 warns.
TEST(UnpricedWarnings, OncePerModelPerHourFromTheLastWarning) {
    UnpricedWarnings reg;
    const auto t0 = std::chrono::steady_clock::now();
    using std::chrono::seconds;
    EXPECT_TRUE(should_warn_unpriced(reg, "m1", t0));
    EXPECT_FALSE(should_warn_unpriced(reg, "m1", t0 + seconds(60)));
    EXPECT_TRUE(should_warn_unpriced(reg, "m2", t0 + seconds(60))) << "another model warns at once";
    EXPECT_FALSE(should_warn_unpriced(reg, "m1", t0 + seconds(3599)));
    EXPECT_TRUE(should_warn_unpriced(reg, "m1", t0 + seconds(3600)));
    EXPECT_FALSE(should_warn_unpriced(reg, "m1", t0 + seconds(7199))) << "counted from the last warning";
    EXPECT_FALSE(should_warn_unpriced(reg, "m1", t0)) << "an instant before the stored one";
    EXPECT_TRUE(should_warn_unpriced(reg, "m1", t0 + seconds(7200)));
}

TEST(UnpricedPolicy, EachPolicyOnPricedAndUnpricedModels) {
    struct Case {
        UnpricedPolicy policy;
        bool has_price;
        bool refused;
        std::uint64_t served, blocks, warnings;
    };
    // The numbers are totals after two calls. An unpriced model under Warn is served twice but
    // warned about once, since both calls fall within the hour; under Block it is refused twice,
    // with nothing counted as served and nothing logged.
    const Case cases[] = {
        {UnpricedPolicy::Ignore, true, false, 0, 0, 0}, {UnpricedPolicy::Warn, true, false, 0, 0, 0},
        {UnpricedPolicy::Block, true, false, 0, 0, 0},  {UnpricedPolicy::Ignore, false, false, 2, 0, 0},
        {UnpricedPolicy::Warn, false, false, 2, 0, 1},  {UnpricedPolicy::Block, false, true, 0, 2, 0},
    };
    for (const auto& c : cases) {
        // Metrics, registry and log start empty for each row. With a shared registry, a warning
        // given for "mystery" in one row would silence a later one.
        metrics::GatewayMetrics metrics;
        UnpricedWarnings reg;
        test::LogCapture logs;
        std::optional<policy::PolicyRefusal> refusal;
        // Only the second call's refusal is kept; the counters below cover both calls.
        for (int i = 0; i < 2; ++i) refusal = check_unpriced_model(c.policy, reg, &metrics, "mystery", c.has_price);
        const auto label = std::to_string(static_cast<int>(c.policy)) + (c.has_price ? " priced" : " unpriced");
        EXPECT_EQ(refusal.has_value(), c.refused) << label;
        EXPECT_EQ(metrics.get(metrics::Counter::unpriced_served_total), c.served) << label;
        EXPECT_EQ(metrics.get(metrics::Counter::unpriced_blocks_total), c.blocks) << label;
        EXPECT_EQ(logs.lines().size(), c.warnings) << label;
        if (c.warnings) {
            EXPECT_EQ(logs.lines()[0],
                      "zarvex_gateway::budgets|warning|serving a model with no price row: its spend is missing from "
                      "every applicable budget, so those budgets are not a complete accounting. Set a price for this "
                      "model, or set unpriced_policy = \"block\". model=mystery");
        }
        if (refusal) {
            EXPECT_EQ(refusal->status, 402);
            EXPECT_EQ(refusal->code, "model_unpriced");
            EXPECT_EQ(refusal->param, "model");
            EXPECT_EQ(refusal->message,
                      "model 'mystery' has no price, so its cost cannot be counted against a budget. This deployment "
                      "is configured to refuse traffic it cannot account for; set a price for this model to serve it.");
        }
    }
    // A huge name is quoted only in part.
    UnpricedWarnings reg;
    // The name can come from the request and be of any length, here over a million characters, so
    // the message must not grow with it.
    const std::string huge(1 << 20, 'q');
    auto refusal = check_unpriced_model(UnpricedPolicy::Block, reg, nullptr, "openai/" + huge, false);
    ASSERT_TRUE(refusal.has_value());
    // The prefix checked is 7 characters of "model '", 256 of the name and 4 of "...'". The cut
    // counts from the start of the whole name, so "openai/" takes 7 of the 256 and 249 letters
    // follow.
    EXPECT_EQ(refusal->message.substr(0, 7 + 256 + 4), "model '" + ("openai/" + huge).substr(0, 256) + "...'");
    EXPECT_LT(refusal->message.size(), 1024u);
}

}  // namespace
}  // namespace zarvex::gateway::admission
