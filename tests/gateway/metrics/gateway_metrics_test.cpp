// The gateway's metrics on the page: every metric named and explained as the golden page
// says (tests/gateway/metrics/data/metrics_page.golden, written independently of the
// tables), the blocks of the other owners after it, and the families' bookkeeping.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/signals/signal_metrics.hpp"
#include "proxy/upstream/upstream_metrics.hpp"
#include "support/prometheus_page.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::metrics;
namespace {

using telemetry::GenAiRecorder;
using telemetry::MetricKind;
using telemetry::MetricSample;
using telemetry::MetricsRegistry;
using test::Page;
using test::parse_page;
using test::value_of;

// Opens in binary mode so that line ends reach the comparison unchanged. A file that cannot be
// opened gives an empty string, not an error, so the caller has to check for it.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The blocks in the order the gateway registers them: its own metrics, the upstream engine
// gauges, the upstream pool, cache telemetry, the routing strategies.
struct Blocks {
    std::vector<signals::EngineGaugeRow> engines;
    std::optional<proxy::ConnectionCounts> connections;
    std::vector<proxy::EgressProxySample> egress;
    std::vector<signals::CacheTelemetryRow> cache;
    std::vector<MetricSample> adaptive;
};

// Renders one page from a fresh registry. The collectors hold `b` by reference and read it while
// the page is rendered, which ends before the return, so a temporary `Blocks` is enough. The order
// of the `add` calls is the order of the blocks, which the golden page and the order checks below
// depend on.
std::string page_of(const std::shared_ptr<GatewayMetrics>& m, const Blocks& b) {
    MetricsRegistry registry;
    registry.add(m);
    registry.add(signals::engine_gauge_collector([&] { return b.engines; }));
    registry.add(telemetry::make_collector([&](std::vector<MetricSample>& out) {
        for (auto& s : proxy::egress_samples(b.connections, b.egress)) out.push_back(std::move(s));
    }));
    registry.add(signals::cache_telemetry_collector([&] { return b.cache; }));
    registry.add(telemetry::make_collector([&](std::vector<MetricSample>& out) {
        out.insert(out.end(), b.adaptive.begin(), b.adaptive.end());
    }));
    return render_metrics_page(registry);
}

// Fills each counter and gauge, the labelled families and every block, then compares the whole
// text, so a changed name, help text, value, order or space fails it. A deliberate change to the
// page needs the same change in the golden file.
TEST(GatewayMetricsPage, IsByteForByteTheGoldenPage) {
    auto m = std::make_shared<GatewayMetrics>();
    // Each counter gets its own nonzero value (1, 4, 7, ...), so two rows swapped in the table
    // show up as wrong values under their names.
    for (std::size_t i = 0; i < kCounterCount; ++i) m->add(static_cast<Counter>(i), i * 3 + 1);
    for (std::size_t i = 0; i < kGaugeCount; ++i) m->set(static_cast<Gauge>(i), i + 100);
    record_keyed_outcome(*m, "openai", "gpt-4o", true);
    record_keyed_outcome(*m, "openai", "gpt-4o", false);
    record_keyed_outcome(*m, "anthropic", "claude", true);
    // A quote, a backslash and a line break are the characters a Prometheus label value must
    // escape, here all in one value.
    record_keyed_outcome(*m, "we\"ird\\prov\nider", "t", false);
    record_variant_outcome(*m, "chat", "canary", true);
    record_variant_outcome(*m, "chat", "base", false);
    record_route_decision(*m, "auto", "small", "mini", "selected");
    record_route_decision(*m, "auto", "large", "big", "fallback");
    // Time to first token is half the latency in integer division: 0, 0, 1, 1, 3, 5000, 5000,
    // 35000. Several values sit on or next to a bucket bound, where an off-by-one would move a
    // count.
    for (unsigned v : {0u, 1u, 2u, 3u, 7u, 10000u, 10001u, 70000u}) record_keyed_histograms(*m, "openai", "gpt", v, v / 2, 0);
    record_keyed_histograms(*m, "anthropic", "claude", 250, 40, 0);
    Blocks b;
    // The first engine reports no throughput and the second no cache utilization, so each of those
    // gauges gets one sample. The second is also down, which still gives a sample of 0.
    b.engines = {{"vllm-a", 3, 2, 0.5, std::nullopt, true}, {"vllm-b", 0, 0, std::nullopt, 12.5, false}};
    b.cache = {{"vllm-a", "vllm", 9}, {"lm", "lmcache", 0}};
    b.connections = proxy::ConnectionCounts{5, 1};
    b.egress = {{"openai", "proxy-0", 7, 2, false}, {"openai", "${CORP_PROXY}", 0, 3, true}};
    MetricSample s;
    s.kind = MetricKind::gauge;
    s.name = "zarvex_adaptive_weight";
    s.help = "adaptive routing weight";
    s.labels = {{"target", "a"}};
    s.value = 0.75;
    b.adaptive = {s};
    const std::string golden = read_file(std::string(ZARVEX_SOURCE_DIR) + "/tests/gateway/metrics/data/metrics_page.golden");
    ASSERT_FALSE(golden.empty());
    const std::string page = page_of(m, b);
    EXPECT_EQ(page, golden);
    EXPECT_NO_THROW(parse_page(page));
}

TEST(GatewayMetricsPage, EveryMetricParsesBackWithItsValue) {
    auto mp = std::make_shared<GatewayMetrics>();
    GatewayMetrics& m = *mp;
    m.inc(Counter::requests_total);
    m.add(Counter::pii_entities_redacted_total, 7);
    m.set(Gauge::config_version, 42);
    record_keyed_outcome(m, "openai", "gpt-4o", true);
    record_keyed_outcome(m, "openai", "gpt-4o", true);
    record_keyed_outcome(m, "openai", "gpt-4o", false);
    record_variant_outcome(m, "chat", "canary", true);
    record_route_decision(m, "auto", "small", "mini", "selected");
    // A label value with every character that needs escaping.
    record_keyed_outcome(m, "we\"ird\\prov\nider", "t", false);
    for (std::uint32_t v : {0u, 1u, 2u, 3u, 10000u, 10001u, 70000u}) record_keyed_histograms(m, "openai", "gpt", v, v / 2, 0);

    const Page page = parse_page(page_of(mp, {}));

    // Goes through the table itself, so a row added to it is covered at once. Counters this test
    // does not touch must be on the page too.
    for (std::size_t i = 0; i < kCounterCount; ++i) {
        const std::string name(kCounterRows[i].name);
        ASSERT_TRUE(page.families.count(name)) << name;
        EXPECT_EQ(page.families.at(name).type, "counter");
        EXPECT_EQ(name.rfind("zarvex_", 0), 0u);
        EXPECT_EQ(name.substr(name.size() - 6), "_total");
    }
    for (std::size_t i = 0; i < kGaugeCount; ++i) {
        const std::string name(kGaugeRows[i].name);
        ASSERT_TRUE(page.families.count(name)) << name;
        EXPECT_EQ(page.families.at(name).type, "gauge");
    }
    EXPECT_EQ(value_of(page, "zarvex_requests_total"), 1);
    EXPECT_EQ(value_of(page, "zarvex_pii_entities_redacted_total"), 7);
    EXPECT_EQ(value_of(page, "zarvex_config_version"), 42);
    EXPECT_EQ(page.families.at("zarvex_target_requests_total").help, "proxied requests per upstream target by outcome");
    EXPECT_EQ(value_of(page, "zarvex_target_requests_total", {{"provider", "openai"}, {"target", "gpt-4o"}, {"outcome", "ok"}}), 2);
    EXPECT_EQ(value_of(page, "zarvex_target_requests_total", {{"provider", "openai"}, {"target", "gpt-4o"}, {"outcome", "error"}}), 1);
    EXPECT_EQ(value_of(page, "zarvex_target_requests_total",
                       {{"provider", "we\"ird\\prov\nider"}, {"target", "t"}, {"outcome", "error"}}),
              1);
    EXPECT_EQ(value_of(page, "zarvex_complexity_route_requests_total",
                       {{"model", "auto"}, {"tier", "small"}, {"route", "mini"}, {"outcome", "selected"}}),
              1);
    EXPECT_EQ(value_of(page, "zarvex_variant_requests_total", {{"model", "chat"}, {"variant", "canary"}, {"outcome", "ok"}}), 1);

    // Latency buckets: 0 and 1 fall in le=1, 2 in le=2, 3 in le=5, 10000 in le=10000; the two
    // values above the last bound count only in _count and _sum.
    const auto& lat = page.families.at("zarvex_request_latency_ms");
    EXPECT_EQ(lat.type, "histogram");
    // Buckets are cumulative: each holds the observations of the smaller bounds as well, so the
    // counts go 2, 3, 4 and not 2, 1, 1.
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "1"}}, "_bucket"), 2);
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "2"}}, "_bucket"), 3);
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "5"}}, "_bucket"), 4);
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "5000"}}, "_bucket"), 4);
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "10000"}}, "_bucket"), 5);
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}, {"le", "+Inf"}}, "_bucket"), 7);
    EXPECT_EQ(value_of(page, "zarvex_request_latency_ms", {{"model", "gpt"}}, "_sum"), 0 + 1 + 2 + 3 + 10000 + 10001 + 70000);
    EXPECT_EQ(value_of(page, "zarvex_request_ttft_ms", {{"model", "gpt"}}, "_count"), 7);
}

