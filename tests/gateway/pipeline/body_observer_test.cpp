// The end-of-response observer: it runs exactly once, at the end of the body, when the body
// fails or when the client goes away, and accounts for the request from what was relayed.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/pipeline/body_observer.hpp"
#include "proxy/translation/stream_translator.hpp"
#include "net/http/harness.hpp"
#include "support/redis_server.hpp"
#include "support/text_damage.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::pipeline;
namespace http = zarvex::net::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// An inner body that yields its items in order; with `hang`, the last step waits (up to
// 30 s) for a cancellation instead of ending.
class ScriptedBody final : public http::BodyStream {
public:
    // The items are copied into a deque so that each step can take the front one without shifting
    // the rest. `hang` matters only once the deque is empty: the scripted items always come first.
    ScriptedBody(std::vector<http::StreamItem> items, bool hang = false) : items_(items.begin(), items.end()), hang_(hang) {}
    asio::awaitable<http::StreamItem> next() override {
        // With `use_awaitable`, a cancelled wait throws out of this coroutine, so a cancelled step
        // produces no item. If nobody cancels, the timer fires after 30 s and the step falls
        // through to a normal end, which keeps a failed test from hanging forever.
        if (items_.empty() && hang_) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // An empty script answers with the end on each further call, so a reader may ask again
        // after the end.
        if (items_.empty()) co_return http::StreamItem::end();
        http::StreamItem item = std::move(items_.front());
        items_.pop_front();
        co_return item;
    }

private:
    std::deque<http::StreamItem> items_;
    bool hang_;
};

// What the observer writes to: a request-log queue, metrics, usage sink, a scripted clock,
// and a counted in-flight hold.
struct Harness {
    // Declared first because the queue and usage sink below take its executor in their own
    // initialisers, and members are built in declaration order. It is also destroyed after them,
    // so neither outlives the context it was made with.
    asio::io_context io;
    std::shared_ptr<metrics::GatewayMetrics> metrics = std::make_shared<metrics::GatewayMetrics>();
    std::shared_ptr<request_log::RequestLogQueue> queue = std::make_shared<request_log::RequestLogQueue>(io.get_executor(), 64);
    // One sender for every request: the queue closes when the last sender goes.
    std::shared_ptr<request_log::RequestLogSender> sender = std::make_shared<request_log::RequestLogSender>(queue);
    // Uses the same `metrics` object as the log sink, which must therefore be declared above. The
    // tests read the count of dropped usage records from it. The queue has room for 64 records,
    // far more than one test produces.
    admission::UsageSink usage{std::make_shared<admission::UsageQueue>(io.get_executor(), 64), metrics};
    std::shared_ptr<CaptureBufferPool> pool = std::make_shared<CaptureBufferPool>(4);
    // Every request holds a slot of its own target; a release gives it back.
    std::shared_ptr<routing::InFlightTracker> tracker = std::make_shared<routing::InFlightTracker>();
    // Counts the holds ever handed out by `request`; it is never lowered. Atomic because in the
    // loopback test the server's handlers call `request` while the test body reads `released`.
    std::atomic<int> acquired{0};
    // Holds handed out minus holds still counted by the tracker. With one request whose body is
    // alive this is 1 - 1 = 0; once the body is destroyed it is 1 - 0 = 1.
    int released() const { return acquired.load() - static_cast<int>(tracker->total_in_flight()); }
    MonoInstant t0 = MonoClock::now();
    // Shared so that the clock in each outcome context keeps it alive and sees later changes: a
    // test moves time by storing a new number of milliseconds, with no sleeping.
    std::shared_ptr<std::atomic<std::int64_t>> now_ms = std::make_shared<std::atomic<std::int64_t>>(0);

    OutcomeContext outcome() {
        OutcomeContext o;
        // Each context gets a new sink around the one shared sender, so all rows of a harness end
        // in the same queue.
        o.log = request_log::RequestLogSink(metrics, sender);
        o.usage = usage;
        o.buffers = pool;
        // The base instant is copied and the offset is read at each call. After a test stores 25,
        // the next reading is `t0` + 25 ms, which makes the time to the first token and the
        // latency exact numbers.
        o.clock = [t0 = t0, now = now_ms] { return t0 + std::chrono::milliseconds(now->load()); };
        return o;
    }

    // Builds a request as it would stand once the target has answered 200: the row is filled in,
    // the hold is taken and the usage records wait for their amounts. The outcome context copies
    // the harness members at this call, so a test that swaps one of them must do so before
    // calling.
    ObservedRequest request(bool stream, bool priced = true) {
        ObservedRequest r;
        r.stream = stream;
        r.started = t0;
        r.outcome = std::make_shared<const OutcomeContext>(outcome());
        // Without a price the optional stays empty, which is how a test gets an unpriced row and
        // no spend record.
        if (priced) {
            zarvex::core::config::ModelPriceConfig p;
            p.model = "gpt-4o";
            p.input_per_mtok = 2.5;
            p.output_per_mtok = 10;
            p.cached_input_per_mtok = 1.25;
            r.price = p;
        }
        // Only the scope is set here. The cost, like the token count of the record below, is left
        // for the observer to fill in from the usage it reads.
        admission::SpendRecord spend;
        spend.scope_ids = admission::ScopeIds(admission::ScopeIds::Texts{"spend-scope"});
        r.spend = std::make_unique<admission::UsageRecord>(std::move(spend));
        admission::TokensRecord tokens;
        tokens.scope_ids = admission::ScopeIds(admission::ScopeIds::Texts{"tokens-scope"});
        r.tokens = std::make_unique<admission::UsageRecord>(std::move(tokens));
        r.row = request_log::new_request_log_row();
        r.row.request_id = "req-1";
        r.row.provider = "openai";
        r.row.target = "openai/gpt-4o";
        r.row.model = "gpt-4o";
        r.row.status = 200;
        // `fetch_add` does two jobs: it counts the hold for `released`, and its old value (0 for
        // the first request, 1 for the second) gives each hold a different last argument. The hold
        // moves into the request, so it ends when the owner of the request does.
        r.inflight = routing::acquire_inflight(tracker, "openai/gpt-4o", static_cast<std::size_t>(acquired.fetch_add(1)));
        return r;
    }

    // The usage records the observer queued, in order.
    std::vector<admission::UsageRecord> records() {
        // Popping empties the queue, so a second call returns only what was queued since the
        // first. Tests rely on this to show that nothing is recorded twice.
        std::vector<admission::UsageRecord> out;
        while (auto r = usage.queue->try_pop()) out.push_back(std::move(*r));
        return out;
    }

    std::vector<request_log::RequestLogRow> rows() {
        // Drains the log queue in the same way: rows already returned do not come back.
        std::vector<request_log::RequestLogRow> out;
        while (auto row = queue->channel.try_pop()) out.push_back(std::move(*row));
        return out;
    }

    // Pulls items from the body until it ends or `limit` items were taken.
    void pull(ObservedBody& body, std::size_t limit = 100) {
        // The lambda captures nothing and takes the body and limit as parameters, which are kept
        // in the coroutine frame; captures would live in the temporary closure instead. An error
        // stops the loop just as the end does, without being reported. A limit of 1 leaves the
        // body unfinished, which is how the tests set up an early drop.
        zarvex::test::run(io, [](ObservedBody& b, std::size_t n) -> asio::awaitable<void> {
            for (std::size_t i = 0; i < n; ++i) {
                http::StreamItem item = co_await b.next();
                if (item.kind != http::StreamItem::Kind::Data) co_return;
            }
        }(body, limit));
    }
};

