// The OTLP exporters against collectors scripted as real HTTP and gRPC servers; what arrives
// is read by the OpenTelemetry project's own generated messages.

#include <gtest/gtest.h>

#include <thread>

#include "core/logging.hpp"
#include "telemetry/control_metrics.hpp"
#include "telemetry/metrics.hpp"
#include "support/redis_server.hpp"
#include "telemetry/otlp/collector.hpp"
#include "telemetry/otlp/otlp_export.hpp"
#include "support/env_of.hpp"
#include "telemetry/span.hpp"

namespace zarvex::telemetry::otlp {
namespace {

using test::env_of;

using nlohmann::json;
using test::CollectorLog;
using test::decode_otlp;
using test::ExportSeen;
using namespace std::chrono_literals;

// The value of attribute `key` in an OTLP attribute list, or null.
json attr(const json& attrs, const std::string& key) {
    // Anything but an array counts as having no attributes, so a comparison with an expected value
    // fails instead of throwing.
    if (!attrs.is_array()) return nullptr;
    // The first match wins. An entry with the key but no value gives an empty object, which keeps
    // "present but empty" apart from the null of "absent".
    for (const auto& a : attrs)
        if (a.value("key", "") == key) return a.value("value", json::object());
    return nullptr;
}

SignalSettings signal(Signal s, Protocol p, const std::string& base) {
    SignalSettings out;
    out.signal = s;
    out.protocol = p;
    out.endpoint = p == Protocol::http_protobuf ? base + "/v1/" + std::string(signal_name(s)) : base;
    out.timeout = 5s;
    // Sent in mixed case on purpose of the check below, which looks for the lower-case name that
    // the collectors record.
    out.headers = {{"X-Collector-Key", "k-123"}};
    return out;
}

// Short delays that keep the tests quick. A batch setting holds the queue's capacity, the largest
// batch and the longest wait before a partial batch is sent; the first retry value is the total
// number of attempts, which the retry cases count on.
OtlpSettings fast_settings() {
    OtlpSettings s;
    s.span_batch = {64, 16, 30ms};
    s.log_batch = {64, 16, 30ms};
    s.metric_interval = 100ms;
    s.retry = {3, 10ms, 40ms};
    s.shutdown_timeout = 3s;
    return s;
}

// Counts the items in decoded requests.
std::size_t span_count(const std::vector<ExportSeen>& seen) {
    std::size_t n = 0;
    for (const auto& s : seen) {
        // Each request starts a node process, so this is meant for the few requests of a test and
        // not for polling.
        const json j = decode_otlp("traces", s.body);
        for (const auto& rs : j["resourceSpans"])
            for (const auto& ss : rs["scopeSpans"]) n += ss["spans"].size();
    }
    return n;
}

// The result points into req, so the decoded document must outlive it. A temporary will do only
// when the pointer is used up within the same expression.
const json* find_metric(const json& req, const std::string& name) {
    for (const auto& rm : req["resourceMetrics"])
        for (const auto& sm : rm["scopeMetrics"])
            for (const auto& m : sm["metrics"])
                if (m["name"] == name) return &m;
    return nullptr;
}

// Builds one collector with a plain counter, a labelled counter, a gauge and a histogram. Its
// values never change after this, so whichever export a test reads holds the same numbers: the
// histogram has count 4 and sum 3 + 3 + 40 + 20000 = 20046.
std::shared_ptr<const MetricsCollector> test_metrics() {
    auto latency = std::make_shared<LatencyHistogram>();
    latency->observe(3);
    latency->observe(3);
    latency->observe(40);
    latency->observe(20000);  // above the last bound: sum and count only
    // Captured by value, so the shared pointer keeps the histogram alive for as long as the
    // collector is.
    return make_collector([latency](std::vector<MetricSample>& out) {
        out.push_back(scalar_sample(MetricKind::counter, "zarvex_requests_total", "requests", 7));
        MetricSample labelled = scalar_sample(MetricKind::counter, "zarvex_target_requests_total", "per target", 2);
        labelled.labels = {{"provider", "openai"}, {"target", "t0"}, {"outcome", "ok"}};
        out.push_back(labelled);
        out.push_back(scalar_sample(MetricKind::gauge, "zarvex_breaker_entries", "entries", 3));
        out.push_back(latency_histogram_sample({"zarvex_request_latency_ms", "latency"}, "model", "gpt-4o", *latency));
    });
}

class OtlpDelivery : public testing::TestWithParam<Protocol> {};

// Sends one pair of spans, one log event and a set of metrics through a running exporter, then
// compares what the collector decoded with what went in. The same body runs for both protocols;
// from the log pointer on, just the path and content type checks depend on which server is behind
// it.
TEST_P(OtlpDelivery, SpansLogsAndMetricsReachTheCollector) {
    const Protocol protocol = GetParam();
    std::unique_ptr<test::HttpCollector> http;
    std::unique_ptr<test::GrpcCollector> grpc;
    std::string base;
    CollectorLog* log = nullptr;
    if (protocol == Protocol::http_protobuf) {
        http = std::make_unique<test::HttpCollector>();
        base = http->base();
        log = &http->log();
    } else {
        grpc = std::make_unique<test::GrpcCollector>();
        base = grpc->endpoint();
        log = &grpc->log();
    }
    OtlpSettings settings = fast_settings();
    settings.traces = signal(Signal::traces, protocol, base);
    settings.logs = signal(Signal::logs, protocol, base);
    settings.metrics = signal(Signal::metrics, protocol, base);
    auto exporter = start_otlp_export(settings, {"gateway", "node-7"}, {test_metrics()});
    ASSERT_NE(exporter, nullptr);
    ASSERT_TRUE(exporter->exports_traces() && exporter->exports_logs() && exporter->exports_metrics());
    ASSERT_NE(exporter->genai(), nullptr);

    SpanContext client;
    // Gives the trace id the bytes a0 to af and the span id 10 to 17, so the hex strings expected
    // below can be read off directly and a swapped byte would show.
    for (std::size_t i = 0; i < 16; ++i) client.trace_id[i] = static_cast<std::uint8_t>(0xa0 + i);
    for (std::size_t i = 0; i < 8; ++i) client.span_id[i] = static_cast<std::uint8_t>(0x10 + i);
    client.remote = true;
    client.trace_state = "vendor=1";
    // Fields given by name alone are declared without a value. The status code is filled in by
    // record, while "never.recorded" stays empty and must not show up as an attribute.
    Span root = Span::start_remote(client, span_names::gateway_request, kGatewayTraceTarget, SpanLevel::info,
                                   {{"http.route", std::string("/v1/chat/completions")}, "http.response.status_code",
                                    "never.recorded"});
    root.record("http.response.status_code", FieldValue(std::int64_t{200}));
    // "otel.kind" is expected to set the span's kind and then vanish from the attributes;
    // "error.type" is declared empty here and, once recorded, must turn the span's status into an
    // error.
    Span child = Span::start_child(root, span_names::upstream_request, kProxyTarget, SpanLevel::info,
                                   {{"otel.kind", std::string("client")}, {"gen_ai.provider.name", std::string("openai")},
                                    {"attempt", FieldValue(std::uint64_t{2})}, "error.type"});
    child.record("error.type", "5xx");
    child.end();
    root.end();

    core::log_warn("zarvex_gateway::cache", "redis unavailable; response cache misses",
                   {{"error", "connection refused"}, {"attempt", 2}});
    exporter->genai()->record("openai", "gpt-4o", 1.5, 0.2, 0.01);

    // Waits for one request of each signal while the exporter is still running, which shows that
    // the timers send without help from shutdown.
    ASSERT_TRUE(log->wait_for([](const std::vector<ExportSeen>& seen) {
        bool t = false, l = false, m = false;
        for (const auto& s : seen) {
            t |= s.signal == "traces";
            l |= s.signal == "logs";
            m |= s.signal == "metrics";
        }
        return t && l && m;
    }));
    // Flushes and stops the exporter, so the log no longer grows while the checks below read it
    // several times.
    exporter->shutdown();

    // Every request names its export service and carries the configured header.
    for (const auto& s : log->all()) {
        // Over gRPC the path is the full method name and the content type belongs to the
        // transport, so these two checks apply to HTTP alone.
        if (protocol == Protocol::http_protobuf) {
            EXPECT_EQ(s.path, "/v1/" + s.signal);
            bool protobuf = false;
            for (const auto& [k, v] : s.headers) protobuf |= k == "content-type" && v == "application/x-protobuf";
            EXPECT_TRUE(protobuf) << s.signal;
        }
        bool key = false;
        for (const auto& [k, v] : s.headers) key |= k == "x-collector-key" && v == "k-123";
        EXPECT_TRUE(key) << s.signal;
    }

    // Spans: ids, parent links from the trace context, kinds, attributes, status.
    const auto traces = log->of("traces");
    ASSERT_EQ(span_count(traces), 2u);
    // Reads just the first request, so both spans must have left in one batch; they end one right
    // after the other, and a batch holds up to 16.
    const json t = decode_otlp("traces", traces.front().body);
    const json& rs = t["resourceSpans"][0];
    EXPECT_EQ(attr(rs["resource"]["attributes"], "service.name"), json({{"stringValue", "zarvex"}}));
    EXPECT_EQ(attr(rs["resource"]["attributes"], "service.version"), json({{"stringValue", "0.1.0"}}));
    EXPECT_EQ(attr(rs["resource"]["attributes"], "zarvex.node.id"), json({{"stringValue", "node-7"}}));
    EXPECT_EQ(attr(rs["resource"]["attributes"], "zarvex.node.role"), json({{"stringValue", "gateway"}}));
    json root_span, child_span;
    // The conditional picks which variable is assigned to, so the order of the spans in the batch
    // does not matter.
    for (const auto& sp : rs["scopeSpans"][0]["spans"]) (sp["name"] == "gateway.request" ? root_span : child_span) = sp;
    EXPECT_EQ(root_span["traceId"], "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    // The parent is the remote client's span id, not a local one, which shows that the incoming
    // context was continued.
    EXPECT_EQ(root_span["parentSpanId"], "1011121314151617");
    EXPECT_EQ(root_span["spanId"], root.context().span_id_hex());
    EXPECT_EQ(root_span["traceState"], "vendor=1");
    EXPECT_EQ(root_span["kind"], "SPAN_KIND_SERVER");
    EXPECT_EQ(attr(root_span["attributes"], "http.route"), json({{"stringValue", "/v1/chat/completions"}}));
    // The protobuf JSON mapping writes 64-bit integers as strings, hence "200" and not 200. The
    // counts and timestamps below follow the same rule.
    EXPECT_EQ(attr(root_span["attributes"], "http.response.status_code"), json({{"intValue", "200"}}));
    EXPECT_EQ(attr(root_span["attributes"], "never.recorded"), nullptr);
    // Passes if the status is absent or present without a code: a span with no recorded error
    // leaves it unset.
    EXPECT_FALSE(root_span.contains("status") && root_span["status"].contains("code"));
    // Subtracting 1 turns the strict comparison into "not before", so a span that starts and ends
    // on the same clock tick still passes.
    EXPECT_GT(std::stoull(root_span["endTimeUnixNano"].get<std::string>()),
              std::stoull(root_span["startTimeUnixNano"].get<std::string>()) - 1);
    EXPECT_EQ(child_span["name"], "upstream.request");
    EXPECT_EQ(child_span["traceId"], root_span["traceId"]);
    EXPECT_EQ(child_span["parentSpanId"], root_span["spanId"]);
    EXPECT_EQ(child_span["kind"], "SPAN_KIND_CLIENT");
    EXPECT_EQ(child_span["status"]["code"], "STATUS_CODE_ERROR");
    EXPECT_EQ(attr(child_span["attributes"], "attempt"), json({{"intValue", "2"}}));
    EXPECT_EQ(attr(child_span["attributes"], "otel.kind"), nullptr);

    // Logs: severity, the target as the scope, the fields as attributes.
    bool found_log = false;
    // Events may be spread over several requests and scopes, so all of them are searched and
    // found_log proves that the expected one was met.
    for (const auto& s : log->of("logs")) {
        const json l = decode_otlp("logs", s.body);
        EXPECT_EQ(attr(l["resourceLogs"][0]["resource"]["attributes"], "service.name"), json({{"stringValue", "zarvex"}}));
        for (const auto& sl : l["resourceLogs"][0]["scopeLogs"]) {
            EXPECT_NE(sl["scope"]["name"], "zarvex_telemetry::otlp");  // the exporter's own events stay local
            if (sl["scope"]["name"] != "zarvex_gateway::cache") continue;
            const json& rec = sl["logRecords"][0];
            EXPECT_EQ(rec["severityNumber"], "SEVERITY_NUMBER_WARN");
            EXPECT_EQ(rec["severityText"], "WARN");
            EXPECT_EQ(rec["body"]["stringValue"], "redis unavailable; response cache misses");
            EXPECT_EQ(attr(rec["attributes"], "error"), json({{"stringValue", "connection refused"}}));
            // The number 2 given to the log call arrives as a string, unlike the span attribute of
            // the same name above, which keeps its integer type.
            EXPECT_EQ(attr(rec["attributes"], "attempt"), json({{"stringValue", "2"}}));
            EXPECT_TRUE(rec.contains("timeUnixNano"));
            found_log = true;
        }
    }
    EXPECT_TRUE(found_log);

    // Metrics: the last export holds every sample, the GenAI histograms included.
    const json m = decode_otlp("metrics", log->of("metrics").back().body);
    EXPECT_EQ(attr(m["resourceMetrics"][0]["resource"]["attributes"], "service.name"), json({{"stringValue", "zarvex"}}));
    const json* requests = find_metric(m, "zarvex_requests_total");
    ASSERT_NE(requests, nullptr);
    EXPECT_EQ((*requests)["description"], "requests");
    EXPECT_EQ((*requests)["sum"]["isMonotonic"], true);
    EXPECT_EQ((*requests)["sum"]["aggregationTemporality"], "AGGREGATION_TEMPORALITY_CUMULATIVE");
    // A whole-numbered sample is sent as asInt, which the JSON again shows as a string.
    EXPECT_EQ((*requests)["sum"]["dataPoints"][0]["asInt"], "7");
    const json* per_target = find_metric(m, "zarvex_target_requests_total");
    ASSERT_NE(per_target, nullptr);
    const json& dp = (*per_target)["sum"]["dataPoints"][0];
    EXPECT_EQ(attr(dp["attributes"], "provider"), json({{"stringValue", "openai"}}));
    EXPECT_EQ(attr(dp["attributes"], "outcome"), json({{"stringValue", "ok"}}));
    const json* gauge = find_metric(m, "zarvex_breaker_entries");
    ASSERT_NE(gauge, nullptr);
    EXPECT_EQ((*gauge)["gauge"]["dataPoints"][0]["asInt"], "3");
    const json* latency = find_metric(m, "zarvex_request_latency_ms");
    ASSERT_NE(latency, nullptr);
    const json& hp = (*latency)["histogram"]["dataPoints"][0];
    EXPECT_EQ(hp["count"], "4");
    // The sum is a double in the protocol, so it is compared as a number although the count beside
    // it is a string.
    EXPECT_EQ(hp["sum"], 20046);
    EXPECT_EQ(hp["explicitBounds"].size(), 13u);
    // One more bucket than bounds: the last takes what lies above the highest bound.
    ASSERT_EQ(hp["bucketCounts"].size(), 14u);
    // Buckets hold their own counts and are not cumulative as on a Prometheus page: 2 + 1 + 1
    // gives the total of 4.
    EXPECT_EQ(hp["bucketCounts"][2], "2");   // 3 ms: bound 5
    EXPECT_EQ(hp["bucketCounts"][5], "1");   // 40 ms: bound 50
    EXPECT_EQ(hp["bucketCounts"][13], "1");  // above 10000
    const json* duration = find_metric(m, "gen_ai.client.operation.duration");
    ASSERT_NE(duration, nullptr);
    EXPECT_EQ((*duration)["unit"], "s");
    const json& gp = (*duration)["histogram"]["dataPoints"][0];
    EXPECT_EQ(attr(gp["attributes"], "gen_ai.provider.name"), json({{"stringValue", "openai"}}));
    EXPECT_EQ(attr(gp["attributes"], "gen_ai.request.model"), json({{"stringValue", "gpt-4o"}}));
    // The first number passed to the GenAI record call, so the duration is kept in seconds without
    // scaling.
    EXPECT_EQ(gp["sum"], 1.5);
    // The same record call must feed these two histograms as well; their presence is all that is
    // checked.
    EXPECT_NE(find_metric(m, "gen_ai.server.time_to_first_token"), nullptr);
    EXPECT_NE(find_metric(m, "gen_ai.server.time_per_output_token"), nullptr);
}

// The names become part of the test names, where googletest accepts letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Protocols, OtlpDelivery, testing::Values(Protocol::http_protobuf, Protocol::grpc),
                         [](const auto& info) { return info.param == Protocol::grpc ? "Grpc" : "Http"; });

// Ends the span before returning, so by the time the call comes back it has been queued or counted
// as dropped. The tests below rely on this when they read the drop count without waiting.
Span ended_span(std::string_view name) {
    Span s = Span::start_child(Span(), name, kGatewayTraceTarget, SpanLevel::info);
    s.end();
    return s;
}

// Follows 17 spans: 4 sit in the held request, 8 fill the queue and 5 find it full. After the
// release 4 + 8 = 12 must arrive, so a dropped span is neither sent later nor counted twice.
TEST(OtlpExport, FullQueueDropsAndCountsWhileTheCollectorIsSlow) {
    test::HttpCollector collector;
    // Held before the exporter starts, so that even its first request is parked.
    collector.hold();
    OtlpSettings settings = fast_settings();
    // A queue of 8 and batches of 4: the four spans sent first make exactly one full batch.
    settings.span_batch = {8, 4, 10ms};
    settings.traces = signal(Signal::traces, Protocol::http_protobuf, collector.base());
    // Longer than the hold lasts; a timeout in between would resend the first batch and upset the
    // counts.
    settings.traces->timeout = 30s;
    auto exporter = start_otlp_export(settings, {"gateway", std::nullopt}, {});
    ASSERT_NE(exporter, nullptr);
    // The counters are not tied to one exporter, so the tests compare differences and not absolute
    // values.
    const auto before = dropped_count(Signal::traces, DropReason::queue_full);

    for (int i = 0; i < 4; ++i) ended_span("first");
    // The exporter now waits on the collector with its first batch.
    for (int i = 0; i < 500 && collector.requests_started() == 0; ++i) std::this_thread::sleep_for(10ms);
    // Makes sure the first batch has left the queue, without which fewer than 8 places would be
    // free for the next spans.
    ASSERT_EQ(collector.requests_started(), 1u);
    // The queue takes 8 more; the next 5 are dropped at once and counted.
    for (int i = 0; i < 13; ++i) ended_span("more");
    // Read straight after the loop: dropping happens on the thread that ends the span, which must
    // not wait for the collector.
    EXPECT_EQ(dropped_count(Signal::traces, DropReason::queue_full) - before, 5u);

    collector.release();
    exporter->shutdown();
    EXPECT_EQ(span_count(collector.log().of("traces")), 12u);
}

class OtlpCollectorDown : public testing::TestWithParam<Protocol> {};

// Points the exporter at a loopback port picked as free, so connections are expected to fail. The
// batch must be given up after its retries and counted, without disturbing the code that makes
// spans and logs.
TEST_P(OtlpCollectorDown, BatchesAreRetriedThenCountedAsDropped) {
    const std::string base = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    OtlpSettings settings = fast_settings();
    settings.traces = signal(Signal::traces, GetParam(), base);
    settings.logs = signal(Signal::logs, GetParam(), base);
    auto exporter = start_otlp_export(settings, {"gateway", std::nullopt}, {});
    ASSERT_NE(exporter, nullptr);
    const auto before = dropped_count(Signal::traces, DropReason::export_failed);
    for (int i = 0; i < 3; ++i) ended_span("lost");
    // Polls for up to ten seconds, as the drop is counted on the exporter's side once the last
    // attempt has failed.
    for (int i = 0; i < 1000 && dropped_count(Signal::traces, DropReason::export_failed) - before < 3; ++i)
        std::this_thread::sleep_for(10ms);
    // Counts spans and not batches: three lost spans add 3 even if they travelled in one request.
    EXPECT_EQ(dropped_count(Signal::traces, DropReason::export_failed) - before, 3u);
    EXPECT_EQ(exporter->exported_batches(Signal::traces), 0u);
    // Logging goes on as before.
    core::log_info("zarvex_gateway::server", "still serving");
    exporter->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Protocols, OtlpCollectorDown, testing::Values(Protocol::http_protobuf, Protocol::grpc),
                         [](const auto& info) { return info.param == Protocol::grpc ? "Grpc" : "Http"; });

// Runs each scripted answer sequence against one span. That span makes one batch, so the number of
// requests seen equals the number of attempts.
TEST(OtlpExport, RetriesOnlyRetryableAnswers) {
    struct Case {
        Protocol protocol;
        std::vector<unsigned> http;
        std::vector<int> grpc;
        // The exact number of requests expected, retries included.
        std::size_t requests;
        bool delivered;
    };
    // In the first case 503 and 429 are each retried and the third attempt gets 200, giving 3
    // requests and a delivered batch. In the second all three answers are retryable, but three
    // attempts are the limit. A single 400 or 500 ends the batch after one request.
    const Case cases[] = {
        {Protocol::http_protobuf, {503, 429, 200}, {}, 3, true},
        {Protocol::http_protobuf, {502, 504, 503}, {}, 3, false},  // attempts used up
        {Protocol::http_protobuf, {400}, {}, 1, false},
        {Protocol::http_protobuf, {500}, {}, 1, false},
        {Protocol::grpc, {}, {14, 0}, 2, true},   // UNAVAILABLE, then OK
        {Protocol::grpc, {}, {8, 0}, 2, true},    // RESOURCE_EXHAUSTED
        {Protocol::grpc, {}, {3}, 1, false},      // INVALID_ARGUMENT
        {Protocol::grpc, {}, {16}, 1, false},     // UNAUTHENTICATED
    };
    for (const auto& c : cases) {
        // New servers for every case, so neither leftover answers nor recorded requests carry over
        // to the next one.
        test::HttpCollector http;
        test::GrpcCollector grpc;
        http.script(c.http);
        grpc.script(c.grpc);
        CollectorLog& log = c.protocol == Protocol::grpc ? grpc.log() : http.log();
        OtlpSettings settings = fast_settings();
        settings.traces = signal(Signal::traces, c.protocol, c.protocol == Protocol::grpc ? grpc.endpoint() : http.base());
        auto exporter = start_otlp_export(settings, {"gateway", std::nullopt}, {});
        const auto before = dropped_count(Signal::traces, DropReason::export_failed);
        ended_span("once");
        // The result is not checked here because the size assertion below reports a shortfall with
        // its label.
        log.wait_for([&](const auto& seen) { return seen.size() >= c.requests; });
        exporter->shutdown();
        const std::string label = (c.protocol == Protocol::grpc ? "grpc " : "http ") + std::to_string(c.requests);
        const auto seen = log.all();
        // Compared for equality after shutdown, so a retry too many fails the case just as a
        // missing one does.
        ASSERT_EQ(seen.size(), c.requests) << label;
        // A retry must send the same bytes again, not a batch encoded anew.
        for (const auto& s : seen) EXPECT_EQ(s.body, seen.front().body) << label;
        EXPECT_EQ(exporter->exported_batches(Signal::traces), c.delivered ? 1u : 0u) << label;
        EXPECT_EQ(dropped_count(Signal::traces, DropReason::export_failed) - before, c.delivered ? 0u : 1u) << label;
    }
}

// Sets all waits to 60 seconds and stays below the batch size of 16, so neither time nor size can
// trigger a send. What arrives must therefore come from shutdown.
TEST(OtlpExport, ShutdownSendsWhatIsQueued) {
    test::HttpCollector collector;
    OtlpSettings settings = fast_settings();
    settings.span_batch = {64, 16, 60s};
    settings.log_batch = {64, 16, 60s};
    settings.metric_interval = 60s;
    settings.traces = signal(Signal::traces, Protocol::http_protobuf, collector.base());
    settings.logs = signal(Signal::logs, Protocol::http_protobuf, collector.base());
    settings.metrics = signal(Signal::metrics, Protocol::http_protobuf, collector.base());
    auto exporter = start_otlp_export(settings, {"gateway", std::nullopt}, {test_metrics()});
    for (int i = 0; i < 3; ++i) ended_span("queued");
    core::log_info("zarvex_gateway::server", "zarvex-gateway stopped");
    // Confirms that nothing left early; otherwise the checks after shutdown would prove little.
    EXPECT_TRUE(collector.log().all().empty());
    exporter->shutdown();
    EXPECT_EQ(span_count(collector.log().of("traces")), 3u);
    EXPECT_FALSE(collector.log().of("logs").empty());
    // Exactly one metrics request: the interval never elapsed, so this is the final export made by
    // shutdown.
    ASSERT_EQ(collector.log().of("metrics").size(), 1u);
    EXPECT_NE(find_metric(decode_otlp("metrics", collector.log().of("metrics")[0].body), "zarvex_requests_total"),
              nullptr);
    // After shutdown nothing is queued any more: spans and events stay local.
    ended_span("after");
    // No assertion follows; making spans and events with a stopped exporter simply has to return
    // normally.
    core::log_info("zarvex_gateway::server", "after shutdown");
}

// One span hangs in a held request and four wait behind it. When the deadline passes, all 1 + 4 =
// 5 must be counted as failed exports, so that spans given up at shutdown do not vanish unnoticed.
TEST(OtlpExport, ShutdownIsBoundedWhenTheCollectorHangs) {
    test::HttpCollector collector;
    collector.hold();
    OtlpSettings settings = fast_settings();
    settings.shutdown_timeout = 200ms;
    settings.traces = signal(Signal::traces, Protocol::http_protobuf, collector.base());
    // Far longer than the 200 ms shutdown limit, so it must be that limit, and not the request's
    // own timeout, that ends the wait.
    settings.traces->timeout = 60s;
    auto exporter = start_otlp_export(settings, {"gateway", std::nullopt}, {});
    const auto before = dropped_count(Signal::traces, DropReason::export_failed);
    ended_span("stuck");
    for (int i = 0; i < 500 && collector.requests_started() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The hung request must be under way before more spans are added, so that those end up queued
    // behind it.
    ASSERT_EQ(collector.requests_started(), 1u);
    for (int i = 0; i < 4; ++i) ended_span("behind");
    exporter->shutdown();  // returns once its deadline has passed, the hung export cut off
    EXPECT_EQ(dropped_count(Signal::traces, DropReason::export_failed) - before, 5u);
    collector.release();
}

TEST(OtlpExport, NothingIsStartedWithoutAnEndpointAndBadEndpointsAreReported) {
    // With no signal configured there is nothing to export, and the caller gets a null pointer
    // instead of an idle exporter.
    EXPECT_EQ(start_otlp_export(OtlpSettings{}, {"gateway", std::nullopt}, {}), nullptr);
    OtlpSettings settings = fast_settings();
    settings.traces = signal(Signal::traces, Protocol::http_protobuf, "not a url");
    // Set again because signal() has appended "/v1/traces", while the message is expected to quote
    // the endpoint exactly as given here.
    settings.traces->endpoint = "not a url";
    std::vector<std::string> errors;
    EXPECT_EQ(start_otlp_export(settings, {"gateway", std::nullopt}, {}, &errors), nullptr);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 tests for a prefix, which leaves the wording after the endpoint free
    // to differ.
    EXPECT_EQ(errors[0].rfind("traces: invalid OTLP endpoint 'not a url'", 0), 0u) << errors[0];
}

// ---- the control plane's meter provider ----

TEST(ControlMetricsExport, HistogramsAndRuntimeGaugesReachTheCollector) {
    // Configures the provider from a map of variables instead of the process environment. The
    // endpoint is the bare base, so "/v1/metrics" has to be added by the code under test, and the
    // blanks around the node id must be trimmed.
    test::HttpCollector collector;
    auto metrics = register_control_metrics(env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.base()},
                                                    {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
                                                    {"OTEL_METRIC_EXPORT_INTERVAL", "100"},
                                                    {"ZARVEX_NODE_ID", " cp-1 "}}),
                                            std::nullopt, RuntimeGaugeSource{3});
    ASSERT_NE(metrics, nullptr);
    // Statuses 200 and 204 fall into the same class, so these two requests share one series with a
    // count of 2; the PATCH answered with 404 makes the second series.
    record_control_request(metrics.get(), "/api/v1/config", "GET", 200, 2);
    record_control_request(metrics.get(), "/api/v1/config", "GET", 204, 3);
    record_control_request(metrics.get(), "unmatched", "PATCH", 404, 7000);
    metrics->snapshot_payload_bytes.record({"ok"}, 5000);
    // Any early export will do here, even one made before all values were recorded; the checks use
    // the last one.
    ASSERT_TRUE(collector.log().wait_for([](const auto& seen) {
        for (const auto& s : seen)
            if (s.path == "/v1/metrics") return true;
        return false;
    }));
    metrics.reset();  // stops the provider after a last export

