/*
 * Records how long the control side takes to build snapshots and answer requests, and exports the
 * results over OTLP. Registration reads the environment and returns either a live set of
 * instruments or null, and the record functions accept that null as "off". Recorded values go into
 * lock-free histograms, which collectors turn into cumulative samples when the exporter asks. The
 * instruments own the exporter, whose collector points back at them without owning them.
 */
#include "telemetry/control_metrics.hpp"

#include <cctype>
#include <cstdio>
#include <mutex>

#include <sys/resource.h>

#include "telemetry/metrics.hpp"
#include "telemetry/otlp/otlp_export.hpp"

namespace zarvex::telemetry {

namespace {

// Inclusive upper bounds, which must ascend because `record` stops at the first one that is not
// exceeded.
const std::vector<double> kLatencyBounds = {1, 2.5, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000};
const std::vector<double> kPayloadBounds = {1024,   4096,    16384,   65536,    262144,
                                            1048576, 4194304, 8388608, 16777216, 33554432};

// The casts to unsigned char are needed because the cctype functions are undefined for negative
// char values, which bytes above 127 can be.
std::string trim_lower(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// On unless switched off: an unset variable, an empty one or an unknown word leaves telemetry
// enabled, while " Off " is trimmed and lowered to "off" and disables it.
bool telemetry_enabled(const core::EnvLookup& env) {
    const auto v = env("ZARVEX_TELEMETRY_ENABLED");
    if (!v) return true;
    const std::string t = trim_lower(*v);
    return !(t == "0" || t == "no" || t == "off" || t == "false");
}

// An empty variable counts as unset, so the search moves on to the next name.
std::optional<std::string> otlp_metrics_endpoint(const core::EnvLookup& env) {
    for (const char* name : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"}) {
        if (auto v = env(name); v && !v->empty()) return v;
    }
    return std::nullopt;
}

// There is one counter more than there are bounds, for values above the last bound; hence the
// inclusive loop end. The array size is read from `bounds_`, so that member must be declared
// before `counts_`.
FixedHistogram::FixedHistogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
    for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// With the latency bounds, 7 and 10 both land in slot 3 (bound 10), and 6000 passes all twelve
// bounds into slot 12. The three additions are separate relaxed steps, so a concurrent reader can
// see the slot counted but not yet the sum or the total.
void FixedHistogram::record(std::uint64_t value) {
    std::size_t i = 0;
    while (i < bounds_.size() && static_cast<double>(value) > bounds_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::uint64_t> FixedHistogram::bucket_counts() const {
    std::vector<std::uint64_t> out(bounds_.size() + 1);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
    return out;
}

ControlMetrics::ControlMetrics()
    : snapshot_build_ms(kLatencyBounds), snapshot_payload_bytes(kPayloadBounds), control_request_ms(kLatencyBounds) {}

ControlMetrics::~ControlMetrics() = default;

namespace {

MetricSample histogram_sample(const InstrumentInfo& info, const FixedHistogram& h) {
    MetricSample s;
    s.kind = MetricKind::histogram;
    s.name = std::string(info.name);
    s.help = std::string(info.description);
    s.unit = std::string(info.unit);
    const auto counts = h.bucket_counts();
    // Slots hold separate counts, but samples carry running totals: slots 2, 3, 1 over two bounds
    // give buckets 2 and 5. The last slot has no bucket and shows only in the total of 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < h.bounds().size(); ++i) {
        cumulative += counts[i];
        s.buckets.emplace_back(h.bounds()[i], cumulative);
    }
    s.sum = static_cast<double>(h.sum());
    // A record in progress may have reached its slot but not the total; taking the larger value
    // keeps the count from falling below the last bucket.
    s.count = std::max(h.count(), cumulative);
    return s;
}

// Busy time of the runtime's threads: the CPU time the process has used.
std::uint64_t process_cpu_ms() {
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
    // Drops the part below a millisecond, separately for user and system time, so 1 s and 999600
    // µs count as 1999.
    auto ms = [](const timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_usec) / 1000;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

}  // namespace

namespace {

// One sample per series of `h`, its attribute values under `keys`.
template <std::size_t N>
void collect_attributed(const InstrumentInfo& info, const AttributedHistogram<N>& h,
                        const std::array<std::string_view, N>& keys, std::vector<MetricSample>& out) {
    // Keys and attribute values are paired by position, so the order must match the one used when
    // recording.
    for (const auto& series : h.series()) {
        MetricSample s = histogram_sample(info, *series.histogram);
        for (std::size_t i = 0; i < N; ++i) s.labels.emplace_back(keys[i], series.attributes[i]);
        out.push_back(std::move(s));
    }
}

}  // namespace

void collect_control_metrics(const ControlMetrics& m, std::vector<MetricSample>& out) {
    collect_attributed<1>(kSnapshotBuildMs, m.snapshot_build_ms, {"outcome"}, out);
    collect_attributed<1>(kSnapshotPayloadBytes, m.snapshot_payload_bytes, {"outcome"}, out);
    // Same order as the values in `record_control_request`: route, method, status class.
    collect_attributed<3>(kControlRequestMs, m.control_request_ms,
                          {"http.route", "http.request.method", "http.response.status_class"}, out);
}

void record_snapshot_build(const ControlMetrics* metrics, std::string_view outcome, std::uint64_t build_ms,
                           std::uint64_t payload_bytes) {
    if (metrics == nullptr) return;
    metrics->snapshot_build_ms.record({outcome}, build_ms);
    // A size of 0 adds no payload sample, which keeps it from filling the lowest bucket; the build
    // time is recorded either way.
    if (payload_bytes != 0) metrics->snapshot_payload_bytes.record({outcome}, payload_bytes);
}

std::shared_ptr<ControlMetrics> register_control_metrics(const std::optional<PoolGaugeSource>& pool,
                                                         const std::optional<RuntimeGaugeSource>& runtime) {
    return register_control_metrics(core::process_env, pool, runtime);
}

std::shared_ptr<ControlMetrics> register_control_metrics(const core::EnvLookup& env, const std::optional<PoolGaugeSource>&,
                                                         const std::optional<RuntimeGaugeSource>& runtime) {
    // Only the presence of an endpoint matters here; the export settings are read separately
    // below.
    if (!telemetry_enabled(env) || !otlp_metrics_endpoint(env)) return nullptr;
    const otlp::OtlpSettings settings = otlp::otlp_settings_from_env(env);
    if (!settings.metrics) return nullptr;
    auto metrics = std::make_shared<ControlMetrics>();
    std::vector<std::shared_ptr<const MetricsCollector>> sources;
    // A raw pointer, since a shared one would close a cycle: the metrics own the provider, which
    // holds this collector.
    const ControlMetrics* m = metrics.get();  // the provider goes before the instruments
    sources.push_back(make_collector([m](std::vector<MetricSample>& out) { collect_control_metrics(*m, out); }));
    if (runtime) {
        // Copied out, so the collector does not refer to the caller's `runtime` after this
        // function returns.
        const std::size_t workers = runtime->worker_threads;
        sources.push_back(make_collector([workers](std::vector<MetricSample>& out) {
            MetricSample w = scalar_sample(MetricKind::gauge, "zarvex_runtime_worker_threads",
                                           "worker threads of the async runtime", static_cast<double>(workers));
            out.push_back(std::move(w));
            MetricSample busy = scalar_sample(MetricKind::counter, "zarvex_runtime_busy_ms_total",
                                              "CPU time spent by the process's threads, in milliseconds",
                                              static_cast<double>(process_cpu_ms()));
            busy.unit = "ms";
            out.push_back(std::move(busy));
        }));
    }
    sources.push_back(otlp::drop_collector());
    std::string error;
    const otlp::ResourceInfo resource = otlp::resource_from_env({"control", std::nullopt}, env);
    metrics->provider = otlp::MetricExporter::start(settings, *settings.metrics, resource, std::move(sources), error);
    // A failed start is not fatal: the reason goes to stderr and the caller gets null, which turns
    // later record calls into no-ops.
    if (!metrics->provider) {
        std::fprintf(stderr, "zarvex: OTLP metric exporter init failed, metrics stay local: %s\n", error.c_str());
        return nullptr;
    }
    return metrics;
}

// Integer division picks the class, so 404 gives 4 and "4xx", while 99 and 600 give "other". This
// limits the label to six values.
std::string_view control_status_class(std::uint16_t status) {
    switch (status / 100) {
        case 1: return "1xx";
        case 2: return "2xx";
        case 3: return "3xx";
        case 4: return "4xx";
        case 5: return "5xx";
        default: return "other";
    }
}

void record_control_request(const ControlMetrics* metrics, std::string_view route, std::string_view method,
                            std::uint16_t status, std::uint64_t latency_ms) {
    if (metrics == nullptr) return;
    metrics->control_request_ms.record({route, method, control_status_class(status)}, latency_ms);
}

}  // namespace zarvex::telemetry