// Each fact sits in a different event: the model in the first, the finish reason in the second,
// the usage in the third with empty choices. The 40 cached tokens are part of the 100 prompt
// tokens, so 60 are charged at the full input price.
const std::string kChatStream =
    "data: {\"model\":\"gpt-4o-2024\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":20,\"total_tokens\":120,"
    "\"prompt_tokens_details\":{\"cached_tokens\":40}}}\n\n"
    "data: [DONE]\n\n";

// The last piece may be shorter: 10 bytes cut by 7 give pieces of 7 and 3. `size` must be at least
// 1, since a step of 0 would never reach the end of a text. An empty text gives no items at all.
std::vector<http::StreamItem> chunks_of(const std::string& text, std::size_t size) {
    std::vector<http::StreamItem> out;
    for (std::size_t i = 0; i < text.size(); i += size) out.push_back(http::StreamItem::data(text.substr(i, size)));
    return out;
}

}  // namespace

TEST(ObservedBody, NaturalEndAccountsOnceAndReleasesTheGuardOnDrop) {
    Harness h;
    // Pieces of 7 bytes cut through event names, JSON and the blank lines between events, so the
    // counts below can only be right if events are put together across pieces.
    auto body = wrap_response_body(std::make_unique<ScriptedBody>(chunks_of(kChatStream, 7)), h.request(true));
    // The fields that are read back at the end of the test are named when the span starts; the
    // observer gives them their values.
    auto span = zarvex::telemetry::Span::start_remote(
        std::nullopt, "upstream.request", "zarvex_gateway::handlers", zarvex::telemetry::SpanLevel::info,
        {"gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens", "gen_ai.response.model",
         "gen_ai.response.finish_reasons"});
    // Both the span and the tap are attached before the first pull, so they are in place when the
    // end of the body is accounted for.
    body->set_span(span);
    int taps = 0;
    std::string tapped;
    // The tap assigns rather than appends. Together with the count of 1 checked below, this shows
    // that the whole body arrives in one call and not piece by piece.
    body->set_body_tap([&](std::string_view bytes) {
        ++taps;
        tapped = std::string(bytes);
    });

    *h.now_ms = 25;  // the first chunk comes 25 ms after the start
    std::string relayed;
    // The clock moves to 90 as soon as a chunk has been taken. Only the first chunk is therefore
    // seen at 25 ms; the later ones and the end are seen at 90. A time to first token taken from
    // any later chunk would read 90.
    zarvex::test::run(h.io, [](ObservedBody& b, std::string& out, std::atomic<std::int64_t>& now) -> asio::awaitable<void> {
        while (true) {
            http::StreamItem item = co_await b.next();
            if (item.kind != http::StreamItem::Kind::Data) co_return;
            out += item.bytes;
            now = 90;
        }
    }(*body, relayed, *h.now_ms));
    EXPECT_EQ(relayed, kChatStream);  // relayed unchanged
    EXPECT_TRUE(body->observed());

    auto rows = h.rows();
    ASSERT_EQ(rows.size(), 1u);
    const request_log::RequestLogRow& row = rows[0];
    EXPECT_EQ(row.status, 200);
    EXPECT_EQ(row.error, "");
    EXPECT_EQ(row.prompt_tokens, 100u);
    EXPECT_EQ(row.completion_tokens, 20u);
    EXPECT_EQ(row.total_tokens, 120u);
    EXPECT_EQ(row.cache_read_tokens, 40u);
    EXPECT_EQ(row.cache_write_tokens, 0u);
    // Cached tokens are charged at their own price and taken out of the prompt count: (60 × 2.5 +
    // 40 × 1.25 + 20 × 10) / 1e6 = (150 + 50 + 200) / 1e6 = 0.0004.
    EXPECT_DOUBLE_EQ(row.cost_usd, 0.0004);
    EXPECT_FALSE(row.unpriced);
    EXPECT_EQ(row.ttft_ms, 25u);
    EXPECT_EQ(row.latency_ms, 90u);
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(tapped, kChatStream);

    const auto records = h.records();
    // One response gives two records, the spend first and the tokens second, each carrying the
    // scope given to it in `request`. The `std::get` calls below throw if that order changes.
    ASSERT_EQ(records.size(), 2u);
    const auto& spend = std::get<admission::SpendRecord>(records[0]);
    EXPECT_DOUBLE_EQ(spend.cost_usd, 0.0004);
    EXPECT_EQ(spend.scope_ids.ids[0], "spend-scope");
    const auto& tokens = std::get<admission::TokensRecord>(records[1]);
    EXPECT_EQ(tokens.tokens, 120u);
    EXPECT_EQ(tokens.scope_ids.ids[0], "tokens-scope");

    // The observer ends the span itself, after setting its fields; the test still holds a handle
    // and can read them.
    EXPECT_TRUE(span.ended());
    EXPECT_EQ(span.field("gen_ai.usage.input_tokens"), zarvex::telemetry::FieldValue(std::uint64_t{100}));
    EXPECT_EQ(span.field("gen_ai.usage.output_tokens"), zarvex::telemetry::FieldValue(std::uint64_t{20}));
    EXPECT_EQ(span.field("gen_ai.response.model"), zarvex::telemetry::FieldValue(std::string("gpt-4o-2024")));
    EXPECT_EQ(span.field("gen_ai.response.finish_reasons"), zarvex::telemetry::FieldValue(std::string("stop")));

    // The guard lives until the body goes; nothing is recorded twice.
    EXPECT_EQ(h.released(), 0);
    // Three further chances to account again: a direct call, a read past the end, and the
    // destruction of the body. The queues were drained above, so any row or record found
    // afterwards would be a second one.
    observe_response_end(*body);
    h.pull(*body);
    body.reset();
    EXPECT_EQ(h.released(), 1);
    EXPECT_TRUE(h.rows().empty());
    EXPECT_TRUE(h.records().empty());
    // The body was destroyed only after its end had been observed, so this drop does not count as
    // the client leaving.
    EXPECT_EQ(h.metrics->get(metrics::Counter::client_disconnects_total), 0u);
}

// A usage chunk the gateway asked for on the client's behalf: counted from the capture, not
// relayed; read piece by piece with `next` and whole with `try_next`.
TEST(ObservedBody, AHiddenUsageChunkIsCountedButNotRelayed) {
    // The search text has an empty choices array, which only the usage event has; the other events
    // open theirs with an object. `shown` is the stream without the bytes from there up to the
    // closing `[DONE]` event, so that event must still reach the client.
    const std::size_t usage_at = kChatStream.find("data: {\"choices\":[],");
    const std::size_t usage_end = kChatStream.find("data: [DONE]");
    const std::string shown = kChatStream.substr(0, usage_at) + kChatStream.substr(usage_end);
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole, try_next" : "in pieces, next");
        Harness h;
        auto req = h.request(true);
        // Must be set before the request is moved into the wrapper, since the test has no access
        // to it afterwards.
        req.hide_usage_chunk = true;
        std::unique_ptr<http::BodyStream> inner;
        if (whole) {
            // The whole text comes as one piece, so the usage event has to be cut out of the
            // middle of an item. In the other case it is spread over many pieces, of which the
            // first and last also hold bytes to be shown.
            inner = whole_body_stream(kChatStream);
        } else {
            inner = std::make_unique<ScriptedBody>(chunks_of(kChatStream, 7));
        }
        auto body = wrap_response_body(std::move(inner), std::move(req));
        std::string tapped;
        body->set_body_tap([&](std::string_view bytes) { tapped = std::string(bytes); });
        std::string relayed;
        if (whole) {
            // `try_next` needs no coroutine, so this branch never runs the io context. The loop
            // stops on an empty result as well as on the first item that is not data.
            while (auto item = body->try_next()) {
                if (item->kind != http::StreamItem::Kind::Data) break;
                relayed += item->bytes;
            }
        } else {
            zarvex::test::run(h.io, [](ObservedBody& b, std::string& out) -> asio::awaitable<void> {
                while (true) {
                    http::StreamItem item = co_await b.next();
                    if (item.kind != http::StreamItem::Kind::Data) co_return;
                    out += item.bytes;
                }
            }(*body, relayed));
        }
        EXPECT_EQ(relayed, shown);
        // The tap gets the usage event that the client did not: what is captured is the body as it
        // came in, not as it was relayed.
        EXPECT_EQ(tapped, kChatStream);
        auto rows = h.rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].prompt_tokens, 100u);
        EXPECT_EQ(rows[0].completion_tokens, 20u);
        EXPECT_EQ(rows[0].total_tokens, 120u);
        EXPECT_EQ(h.records().size(), 2u);
    }
}

