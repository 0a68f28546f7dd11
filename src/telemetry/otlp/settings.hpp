#pragma once
// Where and how the OTLP exporters send: read once at start-up from the standard
// OpenTelemetry exporter variables.
//
// A signal is exported only when telemetry is switched on (`telemetry_enabled`) and an
// endpoint is configured for it: its own variable (`OTEL_EXPORTER_OTLP_TRACES_ENDPOINT`,
// `..._LOGS_...`, `..._METRICS_...`), used as given, or the common
// `OTEL_EXPORTER_OTLP_ENDPOINT`, to which OTLP/HTTP appends the signal's path
// ("/v1/traces", "/v1/logs", "/v1/metrics"). The protocol is OTLP/HTTP with protobuf bodies
// when the signal's or the common protocol variable begins with "http", gRPC otherwise.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/control_metrics.hpp"

namespace zarvex::telemetry::otlp {

enum class Signal { traces, logs, metrics };
enum class Protocol { http_protobuf, grpc };

std::string_view signal_name(Signal s);  // "traces", "logs", "metrics"

struct SignalSettings {
    Signal signal = Signal::traces;
    Protocol protocol = Protocol::grpc;
    // OTLP/HTTP: the full URL to POST to. gRPC: the endpoint as configured (scheme optional).
    std::string endpoint;
    // Extra request headers (OTEL_EXPORTER_OTLP_HEADERS and the signal's variant); values are
    // credentials as often as not and are never logged.
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{10000};  // one export call
};

// The batching of one signal: the bounded queue between the program and its exporter thread.
struct BatchSettings {
    std::size_t max_queue = 2048;
    std::size_t max_batch = 512;
    std::chrono::milliseconds delay{5000};  // longest wait before a partial batch is sent
};

struct RetrySettings {
    int max_attempts = 5;
    std::chrono::milliseconds initial_backoff{100};
    std::chrono::milliseconds max_backoff{2000};
};

struct OtlpSettings {
    std::optional<SignalSettings> traces;
    std::optional<SignalSettings> logs;
    std::optional<SignalSettings> metrics;
    BatchSettings span_batch;                               // OTEL_BSP_*
    BatchSettings log_batch{2048, 512, std::chrono::milliseconds(1000)};  // OTEL_BLRP_*
    std::chrono::milliseconds metric_interval{60000};      // OTEL_METRIC_EXPORT_INTERVAL
    RetrySettings retry;
    // The longest a shutdown waits for the queues to be sent.
    std::chrono::milliseconds shutdown_timeout{5000};

    bool any() const { return traces || logs || metrics; }
};

// The settings the environment gives; every signal is absent when telemetry is off.
OtlpSettings otlp_settings_from_env(const core::EnvLookup& env);

// Parses "k1=v1,k2=v2" (values percent-decoded, white space around entries trimmed);
// malformed entries are skipped.
std::vector<std::pair<std::string, std::string>> parse_otlp_headers(std::string_view text);

// The gRPC target of an endpoint ("http://host:4317" -> "host:4317") and whether it uses TLS
// (an "https" scheme).
std::pair<std::string, bool> grpc_target(std::string_view endpoint);

// The endpoint as it may be shown: credentials before an '@' in the authority become "***".
std::string display_endpoint(std::string_view endpoint);

}  // namespace zarvex::telemetry::otlp
