// The control plane's analytics and forwarder against real peers: rows written by the
// gateway's request-log writer into a real clickhouse-server (Debian's 18.16) and read back
// through the analytics client with the endpoints' own aggregations, and `/gw/*` forwarded to
// the real `zarvex gateway` binary.
//
// 18.16 has no query parameters, `now64` or `parseDateTime64BestEffort`, so here the window
// condition is replaced by a plain one; the statements with their parameters are tested
// against a scripted ClickHouse in tests/control. The invocations join and the mttr window
// functions need a newer server and are not run here.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "control/analytics/statements.hpp"
#include "control/control_fixture.hpp"
#include "gateway/request_log/request_log_writer.hpp"
#include "integration/gateway_fixture.hpp"
#include "net/clickhouse/clickhouse_transport.hpp"
#include "support/clickhouse_server.hpp"
#include "support/peers.hpp"

namespace {

using namespace zarvex;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// One server is shared by the whole suite. It is started, given the schema and filled once, and
// the tests only read from it, so the expected totals don't depend on test order.
class RealClickHouse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::ClickHouseServer();
        // On failure the reason stays in skip_reason_, and neither the schema nor the rows are
        // attempted.
        if (!server_->start(skip_reason_)) return;
        schema_error_ = server_->load_sql_file(std::string(ZARVEX_SOURCE_DIR) + "/schema/clickhouse.sql");
        if (schema_error_.empty()) write_rows();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The suite setup only records its outcome; this turns it into a skip or a failure for each
    // test. The order matters: without a server no schema was loaded and no rows were counted, so
    // the skip must come first.
    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << "ClickHouse skipped: " << skip_reason_;
        ASSERT_EQ(schema_error_, "");
        ASSERT_EQ(written_, 4u);
    }

    static std::string url() { return "http://default@127.0.0.1:" + std::to_string(server_->port()) + "/"; }

    // Four requests through the gateway's writer; health observations as JSONEachRow inserts
    // over the platform transport (the form the health-event writer sends).
    static void write_rows() {
        asio::io_context io;
        // Without the work guard, run() could return before the first task is posted, and the
        // coroutine below would never finish.
        auto work = asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });
        net::HttpClientOptions o;
        // Keeps requests to the loopback server from being sent through a proxy set in the
        // environment.
        o.use_environment_proxies = false;
        auto client = net::HttpClient::create(o);
        auto transport = net::HttpClickHouseTransport::create(url(), *client);
        {
            gateway::request_log::RequestLogWriterSettings s;
            // A short interval, so the few rows are written soon instead of waiting for more to
            // arrive.
            s.flush_interval = 20ms;
            auto sink = gateway::request_log::start_request_log_writer(io.get_executor(), *transport, s,
                                                          std::make_shared<gateway::metrics::GatewayMetrics>());
            // Tokens and latency are the same in every row, which makes the totals easy to derive:
            // 4 rows of 15 tokens are 60, and the average latency is 100. Only the arguments vary.
            auto row = [](std::string id, std::string model, unsigned status, double cost, bool unpriced,
                          std::string bu) {
                gateway::request_log::RequestLogRow r;
                r.request_id = std::move(id);
                r.model = std::move(model);
                r.status = static_cast<std::uint16_t>(status);
                r.prompt_tokens = 10;
                r.completion_tokens = 5;
                r.total_tokens = 15;
                r.cost_usd = cost;
                r.unpriced = unpriced;
                r.latency_ms = 100;
                r.business_unit_id = std::move(bu);
                return r;
            };
            // Expected results follow from these four rows. Cost is 0.5 + 0.25 + 0 + 1.0 = 1.75,
            // the errors are r2 and r4, and r3 is the only one that is unpriced and has no
            // business unit. Changing a row means changing the tests below.
            gateway::request_log::record_request_outcome(sink, row("r1", "gpt-4o", 200, 0.5, false, "bu-a"));
            gateway::request_log::record_request_outcome(sink, row("r2", "gpt-4o", 500, 0.25, false, "bu-a"));
            gateway::request_log::record_request_outcome(sink, row("r3", "local", 200, 0, true, ""));
            gateway::request_log::record_request_outcome(sink, row("r4", "claude", 429, 1.0, false, "bu-b"));
        }
        // One JSON object per line. Two of the four outcomes are ok, which gives the uptime of 0.5
        // that the tests expect.
        std::string health;
        for (const char* outcome : {"ok", "ok", "error", "timeout"})
            health += std::string(R"({"target_id":"t1","provider":"p","source":"probe","outcome":")") + outcome +
                      R"(","status_code":null,"latency_ms":5,"error_kind":null})" + "\n";
        std::promise<void> done;
        // The coroutine runs on the other thread and captures locals by reference, which is sound
        // only because this thread waits for the promise. The promise is set after a refused
        // insert too, so the wait still ends.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto inserting = (*transport)->insert(std::string("provider_health_events"), health);
            auto reply = co_await std::move(inserting);
            if (!reply || reply->status != 200) ADD_FAILURE() << "health insert refused";
            done.set_value();
        }, asio::detached);
        done.get_future().wait();
        // The request-log rows arrive asynchronously, so the count is polled for up to 15 seconds.
        // The outcome isn't checked here: the count is read again below and SetUp compares it with
        // 4.
        test::eventually([] { return server_->query("SELECT count() FROM request_logs").second == "4\n"; }, 15s);
        written_ = std::stoul(server_->query("SELECT count() FROM request_logs").second);
        // The loop is stopped and its thread joined before the client and transport are destroyed,
        // so no handler can still be using them.
        work.reset();
        io.stop();
        runner.join();
    }

    // The endpoint's statement for `query`, with the window made plain for 18.16, run through
    // the analytics client.
    static core::Result<nlohmann::json, std::string> rows(std::string_view path, std::string query) {
        // The path must match a listed route exactly, because the endpoint found here is
        // dereferenced right after the loop.
        const control::AnalyticsEndpoint* endpoint = nullptr;
        for (const auto& r : control::analytics_routes())
            if (r.path == path) endpoint = &r.endpoint;
        auto values = net::http::extract_query(query, endpoint->fields);
        auto built = endpoint->build(*values);
        // The query must be one the endpoint accepts; any other alternative in the result makes
        // std::get throw.
        auto statement = std::get<control::AnalyticsStatement>(built);
        std::string sql = statement.sql;
        // Only the first occurrence is replaced. If the statement no longer contains the
        // predicate, find gives npos and replace throws, so a changed statement can't slip through
        // with its window intact.
        sql.replace(sql.find(control::WINDOW_PREDICATE), control::WINDOW_PREDICATE.size(), "ts > toDateTime('2020-01-01 00:00:00')");
        auto client = control::new_analytics_client(url());
        // Starts as an error, so a coroutine that never assigns a result can't pass for an empty
        // success.
        core::Result<nlohmann::json, std::string> out = core::make_err(std::string("not run"));
        asio::io_context io;
        test::run(io, [&]() -> asio::awaitable<void> {
            // The parameter set is empty because the plain condition put in above refers to none.
            auto querying = control::clickhouse_query(*client, sql, net::ClickHouseParams());
            out = co_await std::move(querying);
        });
        return out;
    }

    static inline test::ClickHouseServer* server_ = nullptr;
    static inline std::string skip_reason_;
    static inline std::string schema_error_;
    static inline std::size_t written_ = 0;
};

