/*
 * Turns the rows of two signal sources into gauge samples for the metrics page. One function per
 * source maps rows to labelled samples, and a matching collector factory wraps a row source and
 * repeats that mapping at each collection, so no samples are kept in between. Ages reach the
 * samples already worked out in whole seconds.
 */
#include "gateway/signals/signal_metrics.hpp"

#include <string_view>

namespace zarvex::gateway::signals {

std::vector<telemetry::MetricSample> upstream_gauge_samples(const std::vector<EngineGaugeRow>& rows) {
    std::vector<telemetry::MetricSample> out;
    if (rows.empty()) return out;
    auto gauge = [&](std::string_view name, std::string_view help, const EngineGaugeRow& r, double v) {
        telemetry::MetricSample s = telemetry::scalar_sample(telemetry::MetricKind::gauge, name, help, v);
        s.labels.emplace_back("provider", r.provider);
        out.push_back(std::move(s));
    };
    constexpr std::string_view kQueue = "zarvex_upstream_queue_depth";
    constexpr std::string_view kQueueHelp = "requests waiting to be scheduled on the upstream engine";
    constexpr std::string_view kRunning = "zarvex_upstream_running_requests";
    constexpr std::string_view kRunningHelp = "requests currently decoding on the upstream engine";
    constexpr std::string_view kKv = "zarvex_upstream_kv_cache_utilization";
    constexpr std::string_view kKvHelp = "fraction of the upstream engine KV cache in use (0-1)";
    constexpr std::string_view kTput = "zarvex_upstream_generation_throughput_tokens_per_second";
    constexpr std::string_view kTputHelp = "generation throughput reported by the upstream engine";
    constexpr std::string_view kUp = "zarvex_upstream_scrape_up";
    constexpr std::string_view kUpHelp = "1 when the last sweep reached this provider, 0 otherwise";
    // One loop per gauge rather than one per row, because the Prometheus text format wants all
    // samples of a metric in a single group.
    for (const auto& r : rows) gauge(kQueue, kQueueHelp, r, r.queue_depth);
    for (const auto& r : rows) gauge(kRunning, kRunningHelp, r, r.running_requests);
    // A missing optional gives no sample instead of a misleading 0. Two rows of which one has a
    // utilization and neither a throughput give 2 + 2 + 1 + 0 + 2 = 7 samples.
    for (const auto& r : rows)
        if (r.kv_cache_utilization) gauge(kKv, kKvHelp, r, *r.kv_cache_utilization);
    for (const auto& r : rows)
        if (r.generation_throughput) gauge(kTput, kTputHelp, r, *r.generation_throughput);
    for (const auto& r : rows) gauge(kUp, kUpHelp, r, r.scrape_up ? 1.0 : 0.0);
    return out;
}

std::shared_ptr<const telemetry::MetricsCollector> engine_gauge_collector(
    std::function<std::vector<EngineGaugeRow>()> rows) {
    // The row source moves into the collector and is called at each collection, so whatever it
    // captures must stay valid as long as the collector lives.
    return telemetry::make_collector([rows = std::move(rows)](std::vector<telemetry::MetricSample>& out) {
        for (auto& s : upstream_gauge_samples(rows())) out.push_back(std::move(s));
    });
}

// The comparison guards the unsigned subtraction, which would wrap to a huge age if the clock had
// stepped back. Part seconds are cut off: 5999 - 1000 = 4999 ms gives 4.
std::uint64_t telemetry_age_seconds(std::uint64_t now_ms, std::uint64_t stored_ms) {
    return now_ms > stored_ms ? (now_ms - stored_ms) / 1000 : 0;
}

std::vector<telemetry::MetricSample> cache_telemetry_samples(const std::vector<CacheTelemetryRow>& rows) {
    std::vector<telemetry::MetricSample> out;
    for (const auto& r : rows) {
        telemetry::MetricSample s =
            telemetry::scalar_sample(telemetry::MetricKind::gauge, "zarvex_cache_telemetry_age_seconds",
                                     "seconds since the last cache-telemetry signal per provider and source",
                                     static_cast<double>(r.age_seconds));
        // Provider and source together identify a series, so the rows should not repeat a pair.
        s.labels = {{"provider", r.provider}, {"source", r.source}};
        out.push_back(std::move(s));
    }
    return out;
}

std::shared_ptr<const telemetry::MetricsCollector> cache_telemetry_collector(
    std::function<std::vector<CacheTelemetryRow>()> rows) {
    return telemetry::make_collector([rows = std::move(rows)](std::vector<telemetry::MetricSample>& out) {
        for (auto& s : cache_telemetry_samples(rows())) out.push_back(std::move(s));
    });
}

}  // namespace zarvex::gateway::signals
