// Request-log rows: capture, sampling, row texts, outcome recording and the batching writer.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/logging.hpp"
#include "gateway/request_log/redaction.hpp"
#include "gateway/request_log/request_log.hpp"
#include "gateway/request_log/request_log_writer.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::request_log;
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

TEST(CapturePayload, RedactsMembersAtAnyDepthAndCutsAtCharacterBoundary) {
    const std::vector<std::string> redact = {"api_key", "Password", "token"};
    struct Case {
        const char* label;
        std::string body;
        std::size_t max;
        std::string want;
    };
    const Case cases[] = {
        {"nested members, case ignored",
         R"({"user":{"PASSWORD":"p","name":"n"},"list":[{"Token":{"deep":1}}],"api_key":"k"})", 1000,
         R"({"api_key":"[REDACTED]","list":[{"Token":"[REDACTED]"}],"user":{"PASSWORD":"[REDACTED]","name":"n"}})"},
        {"json without redacted members kept as sent", R"({"b":1, "a":2})", 1000, R"({"b":1, "a":2})"},
        {"not json kept as text", "data: {\"token\":1}\n\n", 1000, "data: {\"token\":1}\n\n"},
        {"cut inside a two-byte character", "ab\xc3\xa9", 3, "ab"},
        {"cut after the character", "ab\xc3\xa9z", 4, "ab\xc3\xa9"},
        {"cut inside a four-byte character", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, "\xf0\x9f\x98\x80"},
        {"invalid bytes become U+FFFD", "a\xff", 100, "a\xef\xbf\xbd"},
        {"zero bytes kept", "abc", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(capture_payload(c.body, c.max, redact), c.want) << c.label;
    // An empty list blanks nothing out.
    EXPECT_EQ(capture_payload(R"({"token":"t"})", 100, {}), R"({"token":"t"})");
}

TEST(Sampling, DecidedByRequestIdAlone) {
    EXPECT_TRUE(sample_request("anything", 1.0));
    EXPECT_TRUE(sample_request("anything", 7.0));
    EXPECT_FALSE(sample_request("anything", 0.0));
    EXPECT_FALSE(sample_request("anything", -1.0));
    EXPECT_FALSE(sample_request("anything", std::nan("")));
    int kept = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string id = "req-" + std::to_string(i);
        const bool a = sample_request(id, 0.25);
        EXPECT_EQ(a, sample_request(id, 0.25));
        // A request kept at a rate is kept at every higher rate.
        if (a) {
            EXPECT_TRUE(sample_request(id, 0.5));
        }
        kept += a;
    }
    EXPECT_NEAR(kept / 20000.0, 0.25, 0.02);
}

TEST(RowText, RequestLogAndPayloadLinesInColumnOrder) {
    RequestLogRow r = new_request_log_row();
    r.request_id = "r\"1";
    r.model = "m";
    r.status = 200;
    r.stream = true;
    r.cost_usd = 0.0004;
    r.latency_ms = 12;
    std::string out;
    append_request_log_line(out, r);
    EXPECT_EQ(out,
              R"({"request_id":"r\"1","trace_id":"","org_id":"","team_id":"","project_id":"","virtual_key_id":"",)"
              R"("business_unit_id":"","customer_id":"","model":"m","provider":"","target":"","variant":"",)"
              R"("status":200,"stream":true,"cache_hit":false,"cache_read_tokens":0,"cache_write_tokens":0,)"
              R"("prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cost_usd":0.0004,"unpriced":false,)"
              R"("latency_ms":12,"ttft_ms":0,"error":""})"
              "\n");
    r.cost_usd = std::nan("");
    out.clear();
    append_request_log_line(out, r);
    EXPECT_NE(out.find(R"("cost_usd":0.0,)"), std::string::npos);
    r.response_payload = "{}";
    out.clear();
    append_request_payload_line(out, r);
    EXPECT_EQ(out, R"({"request_id":"r\"1","request_payload":"","response_payload":"{}"})" "\n");
}

