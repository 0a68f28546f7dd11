/*
 * Polls the providers' metrics pages in turn and publishes the readings as one map per sweep.
 * `run_metrics_scraper` paces the sweeps; each sweep copies the current provider list, fetches and
 * parses page after page, and swaps the finished map in at the end. A provider that cannot be read
 * still gets an entry, so one failure does not end the sweep. The runtime and upstream pool
 * handles must be set, while the engine map and the counters may be null.
 */
#include "gateway/signals/engine_metrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "gateway/signals/prometheus_text.hpp"
#include "gateway/signals/signal_task.hpp"
#include "proxy/upstream/egress.hpp"

namespace zarvex::gateway::signals {

namespace asio = boost::asio;

namespace {

using namespace std::string_view_literals;

// The names one gauge goes by in different engines. The whole list goes to `sum_metric_samples`,
// so a new engine's name is added here and needs no parsing code.
constexpr std::array kQueueDepth = {"vllm:num_requests_waiting"sv, "sglang:num_queue_reqs"sv, "num_requests_waiting"sv,
                                    "tgi_queue_size"sv};
constexpr std::array kRunning = {"vllm:num_requests_running"sv, "sglang:num_running_reqs"sv, "num_requests_running"sv,
                                 "tgi_batch_current_size"sv};
constexpr std::array kKvCache = {"vllm:gpu_cache_usage_perc"sv, "sglang:token_usage"sv, "gpu_cache_usage_perc"sv};
constexpr std::array kThroughput = {"vllm:avg_generation_throughput_toks_per_s"sv, "sglang:gen_throughput"sv,
                                    "avg_generation_throughput_toks_per_s"sv};

// An engine page beyond this is not read: the sweep records the provider as down.
constexpr std::size_t kMaxPageBytes = 16 * 1024 * 1024;

// A sum as a count: rounded half away from zero, saturated; 0 when absent or not above 0.
std::uint64_t count_of(std::optional<double> sum) {
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // gives 0 and never reaches the cast.
    if (!sum || !(*sum > 0)) return 0;
    const double r = std::round(*sum);
    // The limit is 2^64, the first double too large for the result type; casting it or anything
    // above would be undefined. So 2.5 gives 3, 0.4 gives 0 and infinity gives the maximum.
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

std::optional<double> non_negative(std::optional<double> sum) {
    if (!sum || *sum < 0) return std::nullopt;  // -0.0 is kept
    return sum;
}

asio::awaitable<runtime::EngineMetrics> scrape_engine(proxy::UpstreamClientPool& pool,
                                                      const core::config::ProviderConfig& provider,
                                                      const ScrapeSettings& settings) {
    runtime::EngineMetrics down;
    auto client = proxy::select_egress_client(pool, provider);
    if (!client) co_return down;
    net::HttpRequest request;
    request.url = engine_metrics_url(provider.api_base, settings.path);
    // The timeout applies to this step and again to the body, so with 2 s one provider can hold
    // the sweep for about 4 s.
    auto response = co_await request_within(*client, std::move(request), settings.timeout);
    if (!response || response->status() < 200 || response->status() > 299) co_return down;
    // The body is bounded as well, so one stalled engine cannot hold the sweep for good.
    auto text = co_await read_text_within(*response, kMaxPageBytes, settings.timeout);
    if (!text) co_return down;
    co_return parse_engine_metrics(*text);
}

}  // namespace

runtime::EngineMetrics parse_engine_metrics(std::string_view text) {
    runtime::EngineMetrics m;
    m.queue_depth = count_of(sum_metric_samples(text, kQueueDepth));
    m.running_requests = count_of(sum_metric_samples(text, kRunning));
    // A reading of 45 becomes 0.45, while 0.45 and exactly 1 (a full cache) stay as they are.
    // Without a usable sample the field keeps its default.
    if (auto kv = non_negative(sum_metric_samples(text, kKvCache))) m.kv_cache_utilization = *kv > 1.0 ? *kv / 100.0 : *kv;
    m.generation_throughput = non_negative(sum_metric_samples(text, kThroughput));
    // Set for any text received: a page with none of the known names is still up, with counts of
    // 0.
    m.scrape_up = true;
    return m;
}

std::string engine_metrics_url(std::string_view api_base, std::string_view path) {
    while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
    // A base ending in "v1//" with the path "/metrics" gives "v1/metrics". No slash is added when
    // `path` lacks one.
    std::string url(api_base);
    url += path;
    return url;
}

void publish_engine_metrics(runtime::EngineSignalsCell* cell, runtime::EngineMetricsMap map) {
    if (cell) cell->store(std::move(map));
}

ScrapeSettings scrape_settings(const core::config::MetricsScrapeConfig& config) {
    // Seconds beyond a day are taken as a day: the settings only pace a background sweep.
    constexpr std::uint64_t kMaxSecs = 86400;
    ScrapeSettings s;
    s.path = config.path;
    // The lower bound keeps the task from sweeping without a pause: 0 becomes 1 s, and 100000
    // becomes 86400 s.
    s.interval = std::chrono::seconds(std::clamp<std::uint64_t>(config.interval_secs, 1, kMaxSecs));
    s.timeout = std::chrono::seconds(std::clamp<std::uint64_t>(config.timeout_secs, 1, kMaxSecs));
    return s;
}

asio::awaitable<void> run_metrics_sweep(const EngineScraperHandles& handles, const ScrapeSettings& settings) {
    std::vector<core::config::ProviderConfig> providers;
    {
        // The providers are copied so that the runtime is released before the first network wait;
        // a slow sweep then does not keep a replaced runtime alive.
        const auto runtime = handles.runtime->load();
        providers.reserve(runtime->providers.size());
        for (const auto& [name, provider] : runtime->providers) providers.push_back(provider);
    }
    runtime::EngineMetricsMap map;
    for (const auto& provider : providers) {
        runtime::EngineMetrics m = co_await scrape_engine(*handles.upstream_pool, provider, settings);
        map.insert_or_assign(provider.name, std::move(m));
    }
    // The map is replaced whole, so readers see no half-finished sweep, and providers gone from
    // the runtime drop out.
    publish_engine_metrics(handles.engine_signals.get(), std::move(map));
    if (handles.metrics) handles.metrics->inc(metrics::Counter::metrics_scrapes_total);
}

asio::awaitable<void> run_metrics_scraper(EngineScraperHandles handles, ScrapeSettings settings, net::StopSignal* stop) {
    const auto pause = signal_task_stop(co_await asio::this_coro::executor, stop);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        co_await run_metrics_sweep(handles, settings);
        // Counted from the previous due time, not from now, so sweep time does not shift the
        // schedule. With a 5 s period and a first sweep of 12 s, the due times 5 and 10 have
        // passed and two sweeps follow at once; if they are short, the next waits for 15.
        next += settings.interval;
        // The loop looks at the stop only here, so a sweep in progress is finished first.
        if (co_await pause->wait_until(next) == net::StopSignal::WaitEnd::stopped) co_return;
    }
}

void start_metrics_scraper(const core::config::GatewayConfig& config, const EngineScraperHandles& handles,
                           const asio::any_io_executor& executor, net::StopSignal* stop) {
    if (!config.metrics_scrape.enabled) return;
    // The coroutine takes its handles and settings by value because it outlives this call. `stop`
    // stays a plain pointer and must still be valid when the task first runs.
    asio::co_spawn(asio::make_strand(executor),
                   run_metrics_scraper(handles, scrape_settings(config.metrics_scrape), stop), asio::detached);
}

}  // namespace zarvex::gateway::signals
