// The request-log writer against a real ClickHouse server: the fixture starts
// clickhouse-server on a free loopback port in a temporary directory, loads
// schema/clickhouse.sql, and the writer inserts through the platform HTTP transport; the
// rows are read back with SELECT.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "net/clickhouse/clickhouse_transport.hpp"
#include "gateway/request_log/request_log_writer.hpp"
#include "support/clickhouse_suite.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::request_log;
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Splits JSONEachRow output, which holds one object per line, into parsed rows in the order the
// server sent them. Empty output gives an empty vector, and a line that is not JSON, such as a
// server error message, throws.
std::vector<nlohmann::json> rows_of(const std::string& each_row) {
    std::vector<nlohmann::json> out;
    std::istringstream in(each_row);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

using ClickHouseRoundTrip = test::ClickHouseSuite;

// The writer runs on an io_context driven by a second thread, while this thread queues three rows
// and then polls the server until they arrive. Each row covers a different case: a full success
// with payloads, an unpriced upstream error, and a client that left early.
TEST_F(ClickHouseRoundTrip, WriterRowsReadBackWithTheirValues) {
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    asio::io_context io;
    // Without the guard, run() could return before any work is posted, and the writer would never
    // make progress.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    {
        RequestLogWriterSettings s;
        // Three rows do not fit in one batch of two, so at least one must be sent without a full
        // batch behind it.
        s.batch_max = 2;
        s.flush_interval = std::chrono::milliseconds(50);
        // The real transport over the platform client; the user name travels as Basic auth.
        net::HttpClientOptions client_options;
        // A proxy set in the environment of the test machine must not capture the connection to
        // the loopback server.
        client_options.use_environment_proxies = false;
        auto client = net::HttpClient::create(client_options);
        ASSERT_TRUE(client);
        auto transport = net::HttpClickHouseTransport::create(
            "http://default@127.0.0.1:" + std::to_string(server_->port()) + "/", *client);
        ASSERT_TRUE(transport);
        RequestLogSink sink = start_request_log_writer(io.get_executor(), *transport, s, metrics);
        RequestLogRow a;
        a.request_id = "req-a";
        a.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
        a.org_id = "org";
        a.virtual_key_id = "vk";
        a.model = "gpt-4o";
        a.provider = "openai";
        a.target = "gpt-4o-2024";
        a.status = 200;
        a.stream = true;
        a.prompt_tokens = 100;
        a.completion_tokens = 20;
        a.total_tokens = 120;
        a.cache_read_tokens = 40;
        a.cost_usd = 0.0004;
        a.latency_ms = 812;
        a.ttft_ms = 95;
        a.capture_payloads = true;
        // The payload is far below the 32768 limit, so only redaction changes it. The accented
        // letter and the escaped quotes check that text survives both JSON encoding and the
        // insert.
        a.request_payload = capture_payload(R"({"messages":[{"content":"héllo \"quoted\""}],"api_key":"k"})", 32768,
                                            *PayloadCaptureLimits{}.redact_fields);
        // A limit of 10 cuts the stream text after the second quote: "data: " is 6 characters and
        // {"x" adds 4. The result is no longer valid JSON and is stored as plain text.
        a.response_payload = capture_payload("data: {\"x\":1}\n\ndata: [DONE]\n\n", 10, {});
        RequestLogRow b;
        b.request_id = "req-b";
        b.model = "claude";
        b.status = 502;
        b.unpriced = true;
        // The message carries credentials inside a URL and a line break, which would split a row
        // in two if it were not escaped, since rows are sent one per line.
        b.error = "upstream error: connect to https://user:pw@api.example failed\nline two";
        RequestLogRow c;
        c.request_id = "req-c";
        c.status = 499;
        c.error = "client disconnected";
        for (auto* r : {&a, &b, &c}) record_request_outcome(sink, RequestLogRow(*r));
    }
    // Rows reach the table once the writer has flushed.
    std::string count;
    // Inserts finish on the other thread at no fixed moment, so the test polls with a deadline.
    // The steady clock keeps that deadline correct if the system time changes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        count = server_->query("SELECT count() FROM request_logs").second;
        // The default output format ends each row with a newline, so the expected text is the
        // digit and a line break.
        if (count == "3\n") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The client's idle-connection sweep keeps the context busy: stop it rather than drain it.
    work.reset();
    io.stop();
    // The join comes before the assertion on the count because a failed ASSERT returns at once,
    // and destroying a thread that is still joinable ends the whole process.
    runner.join();
    ASSERT_EQ(count, "3\n");
    EXPECT_EQ(metrics->get(metrics::Counter::logs_dropped_total), 0u);

    // Sorting by request id fixes the positions used below: row 0 is req-a, 1 is req-b and 2 is
    // req-c. No row sets ts here, so the comparison with 2020 checks that a real time was filled
    // in on the way.
    const auto rows = rows_of(server_->query(
        "SELECT request_id, trace_id, org_id, virtual_key_id, model, provider, target, status, stream, cache_hit, "
        "cache_read_tokens, prompt_tokens, completion_tokens, total_tokens, cost_usd, unpriced, latency_ms, ttft_ms, "
        "error, ts > toDateTime('2020-01-01 00:00:00') AS stamped FROM request_logs ORDER BY request_id "
        "FORMAT JSONEachRow").second);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["request_id"], "req-a");
    EXPECT_EQ(rows[0]["trace_id"], "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(rows[0]["provider"], "openai");
    EXPECT_EQ(rows[0]["target"], "gpt-4o-2024");
    EXPECT_EQ(rows[0]["status"], 200);
    // A true flag reads back as the number 1, and cache_hit, which was left unset, as 0.
    EXPECT_EQ(rows[0]["stream"], 1);
    EXPECT_EQ(rows[0]["cache_hit"], 0);
    EXPECT_EQ(rows[0]["cache_read_tokens"], 40);
    EXPECT_EQ(rows[0]["total_tokens"], 120);
    EXPECT_DOUBLE_EQ(rows[0]["cost_usd"].get<double>(), 0.0004);
    EXPECT_EQ(rows[0]["latency_ms"], 812);
    EXPECT_EQ(rows[0]["ttft_ms"], 95);
    EXPECT_EQ(rows[0]["stamped"], 1);
    EXPECT_EQ(rows[1]["unpriced"], 1);
    EXPECT_EQ(rows[1]["status"], 502);
    // Only the user and password are replaced by the mask; the host, the rest of the message and
    // the line break come back unchanged.
    EXPECT_EQ(rows[1]["error"], "upstream error: connect to https://***@api.example failed\nline two");
    EXPECT_EQ(rows[2]["status"], 499);

    const auto payloads = rows_of(
        server_->query("SELECT request_id, request_payload, response_payload FROM request_payloads FORMAT JSONEachRow").second);
    // Only req-a asked for payload capture, so the other two rows must leave nothing in this
    // table.
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["request_id"], "req-a");
    // The captured body was parsed and written out again, so its keys come back in alphabetical
    // order, with api_key ahead of messages although it was sent last.
    EXPECT_EQ(payloads[0]["request_payload"], R"({"api_key":"[REDACTED]","messages":[{"content":"héllo \"quoted\""}]})");
    EXPECT_EQ(payloads[0]["response_payload"], "data: {\"x\"");
}

