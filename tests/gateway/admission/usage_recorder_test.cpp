#include "gateway/admission/usage_recorder.hpp"

#include <gtest/gtest.h>

#include "admission_fixture.hpp"
#include "core/number_text.hpp"
#include "gateway/admission/budgets.hpp"
#include "gateway/admission/rate_limits.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "support/log_capture.hpp"

namespace zarvex::gateway::admission {
namespace {

using core::config::BudgetConfig;
using core::config::RateLimitConfig;
using fixture::AdmissionRedisTest;
using fixture::at;
using fixture::scope_ids;

BudgetConfig budget(QuotaScope scope, std::string id, BudgetPeriod period) {
    return fixture::budget(scope, std::move(id), 100, period);
}

RateLimitConfig rule(std::string id, std::optional<std::uint32_t> rpm, std::optional<std::uint32_t> tpm) {
    return fixture::rule(QuotaScope::Key, std::move(id), rpm, tpm);
}

class UsageRecorder : public AdmissionRedisTest {
protected:
    SpendRecord spend(double cost, std::vector<BudgetConfig> list) {
        SpendRecord r;
        r.cost_usd = cost;
        r.scope_ids = scope_ids("acme", "", "vk-1");
        r.budgets = std::make_shared<const std::vector<BudgetConfig>>(std::move(list));
        r.store = budgets_;
        return r;
    }
    TokensRecord tokens(std::uint64_t n, std::vector<RateLimitConfig> rules) {
        TokensRecord r;
        r.tokens = n;
        r.scope_ids = scope_ids("acme", "", "vk-1");
        r.rate_limits = std::make_shared<const std::vector<RateLimitConfig>>(std::move(rules));
        r.store = rate_limits_;
        return r;
    }
    std::int64_t keys() { return *redis(net::RedisCommand("DBSIZE")).integer(); }
};

// The counter text check decided from the characters agrees with parsing the text, on texts
// Redis writes and on texts that only look like them.
TEST(SpendText, ReadsAsANumberExactlyWhenItParses) {
    const std::string longest_plain = "1." + std::string(kPlainSpendTextMax - 2, '5');
    const std::string too_long_plain = "1" + std::string(kPlainSpendTextMax, '0');
    const std::string huge = std::string(400, '9');
    const std::string tiny = "0." + std::string(400, '0') + "1";
    const struct {
        std::string text;
        bool number;
    } cases[] = {
        {"0", true},          {"1", true},           {"-1", true},        {"12.5", true},
        {"0.00004", true},    {"-0.5", true},        {"007", true},       {"99.999999999999986", true},
        {"4.319999999999999e-05", true},             {"1e3", true},       {"1.5E+20", true},
        {"inf", true},        {"nan", true},         {".5", true},        {longest_plain, true},
        {too_long_plain, true}, {"", false},         {"-", false},        {"+1", false},
        {"1.5.", false},      {"1.5x", false},       {" 1", false},       {"1 ", false},
        {"--1", false},       {"1-", false},         {"abc", false},      {"1,5", false},
        {"0x10", false},      {"1..5", false},       {"-.", false},       {"1e", false},
        {huge, false},        {tiny, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spend_text_parses(c.text), c.number) << c.text;
        EXPECT_EQ(spend_text_is_number(c.text), c.number) << c.text;
    }
}

TEST_F(UsageRecorder, SpendGoesToEveryApplicableBudgetWithItsExpiry) {
    // Monthly and total on one tenant, and a second monthly budget sharing the first one's
    // key, which adds the cost once more.
    auto record = spend(0.0125, {budget(QuotaScope::Org, "acme", BudgetPeriod::Monthly),
                                 budget(QuotaScope::Key, "vk-1", BudgetPeriod::Total),
                                 budget(QuotaScope::Org, "acme", BudgetPeriod::Monthly),
                                 budget(QuotaScope::Org, "globex", BudgetPeriod::Daily)});
    test::run(io_, write_spend_record(record, at("2026-12-19T10:00:00Z")));
    EXPECT_EQ(get("zarvex:budget:org:acme:202612"), "0.025");
    EXPECT_EQ(get("zarvex:budget:key:vk-1:all"), "0.0125");
    EXPECT_EQ(ttl("zarvex:budget:key:vk-1:all"), -1) << "a total budget never expires";
    EXPECT_GT(ttl("zarvex:budget:org:acme:202612"), 3456000 - 10);
    EXPECT_EQ(keys(), 2);

    // A daily budget keeps its key 2 days; a tiny amount is written in exponent form.
    test::run(io_, write_spend_record(spend(1e-7, {budget(QuotaScope::Org, "acme", BudgetPeriod::Daily)}),
                                      at("2026-12-19T10:00:00Z")));
    EXPECT_EQ(get("zarvex:budget:org:acme:20261219"), "0.0000001");
    EXPECT_GT(ttl("zarvex:budget:org:acme:20261219"), 172800 - 10);
}

TEST_F(UsageRecorder, ACounterThatIsNoNumberIsLoggedAndTheOthersAreStillCounted) {
    test::LogCapture logs;
    redis(net::RedisCommand("RPUSH", "zarvex:budget:org:acme:202612", "x"));
    test::run(io_, write_spend_record(spend(0.5, {budget(QuotaScope::Org, "acme", BudgetPeriod::Monthly),
                                                  budget(QuotaScope::Key, "vk-1", BudgetPeriod::Total)}),
                                      at("2026-12-19T10:00:00Z")));
    EXPECT_EQ(get("zarvex:budget:key:vk-1:all"), "0.5");
    EXPECT_TRUE(logs.contains("failed to record budget spend")) << logs.text();
    EXPECT_TRUE(logs.contains("WRONGTYPE")) << logs.text();
    EXPECT_TRUE(logs.contains("zarvex:budget:org:acme:202612")) << logs.text();
}

TEST_F(UsageRecorder, AMixedBatchOnOneServerTakesOneConnectionAndReportsEachFamily) {
    test::LogCapture logs;
    redis(net::RedisCommand("RPUSH", "zarvex:budget:org:acme:all", "x"));
    reset_stats();
    std::vector<UsageRecordPtr> batch;
    batch.push_back(std::make_unique<UsageRecord>(spend(0.5, {budget(QuotaScope::Org, "acme", BudgetPeriod::Total),
                                                              budget(QuotaScope::Key, "vk-1", BudgetPeriod::Total)})));
    batch.push_back(std::make_unique<UsageRecord>(tokens(7, {rule("vk-1", std::nullopt, 100)})));
    batch.push_back(std::make_unique<UsageRecord>(tokens(5, {rule("vk-1", std::nullopt, 100)})));
    const std::int64_t t = 1797674400;  // 2026-12-19T10:00:00Z
    test::run(io_, write_usage_batch(batch, t));
    // The two stores reach one server: both families went over the budget store's connection
    // (the other connection counted is the one that asks).
    const std::string stats = *redis(net::RedisCommand("INFO", "stats")).string();
    EXPECT_NE(stats.find("total_connections_received:2\r\n"), std::string::npos) << stats;
    EXPECT_EQ(get("zarvex:budget:key:vk-1:all"), "0.5");
    EXPECT_EQ(get("zarvex:rl:key:vk-1:tok:" + std::to_string(t / 60)), "12");
    EXPECT_GT(ttl("zarvex:rl:key:vk-1:tok:" + std::to_string(t / 60)), 110);
    // The refused increment is reported for its key alone; the tokens were still counted.
    EXPECT_TRUE(logs.contains("failed to record budget spend")) << logs.text();
    EXPECT_TRUE(logs.contains("zarvex:budget:org:acme:all")) << logs.text();
    EXPECT_FALSE(logs.contains("failed to record token rate-limit count")) << logs.text();
}

TEST_F(UsageRecorder, MonthAndDayBoundariesLandInDifferentKeys) {
    const std::vector<BudgetConfig> list = {budget(QuotaScope::Org, "acme", BudgetPeriod::Monthly),
                                            budget(QuotaScope::Org, "acme", BudgetPeriod::Daily)};
    test::run(io_, write_spend_record(spend(1, list), at("2026-01-31T23:59:59Z")));
    test::run(io_, write_spend_record(spend(2, list), at("2026-02-01T00:00:00Z")));
    EXPECT_EQ(get("zarvex:budget:org:acme:202601"), "1");
    EXPECT_EQ(get("zarvex:budget:org:acme:202602"), "2");
    EXPECT_EQ(get("zarvex:budget:org:acme:20260131"), "1");
    EXPECT_EQ(get("zarvex:budget:org:acme:20260201"), "2");
    // The budget check reads what the recorder wrote, in the same bucket.
    const std::vector<BudgetConfig> capped = {budget(QuotaScope::Org, "acme", BudgetPeriod::Monthly)};
    auto capped_at_two = capped;
    capped_at_two[0].limit_usd = 2;
    EXPECT_TRUE(test::run(io_, check_budgets(capped_at_two, budgets_.get(), scope_ids("acme"),
                                             at("2026-02-10T00:00:00Z"))));
    EXPECT_FALSE(test::run(io_, check_budgets(capped_at_two, budgets_.get(), scope_ids("acme"),
                                              at("2026-03-01T00:00:00Z"))));
}

TEST_F(UsageRecorder, NothingToWrite) {
    test::run(io_, write_spend_record(spend(0, {budget(QuotaScope::Org, "acme", BudgetPeriod::Total)}),
                                      at("2026-12-19T10:00:00Z")));
    test::run(io_, write_spend_record(spend(-1, {budget(QuotaScope::Org, "acme", BudgetPeriod::Total)}),
                                      at("2026-12-19T10:00:00Z")));
    test::run(io_, write_tokens_record(tokens(0, {rule("vk-1", std::nullopt, 100)}), 60 * 1000));
    reset_stats();
    test::run(io_, write_tokens_record(tokens(500, {rule("vk-1", 10, std::nullopt)}), 60 * 1000));
    EXPECT_EQ(keys(), 0);
    EXPECT_EQ(calls("incrby"), 0) << "rules with only rpm get no token counter";
}

TEST_F(UsageRecorder, TokensGoToEveryRuleWithTpmInOnePipeline) {
    const std::int64_t t = 29000000LL * 60 + 42;
    reset_stats();
    test::run(io_, write_tokens_record(tokens(300, {rule("vk-1", 10, 1000), rule("vk-1", std::nullopt, 50),
                                                    rule("vk-1", 10, std::nullopt), rule("vk-2", 1, 1)}),
                                       t));
    const auto key = rate_limit_key(QuotaScope::Key, "vk-1", "tok", 29000000);
    EXPECT_EQ(get(key), "600") << "two rules with the same scope and id add the tokens once each";
    EXPECT_GT(ttl(key), 110);
    EXPECT_EQ(keys(), 1);
    // The tpm check sees them in its window.
    EXPECT_TRUE(test::run(io_, check_rate_limits(rate_limits_.get(), {rule("vk-1", std::nullopt, 600)},
                                                 scope_ids("", "", "vk-1"), t + 1)));
}

TEST_F(UsageRecorder, WorkersWriteQueuedRecords) {
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    auto sink = start_usage_recorder(io_.get_executor(), 16, 0, metrics);  // 0 workers: one runs
    enqueue_usage_record(sink, spend(0.5, {budget(QuotaScope::Org, "acme", BudgetPeriod::Total)}));
    enqueue_usage_record(sink, tokens(7, {rule("vk-1", std::nullopt, 100)}));
    enqueue_usage_record(sink, spend(0.25, {budget(QuotaScope::Org, "acme", BudgetPeriod::Total)}));
    EXPECT_EQ(sink.queued(), 3u);
    EXPECT_TRUE(test::run_until(io_, [&] { return sink.queued() == 0 && get("zarvex:budget:org:acme:all") == "0.75"; }));
    EXPECT_EQ(metrics->get(metrics::Counter::usage_records_dropped_total), 0u);
    sink.queue->close();
}

TEST_F(UsageRecorder, AResponsesTwoRecordsGoInOneBatchWhateverWorkersWait) {
    const std::int64_t minute = unix_now_secs() / 60;
    auto sink = start_usage_recorder(io_.get_executor(), 16, 2, nullptr);
    reset_stats();  // runs the workers until both wait for a record
    enqueue_usage_records(
        sink, std::make_unique<UsageRecord>(spend(0.5, {budget(QuotaScope::Org, "acme", BudgetPeriod::Total)})),
        std::make_unique<UsageRecord>(tokens(7, {rule("vk-1", std::nullopt, 100)})));
    EXPECT_TRUE(test::run_until(io_, [&] { return calls("expire") == 1; }));
    EXPECT_EQ(get("zarvex:budget:org:acme:all"), "0.5");
    auto tok = redis(net::RedisCommand("KEYS", "zarvex:rl:key:vk-1:tok:*"));
    ASSERT_TRUE(tok.array() && tok.array()->size() == 1u);
    const std::string tok_key = *(*tok.array())[0].string();
    EXPECT_GE(tok_key, rate_limit_key(QuotaScope::Key, "vk-1", "tok", minute));
    EXPECT_EQ(get(tok_key), "7");
    // One worker wrote both, spend first, on the budget store's connection: its last command
    // was the tokens' EXPIRE, and no connection of the rate-limit store sent anything.
    const std::string clients = *redis(net::RedisCommand("CLIENT", "LIST")).string();
    std::size_t writers = 0;
    for (const char* last : {"cmd=incrbyfloat", "cmd=expire"})
        for (auto at = clients.find(last); at != std::string::npos; at = clients.find(last, at + 1)) ++writers;
    EXPECT_EQ(writers, 1u) << clients;
    EXPECT_NE(clients.find("cmd=expire"), std::string::npos) << clients;
    sink.queue->close();
}

TEST_F(UsageRecorder, RecordsOfferedWithinAnIntervalGoInOneBatch) {
    // Three records waiting are written at once as one batch; after a batch of more than one
    // response's records the next ones wait for the interval's end (never reached here),
    // which closing the queue brings forward: the two go in one batch.
    const std::int64_t minute = unix_now_secs() / 60;
    auto sink = start_usage_recorder(io_.get_executor(), 16, 2, nullptr, std::chrono::hours(1));
    reset_stats();
    for (std::uint64_t n : {1, 2, 3}) enqueue_usage_record(sink, tokens(n, {rule("vk-1", std::nullopt, 100)}));
    EXPECT_TRUE(test::run_until(io_, [&] { return calls("incrby") == 1; }));
    enqueue_usage_record(sink, tokens(4, {rule("vk-1", std::nullopt, 100)}));
    EXPECT_TRUE(test::run_until(io_, [&] { return sink.queued() == 0; }));  // taken by a worker
    enqueue_usage_record(sink, tokens(5, {rule("vk-1", std::nullopt, 100)}));
    sink.queue->close();
    EXPECT_TRUE(test::run_until(io_, [&] { return sink.queue->workers_running() == 0; }));
    EXPECT_EQ(calls("incrby"), 2);
    auto tok = redis(net::RedisCommand("KEYS", "zarvex:rl:key:vk-1:tok:*"));
    ASSERT_TRUE(tok.array() && tok.array()->size() == 1u);
    const std::string tok_key = *(*tok.array())[0].string();
    EXPECT_GE(tok_key, rate_limit_key(QuotaScope::Key, "vk-1", "tok", minute));
    EXPECT_EQ(get(tok_key), "15");
}

TEST_F(UsageRecorder, AWaitForTheIntervalEndsWhenHalfTheQueueWaits) {
    // A queue of 8: a worker waiting out the interval (an hour) takes its batch once it holds
    // 4 records, waiting or taken, so the queue never fills while it waits.
    auto sink = start_usage_recorder(io_.get_executor(), 8, 1, nullptr, std::chrono::hours(1));
    reset_stats();
    for (std::uint64_t n : {1, 2, 3}) enqueue_usage_record(sink, tokens(n, {rule("vk-1", std::nullopt, 100)}));
    EXPECT_TRUE(test::run_until(io_, [&] { return calls("incrby") == 1; }));
    enqueue_usage_record(sink, tokens(4, {rule("vk-1", std::nullopt, 100)}));
    EXPECT_TRUE(test::run_until(io_, [&] { return sink.queued() == 0; }));  // taken, waiting out the interval
    for (std::uint64_t n : {5, 6}) enqueue_usage_record(sink, tokens(n, {rule("vk-1", std::nullopt, 100)}));
    io_.poll();
    EXPECT_EQ(sink.queued(), 2u);  // three of four: the worker still waits, taking none
    enqueue_usage_record(sink, tokens(7, {rule("vk-1", std::nullopt, 100)}));
    EXPECT_TRUE(test::run_until(io_, [&] { return calls("incrby") == 2; }));
    sink.queue->close();
    EXPECT_TRUE(test::run_until(io_, [&] { return sink.queue->workers_running() == 0; }));
    auto tok = redis(net::RedisCommand("KEYS", "zarvex:rl:key:vk-1:tok:*"));
    ASSERT_TRUE(tok.array() && tok.array()->size() == 1u);
    EXPECT_EQ(get(*(*tok.array())[0].string()), "28");
}

TEST_F(UsageRecorder, AfterOneResponsesRecordsTheNextAreWrittenAtOnce) {
    // A recorder that found one response's records waiting is not under load: what comes
    // next within the interval (an hour here) is written without waiting for its end.
    auto sink = start_usage_recorder(io_.get_executor(), 16, 2, nullptr, std::chrono::hours(1));
    reset_stats();
    enqueue_usage_records(
        sink, std::make_unique<UsageRecord>(spend(0.5, {budget(QuotaScope::Org, "acme", BudgetPeriod::Total)})),
        std::make_unique<UsageRecord>(tokens(7, {rule("vk-1", std::nullopt, 100)})));
    EXPECT_TRUE(test::run_until(io_, [&] { return calls("incrby") == 1; }));
    enqueue_usage_record(sink, tokens(1, {rule("vk-1", std::nullopt, 100)}));
    EXPECT_TRUE(test::run_until(io_, [&] { return calls("incrby") == 2; }));
    sink.queue->close();
    EXPECT_TRUE(test::run_until(io_, [&] { return sink.queue->workers_running() == 0; }));
}

TEST_F(UsageRecorder, RecordsMadeTogetherAreWrittenAsRecordsMadeApart) {
    // A response's records made in one block and let go of one at a time, in either order,
    // write what records made one by one write.
    struct Case {
        const char* name;
        bool together;
        bool with_spend;
        bool with_tokens;
    };
    const Case cases[] = {
        {"apart", false, true, true},          {"together", true, true, true},
        {"together, no cost", true, false, true}, {"together, no tokens", true, true, false},
        {"apart, no cost", false, false, true},
    };
    for (const Case& c : cases) {
        redis(net::RedisCommand("FLUSHDB"));
        auto sink = start_usage_recorder(io_.get_executor(), 16, 1, nullptr);
        UsageRecords records;
        if (c.together) {
            records = make_usage_records();
        } else {
            records.spend = UsageRecordPtr(std::make_unique<UsageRecord>(std::in_place_type<SpendRecord>));
            records.tokens = UsageRecordPtr(std::make_unique<UsageRecord>(std::in_place_type<TokensRecord>));
        }
        std::get<SpendRecord>(*records.spend) = spend(0.5, {budget(QuotaScope::Org, "acme", BudgetPeriod::Total)});
        std::get<TokensRecord>(*records.tokens) = tokens(7, {rule("vk-1", std::nullopt, 100)});
        if (!c.with_spend) records.spend.reset();
        if (!c.with_tokens) records.tokens.reset();
        enqueue_usage_records(sink, std::move(records.spend), std::move(records.tokens));
        const std::int64_t want = (c.with_spend ? 1 : 0) + (c.with_tokens ? 1 : 0);
        EXPECT_TRUE(test::run_until(io_, [&] { return sink.queued() == 0 && keys() == want; })) << c.name;
        if (c.with_spend) {
            EXPECT_EQ(get("zarvex:budget:org:acme:all"), "0.5") << c.name;
        }
        auto tok = redis(net::RedisCommand("KEYS", "zarvex:rl:key:vk-1:tok:*"));
        ASSERT_TRUE(tok.array()) << c.name;
        ASSERT_EQ(tok.array()->size(), c.with_tokens ? 1u : 0u) << c.name;
        if (c.with_tokens) {
            EXPECT_EQ(get(*(*tok.array())[0].string()), "7") << c.name;
        }
        sink.queue->close();
        EXPECT_TRUE(test::run_until(io_, [&] { return sink.queue->workers_running() == 0; })) << c.name;
    }
}

TEST_F(UsageRecorder, ABatchCountsAsIfEveryRecordWereWrittenAlone) {
    // Records queued before the worker runs are taken and written together.
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    auto sink = start_usage_recorder(io_.get_executor(), 512, 1, metrics);
    const std::vector<BudgetConfig> list = {budget(QuotaScope::Key, "vk-1", BudgetPeriod::Total),
                                            budget(QuotaScope::Org, "acme", BudgetPeriod::Daily)};
    const double costs[] = {0.1, 0.2, 0.7, 1e-7, 0.0125};
    // The counter as one INCRBYFLOAT per record leaves it.
    for (int i = 0; i < 150; ++i)
        redis(net::RedisCommand("INCRBYFLOAT", "reference", core::format_json_f64(costs[i % 5])));
    reset_stats();
    // Nothing runs the worker while the records are offered.
    std::uint64_t token_total = 0;
    for (int i = 0; i < 150; ++i) {
        enqueue_usage_record(sink, spend(costs[i % 5], list));
        enqueue_usage_record(sink, tokens(static_cast<std::uint64_t>(i + 1), {rule("vk-1", std::nullopt, 100)}));
        token_total += static_cast<std::uint64_t>(i + 1);
    }
    // Every record's increments have reached the server.
    EXPECT_TRUE(test::run_until(io_, [&] { return calls("incrbyfloat") == 300 && calls("incrby") == 3; }));
    EXPECT_EQ(metrics->get(metrics::Counter::usage_records_dropped_total), 0u);
    EXPECT_EQ(get("zarvex:budget:key:vk-1:all"), get("reference"));
    auto daily = redis(net::RedisCommand("KEYS", "zarvex:budget:org:acme:*"));
    ASSERT_TRUE(daily.array() && daily.array()->size() == 1u);
    const std::string daily_key = *(*daily.array())[0].string();
    EXPECT_EQ(get(daily_key), get("reference"));
    EXPECT_GT(ttl(daily_key), 172800 - 10);
    EXPECT_EQ(ttl("zarvex:budget:key:vk-1:all"), -1);
    auto tok = redis(net::RedisCommand("KEYS", "zarvex:rl:key:vk-1:tok:*"));
    ASSERT_TRUE(tok.array() && tok.array()->size() == 1u);
    const std::string tok_key = *(*tok.array())[0].string();
    EXPECT_EQ(get(tok_key), std::to_string(token_total));
    EXPECT_GT(ttl(tok_key), 110);
    // 300 records in batches of at most 128, each adding its tokens in one INCRBY.
    EXPECT_EQ(calls("incrby"), 3);
    EXPECT_EQ(calls("incrbyfloat"), 300);
    sink.queue->close();
}

// However many keys a batch writes (a few are found by comparison, more through an index),
// each key gets one INCRBY with the sum of its records.
TEST_F(UsageRecorder, ABatchOfManyTenantsCountsEachKeyOnce) {
    constexpr std::int64_t kSecs = std::int64_t{29000000} * 60;
    for (int tenants : {3, 12}) {
        SCOPED_TRACE(tenants);
        redis(net::RedisCommand("FLUSHALL"));
        reset_stats();
        std::vector<TokensRecord> records;
        for (int round = 0; round < 3; ++round) {
            for (int t = 0; t < tenants; ++t) {
                const std::string id = "vk-" + std::to_string(t);
                TokensRecord r = tokens(static_cast<std::uint64_t>(t + 1), {rule(id, std::nullopt, 100)});
                r.scope_ids = scope_ids("acme", "", id);
                records.push_back(std::move(r));
            }
        }
        std::vector<const TokensRecord*> batch;
        for (const auto& r : records) batch.push_back(&r);
        test::run(io_, write_tokens_records(batch, kSecs));
        EXPECT_EQ(calls("incrby"), tenants);
        for (int t = 0; t < tenants; ++t)
            EXPECT_EQ(get(rate_limit_key(QuotaScope::Key, "vk-" + std::to_string(t), "tok", kSecs / 60)),
                      std::to_string(3 * (t + 1)));
    }
}

// A worker writes batch after batch with the same lists: each batch writes its own keys
// alone, however many the one before wrote (an indexed list, then a scanned one).
TEST_F(UsageRecorder, EachBatchOfAWorkerWritesItsOwnKeysAlone) {
    auto sink = start_usage_recorder(io_.get_executor(), 512, 1, nullptr);
    const struct {
        const char* prefix;
        int tenants;
        double cost;
    } batches[] = {{"a", 12, 0.5}, {"b", 3, 0.25}, {"c", 1, 0.125}, {"d", 10, 1.5}};
    std::int64_t written = 0;
    for (const auto& b : batches) {
        SCOPED_TRACE(b.prefix);
        reset_stats();
        // Nothing runs the worker while the batch is offered.
        for (int t = 0; t < b.tenants; ++t) {
            const std::string id = std::string(b.prefix) + std::to_string(t);
            SpendRecord s = spend(b.cost, {fixture::budget(QuotaScope::Key, id, 100, BudgetPeriod::Monthly)});
            s.scope_ids = scope_ids("acme", "", id);
            TokensRecord r = tokens(static_cast<std::uint64_t>(t + 1), {rule(id, std::nullopt, 100)});
            r.scope_ids = scope_ids("acme", "", id);
            enqueue_usage_records(sink, UsageRecordPtr(std::make_unique<UsageRecord>(std::move(s))),
                                  UsageRecordPtr(std::make_unique<UsageRecord>(std::move(r))));
        }
        ASSERT_TRUE(test::run_until(io_, [&] { return calls("incrby") == b.tenants; }));
        ASSERT_TRUE(test::run_until(io_, [&] { return calls("expire") == 2 * b.tenants; }));
        EXPECT_EQ(calls("incrbyfloat"), b.tenants);
        written += 2 * b.tenants;
        for (int t = 0; t < b.tenants; ++t) {
            const std::string id = std::string(b.prefix) + std::to_string(t);
            auto tok = redis(net::RedisCommand("KEYS", "zarvex:rl:key:" + id + ":tok:*"));
            ASSERT_TRUE(tok.array() && tok.array()->size() == 1u) << id;
            EXPECT_EQ(get(*(*tok.array())[0].string()), std::to_string(t + 1)) << id;
            auto spent = redis(net::RedisCommand("KEYS", "zarvex:budget:key:" + id + ":*"));
            ASSERT_TRUE(spent.array() && spent.array()->size() == 1u) << id;
            EXPECT_EQ(get(*(*spent.array())[0].string()), core::format_json_f64(b.cost)) << id;
        }
    }
    // A spend key and a tokens key per record, and no other.
    EXPECT_EQ(keys(), written);
    sink.queue->close();
}

TEST(UsageSinkQueue, FullQueueDropsAndCounts) {
    struct Case {
        std::uint64_t capacity;
        std::uint64_t offered;
        std::uint64_t queued;
        std::uint64_t dropped;
    };
    // The io_context does not run: the workers have not started taking records.
    for (const Case& c : {Case{0, 3, 1, 2}, Case{1, 1, 1, 0}, Case{4, 10, 4, 6}}) {
        boost::asio::io_context io;
        auto metrics = std::make_shared<metrics::GatewayMetrics>();
        auto sink = start_usage_recorder(io.get_executor(), c.capacity, 2, metrics);
        for (std::uint64_t i = 0; i < c.offered; ++i) enqueue_usage_record(sink, TokensRecord{});
        EXPECT_EQ(sink.queued(), c.queued) << c.capacity;
        EXPECT_EQ(metrics->get(metrics::Counter::usage_records_dropped_total), c.dropped) << c.capacity;
    }
    // A response's two records offered together: what fits is queued in order, the rest dropped.
    for (const Case& c : {Case{1, 2, 1, 1}, Case{2, 2, 2, 0}, Case{3, 4, 3, 1}}) {
        boost::asio::io_context io;
        auto metrics = std::make_shared<metrics::GatewayMetrics>();
        auto sink = start_usage_recorder(io.get_executor(), c.capacity, 2, metrics);
        for (std::uint64_t i = 0; i < c.offered / 2; ++i)
            enqueue_usage_records(sink, std::make_unique<UsageRecord>(SpendRecord{}),
                                  std::make_unique<UsageRecord>(TokensRecord{}));
        EXPECT_EQ(sink.queued(), c.queued) << c.capacity;
        EXPECT_EQ(metrics->get(metrics::Counter::usage_records_dropped_total), c.dropped) << c.capacity;
        if (c.capacity == 1) {
            auto first = sink.queue->try_pop();
            ASSERT_TRUE(first);
            EXPECT_TRUE(std::holds_alternative<SpendRecord>(*first)) << "the spend record goes first";
        }
    }
    // Without a queue a record is discarded silently.
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    UsageSink none{nullptr, metrics};
    enqueue_usage_record(none, TokensRecord{});
    EXPECT_EQ(none.queued(), 0u);
    EXPECT_EQ(metrics->get(metrics::Counter::usage_records_dropped_total), 0u);
}

TEST_F(UsageRecorder, RedisDownSkipsRecordsAndTheWorkerGoesOn) {
    redis_->stop();
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    test::LogCapture logs;
    auto sink = start_usage_recorder(io_.get_executor(), 8, 1, metrics);
    for (int i = 0; i < 3; ++i)
        enqueue_usage_record(sink, spend(1, {budget(QuotaScope::Org, "acme", BudgetPeriod::Total)}));
    // A worker takes what is waiting at once; the batch is skipped when its store answers.
    test::run(io_, [](UsageSink* s, test::LogCapture* l) -> asio::awaitable<void> {
        for (int i = 0; i < 400 && (s->queued() > 0 || !l->contains("redis unavailable")); ++i)
            co_await test::sleep_for(std::chrono::milliseconds(5));
    }(&sink, &logs));
    EXPECT_EQ(sink.queued(), 0u) << "every record was taken and skipped";
    EXPECT_NE(logs.text().find("redis unavailable; budgets fail open"), std::string::npos) << logs.text();
    redis_->start();
    enqueue_usage_record(sink, spend(1, {budget(QuotaScope::Org, "acme", BudgetPeriod::Total)}));
    EXPECT_TRUE(test::run_until(io_, [&] { return get("zarvex:budget:org:acme:all") == "1"; }));
    EXPECT_EQ(get("zarvex:budget:org:acme:all"), "1") << "Redis back: records are written again";
    sink.queue->close();
}

}  // namespace
}  // namespace zarvex::gateway::admission