TEST(ObservedBody, DropBeforeTheEndIsAClientDisconnectWithThePartialUsage) {
    Harness h;
    // In this dialect `input_tokens` leaves out the cached ones, so the prompt count is the sum 10
    // + 6 = 16 and the total is 17. In the chat dialect above, the cached tokens are already
    // inside the prompt count.
    const std::string first = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude\","
                              "\"usage\":{\"input_tokens\":10,\"cache_read_input_tokens\":6,\"output_tokens\":1}}}\n\n";
    // The second item is never pulled. Its only purpose is that the body still has something to
    // give when it is dropped.
    auto body = wrap_response_body(
        std::make_unique<ScriptedBody>(std::vector{http::StreamItem::data(first), http::StreamItem::data("more")}),
        h.request(true));
    *h.now_ms = 12;
    // Exactly one item is taken, at 12 ms, which fixes the time to the first token. The drop
    // happens at 40 ms, and that becomes the latency.
    h.pull(*body, 1);
    *h.now_ms = 40;
    EXPECT_FALSE(body->observed());
    // Destroying the body before its end is what does the accounting here. It replaces the 200
    // already in the row with 499 and must still queue the row and the usage records, since the
    // tokens read so far were spent.
    body.reset();
    auto rows = h.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, 499);
    EXPECT_EQ(rows[0].error, "client disconnected");
    EXPECT_EQ(rows[0].prompt_tokens, 16u);
    EXPECT_EQ(rows[0].completion_tokens, 1u);
    EXPECT_EQ(rows[0].total_tokens, 17u);
    EXPECT_EQ(rows[0].ttft_ms, 12u);
    EXPECT_EQ(rows[0].latency_ms, 40u);
    EXPECT_EQ(h.metrics->get(metrics::Counter::client_disconnects_total), 1u);
    EXPECT_EQ(h.released(), 1);
    // (1 × 10 + 6 × 1.25 + 10 × 2.5) / 1e6
    EXPECT_DOUBLE_EQ(rows[0].cost_usd, 42.5 / 1e6);
    EXPECT_EQ(h.records().size(), 2u);
}

TEST(ObservedBody, AnErrorBeforeTheEndIsTheTargetsFailure) {
    Harness h;
    auto req = h.request(true);
    auto body = wrap_response_body(
        std::make_unique<ScriptedBody>(std::vector{http::StreamItem::data("data: {\"choices\":[]}\n\n"),
                                                   http::StreamItem::error("upstream body failed: connection reset")}),
        std::move(req));
    // The error ends the body and is accounted for at once as 502 with the error's own text. The
    // destruction that follows must not turn it into a client disconnect, hence the counter of 0
    // below.
    h.pull(*body);
    body.reset();
    auto rows = h.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, 502);
    EXPECT_EQ(rows[0].error, "upstream body failed: connection reset");
    EXPECT_EQ(h.metrics->get(metrics::Counter::client_disconnects_total), 0u);
    EXPECT_EQ(h.released(), 1);
    // No usage was reported: no record, and an existing error text is kept.
    EXPECT_TRUE(h.records().empty());

    // A second harness, so that its rows and counters start empty. The row comes with an error
    // text already set; the drop changes the status to 499 but leaves that text alone.
    Harness h2;
    auto r2 = h2.request(false);
    r2.row.error = "earlier";
    // The single piece is an unfinished JSON document, so the drop also has to cope with a body
    // that cannot be parsed.
    auto b2 = wrap_response_body(std::make_unique<ScriptedBody>(std::vector{http::StreamItem::data("{")}), std::move(r2));
    h2.pull(*b2, 1);
    b2.reset();
    auto rows2 = h2.rows();
    ASSERT_EQ(rows2.size(), 1u);
    EXPECT_EQ(rows2[0].status, 499);
    EXPECT_EQ(rows2[0].error, "earlier");
}

// An error before any data carries the gateway's 502 error to answer with instead, counted
// as an upstream error; after data it carries nothing (the response is cut).
TEST(ObservedBody, AnErrorBeforeAnyDataCarriesThe502ToAnswerWith) {
    for (bool after_data : {false, true}) {
        SCOPED_TRACE(after_data ? "after data" : "first");
        Harness h;
        std::vector<http::StreamItem> items;
        if (after_data) items.push_back(http::StreamItem::data("data: {\"choices\":[]}\n\n"));
        items.push_back(http::StreamItem::error("event stream: an event exceeds 16 bytes without ending"));
        auto body = wrap_response_body(std::make_unique<ScriptedBody>(std::move(items)), h.request(true));
        http::StreamItem last;
        zarvex::test::run(h.io, [](ObservedBody& b, http::StreamItem& out) -> asio::awaitable<void> {
            // The loop writes each item over the last one and leaves at the first that is not
            // data, so `last` is the error in both cases.
            do out = co_await b.next();
            while (out.kind == http::StreamItem::Kind::Data);
        }(*body, last));
        ASSERT_EQ(last.kind, http::StreamItem::Kind::Error);
        // Counted only where the gateway can still answer with an error of its own. Once data has
        // gone out, the status line has been sent and the response can only be cut short.
        EXPECT_EQ(h.metrics->get(metrics::Counter::upstream_errors_total), after_data ? 0u : 1u);
        if (after_data) {
            EXPECT_EQ(last.instead, nullptr);
            continue;
        }
        ASSERT_NE(last.instead, nullptr);
        EXPECT_EQ(last.instead->status_code(), 502u);
        EXPECT_EQ(last.instead->header("content-type"), std::optional<std::string_view>("application/json"));
        // The last argument turns exceptions off: a body that does not parse gives a discarded
        // value, which fails the check below and prints the text, instead of throwing out of the
        // test.
        const auto error = nlohmann::json::parse(last.instead->body(), nullptr, false);
        ASSERT_TRUE(error.is_object()) << last.instead->body();
        EXPECT_EQ(error["error"].value("message", ""), "event stream: an event exceeds 16 bytes without ending");
    }
}