TEST_F(ClickHouseRoundTrip, HealthEventLinesFitTheirTable) {
    const std::string target = net::clickhouse_insert_url("", "provider_health_events");
    // The two lines complement each other: the first has a status code and a null error kind, the
    // second the reverse. Both nullable columns are thus tried with a value and with null.
    auto [status, body] = server_->query(
        R"({"target_id":"gpt","provider":"openai","source":"passive","outcome":"ok","status_code":200,"latency_ms":5,"error_kind":null})"
        "\n"
        R"({"target_id":"openai","provider":"openai","source":"probe","outcome":"error","status_code":null,"latency_ms":0,"error_kind":"connect_error"})"
        "\n",
        target);
    // Streaming the body puts the server's own explanation into the failure message when the
    // insert is refused.
    ASSERT_EQ(status, 200u) << body;
    const auto rows = rows_of(server_->query(
        "SELECT provider, target_id, toString(source) AS source, toString(outcome) AS outcome, status_code, error_kind "
        "FROM provider_health_events ORDER BY target_id FORMAT JSONEachRow").second);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["target_id"], "gpt");
    EXPECT_EQ(rows[0]["status_code"], 200);
    // Null has to come back as null; a column unable to hold it would give an empty string here
    // and 0 for the status code.
    EXPECT_TRUE(rows[0]["error_kind"].is_null());
    EXPECT_EQ(rows[1]["source"], "probe");
    EXPECT_EQ(rows[1]["outcome"], "error");
    EXPECT_TRUE(rows[1]["status_code"].is_null());
    EXPECT_EQ(rows[1]["error_kind"], "connect_error");
}

}  // namespace
}  // namespace zarvex::gateway