    // Sums and buckets are taken from the final export made by the reset, which holds everything
    // recorded above.
    const json m = decode_otlp("metrics", collector.log().of("metrics").back().body);
    EXPECT_EQ(attr(m["resourceMetrics"][0]["resource"]["attributes"], "zarvex.node.role"), json({{"stringValue", "control"}}));
    EXPECT_EQ(attr(m["resourceMetrics"][0]["resource"]["attributes"], "service.instance.id"), json({{"stringValue", "cp-1"}}));
    EXPECT_EQ(m["resourceMetrics"][0]["scopeMetrics"][0]["scope"]["name"], "zarvex");
    const json* req = find_metric(m, "zarvex_control_request_ms");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ((*req)["unit"], "ms");
    EXPECT_EQ((*req)["description"], "control-plane API request latency, in milliseconds");
    const auto& points = (*req)["histogram"]["dataPoints"];
    ASSERT_EQ(points.size(), 2u);
    bool saw_get = false, saw_patch = false;
    for (const auto& p : points) {
        const auto& a = p["attributes"];
        // The checks below read attributes by position, so their number and order are pinned
        // first.
        ASSERT_EQ(a.size(), 3u);
        EXPECT_EQ(a[0]["key"], "http.route");
        EXPECT_EQ(a[1]["key"], "http.request.method");
        EXPECT_EQ(a[2]["key"], "http.response.status_class");
        if (a[1]["value"]["stringValue"] == "GET") {
            saw_get = true;
            EXPECT_EQ(a[2]["value"]["stringValue"], "2xx");
            EXPECT_EQ(p["count"], "2");
            EXPECT_EQ(p["explicitBounds"][1], 2.5);
            // 2 ms falls in bucket 1, up to 2.5, and 3 ms in the one after it; a total count alone
            // would not catch a wrong bound.
            EXPECT_EQ(p["bucketCounts"][1], "1");
            EXPECT_EQ(p["bucketCounts"][2], "1");
        } else {
            saw_patch = true;
            EXPECT_EQ(a[0]["value"]["stringValue"], "unmatched");
            EXPECT_EQ(a[2]["value"]["stringValue"], "4xx");
            EXPECT_EQ(p["bucketCounts"][12], "1");  // above 5000
        }
    }
    // Needed because the loop's else branch takes any other method, and two GET points would
    // otherwise pass unnoticed.
    EXPECT_TRUE(saw_get && saw_patch);
    const json* payload = find_metric(m, "zarvex_snapshot_payload_bytes");
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ((*payload)["unit"], "By");
    const auto& payload_points = (*payload)["histogram"]["dataPoints"];
    ASSERT_EQ(payload_points.size(), 1u);
    // Compares the whole list, so an extra attribute fails too. json::array is spelled out because
    // nlohmann may read nested braces of key and value pairs as an object.
    EXPECT_EQ(payload_points[0]["attributes"],
              json::array({{{"key", "outcome"}, {"value", {{"stringValue", "ok"}}}}}));
    // A histogram without recordings is left out of the export rather than sent with zero counts.
    EXPECT_EQ(find_metric(m, "zarvex_snapshot_build_ms"), nullptr);  // nothing recorded yet
    const json* workers = find_metric(m, "zarvex_runtime_worker_threads");
    ASSERT_NE(workers, nullptr);
    // The 3 given to RuntimeGaugeSource above.
    EXPECT_EQ((*workers)["gauge"]["dataPoints"][0]["asInt"], "3");
    EXPECT_NE(find_metric(m, "zarvex_runtime_busy_ms_total"), nullptr);
}

// An unusable endpoint must give a null result and one explanatory message, with no exception
// reaching the caller.
TEST(ControlMetricsExport, AnExporterThatCannotBeBuiltIsReportedOnStandardError) {
    // Starts before the registration call, since the message is written while that call runs.
    testing::internal::CaptureStderr();
    auto metrics = register_control_metrics(env_of({{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "bogus endpoint"},
                                                    {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(metrics, nullptr);
    // A prefix check again. The endpoint is quoted without an added path, because the variable
    // specific to metrics is used as it stands.
    EXPECT_EQ(err.rfind("zarvex: OTLP metric exporter init failed, metrics stay local: invalid OTLP endpoint 'bogus endpoint'", 0),
              0u)
        << err;
    EXPECT_EQ(err.back(), '\n');
}

}  // namespace
}  // namespace zarvex::telemetry::otlp