TEST(PassiveHealth, OutcomeAndErrorKindByStatusAndErrorKind) {
    struct Case {
        std::uint16_t status;
        const char* error;
        RequestErrorKind error_kind;
        bool published;
        const char* outcome;
        std::optional<const char*> kind;
    };
    constexpr auto none = RequestErrorKind::none;
    constexpr auto timeout = RequestErrorKind::timeout;
    const Case cases[] = {
        {200, "", none, true, "ok", std::nullopt},
        {204, "timeout", timeout, true, "ok", std::nullopt},
        {502, "upstream request timed out after 30s", timeout, true, "timeout", "timeout"},
        {0, "", timeout, true, "timeout", "timeout"},
        // The kind decides, never the text: a provider's message that mentions a timeout is
        // still the provider's error.
        {500, "provider said: model timeout exceeded", none, true, "error", "upstream_error"},
        {429, "", none, true, "error", "rate_limited"},
        {500, "", none, true, "error", "upstream_error"},
        {404, "", none, true, "error", "error"},
        {0, "connection refused", none, true, "error", "connect_error"},
        // A client that went away is not the provider's failure.
        {499, "client disconnected", none, false, "", std::nullopt},
    };
    for (const Case& c : cases) {
        RequestLogRow r;
        r.provider = "openai";
        r.target = "gpt";
        r.status = c.status;
        r.error = c.error;
        r.error_kind = c.error_kind;
        r.latency_ms = 5;
        const auto o = passive_health_observation(r);
        ASSERT_EQ(o.has_value(), c.published) << c.status << " " << c.error;
        if (!o) continue;
        EXPECT_EQ(o->outcome, c.outcome) << c.status << " " << c.error;
        EXPECT_EQ(o->error_kind.has_value(), c.kind.has_value()) << c.status;
        if (o->error_kind) {
            EXPECT_EQ(*o->error_kind, *c.kind) << c.status;
        }
        EXPECT_EQ(o->status_code.has_value(), c.status != 0);
        EXPECT_EQ(o->target_id, "gpt");
    }
    RequestLogRow no_target;
    no_target.provider = "p";
    EXPECT_FALSE(passive_health_observation(no_target));
}

TEST(Redaction, CredentialsLeaveNoTrace) {
    const std::pair<const char*, const char*> cases[] = {
        {"error sending request for url (http://default:s3cret@clickhouse:8123/?query=x)",
         "error sending request for url (http://***@clickhouse:8123/?query=x)"},
        {"https://user@host/p and redis://:pw@r:6379", "https://***@host/p and redis://***@r:6379"},
        {"http://ch:8123/?user=u&password=hunter2&x=1", "http://ch:8123/?user=u&password=***&x=1"},
        {"http://host/a@b", "http://host/a@b"},
        {"no url here", "no url here"},
        {"email a@b.c", "email a@b.c"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redact_credentials(in), want);
}

struct Published {
    std::mutex mu;
    std::vector<PassiveHealthObservation> seen;
};

TEST(RecordOutcome, MetricsHealthAndTheDisabledSink) {
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    RequestLogSink sink = RequestLogSink::disabled(metrics);
    auto published = std::make_shared<Published>();
    sink.set_health_publisher([published](const PassiveHealthObservation& o) {
        std::lock_guard lock(published->mu);
        published->seen.push_back(o);
    });
    RequestLogRow r;
    r.request_id = "a";
    r.model = "chat";
    r.provider = "openai";
    r.target = "gpt";
    r.variant = "canary";
    r.status = 200;
    r.latency_ms = 30;
    r.ttft_ms = 7;
    record_request_outcome(sink, RequestLogRow(r));
    r.status = 503;
    record_request_outcome(sink, RequestLogRow(r));
    EXPECT_EQ(metrics->target_requests().get({"openai", "gpt", "ok"}).load(), 1u);
    EXPECT_EQ(metrics->target_requests().get({"openai", "gpt", "error"}).load(), 1u);
    EXPECT_EQ(metrics->variant_requests().get({"chat", "canary", "error"}).load(), 1u);
    EXPECT_EQ(metrics->model_histograms().get({"chat"}).latency.count.load(), 2u);
    EXPECT_EQ(published->seen.size(), 2u);
    EXPECT_EQ(metrics->get(metrics::Counter::logs_dropped_total), 0u);  // a disabled sink drops silently

    // An abandoned request: status 499, the error text, the latency, one disconnect; no
    // health observation.
    {
        RequestLogGuard guard(sink, r, std::chrono::steady_clock::now() - milliseconds(40));
        guard.row()->error.clear();
    }
    EXPECT_EQ(metrics->get(metrics::Counter::client_disconnects_total), 1u);
    EXPECT_EQ(published->seen.size(), 2u);
    {
        RequestLogGuard disarmed(sink, r, std::chrono::steady_clock::now());
        disarmed.disarm();
        RequestLogGuard empty;
    }
    EXPECT_EQ(metrics->get(metrics::Counter::client_disconnects_total), 1u);
}

// ---- The writer ----

// An in-process ClickHouse stand-in that keeps every insert; it can hold inserts until
// released and answer with a chosen status or a transport failure.
class RecordingTransport : public net::ClickHouseTransport {
public:
    explicit RecordingTransport(asio::io_context& io) : release_(io) { release_.expires_at(asio::steady_timer::time_point::max()); }

    asio::awaitable<core::Result<net::ClickHouseInsertReply>> insert(std::string table, std::string body) override {
        entered_.fetch_add(1);
        if (throw_.exchange(false)) throw std::runtime_error("transport exploded");
        if (hold_.load()) {
            co_await release_.async_wait(asio::as_tuple(asio::use_awaitable));
            // Still held: the writer gave up on this insert and cancelled it.
            if (hold_.load()) co_return core::CoreError::upstream("cancelled");
        }
        std::optional<std::string> failure;
        unsigned status;
        {
            std::lock_guard lock(mu_);
            inserts_.emplace_back(table, body);
            failure = fail_with_;
            status = status_;
        }
        cv_.notify_all();
        if (failure) co_return core::CoreError::upstream(*failure);
        co_return net::ClickHouseInsertReply{status, status == 200 ? "" : "Code: 60. Table default.request_logs doesn't exist"};
    }

    void hold() { hold_ = true; }
    void throw_once() { throw_ = true; }
    void release(asio::io_context& io) {
        hold_ = false;
        asio::post(io, [this] { release_.cancel(); });
    }
    void answer(unsigned status) {
        std::lock_guard lock(mu_);
        status_ = status;
    }
    void fail(std::string text) {
        std::lock_guard lock(mu_);
        fail_with_ = std::move(text);
    }
    int entered() const { return entered_.load(); }

    // Waits (bounded) until `n` inserts have been kept; returns them.
    std::vector<std::pair<std::string, std::string>> wait_for(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inserts_.size() >= n; });
        return inserts_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> inserts_;
    asio::steady_timer release_;
    std::atomic<bool> hold_{false};
    std::atomic<bool> throw_{false};
    std::atomic<int> entered_{0};
    unsigned status_ = 200;
    std::optional<std::string> fail_with_;
};