TEST(ObservedBody, WholeBodyWithoutPriceOrTokensQueuesNoRecord) {
    struct Case {
        const char* name;
        std::string body;
        bool priced;
        std::size_t records;
        bool unpriced;
    };
    // A row is marked unpriced only if tokens were used and no price is known: the first case has
    // 3 + 4 tokens and no price. A body that reports no usage has nothing to price and is not
    // marked. A body that is not JSON still counts as a 200, as it was relayed to its end.
    const Case cases[] = {
        {"no price", R"({"model":"m","usage":{"prompt_tokens":3,"completion_tokens":4}})", false, 1, true},
        {"no usage", R"({"model":"m"})", true, 0, false},
        {"not json", "oops", true, 0, false},
        {"priced", R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})", true, 2, false},
    };
    for (const auto& c : cases) {
        Harness h;
        auto body = wrap_response_body(whole_body_stream(c.body), h.request(false, c.priced));
        h.pull(*body);
        body.reset();
        auto rows = h.rows();
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0].status, 200) << c.name;
        EXPECT_EQ(rows[0].unpriced, c.unpriced) << c.name;
        const auto records = h.records();
        EXPECT_EQ(records.size(), c.records) << c.name;
        // The one record left without a price is the token record: token limits can still be
        // charged, while a spend cannot be computed.
        if (c.records == 1) {
            EXPECT_TRUE(std::holds_alternative<admission::TokensRecord>(records[0])) << c.name;
        }
        EXPECT_EQ(rows[0].ttft_ms, rows[0].latency_ms) << c.name;
        EXPECT_EQ(h.released(), 1) << c.name;
    }
}

// A JSON body whose first piece is one whole document is read as it passes, without its
// bytes captured, where only the usage is read at the end (no tap): the same counts as the
// capture read at the end (with a tap), and as the scan of the whole text.
TEST(ObservedBody, AWholeDocumentReadAsItPassesCountsAsTheCapture) {
    const std::string answer =
        R"({"id":"c","choices":[{"index":0,"message":{"content":"x"}}],"usage":{"prompt_tokens":212,)"
        R"("completion_tokens":19,"total_tokens":231,"prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0},)"
        R"("completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,"accepted_prediction_tokens":0,)"
        R"("rejected_prediction_tokens":0}}})";
    // The escape stands for an underscore, so the name is `prompt_tokens` once decoded. A plain
    // byte search for the name would miss it.
    const std::string escaped = R"({"usage":{"prompt\u005ftokens":6,"completion_tokens":2}})";
    // Each list is one body cut into pieces. Blank pieces after a whole document leave it whole,
    // while an `x`, a second document or an extra brace makes the body as a whole fail to parse,
    // although its first piece parsed. Other cases start with an empty piece or a byte order mark,
    // or have a first piece that ends in a brace without being a complete document.
    const std::vector<std::vector<std::string>> cases = {
        {answer},
        {answer + "\r\n"},
        {answer, " \n", "\t"},
        {answer, "", "\n"},
        {answer, "x"},
        {answer, "\n", "{}"},
        {"", answer},
        {"\xef\xbb\xbf" + answer},
        {answer.substr(0, 40), answer.substr(40)},
        {answer.substr(0, 123) + "}", answer.substr(123)},
        {R"({"usage":{"prompt_tokens":3}},)"},
        {R"({"usage":{"prompt_tokens":3}})", "}"},
        {escaped},
        {escaped, "  "},
        {R"({"model":"m"})"},
        {"not json"},
    };
    for (const auto& pieces : cases) {
        std::string whole;
        for (const auto& p : pieces) whole += p;
        SCOPED_TRACE(whole);
        // The reference is a scan of the joined text, so the cutting can play no part in it. Each
        // body is then run twice, with and without a tap, and both runs must agree with it.
        const UsageTotals expected = scan_captured_body(whole, false, false).usage;
        for (const bool tapped : {false, true}) {
            Harness h;
            std::vector<http::StreamItem> items;
            for (const auto& p : pieces) items.push_back(http::StreamItem::data(p));
            auto body = wrap_response_body(std::make_unique<ScriptedBody>(std::move(items)), h.request(false));
            std::string tap;
            // Setting a tap is what makes the observer keep the bytes, so this one line chooses
            // between the two ways of reading.
            if (tapped) body->set_body_tap([&](std::string_view bytes) { tap = std::string(bytes); });
            h.pull(*body);
            body.reset();
            auto rows = h.rows();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].prompt_tokens, expected.prompt_tokens) << tapped;
            EXPECT_EQ(rows[0].completion_tokens, expected.completion_tokens) << tapped;
            // The row holds the effective total, not the raw field, because a body may leave the
            // total out. The document with 6 prompt and 2 completion tokens is such a case.
            EXPECT_EQ(rows[0].total_tokens, effective_total_tokens(expected)) << tapped;
            EXPECT_EQ(rows[0].cache_read_tokens, expected.cache_read_tokens) << tapped;
            if (tapped) {
                EXPECT_EQ(tap, whole);
            }
        }
    }
}

TEST(ObservedBody, UsageQueueFullOrAbsent) {
    Harness h;
    // A queue of one slot, already taken: both records of the response are dropped.
    h.usage.queue = std::make_shared<admission::UsageQueue>(h.io.get_executor(), 1);
    ASSERT_TRUE(h.usage.queue->try_push(admission::TokensRecord{}));
    auto body = wrap_response_body(whole_body_stream(R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})"),
                                   h.request(false));
    h.pull(*body);
    // One drop for the spend record and one for the token record. A full usage queue does not
    // touch the request log: the row is still there.
    EXPECT_EQ(h.metrics->get(metrics::Counter::usage_records_dropped_total), 2u);
    EXPECT_EQ(h.rows().size(), 1u);

    // Without a usage sink (no Redis) records are dropped silently.
    Harness quiet;
    auto req = quiet.request(false);
    // A request holds its context as pointer to const, so a changed copy is made and put in its
    // place before the request is wrapped.
    auto without_usage = std::make_shared<OutcomeContext>(quiet.outcome());
    without_usage->usage = admission::UsageSink{};
    req.outcome = without_usage;
    auto b2 = wrap_response_body(whole_body_stream(R"({"usage":{"prompt_tokens":3}})"), std::move(req));
    quiet.pull(*b2);
    EXPECT_EQ(quiet.metrics->get(metrics::Counter::usage_records_dropped_total), 0u);
}

TEST(ObservedBody, PayloadCaptureOfTheRelayedBody) {
    Harness h;
    auto req = h.request(false);
    // The limit of 1000 bytes is larger than the body, so nothing is cut and the payload differs
    // from the body only in the redacted value. The list of fields to redact is left as the row
    // came with it.
    req.row.capture_payloads = true;
    req.row.capture_limits.max_bytes = 1000;
    auto body = wrap_response_body(whole_body_stream(R"({"token":"s3cret","x":1})"), std::move(req));
    h.pull(*body);
    auto rows = h.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].response_payload, std::optional<std::string>(R"({"token":"[REDACTED]","x":1})"));
}

// A long body made as it is read: a head, one piece `count` times, a tail.
class RepeatingBody final : public http::BodyStream {
public:
    // The piece is stored once however often it is sent, so the test itself needs little memory
    // and the observer's own use can be measured.
    RepeatingBody(std::string head, std::string piece, std::size_t count, std::string tail)
        : head_(std::move(head)), piece_(std::move(piece)), count_(count), tail_(std::move(tail)) {}
    // Finishes without ever waiting.
    asio::awaitable<http::StreamItem> next() override { co_return take(); }

private:
    // The head goes first, then the pieces, then the tail, then the end on each further call.
    // `std::exchange` leaves an empty string behind, and that emptiness marks the part as sent; an
    // empty head or tail is skipped. The piece is passed without being moved, since the next
    // repetition needs it.
    http::StreamItem take() {
        if (!head_.empty()) return http::StreamItem::data(std::exchange(head_, std::string()));
        if (count_ > 0) {
            --count_;
            return http::StreamItem::data(piece_);
        }
        if (!tail_.empty()) return http::StreamItem::data(std::exchange(tail_, std::string()));
        return http::StreamItem::end();
    }
    std::string head_, piece_;
    std::size_t count_;
    std::string tail_;
};

