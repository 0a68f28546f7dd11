#pragma once
// OTLP export of a process's spans, log events and metrics.
//
// `start_otlp_export` builds one exporter per configured signal, each with its own thread:
// spans (installed as the span sink) and log events (installed as the log-event sink) pass
// through a bounded queue and are sent in batches; metrics are collected from their sources
// every export interval. The program's side never waits on an exporter: a full queue drops
// the item and counts it (`zarvex_otlp_dropped_total`), and a batch that the collector
// still refuses after the retries is counted the same way. Retryable failures (a collector
// that is down, HTTP 429/502/503/504, the retryable gRPC codes) are retried with doubling
// backoff. Shutdown sends what is queued, within the settings' shutdown timeout.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/metrics.hpp"
#include "telemetry/otlp/settings.hpp"

namespace zarvex::telemetry::otlp {

// What the resource says of the process: service.name ("zarvex" unless a name is given),
// service.version, the plane's role, the node id (ZARVEX_NODE_ID, else HOSTNAME), then the
// given attributes whose keys are none of those.
struct ResourceInfo {
    ResourceInfo(std::string role = {}, std::optional<std::string> node_id = std::nullopt)
        : role(std::move(role)), node_id(std::move(node_id)) {}
    std::string role;  // "gateway" or "control"
    std::optional<std::string> node_id;
    std::optional<std::string> service_name;
    std::vector<std::pair<std::string, std::string>> attributes;
};
std::vector<std::pair<std::string, std::string>> resource_attributes(const ResourceInfo& info);
std::optional<std::string> node_id_from_env(const core::EnvLookup& env);

// OTEL_RESOURCE_ATTRIBUTES: "key=value" entries separated by ",", key and value trimmed, the
// value percent-decoded. An entry without "=", with an empty key or with a broken escape is
// skipped; a later entry replaces an earlier one of the same key.
std::vector<std::pair<std::string, std::string>> parse_resource_attributes(std::string_view text);

// `info` completed from the environment: the node id when it has none, the service name
// (OTEL_SERVICE_NAME, else a service.name of OTEL_RESOURCE_ATTRIBUTES; blank counts as
// unset) and the attributes of OTEL_RESOURCE_ATTRIBUTES.
ResourceInfo resource_from_env(ResourceInfo info, const core::EnvLookup& env);

enum class DropReason { queue_full, export_failed };

// Process-wide drop counts per signal and reason.
std::uint64_t dropped_count(Signal signal, DropReason reason);
void count_dropped(Signal signal, DropReason reason, std::uint64_t n);
// `zarvex_otlp_dropped_total` with the labels `signal` and `reason`.
std::shared_ptr<const MetricsCollector> drop_collector();

// The GenAI client histograms, in seconds, by provider and model, exported with the metrics.
class GenAiHistograms final : public GenAiRecorder, public MetricsCollector {
public:
    GenAiHistograms();
    ~GenAiHistograms() override;
    void record(std::string_view provider, std::string_view model, double latency_s, double ttft_s,
                std::optional<double> time_per_output_token_s) override;
    void collect(std::vector<MetricSample>& out) const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class BatchExporterBase;

// The periodic metric reader and its exporter thread (the meter provider): every interval it
// collects every source and sends one export request; its shutdown sends a last one.
class MetricExporter {
public:
    // None when the transport cannot be built; the reason is then in `error`.
    static std::unique_ptr<MetricExporter> start(const OtlpSettings& settings, const SignalSettings& signal,
                                                 const ResourceInfo& resource,
                                                 std::vector<std::shared_ptr<const MetricsCollector>> sources,
                                                 std::string& error);
    ~MetricExporter();  // shutdown()
    // Sends a last export (cut off at the shutdown timeout) and stops the thread.
    void shutdown();
    // The same in two steps, so that several exporters stop side by side.
    void begin_shutdown();
    void finish_shutdown();
    std::uint64_t exported_batches() const;

    struct Impl;

private:
    explicit MetricExporter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The running exporters of one process.
class OtlpExport {
public:
    ~OtlpExport();  // shutdown()
    OtlpExport(const OtlpExport&) = delete;
    OtlpExport& operator=(const OtlpExport&) = delete;

    // Removes the sinks, sends what is queued (bounded by the shutdown timeout), stops the
    // threads. Idempotent.
    void shutdown();

    bool exports_traces() const { return traces_ != nullptr; }
    bool exports_logs() const { return logs_ != nullptr; }
    bool exports_metrics() const { return metrics_ != nullptr; }
    // The GenAI histograms (present when metrics are exported).
    std::shared_ptr<GenAiHistograms> genai() const { return genai_; }

    // Export requests of one signal that the collector accepted.
    std::uint64_t exported_batches(Signal signal) const;

private:
    friend std::unique_ptr<OtlpExport> start_otlp_export(const OtlpSettings&, const ResourceInfo&,
                                                         std::vector<std::shared_ptr<const MetricsCollector>>,
                                                         std::vector<std::string>*);
    OtlpExport() = default;
    std::shared_ptr<BatchExporterBase> traces_;
    std::shared_ptr<BatchExporterBase> logs_;
    std::unique_ptr<MetricExporter> metrics_;
    std::shared_ptr<GenAiHistograms> genai_;
    std::chrono::milliseconds shutdown_timeout_{5000};
    bool shut_down_ = false;
};

// Every metric of a registry, as the metric exporter's source.
std::shared_ptr<const MetricsCollector> registry_collector(std::shared_ptr<const MetricsRegistry> registry);

// Starts the exporters of every signal that `settings` configures; none when it configures
// none. Traces go to the span sink (and turn trace export on), logs to the log-event sink,
// metrics are read from `metric_sources` and the GenAI histograms (no metric exporter
// without sources: the control plane has its own, `register_control_metrics`). A signal whose transport
// cannot be built is left out and its reason appended to `errors`.
std::unique_ptr<OtlpExport> start_otlp_export(const OtlpSettings& settings, const ResourceInfo& resource,
                                              std::vector<std::shared_ptr<const MetricsCollector>> metric_sources,
                                              std::vector<std::string>* errors = nullptr);

// The exporters that the process environment configures, for a plane's run routine; a
// signal that cannot be exported is reported on the console and left out.
std::unique_ptr<OtlpExport> start_otlp_export_from_env(const ResourceInfo& resource,
                                                       std::vector<std::shared_ptr<const MetricsCollector>> metric_sources);

}  // namespace zarvex::telemetry::otlp
