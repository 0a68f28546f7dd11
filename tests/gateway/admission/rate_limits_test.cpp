/*
 * Tests the rate limiter from its parts up to the whole check: reading a counter's text, making
 * the Redis keys, choosing the rules that apply to a tenant, and admitting or refusing a request.
 * The check estimates the load as the current minute's count plus the previous one's, weighted by
 * how much of that minute a sliding window still covers. It refuses at the first rule that is
 * exceeded, and otherwise adds the request to the counters. Times are passed in, so the tests
 * choose the second of the minute and need not wait for one. Outages, a missing store and the
 * refusal sent to the client are covered at the end.
 */
#include "gateway/admission/rate_limits.hpp"

#include <gtest/gtest.h>

#include "admission_fixture.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "support/log_capture.hpp"

namespace zarvex::gateway::admission {
namespace {

using core::config::RateLimitConfig;
using fixture::AdmissionRedisTest;
using fixture::rule;
using fixture::scope_ids;

constexpr std::int64_t kMinute = 29000000;
// Unix time at second s of the test minute. At second s the previous minute weighs (60 - s) / 60,
// so 30 gives one half, and a refused caller is told to wait 60 - s seconds.
constexpr std::int64_t at_second(std::int64_t s) { return kMinute * 60 + s; }

class RateLimits : public AdmissionRedisTest {
protected:
    // Second 30 is the default because it makes the estimates easy to follow: a previous count of
    // 10 adds 5.
    std::optional<RateLimitExceeded> check(const std::vector<RateLimitConfig>& rules, const ScopeIds& ids,
                                           std::int64_t t = at_second(30)) {
        return test::run(io_, check_rate_limits(rate_limits_.get(), rules, ids, t));
    }
    std::string req(const std::string& scope_id, std::int64_t minute = kMinute) {
        return rate_limit_key(QuotaScope::Key, scope_id, "req", minute);
    }
};

// A counter's text reads as the parser reads it: digits of every length up to the bound of
// a count and past it, and every other text.
TEST(CountValues, DigitsReadAsTheParserReadsThem) {
    // Around the edge of an unsigned 64-bit count: 18446744073709551615 is the largest that fits
    // and the text after it is one too many. Forty zeros before 14 make a text far longer than any
    // count whose value is still small, so length alone cannot decide.
    std::vector<std::string> texts = {"",   "0",   "7",  "007", "-1", "+1", " 1", "1 ", "1.0", "1e3", "abc", "0x10",
                                      "1a", "a1", "\xd9\xa1", "9223372036854775808", "18446744073709551615",
                                      "18446744073709551616", "99999999999999999999", std::string(40, '0') + "14"};
    // The largest count has 20 digits, so lengths 1 to 22 go below, onto and past it.
    for (int digits = 1; digits <= 22; ++digits) {
        // Nineteen nines still fit in 64 bits, twenty do not.
        texts.push_back(std::string(static_cast<std::size_t>(digits), '9'));
        texts.push_back(std::string(static_cast<std::size_t>(digits - 1), '0') + "1");
        std::string mixed;
        // Steps through the digits in a scattered order, 1, 8, 6, 4, 2, 9 and so on, never giving
        // a zero. At 20 digits the text starts with 1864 and so lies just above the largest count,
        // which starts with 1844.
        for (int i = 0; i < digits; ++i) mixed += static_cast<char>('1' + (i * 7) % 9);
        texts.push_back(mixed);
        // The colon follows '9' in ASCII, so a digit test with its upper bound off by one would
        // let it through. At length 1 the text is the colon alone.
        texts.push_back(mixed.substr(0, mixed.size() - 1) + ":");
    }
    // This shows only that the two readers agree; the two fixed expectations after it catch a
    // mistake they might share.
    for (const std::string& text : texts) EXPECT_EQ(count_value(text), count_value_parsed(text)) << text;
    EXPECT_EQ(count_value("2500"), std::optional<std::uint64_t>(2500));
    EXPECT_EQ(count_value("many"), std::nullopt);
}

TEST(RateLimitKeys, FormatAndApplicability) {
    EXPECT_EQ(rate_limit_key(QuotaScope::Key, "vk-1", "req", 29000000), "zarvex:rl:key:vk-1:req:29000000");
    // An id is put into the key as it is, so a colon inside it is not escaped.
    EXPECT_EQ(rate_limit_key(QuotaScope::BusinessUnit, "a:b", "tok", 7), "zarvex:rl:business_unit:a:b:tok:7");
    // An empty id at the rule's scope never matches, not even a rule whose id is empty.
    const std::vector<RateLimitConfig> rules = {rule(QuotaScope::Team, "", 1), rule(QuotaScope::Org, "acme", 1),
                                                rule(QuotaScope::Team, "t1", 1), rule(QuotaScope::Org, "Acme", 1)};
    // The team id is empty here, and "Acme" differs from "acme" in case, so a single rule of the
    // four is left.
    auto applicable = applicable_rate_limits(rules, scope_ids("acme"));
    ASSERT_EQ(applicable.size(), 1u);
    // The result points into the caller's vector, which therefore has to outlive it and must not
    // be resized meanwhile.
    EXPECT_EQ(applicable[0], &rules[1]);
    EXPECT_EQ(applicable_rate_limits(rules, scope_ids("acme", "t1")).size(), 2u);
}

// Rule sets × tenant ids at second 30 of a minute, counters seeded per case.
// The keys a thread keeps per rule are the ones `rate_limit_key` makes, also when the rule
// at an address, or its minute, changes between two calls.
TEST(RateLimitKeys, KeptKeysAreTheMadeOnes) {
    // Both rules are changed in place, so their addresses stay the same while scope and id differ
    // from step to step. Keys kept by address alone would be stale.
    RateLimitConfig one = rule(QuotaScope::Key, "vk-1", 1, 1);
    RateLimitConfig other = rule(QuotaScope::Org, "acme", 1);
    const std::string long_id(200, 'x');
    struct Step {
        RateLimitConfig* rule;
        QuotaScope scope;
        std::string id;
        std::int64_t minute;
    };
    // The steps change one thing at a time: a repeat, another rule in between, the next minute, a
    // new id, a new scope, an id of 200 characters, then minute 0, whose previous minute is -1.
    // The last step returns to a rule that has not changed since the third.
    const std::vector<Step> steps = {
        {&one, QuotaScope::Key, "vk-1", kMinute},      {&one, QuotaScope::Key, "vk-1", kMinute},
        {&other, QuotaScope::Org, "acme", kMinute},    {&one, QuotaScope::Key, "vk-1", kMinute + 1},
        {&one, QuotaScope::Key, "vk-2", kMinute + 1},  {&one, QuotaScope::Team, "vk-2", kMinute + 1},
        {&one, QuotaScope::Team, long_id, kMinute + 1}, {&one, QuotaScope::Team, "vk-2", 0},
        {&other, QuotaScope::Org, "acme", kMinute},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        s.rule->scope = s.scope;
        s.rule->id = s.id;
        // The reference is read before the next call, which may rebuild the kept keys.
        const RateLimitKeys& keys = rate_limit_keys(*s.rule, s.minute);
        EXPECT_EQ(keys.req_now, rate_limit_key(s.scope, s.id, "req", s.minute)) << i;
        EXPECT_EQ(keys.req_before, rate_limit_key(s.scope, s.id, "req", s.minute - 1)) << i;
        EXPECT_EQ(keys.tok_now, rate_limit_key(s.scope, s.id, "tok", s.minute)) << i;
        EXPECT_EQ(keys.tok_before, rate_limit_key(s.scope, s.id, "tok", s.minute - 1)) << i;
        // The kept text holds both commands of one count back to back: add 1, then let the counter
        // expire after 120 seconds.
        std::string count;
        net::append_command(count, net::RedisCommand("INCRBY", keys.req_now, "1"));
        net::append_command(count, net::RedisCommand("EXPIRE", keys.req_now, "120"));
        EXPECT_EQ(keys.req_count, count) << i;
        // The reads' wire forms are the arguments a command writes for the keys.
        auto reads = net::RedisCommand::with_room("MGET", 0, 0);
        // Each kept text carries two keys, this minute's and then the previous one's, and the 2
        // states that number. The command's argument count has to come out as if the four keys had
        // been given one by one.
        reads.args_wire(keys.req_reads, 2).args_wire(keys.tok_reads, 2);
        const net::RedisCommand made("MGET", keys.req_now, keys.req_before, keys.tok_now, keys.tok_before);
        EXPECT_EQ(reads.args(), made.args()) << i;
        EXPECT_EQ(reads.wire(), made.wire()) << i;
    }
}

// Each case is judged at second 30 on a flushed server, so its seeds are the only counts the check
// can see.
TEST_F(RateLimits, RuleSetsAndTenants) {
    struct Case {
        const char* name;
        std::vector<RateLimitConfig> rules;
        ScopeIds ids;
        std::vector<std::pair<std::string, std::string>> seed;
        std::optional<std::string> blocked_by;  // "kind id limit"
    };
    const std::string prev = rate_limit_key(QuotaScope::Key, "vk-1", "req", kMinute - 1);
    const std::string cur = rate_limit_key(QuotaScope::Key, "vk-1", "req", kMinute);
    const std::string tok_cur = rate_limit_key(QuotaScope::Key, "vk-1", "tok", kMinute);
    const std::string tok_prev = rate_limit_key(QuotaScope::Key, "vk-1", "tok", kMinute - 1);
    // The zero limits refuse with no counts at all: for rpm 0 + 1 > 0, for tpm 0 ≥ 0. The cases of
    // another tenant or a missing id also use limit 0, which would refuse if the rule were wrongly
    // applied.
    const Case cases[] = {
        {"no rules", {}, scope_ids("acme", "", "vk-1"), {}, std::nullopt},
        {"rpm 0 refuses", {rule(QuotaScope::Key, "vk-1", 0)}, scope_ids("", "", "vk-1"), {}, "rpm vk-1 0"},
        {"tpm 0 refuses", {rule(QuotaScope::Key, "vk-1", std::nullopt, 0)}, scope_ids("", "", "vk-1"), {},
         "tpm vk-1 0"},
        {"other tenant", {rule(QuotaScope::Key, "vk-1", 0)}, scope_ids("", "", "vk-2"), {}, std::nullopt},
        {"no key at all", {rule(QuotaScope::Key, "vk-1", 0)}, ScopeIds{}, {}, std::nullopt},
        {"team rule, key without team", {rule(QuotaScope::Team, "", 0)}, scope_ids("acme", "", "vk-1"), {},
         std::nullopt},
        // 2 + 0.5 × 10 = 7: rpm 8 admits (7 + 1 > 8 is false), rpm 7 refuses.
        {"estimate admits", {rule(QuotaScope::Key, "vk-1", 8)}, scope_ids("", "", "vk-1"), {{cur, "2"}, {prev, "10"}},
         std::nullopt},
        {"estimate refuses", {rule(QuotaScope::Key, "vk-1", 7)}, scope_ids("", "", "vk-1"),
         {{cur, "2"}, {prev, "10"}}, "rpm vk-1 7"},
        // Tokens: 4 + 0.5 × 2 = 5 ≥ 5 refuses, with no allowance for this request.
        {"tpm reached", {rule(QuotaScope::Key, "vk-1", 100, 5)}, scope_ids("", "", "vk-1"),
         {{tok_cur, "4"}, {tok_prev, "2"}}, "tpm vk-1 5"},
        {"tpm below", {rule(QuotaScope::Key, "vk-1", 100, 6)}, scope_ids("", "", "vk-1"),
         {{tok_cur, "4"}, {tok_prev, "2"}}, std::nullopt},
        // The first blocking rule in configured order; a later blocking one is not reported.
        {"first blocking wins",
         {rule(QuotaScope::Org, "acme", 100), rule(QuotaScope::Key, "vk-1", 0), rule(QuotaScope::Org, "acme", 0)},
         scope_ids("acme", "", "vk-1"), {}, "rpm vk-1 0"},
        {"rpm before tpm in one rule", {rule(QuotaScope::Key, "vk-1", 0, 0)}, scope_ids("", "", "vk-1"), {},
         "rpm vk-1 0"},
        // A value that is not a count makes the whole read count as zero.
        {"unreadable value counts zero", {rule(QuotaScope::Key, "vk-1", 3)}, scope_ids("", "", "vk-1"),
         {{cur, "50"}, {prev, "lots"}}, std::nullopt},
        {"rule without limits", {rule(QuotaScope::Key, "vk-1", std::nullopt)}, scope_ids("", "", "vk-1"), {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        redis(net::RedisCommand("FLUSHALL"));
        for (const auto& [k, v] : c.seed) set(k, v);
        auto result = check(c.rules, c.ids);
        if (!c.blocked_by) {
            EXPECT_FALSE(result) << c.name;
            continue;
        }
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->kind + " " + result->id + " " + std::to_string(result->limit), *c.blocked_by) << c.name;
        // 60 - 30: the seconds left until the next minute begins.
        EXPECT_EQ(result->retry_after_secs, 30u) << c.name;
    }
}

// The first request finds no count and passes as 0 + 1 > 1 is false; it leaves a count of 1, so
// the second meets 1 + 1 > 1.
TEST_F(RateLimits, OnePerMinuteAndRetryAfter) {
    const std::vector<RateLimitConfig> rules = {rule(QuotaScope::Key, "vk-1", 1)};
    const auto ids = scope_ids("", "", "vk-1");
    EXPECT_FALSE(check(rules, ids, at_second(0)));
    auto second = check(rules, ids, at_second(0));
    ASSERT_TRUE(second);
    // At second 0 the whole minute is still to come, at second 59 a single second, so the wait
    // runs from 60 down to 1 and is not 0 within a minute.
    EXPECT_EQ(second->retry_after_secs, 60u);
    ASSERT_TRUE(check(rules, ids, at_second(59)));
    EXPECT_EQ(check(rules, ids, at_second(59))->retry_after_secs, 1u);
    // A refused request adds nothing.
    EXPECT_EQ(get(req("vk-1")), "1");
}

TEST_F(RateLimits, CountsOncePerRuleWithRpm) {
    // Two rules with the same scope and id share the counter and each adds to it; a rule with
    // only tpm adds no request count.
    const std::vector<RateLimitConfig> rules = {rule(QuotaScope::Key, "vk-1", 100), rule(QuotaScope::Key, "vk-1", 50),
                                                rule(QuotaScope::Org, "acme", std::nullopt, 1000)};
    // Both vk-1 rules admit and each adds 1 to the shared counter, so a single request leaves 2
    // there.
    EXPECT_FALSE(check(rules, scope_ids("acme", "", "vk-1")));
    EXPECT_EQ(get(req("vk-1")), "2");
    // A counter is read during its own minute and, as the previous one, during the next. 120
    // seconds from a write cover both, wherever in the minute it falls; the lower bound of 110
    // leaves room for a slow run.
    const auto ttl_left = ttl(req("vk-1"));
    EXPECT_GT(ttl_left, 110);
    EXPECT_LE(ttl_left, 120);
    EXPECT_FALSE(get(rate_limit_key(QuotaScope::Org, "acme", "req", kMinute)));
    // The check does not write the token counter either, although the rule has a tpm limit.
    EXPECT_FALSE(get(rate_limit_key(QuotaScope::Org, "acme", "tok", kMinute)));
}

TEST_F(RateLimits, OneReadAndOnePipelineWhateverTheRuleCount) {
    for (int n : {1, 5, 20}) {
        std::vector<RateLimitConfig> rules;
        // The rules share one counter that is not flushed between rounds. It grows to 1 + 5 + 20 =
        // 26, far below the limit of a million, so every round passes.
        for (int i = 0; i < n; ++i) rules.push_back(rule(QuotaScope::Org, "acme", 1000000, 1000000));
        reset_stats();
        EXPECT_FALSE(check(rules, scope_ids("acme")));
        EXPECT_EQ(calls("mget"), 1) << n;
        EXPECT_EQ(calls("incrby"), n) << n;  // all in one pipeline
    }
    reset_stats();
    // A limit of 0 would refuse if this rule were applied, so the pass and the missing read both
    // show that it was left out.
    EXPECT_FALSE(check({rule(QuotaScope::Org, "other", 0)}, scope_ids("acme")));
    EXPECT_EQ(calls("mget"), 0) << "no applicable rule, no Redis traffic";
}

TEST_F(RateLimits, RedisDownFailsOpenWithItsWarningAndComesBack) {
    const std::vector<RateLimitConfig> rules = {rule(QuotaScope::Key, "vk-1", 1)};
    const auto ids = scope_ids("", "", "vk-1");
    set(req("vk-1"), "5");
    // 5 + 1 > 1 refuses, which proves a working connection before the server is taken away.
    ASSERT_TRUE(check(rules, ids)) << "connected: the count refuses";
    redis_->stop();
    {
        // The capture lives in its own block, so it holds what is logged during the outage and
        // ends before the server comes back.
        test::LogCapture logs;
        // The first check may still meet the broken connection (its read fails: counts are
        // zero); the next one finds no connection and warns.
        EXPECT_FALSE(check(rules, ids)) << "Redis gone: nothing blocks";
        EXPECT_FALSE(check(rules, ids));
        // Looks for the warning anywhere in the text, since the broken connection may log lines of
        // its own before it.
        EXPECT_NE(logs.text().find("zarvex_gateway::rate_limits|warning|redis unavailable; rate limits fail open"),
                  std::string::npos)
            << logs.text();
    }
    redis_->start();
    // Gives the store's back-off window time to end. A check inside the window would pass without
    // counting, and the last check would then have nothing to refuse.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(check(rules, ids)) << "Redis back (empty): the first request of the window passes";
    EXPECT_TRUE(check(rules, ids)) << "and the limit acts again";
}

TEST(RateLimitsNoStore, EveryRequestPasses) {
    boost::asio::io_context io;
    // Without a store there is nothing to count against, so even a limit of 0 lets the request
    // through.
    EXPECT_FALSE(test::run(io, check_rate_limits(nullptr, {rule(QuotaScope::Org, "acme", 0)}, scope_ids("acme"))));
}

TEST(RateLimitRefusal, MessageCodeAndCounter) {
    metrics::GatewayMetrics metrics;
    // Of the two numbers, 600 is the limit and appears in the message; 12 must not.
    auto refusal = rate_limit_refusal(RateLimitExceeded{"vk-1", "rpm", 12, 600, QuotaScope::Key}, &metrics);
    EXPECT_EQ(refusal.status, 429);
    EXPECT_EQ(refusal.code, "rate_limit_exceeded");
    EXPECT_EQ(refusal.message, "rpm rate limit exceeded for Key 'vk-1' (limit 600/min)");
    EXPECT_FALSE(refusal.param);
    EXPECT_EQ(metrics.get(metrics::Counter::rate_limit_blocks_total), 1u);
    // The metrics pointer may be null, and the refusal is still built. The message writes the
    // scope as BusinessUnit, while the Redis keys write business_unit.
    EXPECT_EQ(rate_limit_refusal(RateLimitExceeded{"bu", "tpm", 1, 5, QuotaScope::BusinessUnit}, nullptr).message,
              "tpm rate limit exceeded for BusinessUnit 'bu' (limit 5/min)");
}

}  // namespace
}  // namespace zarvex::gateway::admission