// A 256 MiB answer: what is held stays bounded, and the usage at its very end is still read,
// from a stream's last event or from a JSON body's "usage" member after its long content.
TEST(ObservedBody, ALongAnswerIsReadAsItPassesWithinABound) {
    // Just under 64 KiB, so that with the JSON wrapped around it a stream event stays close to
    // that size.
    const std::string content(64 * 1024 - 64, 'x');
    const std::string event = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
    const std::string usage =
        R"("usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,)"
        R"("prompt_tokens_details":{"cached_tokens":40}})";
    // In the JSON case the head opens a string that only the tail closes. The pieces are bare
    // content, and the 256 MiB form one string value inside a single document, so no piece can be
    // parsed by itself.
    struct Case {
        bool stream;
        std::string head, piece, tail;
    } cases[] = {
        {true, "data: {\"id\":\"chatcmpl-1\",\"model\":\"gpt-4o-2024\",\"choices\":[]}\n\n", event,
         "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
         "data: {\"choices\":[]," + usage + "}\n\ndata: [DONE]\n\n"},
        {false, R"({"id":"chatcmpl-1","model":"gpt-4o-2024","object":"chat.completion","content":")", content,
         R"(","choices":[{"index":0,"finish_reason":"stop"}],)" + usage + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream ? "stream" : "json");
        Harness h;
        auto req = h.request(c.stream);
        req.row.capture_payloads = true;
        req.row.capture_limits.max_bytes = 100;
        // An empty list turns redaction off, so the payload can be compared byte for byte with the
        // start of the body.
        req.row.capture_limits.redact_fields = std::make_shared<const std::vector<std::string>>();
        // 256 MiB divided by the piece size, rounded down. For the JSON case that is 268435456 /
        // 65472 = 4100 pieces.
        const std::size_t count = (256u << 20) / c.piece.size();
        auto body = wrap_response_body(std::make_unique<RepeatingBody>(c.head, c.piece, count, c.tail), std::move(req));
        auto span = zarvex::telemetry::Span::start_remote(
            std::nullopt, "upstream.request", "zarvex_gateway::handlers", zarvex::telemetry::SpanLevel::info,
            {"gen_ai.response.model", "gen_ai.response.finish_reasons"});
        body->set_span(span);
        std::string tapped;
        // Keeps only the first 200 bytes, which is enough to look for the id and avoids holding
        // another large copy.
        body->set_body_tap([&](std::string_view bytes) { tapped = std::string(bytes.substr(0, 200)); });
        // The body takes `count` + 3 reads: the head, the pieces, the tail and the end. The
        // default limit of 100 would stop early, and the body would never reach its usage.
        h.pull(*body, count + 10);

        EXPECT_LE(body->peak_held_bytes(), 17u << 20);  // the 16 MiB whole capture and a piece at most
        auto rows = h.rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].prompt_tokens, 100u);
        EXPECT_EQ(rows[0].completion_tokens, 20u);
        EXPECT_EQ(rows[0].total_tokens, 120u);
        EXPECT_EQ(rows[0].cache_read_tokens, 40u);
        EXPECT_DOUBLE_EQ(rows[0].cost_usd, 0.0004);
        EXPECT_EQ(span.field("gen_ai.response.model"), zarvex::telemetry::FieldValue(std::string("gpt-4o-2024")));
        EXPECT_EQ(span.field("gen_ai.response.finish_reasons"), zarvex::telemetry::FieldValue(std::string("stop")));
        // The tap still finds the answer's id; the payload is the body's first bytes.
        EXPECT_NE(tapped.find("\"id\":\"chatcmpl-1\""), std::string::npos) << tapped;
        EXPECT_EQ(rows[0].response_payload, std::optional<std::string>((c.head + c.piece).substr(0, 100)));
    }
}

TEST(CaptureBufferPool, ReusesSmallBuffersAndFreesLargeOnes) {
    CaptureBufferPool pool(2);
    std::string a = pool.take();
    EXPECT_GE(a.capacity(), CaptureBufferPool::kInitialCapacity);
    // Grows the buffer before it is returned. When the next `take` shows the same capacity but no
    // bytes, it got this buffer back, emptied, rather than a new one.
    a.assign(10000, 'x');
    const auto cap = a.capacity();
    pool.give_back(std::move(a));
    std::string again = pool.take();
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.capacity(), cap);

    // One byte over the largest size the pool keeps. Keeping such a buffer would let one long
    // answer hold its memory for as long as the pool lives.
    std::string big(CaptureBufferPool::kMaxPooledCapacity + 1, 'y');
    pool.give_back(std::move(big));
    // Kept or not, the buffer handed back is left without its bytes.
    EXPECT_TRUE(big.empty());
    EXPECT_LT(big.capacity(), CaptureBufferPool::kMaxPooledCapacity);
    EXPECT_LT(pool.take().capacity(), CaptureBufferPool::kMaxPooledCapacity);
    // A full pool frees what it cannot keep.
    for (int i = 0; i < 5; ++i) pool.give_back(std::string(100, 'z'));
}

// Over a real connection: a whole answer read to its end, and a stream whose client goes
// away after the first event; each is observed once and releases its slot.
TEST(ObservedBody, OverLoopbackEndAndClientDisconnect) {
    using namespace zarvex::net::http::testing;
    // Shared because the handlers keep copies: the harness has to outlive the router and the
    // bodies made from it. Its own io context is not run in this test; the bodies are driven by
    // the server.
    auto harness = std::make_shared<Harness>();
    http::Router router;
    router.get("/whole", [harness](http::Request&) {
        auto body = wrap_response_body(whole_body_stream(R"({"usage":{"prompt_tokens":5,"completion_tokens":2}})"),
                                       harness->request(false));
        return ready(http::Response::stream(http::Status::ok, std::move(body)));
    });
    router.get("/events", [harness](http::Request&) {
        auto body = wrap_response_body(
            std::make_unique<ScriptedBody>(
                std::vector{http::StreamItem::data("data: {\"usage\":{\"prompt_tokens\":9}}\n\n")}, true),
            harness->request(true));
        return ready(http::Response::stream(http::Status::ok, std::move(body)));
    });
    TestServer srv(std::move(router));
    {
        Client c(srv.port());
        auto res = c.request(get("/whole"));
        EXPECT_EQ(res.body(), R"({"usage":{"prompt_tokens":5,"completion_tokens":2}})");
    }
    // The client can have the whole answer before the server destroys the body, so the release has
    // to be waited for. Waiting here also fixes the order of the rows: the whole answer is first,
    // the stream second.
    ASSERT_TRUE(eventually([&] { return harness->released() == 1; }));
    {
        Client c(srv.port());
        c.send(get("/events"));
        std::string got;
        // The headers and the event may come in any number of reads. Closing before the event has
        // arrived could lose the 9 tokens that the second row is checked for.
        while (got.find("prompt_tokens") == std::string::npos) {
            char buf[256];
            std::size_t n = c.socket().read_some(asio::buffer(buf));
            got.append(buf, n);
        }
        c.close();
    }
    // The 10 s are shorter than the 30 s the scripted body waits. A release within them therefore
    // comes from the disconnect and not from the timer running out.
    ASSERT_TRUE(eventually([&] { return harness->released() == 2; }, 10s));
    srv.shutdown();
    auto rows = harness->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, 200);
    // The body gives no total, so it is made from its parts: 5 + 2.
    EXPECT_EQ(rows[0].total_tokens, 7u);
    EXPECT_EQ(rows[1].status, 499);
    EXPECT_EQ(rows[1].error, "client disconnected");
    EXPECT_EQ(rows[1].prompt_tokens, 9u);
    EXPECT_EQ(harness->metrics->get(metrics::Counter::client_disconnects_total), 1u);
}