TEST(GatewayMetricsPage, BlocksFollowTheGatewayMetricsOneGroupPerGauge) {
    auto m = std::make_shared<GatewayMetrics>();
    Blocks blocks;
    blocks.engines = {{"vllm-a", 3, 2, 0.5, std::nullopt, true}, {"vllm-b", 0, 0, std::nullopt, 12.5, false}};
    // The ages are now minus the time of the reading, in milliseconds: 10999 - 1000 = 9999, cut to
    // 9 whole seconds. In the second row the reading is 4 seconds ahead of the clock, which must
    // give 0.
    blocks.cache = {{"vllm-a", "vllm", signals::telemetry_age_seconds(10'999, 1'000)},
                              {"lm", "lmcache", signals::telemetry_age_seconds(1'000, 5'000)}};
    blocks.connections = proxy::ConnectionCounts{5, 1};
    blocks.egress = {{"openai", "proxy-0", 7, 2, false}, {"openai", "${CORP_PROXY}", 0, 3, true}};

    const std::string text = page_of(m, blocks);
    const Page page = parse_page(text);
    EXPECT_EQ(value_of(page, "zarvex_upstream_queue_depth", {{"provider", "vllm-a"}}), 3);
    EXPECT_EQ(value_of(page, "zarvex_upstream_kv_cache_utilization", {{"provider", "vllm-a"}}), 0.5);
    // The engine without a reading has no sample at all; a 0 would look like an empty cache.
    EXPECT_EQ(page.families.at("zarvex_upstream_kv_cache_utilization").samples.at("").size(), 1u);
    EXPECT_EQ(value_of(page, "zarvex_upstream_generation_throughput_tokens_per_second", {{"provider", "vllm-b"}}), 12.5);
    EXPECT_EQ(value_of(page, "zarvex_upstream_scrape_up", {{"provider", "vllm-b"}}), 0);
    EXPECT_EQ(value_of(page, "zarvex_cache_telemetry_age_seconds", {{"provider", "vllm-a"}, {"source", "vllm"}}), 9);
    EXPECT_EQ(value_of(page, "zarvex_cache_telemetry_age_seconds", {{"provider", "lm"}, {"source", "lmcache"}}), 0);
    EXPECT_EQ(value_of(page, "zarvex_upstream_connections_total"), 5);
    EXPECT_EQ(value_of(page, "zarvex_upstream_connect_errors_total"), 1);
    EXPECT_EQ(value_of(page, "zarvex_egress_proxy_requests_total", {{"provider", "openai"}, {"proxy", "proxy-0"}, {"outcome", "ok"}}), 7);
    // The proxy's name goes into the label as given, with its dollar sign and braces, and is not
    // expanded.
    EXPECT_EQ(value_of(page, "zarvex_egress_proxy_requests_total", {{"provider", "openai"}, {"proxy", "${CORP_PROXY}"}, {"outcome", "error"}}),
              3);
    EXPECT_EQ(value_of(page, "zarvex_egress_proxy_quarantined", {{"provider", "openai"}, {"proxy", "${CORP_PROXY}"}}), 1);
    // Order: the registry first, then the engine block, egress, cache telemetry.
    auto at = [&](const std::string& n) { return std::find(page.order.begin(), page.order.end(), n) - page.order.begin(); };
    // A name not found gets the position after the last one, so a missing left-hand name fails the
    // check; the right-hand names were already read above.
    EXPECT_LT(at("zarvex_usage_records_queued"), at("zarvex_upstream_queue_depth"));
    EXPECT_LT(at("zarvex_upstream_scrape_up"), at("zarvex_upstream_connections_total"));
    EXPECT_LT(at("zarvex_upstream_connections_total"), at("zarvex_cache_telemetry_age_seconds"));

    // No engines: none of the five gauges at all.
    const Page bare = parse_page(page_of(m, {}));
    EXPECT_FALSE(bare.families.count("zarvex_upstream_queue_depth"));
    EXPECT_FALSE(bare.families.count("zarvex_egress_proxy_quarantined"));
}