std::vector<std::string> request_ids(const std::string& body) {
    std::vector<std::string> ids;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const auto eol = body.find('\n', pos);
        ids.push_back(nlohmann::json::parse(body.substr(pos, eol - pos)).at("request_id").get<std::string>());
        pos = eol + 1;
    }
    return ids;
}

RequestLogRow row(const std::string& id) {
    RequestLogRow r;
    r.request_id = id;
    r.model = "m";
    r.status = 200;
    return r;
}

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        transport_ = std::make_shared<RecordingTransport>(io_);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    RequestLogSink start(std::size_t batch_max, milliseconds flush, std::size_t capacity,
                         milliseconds insert_timeout = milliseconds(30000)) {
        RequestLogWriterSettings s;
        s.insert_timeout = insert_timeout;
        s.batch_max = batch_max;
        s.flush_interval = flush;
        s.queue_capacity = capacity;
        return start_request_log_writer(io_.get_executor(), transport_, s, metrics_);
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
    std::shared_ptr<RecordingTransport> transport_;
    std::shared_ptr<metrics::GatewayMetrics> metrics_ = std::make_shared<metrics::GatewayMetrics>();
};

TEST_F(WriterTest, FullBatchesGoAtOnceTheRestAtTheNextTickPayloadsToTheirTable) {
    RequestLogSink sink = start(2, milliseconds(300), 100);
    RequestLogRow with_payload = row("b");
    with_payload.capture_payloads = true;
    with_payload.response_payload = capture_payload(R"({"secret":"x"})", 100, {"secret"});
    record_request_outcome(sink, row("a"));
    record_request_outcome(sink, RequestLogRow(with_payload));
    RequestLogRow failed = row("c");
    failed.status = 502;
    failed.error = "connect failed: https://admin:pw@upstream.example/v1";
    record_request_outcome(sink, RequestLogRow(failed));
    const auto inserts = transport_->wait_for(3);
    ASSERT_EQ(inserts.size(), 3u);
    EXPECT_EQ(inserts[0].first, "request_logs");
    EXPECT_EQ(request_ids(inserts[0].second), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(inserts[1].first, "request_payloads");
    EXPECT_EQ(inserts[1].second, R"({"request_id":"b","request_payload":"","response_payload":"{\"secret\":\"[REDACTED]\"}"})" "\n");
    EXPECT_EQ(inserts[2].first, "request_logs");
    EXPECT_EQ(request_ids(inserts[2].second), (std::vector<std::string>{"c"}));
    // Error texts stored in rows lose their credentials.
    EXPECT_NE(inserts[2].second.find(R"("error":"connect failed: https://***@upstream.example/v1")"), std::string::npos);
    EXPECT_EQ(inserts[2].second.find("pw@"), std::string::npos);
    EXPECT_EQ(metrics_->get(metrics::Counter::logs_dropped_total), 0u);
}

TEST_F(WriterTest, AFullQueueDropsAndCountsWithoutBlocking) {
    transport_->hold();
    RequestLogSink sink = start(1, milliseconds(50), 2);
    record_request_outcome(sink, row("first"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (transport_->entered() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(transport_->entered(), 1);
    // The writer is stuck in its insert: two rows fit in the queue, the rest are dropped.
    for (int i = 0; i < 5; ++i) record_request_outcome(sink, row("q" + std::to_string(i)));
    EXPECT_EQ(metrics_->get(metrics::Counter::logs_dropped_total), 3u);
    // Unsampled rows never reach the queue and are not drops.
    RequestLogRow unsampled = row("u");
    unsampled.sample_rate = 0;
    record_request_outcome(sink, RequestLogRow(unsampled));
    EXPECT_EQ(metrics_->get(metrics::Counter::logs_dropped_total), 3u);
    transport_->release(io_);
    const auto inserts = transport_->wait_for(3);
    ASSERT_EQ(inserts.size(), 3u);
    EXPECT_EQ(request_ids(inserts[0].second), (std::vector<std::string>{"first"}));
    EXPECT_EQ(request_ids(inserts[1].second), (std::vector<std::string>{"q0"}));
    EXPECT_EQ(request_ids(inserts[2].second), (std::vector<std::string>{"q1"}));
}

TEST_F(WriterTest, RowsRecordedDuringATickDrivenInsertAreKept) {
    transport_->hold();
    RequestLogSink sink = start(100, milliseconds(20), 10);
    record_request_outcome(sink, row("a"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (transport_->entered() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(transport_->entered(), 1);
    // The tick cancelled the writer's wait for rows; the queue still takes rows.
    for (int i = 0; i < 5; ++i) record_request_outcome(sink, row("r" + std::to_string(i)));
    EXPECT_EQ(metrics_->get(metrics::Counter::logs_dropped_total), 0u);
    transport_->release(io_);
    const auto inserts = transport_->wait_for(2);
    ASSERT_EQ(inserts.size(), 2u);
    EXPECT_EQ(request_ids(inserts[0].second), (std::vector<std::string>{"a"}));
    EXPECT_EQ(request_ids(inserts[1].second), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
}

TEST_F(WriterTest, FailedBatchesAreCountedAndLoggedWithoutCredentials) {
    // Outlives the test: the logging set-up keeps the sink.
    static std::ostringstream log_text;
    auto test_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
    zarvex::core::init_logging(*zarvex::core::parse_log_filter("info"), test_sink);
    auto logger = zarvex::core::logger(kRequestLogTarget);

    transport_->answer(500);
    RequestLogSink sink = start(2, milliseconds(20), 10);
    record_request_outcome(sink, row("x"));
    record_request_outcome(sink, row("y"));
    transport_->wait_for(1);
    transport_->fail("error sending request for url (http://default:hunter2@127.0.0.1:1/)");
    record_request_outcome(sink, row("z"));
    transport_->wait_for(2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (metrics_->get(metrics::Counter::logs_dropped_total) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(metrics_->get(metrics::Counter::logs_dropped_total), 3u);
    logger->flush();
    const std::string text = log_text.str();
    EXPECT_NE(text.find("clickhouse rejected request log batch"), std::string::npos) << text;
    EXPECT_NE(text.find("status=500"), std::string::npos) << text;
    EXPECT_NE(text.find("failed to write request log batch to clickhouse"), std::string::npos) << text;
    EXPECT_NE(text.find("http://***@127.0.0.1:1/"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(WriterTest, AStalledOrThrowingInsertLosesItsBatchAndTheWriterGoesOn) {
    transport_->hold();
    RequestLogSink sink = start(1, milliseconds(10), 10, milliseconds(50));
    record_request_outcome(sink, row("stalled"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (metrics_->get(metrics::Counter::logs_dropped_total) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(metrics_->get(metrics::Counter::logs_dropped_total), 1u);
    transport_->release(io_);
    transport_->throw_once();
    record_request_outcome(sink, row("thrown"));
    record_request_outcome(sink, row("written"));
    const auto inserts = transport_->wait_for(1);
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_EQ(request_ids(inserts[0].second), (std::vector<std::string>{"written"}));
    EXPECT_EQ(metrics_->get(metrics::Counter::logs_dropped_total), 2u);
}

TEST_F(WriterTest, ClosingTheLastSinkWritesWhatIsQueued) {
    {
        RequestLogSink sink = start(100, milliseconds(3'600'000), 100);
        RequestLogSink copy = sink;
        for (const char* id : {"1", "2", "3"}) record_request_outcome(copy, row(id));
    }
    const auto inserts = transport_->wait_for(1);
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_EQ(request_ids(inserts[0].second), (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace zarvex::gateway