// Reading usage alone (no span to fill) gives what the whole value tree gives, for valid
// documents, repeated members, escapes, documents that do not parse and stream lines.
TEST(ScanCapturedBody, UsageAloneMatchesTheValueTree) {
    // The usage comes before 140 nested arrays. The document is well formed, but it is nested too
    // deeply to be read, so the scan must report 0 tokens and not the 3 it has already passed.
    std::string deep = R"({"usage":{"prompt_tokens":3},"x":)";
    for (int i = 0; i < 140; ++i) deep += "[";
    for (int i = 0; i < 140; ++i) deep += "]";
    deep += "}";
    // The flag says whether the text is scanned as a stream of event lines or as one JSON
    // document. The checks after the loop pick the first, second and last cases by position, so
    // new cases belong between them.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"id":"c","choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11,"prompt_tokens_details":{"cached_tokens":4}}})", false},
        {R"({"usage":{"prompt_tokens":1},"usage":{"prompt_tokens":7}})", false},
        {R"({"us\u0061ge":{"input_tokens":5,"output_tokens":6,"cache_read_input_tokens":2}})", false},
        {R"({"message":{"usage":{"input_tokens":8}},"response":{"usage":{"input_tokens":3,"output_tokens":1}}})", false},
        {"\xEF\xBB\xBF{\"usage\":{\"prompt_tokens\":4}}", false},
        {R"({"usage":{"prompt_tokens":4}} trailing)", false},
        {R"({"usage":{"prompt_tokens":4},)", false},
        {R"([{"usage":{"prompt_tokens":4}}])", false},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":1.5,"total_tokens":99999999999}})", false},
        {deep, false},
        {R"({"usage":{"prompt_tokens":5,"prompt_tokens":"x","completion_tokens":2,"completion_tokens":3}})", false},
        {R"({"usage":{"prompt_tokens_details":{"cached_tokens":4},"prompt_tokens_details":7,"input_tokens_details":{"cached_tokens":2,"cached_tokens":6}}})", false},
        {R"({"usage":{"input_tokens":4,"cache_read_input_tokens":3,"cache_creation_input_tokens":2,"extra":{"a":[1,{"b":null}]}}})", false},
        {R"({"message":5,"response":{"usage":[1]},"usage":{"total_tokens":3}})", false},
        {R"({"message":{"usage":{"input_tokens":1}},"message":{"id":"m"},"response":{"usage":{"output_tokens":1},"usage":{"output_tokens":4}}})", false},
        {R"({"usage":{"prompt_tokens":4},"other":1e400})", false},
        {R"({"usage":{"prompt_tokens":4,"nested":1e400}})", false},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":-0,"total_tokens":true}})", false},
        {R"({"usage":{"prompt_tokens":012}})", false},
        {R"({"usage":{"prompt_tokens":1e2,"total_tokens":3}})", false},
        {R"({"usage":{"prompt_tokens":1E2}})", false},
        {R"({"usage":{"prompt_tokens":9999999999999999999,"total_tokens":18446744073709551616}})", false},
        {R"({"usage":{"prompt_tokens":5x}})", false},
        {R"({"usage":{"prompt_tokens":7)", false},
        {"data: {\"usage\":null}\n\ndata: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3}}\n\ndata: [DONE]\n", true},
        {"data: {\"message\":{\"usage\":{\"input_tokens\":2}}}\ndata: {broken\ndata: {\"usage\":{\"output_tokens\":9}}\n", true},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"usage\"}}]}\ndata: {\"us\\u0061ge\":{\"prompt_tokens\":3}}\ndata: {\"usage\":{\"total_tokens\":4}\n", true},
    };
    for (const auto& [text, stream] : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        // The last argument picks the way of reading: false reads usage alone, true builds the
        // value tree. Equality by itself would also hold if both were wrong in the same way, which
        // is why a few cases are checked against fixed numbers below.
        EXPECT_EQ(scan_captured_body(text, stream, false).usage, scan_captured_body(text, stream, true).usage);
    }
    EXPECT_EQ(scan_captured_body(cases[0].first, false, false).usage.cache_read_tokens, 4u);
    // Of two members with the same name the later one wins: 7, not 1.
    EXPECT_EQ(scan_captured_body(cases[1].first, false, false).usage.prompt_tokens, 7u);
    EXPECT_EQ(scan_captured_body(deep, false, false).usage.prompt_tokens, 0u);
    const UsageTotals escaped = scan_captured_body(cases.back().first, true, false).usage;
    EXPECT_EQ(escaped.prompt_tokens, 3u);  // an escaped member name is read too
    EXPECT_EQ(escaped.total_tokens, 0u);   // the last event does not parse
}

// A stream's usage line and an escaped name at every place within and across the blocks the
// usage-only scan steps by: it finds what the value tree finds.
TEST(ScanCapturedBody, UsageAloneFindsUsageAtEveryOffsetOfAStream) {
    // The fixed events are moved along by a filler one byte longer each round, so the name being
    // looked for starts at 140 successive offsets.
    const std::string usage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n";
    const std::string escaped = "data: {\"us\\u0061ge\":{\"prompt_tokens\":3}}\n\n";
    for (std::size_t pad = 0; pad < 140; ++pad) {
        // A line of `pad` bytes with a "u" four bytes before an "e" that names nothing.
        const std::string filler = "data: {\"x\":\"" + std::string(pad, 'a') + "u123e\"}\n\n";
        // The event is tried both as the last thing in the text and with another event after it,
        // since a scan that steps by blocks treats the end of its input differently.
        for (const std::string& tail : {usage, escaped, usage + "data: [DONE]\n\n"}) {
            const std::string text = filler + tail;
            SCOPED_TRACE(::testing::Message() << "pad " << pad);
            const UsageTotals quick = scan_captured_body(text, true, false).usage;
            EXPECT_EQ(quick, scan_captured_body(text, true, true).usage);
            EXPECT_EQ(quick.prompt_tokens, tail == escaped ? 3u : 5u);
        }
    }
}

// The same on randomly damaged answers of both dialects and a stream: counts that change
// form, names that break, documents and lines that stop parsing.
TEST(ScanCapturedBody, UsageAloneMatchesTheValueTreeOnDamagedAnswers) {
    const std::string seeds[] = {
        R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"usage \"x\""},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,"prompt_tokens_details":{"cached_tokens":5,)"
        R"("audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}}})",
        R"({"type":"message","message":{"usage":{"input_tokens":12,"cache_read_input_tokens":3,)"
        R"("input_tokens_details":{"cached_tokens":1}}},"response":{"usage":{"output_tokens":7}},"usage":null})",
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"us\\u0061ge\":{\"prompt_tokens\":3}}\r\n"
        "\ndata: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n",
    };
    // The characters are those that carry meaning in these texts: JSON punctuation, quotes and
    // escapes, digits with sign, point and exponent, the letters of "usage" and the newline.
    // Damage from this set often gives texts that are nearly right, not plain noise.
    const std::string alphabet = "{}[]:,\"\\0123456789.-e usage\n";
    // A fixed seed makes each run damage the texts in the same way, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int round = 0; round < 20000; ++round) {
        // The third seed is the stream; this must stay in step with the order of `seeds`.
        const bool stream = round % 3 == 2;
        const std::string text = zarvex::test::damaged(seeds[round % 3], rng, alphabet);
        SCOPED_TRACE(text);
        // Stops at the first difference; the trace above prints the damaged text that caused it.
        ASSERT_EQ(scan_captured_body(text, stream, false).usage, scan_captured_body(text, stream, true).usage);
    }
}