// Four threads race on one plain counter and on creating and counting the same labelled series. A
// lost update or a series created twice would show in the totals or in the number of series.
TEST(GatewayMetrics, ConcurrentIncrementsAreAllCounted) {
    GatewayMetrics m;
    constexpr int kThreads = 4, kPer = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i) {
                m.inc(Counter::requests_total);
                // `i % 3` gives the targets t0, t1 and t2, and the parity of `i + t` the outcome,
                // so every thread reaches all 3 * 2 = 6 series and neighbouring threads start with
                // opposite outcomes.
                record_keyed_outcome(m, "p", "t" + std::to_string(i % 3), (i + t) % 2 == 0);
            }
        });
    }
    // All threads must end before the counts are read; they also use `m` by reference.
    for (auto& th : threads) th.join();
    EXPECT_EQ(m.get(Counter::requests_total), std::uint64_t{kThreads * kPer});
    std::uint64_t total = 0;
    for (const auto& [labels, v] : m.target_requests().series()) total += v->load();
    EXPECT_EQ(total, std::uint64_t{kThreads * kPer});
    EXPECT_EQ(m.target_requests().size(), 6u);
}

TEST(GatewayMetrics, GenAiRecorderIsSetOnceAndGetsSeconds) {
    struct Rec : GenAiRecorder {
        int calls = 0;
        double latency = 0, ttft = 0;
        std::optional<double> tpot;
        void record(std::string_view, std::string_view, double l, double t, std::optional<double> p) override {
            ++calls;
            latency = l;
            ttft = t;
            tpot = p;
        }
    };
    GatewayMetrics m;
    auto rec = std::make_shared<Rec>();
    EXPECT_TRUE(m.set_genai_recorder(rec));
    // The second recorder is refused and the first stays in place, as the next call shows by
    // reaching `rec`.
    EXPECT_FALSE(m.set_genai_recorder(std::make_shared<Rec>()));
    // 1500 ms and 500 ms become 1.5 and 0.5 s. Eleven tokens have ten gaps after the first, so the
    // time per token is (1.5 - 0.5) / (11 - 1) = 0.1 s.
    record_keyed_histograms(m, "p", "m", 1500, 500, 11);
    EXPECT_EQ(rec->calls, 1);
    EXPECT_DOUBLE_EQ(rec->latency, 1.5);
    EXPECT_DOUBLE_EQ(rec->ttft, 0.5);
    ASSERT_TRUE(rec->tpot);
    EXPECT_DOUBLE_EQ(*rec->tpot, 0.1);
    // One token has no gap to divide by, so the value is absent instead of infinite.
    record_keyed_histograms(m, "p", "m", 10, 5, 1);
    EXPECT_FALSE(rec->tpot);
    // With recording off the third call must not reach the recorder: the count stays at 2.
    m.set_otel_recording(false);
    record_keyed_histograms(m, "p", "m", 10, 5, 1);
    EXPECT_EQ(rec->calls, 2);
}

}  // namespace
}  // namespace zarvex::gateway
