// The engine-metrics scraper against engines scripted as real HTTP servers on loopback.

#include <gtest/gtest.h>

#include <atomic>

#include "gateway/routing/select_target.hpp"
#include "gateway/signals/engine_metrics.hpp"
#include "signals_harness.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::signals;
namespace {

using namespace signals_test;
using test::awaitable;

// Builds a handler that gives the same reply to every request. A positive delay is slept before
// the reply exists, so the client gets no response head until it has passed, which is what a time
// limit on the head needs in order to trip.
test::HttpServer::Handler page(unsigned status, std::string body, std::chrono::milliseconds delay = {}) {
    return [status, body, delay](const test::Request&) -> awaitable<test::Reply> {
        if (delay.count() > 0) co_await test::sleep_for(delay);
        co_return test::text_reply(status, body);
    };
}

// A default-constructed record is what a sweep must store for a failed scrape. The tests compare
// against it as a whole instead of checking one flag.
const runtime::EngineMetrics kDown{};

TEST(EngineMetricsScraper, OneSweepGivesEachProviderItsRecordOrTheDownRecord) {
    Harness harness("");
    Harness* h = &harness;
    test::HttpServer good(h->io, page(200,
                                      "# TYPE vllm:num_requests_waiting gauge\n"
                                      "vllm:num_requests_waiting{model=\"a\"} 3\n"
                                      "vllm:num_requests_waiting{model=\"b\"} 4\n"
                                      "vllm:num_requests_running 2 1700000000\n"
                                      "vllm:gpu_cache_usage_perc 42\n"));
    test::HttpServer missing(h->io, page(404, "not found"));
    // The page itself is valid, so only its lateness can turn this provider's record into the down
    // record.
    test::HttpServer slow(h->io, page(200, "vllm:num_requests_waiting 9\n", std::chrono::milliseconds(1600)));
    // One provider per outcome: a good page, an error status, a late head and a connection
    // expected to be refused. The differing base endings also exercise how the metrics URL is
    // joined.
    h->reconfigure(provider_entry("good", good.url("/v1/")) + provider_entry("missing", missing.url("/base//")) +
                       provider_entry("slow", slow.url("")) + provider_entry("refused", "http://127.0.0.1:1"),
                   2);
    // The map a gateway started with scraping enabled holds.
    h->state.engine_signals = std::make_shared<runtime::EngineSignalsCell>(runtime::EngineMetricsMap{});
    core::config::MetricsScrapeConfig scrape;
    scrape.enabled = true;
    scrape.timeout_secs = 0;

    // Named outside the awaited call (GCC 12 and temporaries in awaited expressions).
    const ScrapeSettings settings = scrape_settings(scrape);
    test::run(h->io,
              [&]() -> awaitable<void> { co_await run_metrics_sweep(state::engine_scraper_handles(h->state), settings); });
    const auto map = h->state.engine_signals->load();
    ASSERT_EQ(map->size(), 4u);
    const runtime::EngineMetrics& g = map->at("good");
    EXPECT_EQ(g.queue_depth, 7u) << "samples of two label sets add up";
    EXPECT_EQ(g.running_requests, 2u) << "the timestamp after the value is ignored";
    // 42 percent is stored as the fraction 0.42, compared without a tolerance.
    EXPECT_EQ(g.kv_cache_utilization, 0.42);
    // The page has no throughput sample, and an absent metric stays empty instead of becoming
    // zero.
    EXPECT_EQ(g.generation_throughput, std::nullopt);
    EXPECT_TRUE(g.scrape_up);
    EXPECT_EQ(map->at("missing"), kDown) << "404";
    EXPECT_EQ(map->at("slow"), kDown) << "the head came after the 1 s limit (0 is taken as 1)";
    EXPECT_EQ(map->at("refused"), kDown);
    // One and not four: the counter does not go up once per provider asked.
    EXPECT_EQ(h->counter(metrics::Counter::metrics_scrapes_total), 1u);
    ASSERT_EQ(good.requests().size(), 1u);
    EXPECT_EQ(good.requests()[0].target(), "/v1/metrics") << "trailing slashes go, the path is appended";
    EXPECT_EQ(good.requests()[0].method(), test::http::verb::get);
    ASSERT_EQ(missing.requests().size(), 1u);
    EXPECT_EQ(missing.requests()[0].target(), "/base/metrics");
    // The load is the queue depth alone; adding the 2 running requests would give 9. A down
    // provider reads as 0, the same figure an idle one would give.
    EXPECT_EQ(routing::engine_load_for_provider(h->state.engine_signals.get(), "good"), 7u);
    EXPECT_EQ(routing::engine_load_for_provider(h->state.engine_signals.get(), "missing"), 0u);

    // A provider dropped by a snapshot leaves the map at the next sweep.
    h->reconfigure(provider_entry("good", good.url("/v1/")), 3);
    const ScrapeSettings defaults;
    test::run(h->io,
              [&]() -> awaitable<void> { co_await run_metrics_sweep(state::engine_scraper_handles(h->state), defaults); });
    // The map has to be loaded again, because the pointer taken after the first sweep is not the
    // view to check for the second one's result.
    const auto after = h->state.engine_signals->load();
    ASSERT_EQ(after->size(), 1u);
    EXPECT_TRUE(after->count("good"));
    EXPECT_EQ(h->counter(metrics::Counter::metrics_scrapes_total), 2u);
}

TEST(EngineMetricsScraper, DisabledStartsNothingAndRoutesSeeNoLoad) {
    Harness h("");
    test::HttpServer engine(h.io, page(200, "vllm:num_requests_waiting 5\n"));
    auto config = parse_config(provider_entry("e", engine.url("")));
    h.reconfigure(provider_entry("e", engine.url("")), 2);
    EXPECT_FALSE(h.state.engine_signals) << "no map without metrics_scrape.enabled";
    // A null stop signal is accepted here. The config lacks a metrics_scrape section, so the call
    // has to return without scheduling a sweep.
    start_metrics_scraper(config, state::engine_scraper_handles(h.state), h.io.get_executor(), nullptr);
    // An enabled scraper sweeps at once, so 200 ms of running the context is enough for an
    // unwanted request to reach the engine.
    h.io.run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(engine.requests().empty());
    // The cell pointer is null here, and routing must read that as a load of 0.
    EXPECT_EQ(routing::engine_load_for_provider(h.state.engine_signals.get(), "e"), 0u);
    EXPECT_EQ(h.counter(metrics::Counter::metrics_scrapes_total), 0u);
}

TEST(EngineMetricsScraper, TaskSweepsAtOnceThenEachPeriodUntilTheStop) {
    Harness h("");
    test::HttpServer engine(h.io, page(200, "sglang:num_queue_reqs 2\n"));
    const std::string config_text =
        "[metrics_scrape]\nenabled = true\ninterval_secs = 0\n" + provider_entry("e", engine.url(""));
    h.reconfigure(config_text, 2);
    // The cell has to be in place before the handles are taken from the state for the task.
    h.state.engine_signals = std::make_shared<runtime::EngineSignalsCell>(runtime::EngineMetricsMap{});
    net::StopSignal stop;
    start_metrics_scraper(parse_config(config_text), state::engine_scraper_handles(h.state), h.io.get_executor(), &stop);
    // Sweeps fall at about 0 and 1000 ms. Looking at 400 and then 1400 ms keeps each check well
    // away from a sweep, so small timing shifts do not change the counts.
    h.io.run_for(std::chrono::milliseconds(400));
    EXPECT_EQ(h.counter(metrics::Counter::metrics_scrapes_total), 1u) << "the first sweep runs at once, the next after 1 s";
    EXPECT_EQ(h.state.engine_signals->load()->at("e").queue_depth, 2u);
    h.io.run_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(h.counter(metrics::Counter::metrics_scrapes_total), 2u) << "interval_secs 0 is taken as 1";
    stop.request();
    // This runs to about 2900 ms, past the 2000 ms mark where a third sweep would have fallen
    // without the stop.
    h.io.run_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(h.counter(metrics::Counter::metrics_scrapes_total), 2u) << "no sweep after the stop";
}

}  // namespace
}  // namespace zarvex::gateway