TEST_F(RealClickHouse, SummaryTotalsTheWrittenRows) {
    auto r = rows("/api/v1/analytics/summary", "");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const auto& row = (*r)[0];
    // 18.16 writes 64-bit integers as strings in its JSON output.
    EXPECT_EQ(row["requests"], "4");
    EXPECT_EQ(row["tokens"], "60");
    // The failures are r2 with status 500 and r4 with 429, so client errors count as well as
    // server errors.
    EXPECT_EQ(row["errors"], "2");
    EXPECT_EQ(row["unpriced_requests"], "1");
    EXPECT_EQ(row["unpriced_models"], "1");
    EXPECT_DOUBLE_EQ(row["cost_usd"].get<double>(), 1.75);
    EXPECT_DOUBLE_EQ(row["avg_latency_ms"].get<double>(), 100);
}

TEST_F(RealClickHouse, ByModelAndByAttributionGroupAndOrderByCost) {
    auto m = rows("/api/v1/analytics/by-model", "");
    ASSERT_TRUE(m) << m.error();
    // Highest cost first: claude has 1.0, gpt-4o has 0.5 + 0.25 = 0.75 from two requests, and
    // local has 0.
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ((*m)[0]["model"], "claude");
    EXPECT_EQ((*m)[1]["model"], "gpt-4o");
    EXPECT_EQ((*m)[1]["requests"], "2");
    EXPECT_EQ((*m)[1]["errors"], "1");

    auto a = rows("/api/v1/analytics/by-attribution", "");
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(a->size(), 2u);  // the unattributed row is left out
    // bu-b with 1.0 comes before bu-a with 0.75. Including unattributed rows adds a third group
    // for r3.
    EXPECT_EQ((*a)[0]["id"], "bu-b");
    EXPECT_EQ((*a)[1]["id"], "bu-a");
    auto all = rows("/api/v1/analytics/by-attribution", "include_unattributed=true");
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), 3u);
}

