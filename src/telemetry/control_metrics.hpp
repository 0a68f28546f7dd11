#pragma once
// The control plane's telemetry switch and its latency and size histograms.
//
// The histograms are made only when telemetry is on and an OTLP endpoint is configured,
// together with the OTLP metric exporter that sends them (and the runtime gauges) every
// export interval; the control plane records into them through `record_control_request`
// and the snapshot builder.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "telemetry/labelled_family.hpp"
#include "telemetry/metrics.hpp"

namespace zarvex::telemetry {

// False when ZARVEX_TELEMETRY_ENABLED, trimmed and lower-cased, is "0", "no", "off" or
// "false"; true otherwise (also when unset).
bool telemetry_enabled(const core::EnvLookup& env = core::process_env);

// The OTLP endpoint for metrics: OTEL_EXPORTER_OTLP_ENDPOINT, else
// OTEL_EXPORTER_OTLP_METRICS_ENDPOINT; none when both are unset or empty.
std::optional<std::string> otlp_metrics_endpoint(const core::EnvLookup& env);

// A histogram of unsigned values with fixed upper bounds (an observation counts in the first
// bucket whose bound is not below it, or in the overflow bucket).
class FixedHistogram {
public:
    explicit FixedHistogram(std::vector<double> bounds);
    void record(std::uint64_t value);

    const std::vector<double>& bounds() const { return bounds_; }
    // Per bucket, not cumulative; one more entry than bounds for the overflow bucket.
    std::vector<std::uint64_t> bucket_counts() const;
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    std::uint64_t sum() const { return sum_.load(std::memory_order_relaxed); }

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> sum_{0};
};

struct InstrumentInfo {
    std::string_view name;
    std::string_view description;
    std::string_view unit;
};
inline constexpr InstrumentInfo kSnapshotBuildMs{"zarvex_snapshot_build_ms",
                                                 "time to generate one config snapshot, in milliseconds", "ms"};
inline constexpr InstrumentInfo kSnapshotPayloadBytes{"zarvex_snapshot_payload_bytes",
                                                      "serialized size of one config snapshot, in bytes", "By"};
inline constexpr InstrumentInfo kControlRequestMs{"zarvex_control_request_ms",
                                                  "control-plane API request latency, in milliseconds", "ms"};

// A histogram per attribute set: N attribute values, each set its own series, made on its
// first record.
template <std::size_t N>
class AttributedHistogram {
public:
    explicit AttributedHistogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {}
    void record(const std::array<std::string_view, N>& attributes, std::uint64_t v) const {
        Slot& slot = family_.get(attributes);
        std::call_once(slot.once, [&] { slot.h = std::make_unique<FixedHistogram>(bounds_); });
        slot.h->record(v);
    }
    const std::vector<double>& bounds() const { return bounds_; }
    struct Series {
        std::array<std::string, N> attributes;
        const FixedHistogram* histogram;
    };
    // Sorted by attribute values.
    std::vector<Series> series() const {
        std::vector<Series> out;
        for (const auto& [labels, slot] : family_.series())
            if (slot->h) out.push_back(Series{labels, slot->h.get()});
        return out;
    }

private:
    struct Slot {
        std::unique_ptr<FixedHistogram> h;
        std::once_flag once;
    };
    std::vector<double> bounds_;
    mutable LabelledFamily<Slot, N> family_;
};

namespace otlp {
class MetricExporter;
}

struct ControlMetrics {
    ControlMetrics();
    ~ControlMetrics();
    AttributedHistogram<1> snapshot_build_ms;       // outcome
    AttributedHistogram<1> snapshot_payload_bytes;  // outcome
    AttributedHistogram<3> control_request_ms;      // http.route, http.request.method, http.response.status_class
    // The meter provider: the exporter that reads these instruments. Last, so that it stops
    // (after a final export) before they go.
    std::unique_ptr<otlp::MetricExporter> provider;
};

// The control histograms (and only those that hold samples) as metric samples.
void collect_control_metrics(const ControlMetrics& m, std::vector<MetricSample>& out);

// A source of connection-pool gauges; none is passed today, so no pool gauges exist.
struct PoolGaugeSource {};

// What the async runtime tells of itself for the runtime gauges.
struct RuntimeGaugeSource {
    std::size_t worker_threads = 0;
};

// The control-plane instruments with their exporter, or none when telemetry is off, no OTLP
// endpoint is set, or the exporter cannot be built (then "zarvex: OTLP metric exporter init
// failed, metrics stay local: <error>" goes to standard error).
std::shared_ptr<ControlMetrics> register_control_metrics(const std::optional<PoolGaugeSource>& pool = std::nullopt,
                                                         const std::optional<RuntimeGaugeSource>& runtime = std::nullopt);
std::shared_ptr<ControlMetrics> register_control_metrics(const core::EnvLookup& env,
                                                         const std::optional<PoolGaugeSource>& pool = std::nullopt,
                                                         const std::optional<RuntimeGaugeSource>& runtime = std::nullopt);

// "1xx" to "5xx" by the hundreds digit, "other" outside 100-599.
std::string_view control_status_class(std::uint16_t status);

// One snapshot request under its outcome label: its build time, and its payload size unless
// that is 0; nothing without instruments.
void record_snapshot_build(const ControlMetrics* metrics, std::string_view outcome, std::uint64_t build_ms,
                           std::uint64_t payload_bytes);

// One latency sample of a control-plane request; nothing without instruments.
void record_control_request(const ControlMetrics* metrics, std::string_view route, std::string_view method,
                            std::uint16_t status, std::uint64_t latency_ms);

}  // namespace zarvex::telemetry