// The usage of a stream read from what the usage filter's search found while relaying it
// (its events holding "usage" or an escape, and the bytes past its search) is the usage the
// full scan reads, after every piece and however the stream is cut.
TEST(ScanCapturedBody, UsageFromTheFiltersFindsMatchesTheFullScan) {
    const std::string chunk = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
    const std::string usage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n";
    const std::string done = "data: [DONE]\n\n";
    std::string nulls;  // more candidate events than the finds keep
    for (int i = 0; i < 6; ++i) nulls += "data: {\"choices\":[{\"delta\":{}}],\"usage\":null}\n\n";
    // The usage stands in the middle, at the end, next to choices, in two events whose fields add
    // up, under an escaped name, only as quoted content, and in events that do not parse. Some
    // counts are not plain whole numbers, one event has two data lines, and one stream ends
    // without a newline. The last one has a line longer than the filter will hold. The first is
    // used again by position after the loops.
    const std::vector<std::string> streams = {
        chunk + chunk + usage + done,
        chunk + usage + chunk + done,
        chunk + usage + "data: {\"choices\":[{\"delta\":{}}],\"usage\":{\"completion_tokens\":9}}\n\n" + done,
        "data: {\"choices\":[{\"delta\":{}}],\"usage\":{\"prompt_tokens\":4,\"total_tokens\":9}}\n\n" + chunk + usage,
        chunk + "data: {\"choices\":[],\"us\\u0061ge\":{\"prompt_tokens\":3}}\n\n" + chunk + done,
        chunk + "data: {\"choices\":[{\"delta\":{\"content\":\"\\\"usage\\\"\"}}]}\n\n" + done,
        chunk + chunk + done,
        chunk + "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1e2,\"completion_tokens\":3}}\n\n" + done,
        chunk + "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":-1,\"total_tokens\":5}}\n\n" + done,
        chunk + "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1},\"usage\":{\"prompt_tokens\":6}}\n\n",
        chunk + "data: {\"choices\":[],\"message\":{\"usage\":{\"input_tokens\":8}},\"usage\":{\"prompt_tokens\":6}}\n\n",
        "data:  {\"choices\":[],\"usage\":{\"input_tokens\":4,\"cache_read_input_tokens\":3,\"cache_creation_input_tokens\":2,"
        "\"prompt_tokens_details\":{\"cached_tokens\":1},\"output_tokens\":5}} \n\n" + done,
        chunk + "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7\n\n" + done,
        chunk + "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1}}\ndata: {\"usage\":{\"completion_tokens\":8}}\n\n",
        chunk + ": note\nevent: x\ndata: {\"usage\":{\"completion_tokens\":6}}\n\n" + chunk + "data: {\"usage\":{\"prompt_tokens\":2}}",
        nulls + usage + done,
        chunk + "data: {\"x\":\"" + std::string(UsageChunkFilter::kMaxHeldBytes + 10, 'u') + "\"}\n\n" + usage + done,
    };
    std::mt19937 rng(5);
    for (const std::string& plain : streams) {
        for (const bool crlf : {false, true}) {
            std::string stream;
            for (char c : plain) {
                // Puts a carriage return before each newline, so every stream is tried with both
                // kinds of line ending.
                if (c == '\n' && crlf) stream += '\r';
                stream += c;
            }
            for (int cut = 0; cut < 6; ++cut) {
                SCOPED_TRACE(::testing::Message() << stream.substr(0, 120) << " cut " << cut << " crlf " << crlf);
                UsageChunkFilter filter;
                std::string captured;
                for (std::size_t pos = 0; pos < stream.size();) {
                    // Cut 0 sends the stream as one piece, cut 1 sends single bytes, and the
                    // others send random pieces of 1 to 60 bytes.
                    const std::size_t n = cut == 0 ? stream.size() : cut == 1 ? 1 : 1 + rng() % 60;
                    std::string piece = stream.substr(pos, n);
                    // The capture and the position are updated before the filter runs, because the
                    // filter changes the piece in place. Taken afterwards, the capture would lack
                    // the hidden usage event and the position would fall behind.
                    captured += piece;
                    pos += piece.size();
                    filter.filter(piece);
                    // A new result each time, since the scan adds to what it is given. Checking
                    // after each piece also covers events of which only a part has arrived.
                    ObservedUsage found;
                    scan_found_usage_into(found, captured, filter.finds());
                    ASSERT_EQ(found.usage, scan_captured_body(captured, true, false).usage) << "at " << pos;
                }
                // Closes the filter's search at the end of the stream; the finds must still give
                // the same answer after that.
                filter.finish();
                ObservedUsage found;
                scan_found_usage_into(found, captured, filter.finds());
                EXPECT_EQ(found.usage, scan_captured_body(captured, true, false).usage);
            }
        }
    }
    // The finds stand in for the full scan where they can: a plain stream is read from them.
    UsageChunkFilter filter;
    // A copy, because the filter takes the usage event out of it. The length searched is compared
    // below with the untouched stream. Only one of its four events is a find: the plain chunks and
    // `[DONE]` hold neither the name nor an escape.
    std::string piece = streams[0];
    filter.filter(piece);
    EXPECT_TRUE(filter.finds().whole);
    EXPECT_EQ(filter.finds().count, 1u);
    EXPECT_EQ(filter.finds().searched, streams[0].size());
    // The usage-only chunk, read as the filter took it out, is not read again.
    EXPECT_TRUE(filter.finds().events[0].counted);
    EXPECT_EQ(filter.finds().events[0].counts.prompt_tokens, 5u);
}