TEST_F(RealClickHouse, TimeBucketsAndUptime) {
    auto t = rows("/api/v1/analytics/timeseries", "bucket=hour");
    ASSERT_TRUE(t) << t.error();
    // The rows may fall on both sides of an hour boundary, so the number of buckets isn't fixed;
    // only their sum is.
    ASSERT_GE(t->size(), 1u);
    std::uint64_t total = 0;
    for (const auto& row : *t) total += std::stoull(row["requests"].get<std::string>());
    EXPECT_EQ(total, 4u);

    auto u = rows("/api/v1/health/uptime", "sla=0.5");
    ASSERT_TRUE(u) << u.error();
    ASSERT_EQ(u->size(), 1u);
    EXPECT_EQ((*u)[0]["target_id"], "t1");
    EXPECT_EQ((*u)[0]["events"], "4");
    // Two ok out of four events is 0.5. The burn is the failed share over the allowed share, 0.5 /
    // (1 - 0.5) = 1.0, and an uptime equal to the objective isn't a breach.
    EXPECT_DOUBLE_EQ((*u)[0]["uptime"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ((*u)[0]["error_budget_burn"].get<double>(), 1.0);
    EXPECT_EQ((*u)[0]["sla_breached"], 0);
    // A 100 % objective: the burn divides by zero, and the reply carries what ClickHouse makes of it.
    auto full = rows("/api/v1/health/uptime", "sla=1");
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(full->size(), 1u);
    // An uptime of 0.5 is below 1, so this is a breach. For the burn only the presence of the key
    // is checked, not its value.
    EXPECT_EQ((*full)[0]["sla_breached"], 1);
    EXPECT_TRUE((*full)[0].contains("error_budget_burn"));

    auto tl = rows("/api/v1/health/timeline", "bucket=day");
    ASSERT_TRUE(tl) << tl.error();
    ASSERT_EQ(tl->size(), 1u);
    EXPECT_EQ((*tl)[0]["ok"], "2");
    // Timeouts have a count of their own beside the ok events.
    EXPECT_EQ((*tl)[0]["timeouts"], "1");
}

TEST_F(RealClickHouse, ErrorsOfTheRealServerAre502Texts) {
    auto client = control::new_analytics_client(url());
    core::Result<nlohmann::json, std::string> out = core::make_err(std::string("not run"));
    asio::io_context io;
    test::run(io, [&]() -> asio::awaitable<void> {
        // Calls the client directly instead of going through rows(), since no endpoint's statement
        // names a missing table.
        auto querying =
            control::clickhouse_query(*client, std::string("select * from no_such_table format JSON"), net::ClickHouseParams());
        out = co_await std::move(querying);
    });
    ASSERT_FALSE(out);
    // The prefix has to stand at the very start and carry the server's HTTP status; the server's
    // own message, which names the table, must survive after it.
    EXPECT_EQ(out.error().rfind("clickhouse query failed (404 Not Found): ", 0), 0u) << out.error();
    EXPECT_NE(out.error().find("no_such_table"), std::string::npos);
}

// The forwarder in front of the real gateway binary.
TEST(ForwardToRealGateway, ProbesAndMetricsPassThroughTheControlPlane) {
    test::ScratchDir dir;
    const auto port = test::free_loopback_port();
    test::GatewayProcess gateway(dir.path, {"--host", "127.0.0.1", "--port", std::to_string(port)}, {});
    // The gateway must answer before the control plane is started, or the first forwarded request
    // could fail merely because it came too early.
    ASSERT_TRUE(test::eventually([&] { return test::http_get(port, "/healthz", 500ms).has_value(); })) << gateway.log();

    auto args = test::loopback_args();
    args.gateway_url = "http://127.0.0.1:" + std::to_string(port);
    test::RunningControl control(args);
    ASSERT_TRUE(control.ok()) << control.error();

    auto health = test::raw_request(control.port(), "GET", "/gw/healthz");
    // The /gw prefix is dropped on the way: /gw/healthz here reaches the gateway's /healthz.
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    // A missing header becomes an empty string of size 0, so it fails this check instead of
    // throwing.
    EXPECT_EQ(health.header("x-request-id").value_or("").size(), 36u);

    auto page = test::raw_request(control.port(), "GET", "/gw/metrics");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/plain; version=0.0.4");
    EXPECT_NE(page.body.find("# TYPE zarvex_requests_total counter"), std::string::npos);

    // Whatever the gateway answers a chat request with is relayed as it is.
    const std::vector<std::string> json = {"Content-Type: application/json"};
    const std::string chat = R"({"model":"fake-llm","messages":[{"role":"user","content":"hi"}]})";
    // The same request goes to the gateway directly and through the control plane. The expected
    // status is taken from the direct answer rather than written down, so the test holds whatever
    // the gateway decides. Bodies aren't compared.
    auto direct = test::raw_request(port, "POST", "/v1/chat/completions", json, chat);
    auto forwarded = test::raw_request(control.port(), "POST", "/gw/v1/chat/completions", json, chat);
    EXPECT_EQ(forwarded.status, direct.status);
    EXPECT_EQ(forwarded.header("content-type"), direct.header("content-type"));
}

}  // namespace
