#pragma once
// The metrics registry and its Prometheus text page, shared by both planes.
//
// The registry knows no subsystem: each subsystem owns its metrics (counters, gauges,
// labelled families, page blocks) in a `MetricsCollector` and registers it once. The page
// is every collector's samples in registration order, written as the text exposition
// format (version 0.0.4). The building blocks here keep the request path cheap:
// `ScalarTable` raises a counter with one relaxed atomic addition, `LabelledFamily` finds a
// series under a shared lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/labelled_family.hpp"

namespace zarvex::telemetry {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

enum class MetricKind { counter, gauge, histogram };

// One series of a snapshot. Counters and gauges carry `value`; histograms carry the
// cumulative `buckets` (upper bound, observations at or below it), `sum` and `count`.
struct MetricSample {
    MetricKind kind = MetricKind::counter;
    std::string name;
    std::string help;
    std::string unit;  // OTLP only ("ms", "By", "s"); the page does not show it
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
    std::vector<std::pair<double, std::uint64_t>> buckets;
    double sum = 0;
    std::uint64_t count = 0;
};

// A counter or gauge sample without labels.
MetricSample scalar_sample(MetricKind kind, std::string_view name, std::string_view help, double value);

// A metric's name and help text.
struct MetricInfo {
    std::string_view name;
    std::string_view help;
};

// What a subsystem registers: it appends its samples, in its own page order.
class MetricsCollector {
public:
    virtual ~MetricsCollector() = default;
    virtual void collect(std::vector<MetricSample>& out) const = 0;
};

// A collector made of a function, for blocks computed from their owner's state at scrape time.
std::shared_ptr<const MetricsCollector> make_collector(std::function<void(std::vector<MetricSample>&)> collect);

class MetricsRegistry {
public:
    MetricsRegistry() = default;
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    // Adds a collector after those already registered; a null collector is ignored.
    void add(std::shared_ptr<const MetricsCollector> collector);

    // Every collector's samples, in registration order.
    std::vector<MetricSample> snapshot() const;

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<const MetricsCollector>> collectors_;
};

// The page: every registered collector's samples as text exposition.
std::string render_metrics_page(const MetricsRegistry& registry);

// ---- Building blocks ----

// Unlabelled counters or gauges indexed by an enum `E` (members 0..N-1), named by a table of
// N rows in enum order. Collected in table order.
template <class E, std::size_t N>
class ScalarTable : public MetricsCollector {
public:
    ScalarTable(MetricKind kind, const std::array<MetricInfo, N>& rows) : kind_(kind), rows_(rows) {}

    void inc(E e) { add(e, 1); }
    void add(E e, std::uint64_t n) { values_[index(e)].fetch_add(n, std::memory_order_relaxed); }
    void set(E e, std::uint64_t v) { values_[index(e)].store(v, std::memory_order_relaxed); }
    std::uint64_t get(E e) const { return values_[index(e)].load(std::memory_order_relaxed); }
    const MetricInfo& info(E e) const { return rows_[index(e)]; }

    void collect(std::vector<MetricSample>& out) const override {
        for (std::size_t i = 0; i < N; ++i) {
            out.push_back(scalar_sample(kind_, rows_[i].name, rows_[i].help,
                                        static_cast<double>(values_[i].load(std::memory_order_relaxed))));
        }
    }

private:
    static constexpr std::size_t index(E e) { return static_cast<std::size_t>(e); }
    MetricKind kind_;
    const std::array<MetricInfo, N>& rows_;
    std::array<std::atomic<std::uint64_t>, N> values_{};
};

// Appends one sample per series of a family of counters, labels named by `label_names`.
template <std::size_t Arity>
void collect_counter_family(std::vector<MetricSample>& out, const MetricInfo& info,
                            const std::array<std::string_view, Arity>& label_names,
                            const LabelledFamily<std::atomic<std::uint64_t>, Arity>& family) {
    for (const auto& [labels, v] : family.series()) {
        MetricSample s = scalar_sample(MetricKind::counter, info.name, info.help,
                                       static_cast<double>(v->load(std::memory_order_relaxed)));
        for (std::size_t i = 0; i < Arity; ++i) s.labels.emplace_back(std::string(label_names[i]), labels[i]);
        out.push_back(std::move(s));
    }
}

// Upper bounds of the latency histograms, in milliseconds.
inline constexpr std::array<std::uint32_t, 13> kLatencyBucketsMs = {1,   2,   5,    10,   25,   50,  100,
                                                                     250, 500, 1000, 2500, 5000, 10000};

// A histogram over kLatencyBucketsMs: each bucket counts the observations whose first bound
// not below them is that bucket; a value above the last bound counts in sum and count only.
struct LatencyHistogram {
    std::array<std::atomic<std::uint64_t>, kLatencyBucketsMs.size()> buckets{};
    std::atomic<std::uint64_t> sum{0};
    std::atomic<std::uint64_t> count{0};

    void observe(std::uint32_t ms);
};

// The sample of one latency histogram with one label.
MetricSample latency_histogram_sample(const MetricInfo& info, std::string_view label_name, std::string_view label_value,
                                      const LatencyHistogram& h);

// Receives the GenAI client measurements (seconds) once a metric exporter is set up.
class GenAiRecorder {
public:
    virtual ~GenAiRecorder() = default;
    // `time_per_output_token_s` is present when the response had more than one output token.
    virtual void record(std::string_view provider, std::string_view model, double latency_s, double ttft_s,
                        std::optional<double> time_per_output_token_s) = 0;
};

// ---- Prometheus text ----

// Writes samples as text exposition: one HELP and TYPE group per metric name (samples of a
// name that appears apart are gathered under its first group), label values escaped.
void append_prometheus(std::string& out, const std::vector<MetricSample>& samples);
std::string render_prometheus(const std::vector<MetricSample>& samples);

// Sample value text: integers without a fraction, other numbers in shortest form, "NaN",
// "+Inf", "-Inf".
std::string format_sample_value(double v);

}  // namespace zarvex::telemetry