// A translated stream's usage read from the frames the translation keeps as possibly
// reporting usage is the usage read from every frame relayed: for answers of text, tool
// calls, usage in every chunk (past the bound of what is held), errors, blocks passed on as
// they are and chunks that are not JSON, however the upstream body is cut.
TEST(ObservedBody, ATranslatedStreamsKeptUsageEventsReportWhatEveryFrameReports) {
    namespace tr = zarvex::proxy::translation;
    // The common start of each chunk, ending where the value of `choices` goes. Each piece below
    // adds that value and closes the object.
    const std::string head = "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"model\":\"gpt-4o\",\"choices\":";
    auto text = [&](std::string_view t) {
        return head + "[{\"index\":0,\"delta\":{\"content\":\"" + std::string(t) + "\"},\"finish_reason\":null}]}\n\n";
    };
    const std::string role = head + "[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n";
    const std::string finish = head + "[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
    const std::string usage = head + "[],\"usage\":{\"prompt_tokens\":212,\"completion_tokens\":19,\"total_tokens\":231}}\n\n";
    const std::string cached = head +
        "[],\"usage\":{\"prompt_tokens\":50,\"completion_tokens\":7,\"total_tokens\":57,"
        "\"prompt_tokens_details\":{\"cached_tokens\":20}}}\n\n";
    const std::string tool = head +
        "[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":\"function\","
        "\"function\":{\"name\":\"usage\",\"arguments\":\"{\\\"usage\\\":1}\"}}]},\"finish_reason\":null}]}\n\n";
    const std::string done = "data: [DONE]\n\n";
    std::string every;  // a usage in every chunk, the largest in the middle, past the held bound
    for (int i = 0; i < 1500; ++i) {
        // Chunk 750 reports 9000 prompt and 4500 completion tokens, 13500 in all, while the others
        // report their own index, up to 1499. The peak is thus neither first nor last, and it has
        // to survive when events are dropped to stay within the bound.
        const int n = i == 750 ? 9000 : i;
        every += head + "[{\"index\":0,\"delta\":{\"content\":\"w\"},\"finish_reason\":null}],\"usage\":{\"prompt_tokens\":" +
                 std::to_string(n) + ",\"completion_tokens\":" + std::to_string(n / 2) + ",\"total_tokens\":" +
                 std::to_string(n + n / 2) + "}}\n\n";
    }
    // The checks at the end of the test pick streams 0, 1, 8, 9 and 10 by position, so the order
    // matters.
    const std::vector<std::string> streams = {
        role + text("This") + text(" is") + finish + usage + done,
        role + text("usage \\\"x\\\"") + text(" \\\\") + finish + cached + done,
        role + tool + finish + usage + done,
        role + text("a") + "data: {\"error\":{\"message\":\"usage\",\"type\":\"server_error\"}}\n\n" + usage + done,
        role + ": keep-alive\n\n" + "event: ping\n\n" + "data:\n\n" + text("b") + usage + done,
        role + "data: {\"usage\":{\"prompt_tokens\":5}\n\n" + text("c") + finish + done,
        done,
        role + text("d") + usage,
        every + done,
        head + "[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}],\"usage\":{\"prompt_tokens\":30,"
            "\"completion_tokens\":0,\"total_tokens\":30}}\n\n" + text("e") + finish + done,
        head + "[{\"index\":0,\"delta\":{\"content\":\"f\"}}],\"usage\":{\"prompt_tokens\":40,\"completion_tokens\":1,"
            "\"total_tokens\":41,\"prompt_tokens_details\":{\"cached_tokens\":8}}}\n\n" + finish + done,
    };
    std::mt19937 rng(3);
    for (const std::string& stream : streams) {
        for (int cut = 0; cut < 4; ++cut) {
            SCOPED_TRACE(::testing::Message() << stream.substr(0, 160) << " cut " << cut);
            std::vector<http::StreamItem> pieces;
            for (std::size_t pos = 0; pos < stream.size();) {
                // Cut 0 is the whole stream, cut 1 single bytes, cut 2 random pieces up to 40
                // bytes and cut 3 up to 400. The pieces are made once per cut and copied for each
                // way of reading, so all three see the same boundaries.
                const std::size_t n = cut == 0 ? stream.size() : cut == 1 ? 1 : 1 + rng() % (cut == 2 ? 40 : 400);
                pieces.push_back(http::StreamItem::data(stream.substr(pos, n)));
                pos += n;
            }
            // Read from the capture of every frame, from the kept frames as text, and from
            // the kept frames with their counts as numbers.
            constexpr int kCapture = 0, kText = 1, kCounts = 2;
            request_log::RequestLogRow rows[3];
            std::string relayed[3];
            std::size_t held[3] = {};
            for (const int way : {kCapture, kText, kCounts}) {
                Harness h;
                tr::ProtocolRoute route;
                route.client = tr::WireProtocol::Messages;
                route.upstream = tr::WireProtocol::Chat;
                auto translating = std::make_unique<tr::TranslatingStream>(std::make_unique<ScriptedBody>(pieces), route);
                // Taken before the stream is moved into the body. The body then owns it, so this
                // pointer is good only while the body lives.
                tr::TranslatingStream* source = translating.get();
                auto body = wrap_response_body(std::move(translating), h.request(true));
                // With no tap, span or payload capture set, the usage is all that is read at the
                // end. That is what allows the kept events to take the place of the full capture.
                ASSERT_TRUE(body->reads_usage_alone());
                if (way != kCapture) {
                    tr::KeptUsageEvents* events = source->keep_usage_events();
                    ASSERT_NE(events, nullptr);
                    // Both settings are made before the first read, so that no frame is kept in
                    // the other form or captured in full.
                    events->counts_as_text = way == kText;
                    body->read_usage_from(events);
                }
                zarvex::test::run(h.io, [](ObservedBody& b, std::string& out) -> asio::awaitable<void> {
                    while (true) {
                        http::StreamItem item = co_await b.next();
                        if (item.kind != http::StreamItem::Kind::Data) co_return;
                        out += item.bytes;
                    }
                }(*body, relayed[way]));
                held[way] = body->peak_held_bytes();
                auto got = h.rows();
                ASSERT_EQ(got.size(), 1u);
                rows[way] = std::move(got[0]);
            }
            EXPECT_LT(held[kText], held[kCapture]);  // the kept events stood in for the capture
            EXPECT_EQ(held[kCounts], held[kText]);   // a counted frame is held as its text's size
            // Held up to the bound and the events of one piece.
            if (cut != 0) {
                EXPECT_LE(held[kText], ObservedBody::kUsageEventsHeld + 4096);
            }
            for (const int way : {kText, kCounts}) {
                SCOPED_TRACE(way == kText ? "kept as text" : "kept as counts");
                // How the usage is read must not change what the client gets, byte for byte.
                EXPECT_EQ(relayed[way], relayed[kCapture]);
                EXPECT_EQ(rows[way].prompt_tokens, rows[kCapture].prompt_tokens);
                EXPECT_EQ(rows[way].completion_tokens, rows[kCapture].completion_tokens);
                EXPECT_EQ(rows[way].total_tokens, rows[kCapture].total_tokens);
                EXPECT_EQ(rows[way].cache_read_tokens, rows[kCapture].cache_read_tokens);
                EXPECT_EQ(rows[way].cache_write_tokens, rows[kCapture].cache_write_tokens);
                EXPECT_DOUBLE_EQ(rows[way].cost_usd, rows[kCapture].cost_usd);
            }
        }
    }
    // What the full capture reads, for the ones that report usage.
    auto tokens_of = [&](const std::string& stream) {
        // Reads the prompt count from the kept events, in the form they have by default. The loop
        // above has shown that the ways of reading agree, so the fixed numbers below hold for each
        // of them. The high limit is needed because the long stream takes far more than 100 reads.
        Harness h;
        tr::ProtocolRoute route;
        route.client = tr::WireProtocol::Messages;
        route.upstream = tr::WireProtocol::Chat;
        auto translating =
            std::make_unique<tr::TranslatingStream>(std::make_unique<ScriptedBody>(chunks_of(stream, 50)), route);
        tr::KeptUsageEvents* events = translating->keep_usage_events();
        auto body = wrap_response_body(std::move(translating), h.request(true));
        body->read_usage_from(events);
        h.pull(*body, 100000);
        auto got = h.rows();
        // Both arms are written as 64-bit values so that they share one type. Zero stands for a
        // response that left no row.
        return got.empty() ? std::uint64_t{0} : std::uint64_t{got[0].prompt_tokens};
    };
    EXPECT_EQ(tokens_of(streams[0]), 212u);
    // The 50 prompt tokens already include the 20 cached ones. The translation to the other
    // dialect must neither count those twice, giving 70, nor lose them, giving 30.
    EXPECT_EQ(tokens_of(streams[1]), 50u);
    // The largest report is kept, although the last chunk says 1499.
    EXPECT_EQ(tokens_of(streams[8]), 9000u);
    // The only usage here comes with the first chunk, before any text; the later chunks that
    // report none must not reset it.
    EXPECT_EQ(tokens_of(streams[9]), 30u);
    EXPECT_EQ(tokens_of(streams[10]), 40u);
}
