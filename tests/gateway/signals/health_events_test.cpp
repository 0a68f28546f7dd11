// Health events: their JSON lines, the publisher that never waits, and the batching writer
// against a ClickHouse scripted as an HTTP server and against a real clickhouse-server.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway/signals/health_events.hpp"
#include "support/clickhouse_suite.hpp"
#include "support/log_capture.hpp"
#include "support/peers.hpp"
#include "support/until.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::signals;
namespace {

namespace asio = boost::asio;
using test::awaitable;

// Leaves status_code and error_kind unset, so an event built here also covers the null columns.
// The target is the one field that tells such events apart.
HealthEvent event(std::string target, HealthOutcome outcome = HealthOutcome::ok) {
    HealthEvent e;
    e.target_id = std::move(target);
    e.provider = "prov";
    e.source = HealthEventSource::probe;
    e.outcome = outcome;
    e.latency_ms = 7;
    return e;
}

std::shared_ptr<net::ClickHouseTransport> transport_to(const std::string& base) {
    net::HttpClientOptions options;
    // The peers listen on loopback, so a proxy set in the developer's environment must not take
    // over these requests.
    options.use_environment_proxies = false;
    auto client = net::HttpClient::create(options);
    EXPECT_TRUE(client);
    auto t = net::HttpClickHouseTransport::create(base, *client);
    EXPECT_TRUE(t);
    return *t;
}

TEST(HealthEvents, JsonLinesKeepTheTableOrderAndWriteNulls) {
    std::string out;
    // The quotes inside the provider name check that values are escaped and do not end the JSON
    // string early.
    HealthEvent e{"gpt-4o", "openai \"eu\"", HealthEventSource::llm_call, HealthOutcome::error, 503, 812,
                  std::string("upstream_error")};
    append_health_event_line(out, e);
    append_health_event_line(out, event("t"));
    // A latency of 0 is a real value and must be written as 0, whereas the missing status beside
    // it becomes null.
    HealthEvent page{"p", "p", HealthEventSource::status_page, HealthOutcome::timeout, std::nullopt, 0, "major"};
    append_health_event_line(out, page);
    // Comparing the whole text fixes the key order and the newline after each object, the last one
    // included. That newline is what lets lines be appended to one buffer without a separator.
    EXPECT_EQ(out,
              "{\"target_id\":\"gpt-4o\",\"provider\":\"openai \\\"eu\\\"\",\"source\":\"llm_call\",\"outcome\":\"error\","
              "\"status_code\":503,\"latency_ms\":812,\"error_kind\":\"upstream_error\"}\n"
              "{\"target_id\":\"t\",\"provider\":\"prov\",\"source\":\"probe\",\"outcome\":\"ok\",\"status_code\":null,"
              "\"latency_ms\":7,\"error_kind\":null}\n"
              "{\"target_id\":\"p\",\"provider\":\"p\",\"source\":\"status_page\",\"outcome\":\"timeout\","
              "\"status_code\":null,\"latency_ms\":0,\"error_kind\":\"major\"}\n");
}

TEST(HealthEvents, PassiveObservationsBecomePassiveEvents) {
    request_log::PassiveHealthObservation o;
    o.target_id = "t";
    o.provider = "p";
    o.status_code = 429;
    o.latency_ms = 5;
    o.outcome = "error";
    o.error_kind = "rate_limited";
    // The observation carries its outcome as text, which has to be mapped to the enum, while the
    // source is set to passive by the conversion itself.
    EXPECT_EQ(passive_health_event(o),
              (HealthEvent{"t", "p", HealthEventSource::passive, HealthOutcome::error, 429, 5, std::string("rate_limited")}));
    o.outcome = "timeout";
    EXPECT_EQ(passive_health_event(o).outcome, HealthOutcome::timeout);
    o.outcome = "ok";
    // The earlier error kind is still in the reused object, so it is cleared to model a success.
    o.error_kind.reset();
    EXPECT_EQ(passive_health_event(o).error_kind, std::nullopt);
}

TEST(HealthEvents, PublishingNeverWaitsAndCountsWhatItDrops) {
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    HealthEventPublisher silent;
    silent.metrics = metrics;
    publish_health_event(silent, event("a"));
    EXPECT_EQ(metrics->get(metrics::Counter::health_events_dropped_total), 0u) << "no sender: discarded silently";

    asio::io_context io;
    // The context is never run in this test, so nothing drains the queue and its single slot stays
    // taken after the first publish.
    auto queue = std::make_shared<signals::HealthEventQueue>(io.get_executor(), 1);
    HealthEventPublisher full;
    full.metrics = metrics;
    full.sender = std::make_shared<signals::HealthEventSender>(queue);
    publish_health_event(full, event("a"));
    // A full queue turns away the newcomer and keeps what it holds: "b" is counted as dropped and
    // "a" is still there to pop. Publishing is a plain call, so a version that waited for room
    // would hang here.
    publish_health_event(full, event("b"));
    EXPECT_EQ(metrics->get(metrics::Counter::health_events_dropped_total), 1u);
    EXPECT_EQ(queue->channel.try_pop()->target_id, "a");
}

// A ClickHouse stand-in: records each insert's target and body, answers with `status`.
struct InsertRecorder {
    // The handler captures this, so a recorder must stay at one address while its server runs. The
    // server is declared last, which means the vectors exist before it can take a request and
    // outlive it on destruction.
    explicit InsertRecorder(asio::io_context& io, unsigned status)
        : server(io, [this, status](const test::Request& r) -> awaitable<test::Reply> {
              targets.push_back(std::string(r.target()));
              bodies.push_back(r.body());
              // A refusal carries a body because the writer is expected to copy the server's
              // explanation into its log line.
              co_return test::text_reply(status, status == 200 ? "" : "Code: 27. Cannot parse input");
          }) {}
    std::vector<std::string> targets;
    std::vector<std::string> bodies;
    test::HttpServer server;
};

// Each event line ends with a newline, so counting newlines gives the number of events in an
// insert.
std::size_t lines_in(const std::string& body) { return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')); }

TEST(HealthEventWriter, FullBatchesGoAtOnceTheRestAtTheTick) {
    asio::io_context io;
    InsertRecorder clickhouse(io, 200);
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    signals::HealthEventWriterSettings settings;
    settings.batch_max = 2;
    settings.flush_interval = std::chrono::milliseconds(300);
    settings.queue_capacity = 0;  // one event
    {
        // The base ends in two slashes, yet the insert must go to "/?query=...". The publisher
        // lives only in this inner scope, since its destruction is what tells the writer that no
        // more events will come.
        auto publisher = start_health_events(io.get_executor(), transport_to(clickhouse.server.url("//")), settings, metrics);
        publish_health_event(publisher, event("a"));
        // The context does not run between the two publishes, so the writer cannot empty the one
        // slot in time and "b" is dropped every time.
        publish_health_event(publisher, event("b"));
        EXPECT_EQ(metrics->get(metrics::Counter::health_events_dropped_total), 1u) << "queue_capacity 0 holds one event";
    }
    // Every publisher is gone: what was queued is written and the writer ends.
    test::run(io, [&]() -> awaitable<void> {
        // The wait is on the written counter and not on the recorder, because the recorder has the
        // body before the writer has seen the answer.
        EXPECT_TRUE(co_await test::until([&] { return metrics->get(metrics::Counter::health_events_written_total) == 1u; }));
    });
    ASSERT_EQ(clickhouse.bodies.size(), 1u);
    // The statement travels percent-encoded in the URL, which leaves the body to the rows alone.
    EXPECT_EQ(clickhouse.targets[0], "/?query=INSERT%20INTO%20provider_health_events%20FORMAT%20JSONEachRow");
    EXPECT_EQ(lines_in(clickhouse.bodies[0]), 1u);
    EXPECT_EQ(metrics->get(metrics::Counter::health_events_written_total), 1u);

    // Three at once with a batch limit of 2: two lines at once, the third at the next tick.
    InsertRecorder second(io, 200);
    // Only the capacity changes; the batch limit of 2 and the 300 ms interval carry over. With
    // room for 100 events, batching alone decides how the next three are split.
    settings.queue_capacity = 100;
    auto publisher = start_health_events(io.get_executor(), transport_to(second.server.url("")), settings, metrics);
    // All three are queued before the context runs again. The writer then finds x and y, which
    // fill a batch, and z is left to wait for the interval.
    for (const char* t : {"x", "y", "z"}) publish_health_event(publisher, event(t));
    test::run(io, [&]() -> awaitable<void> {
        // The metrics object is shared with the first writer, so the target is its 1 event plus
        // these 3.
        EXPECT_TRUE(co_await test::until([&] { return metrics->get(metrics::Counter::health_events_written_total) == 4u; }));
    });
    ASSERT_EQ(second.bodies.size(), 2u);
    EXPECT_EQ(lines_in(second.bodies[0]), 2u);
    EXPECT_EQ(lines_in(second.bodies[1]), 1u);
    EXPECT_NE(second.bodies[1].find("\"target_id\":\"z\""), std::string::npos);
    EXPECT_EQ(metrics->get(metrics::Counter::health_events_written_total), 4u);
}

TEST(HealthEventWriter, RefusedAndUnreachableBatchesAreDroppedAndLoggedOnce) {
    test::LogCapture logs;
    asio::io_context io;
    InsertRecorder refusing(io, 500);
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    signals::HealthEventWriterSettings settings;
    // The batch limit is left at its default, so it is the short interval that sends these small
    // batches.
    settings.flush_interval = std::chrono::milliseconds(50);
    // Both publishers stay alive until the test ends, so the writers keep running and would have
    // the chance to send a failed batch again.
    auto refused = start_health_events(io.get_executor(), transport_to(refusing.server.url("")), settings, metrics);
    auto unreachable = start_health_events(io.get_executor(), transport_to("http://127.0.0.1:1"), settings, metrics);
    publish_health_event(refused, event("a"));
    publish_health_event(refused, event("b"));
    publish_health_event(unreachable, event("c"));
    test::run(io, [&]() -> awaitable<void> {
        // Drops are counted per event and not per batch: 2 from the refused insert and 1 from the
        // failed connection make 3.
        EXPECT_TRUE(co_await test::until([&] { return metrics->get(metrics::Counter::health_events_dropped_total) == 3u; }));
    });
    // Two more flush intervals in which a retry would have come.
    test::run(io, []() -> awaitable<void> { co_await test::sleep_for(std::chrono::milliseconds(100)); });
    EXPECT_EQ(metrics->get(metrics::Counter::health_events_written_total), 0u);
    // Both events for this server travelled in one insert, so a second body could only be a
    // repeat.
    EXPECT_EQ(refusing.bodies.size(), 1u) << "nothing is retried";
    EXPECT_TRUE(logs.contains("zarvex_gateway::health_events|warning|clickhouse rejected health event batch status=500 "
                              "detail=\"Code: 27. Cannot parse input\""))
        << logs.text();
    // The text after err= comes from the failed connection and can differ between systems, so only
    // the part before it is checked.
    EXPECT_TRUE(logs.contains("zarvex_gateway::health_events|warning|failed to write health event batch to clickhouse err="))
        << logs.text();
}

using HealthEventsInClickHouse = test::ClickHouseSuite;

TEST_F(HealthEventsInClickHouse, EventsReadBackWithTheirValues) {
    asio::io_context io;
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    signals::HealthEventWriterSettings settings;
    settings.batch_max = 2;
    settings.flush_interval = std::chrono::milliseconds(50);
    {
        // Four events with a batch limit of 2 need more than one insert. Leaving the scope drops
        // the publisher, so whatever is still queued must be written without further publishing.
        auto publisher = start_health_events(
            io.get_executor(), transport_to(base_url()),
            settings, metrics);
        publish_health_event(publisher, HealthEvent{"gpt-4o", "openai", HealthEventSource::passive, HealthOutcome::error,
                                                    502, 1200, std::string("upstream_error")});
        // A quote and a non-ASCII letter have to survive both the JSON line and the server's
        // parser unchanged.
        publish_health_event(publisher, HealthEvent{"p\"q", "p\"q", HealthEventSource::status_page,
                                                    HealthOutcome::error, std::nullopt, 33, std::string("majör")});
        publish_health_event(publisher, HealthEvent{"a", "a", HealthEventSource::llm_call, HealthOutcome::timeout,
                                                    std::nullopt, 2000, std::string("timeout")});
        publish_health_event(publisher, event("z"));
    }
    std::string count;
    test::run(io, [&]() -> awaitable<void> {
        // The rows can be visible before the writer has read the insert's answer and counted them.
        for (int i = 0; i < 300 && (count != "4\n" || metrics->get(metrics::Counter::health_events_written_total) != 4u); ++i) {
            // The query below is a plain call that does not yield, so this sleep is where the
            // writer gets to run. 300 rounds of 20 ms make 6 s of sleeping, which leaves room for
            // the queries within the 15 s limit.
            co_await test::sleep_for(std::chrono::milliseconds(20));
            count = server_->query("SELECT count() FROM provider_health_events").second;
        }
    }, std::chrono::seconds(15));
    // The server's plain-text answer ends its row with a newline, hence "4\n" and not "4".
    ASSERT_EQ(count, "4\n");
    EXPECT_EQ(metrics->get(metrics::Counter::health_events_written_total), 4u);
    // Inserts may be split in different ways, so the rows are sorted by target to give fixed
    // positions: a, gpt-4o, p"q, z. The comparison of ts with the epoch yields 1 for a row that
    // got a real time.
    const auto rows = server_->query(
        "SELECT target_id, provider, source, outcome, status_code, latency_ms, error_kind, ts > toDateTime(0) AS stamped "
        "FROM provider_health_events ORDER BY target_id FORMAT JSONEachRow");
    ASSERT_EQ(rows.first, 200u) << rows.second;
    std::vector<nlohmann::json> got;
    std::istringstream in(rows.second);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) got.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0]["target_id"], "a");
    EXPECT_EQ(got[0]["source"], "llm_call");
    EXPECT_EQ(got[0]["outcome"], "timeout");
    // The null must come back as null; a column that turned it into 0 would look like a status.
    EXPECT_TRUE(got[0]["status_code"].is_null());
    EXPECT_EQ(got[0]["latency_ms"], 2000);
    EXPECT_EQ(got[1]["target_id"], "gpt-4o");
    EXPECT_EQ(got[1]["source"], "passive");
    EXPECT_EQ(got[1]["status_code"], 502);
    EXPECT_EQ(got[1]["error_kind"], "upstream_error");
    EXPECT_EQ(got[2]["provider"], "p\"q");
    EXPECT_EQ(got[2]["source"], "status_page");
    EXPECT_EQ(got[2]["error_kind"], "majör");
    EXPECT_EQ(got[3]["outcome"], "ok");
    EXPECT_TRUE(got[3]["error_kind"].is_null());
    // The JSON lines carry no ts, so a time later than the epoch can only have been filled in by
    // the table.
    for (const auto& r : got) EXPECT_EQ(r["stamped"], 1) << "the table stamps the rows itself";
}

}  // namespace
}  // namespace zarvex::gateway
