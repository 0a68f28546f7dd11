#pragma once
// The OTLP export requests built from the program's spans, log events and metric samples,
// and the transports that send them. Internal to the exporters: only they see the generated
// message types.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "core/logging.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "telemetry/metrics.hpp"
#include "telemetry/otlp/settings.hpp"
#include "telemetry/span.hpp"

namespace zarvex::telemetry::otlp {

namespace pb_trace = opentelemetry::proto::collector::trace::v1;
namespace pb_logs = opentelemetry::proto::collector::logs::v1;
namespace pb_metrics = opentelemetry::proto::collector::metrics::v1;

// Resource attributes as key and text value, in order.
using ResourceAttributes = std::vector<std::pair<std::string, std::string>>;

// One structured log event as the log exporter queues it.
struct LogItem {
    core::LogLevel level = core::LogLevel::Info;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::chrono::system_clock::time_point time;
};

std::unique_ptr<google::protobuf::Message> encode_spans(const ResourceAttributes& resource,
                                                        const std::vector<SpanRecord>& spans);
std::unique_ptr<google::protobuf::Message> encode_logs(const ResourceAttributes& resource,
                                                       const std::vector<LogItem>& logs);
// Counters become monotonic cumulative sums, gauges gauges, histograms cumulative explicit-
// bucket histograms; samples of one name become the data points of one metric.
std::unique_ptr<google::protobuf::Message> encode_metrics(const ResourceAttributes& resource,
                                                          const std::vector<MetricSample>& samples,
                                                          std::chrono::system_clock::time_point start,
                                                          std::chrono::system_clock::time_point now);

struct SendResult {
    bool ok = false;
    bool retryable = false;
    std::string error;
};

// Sends one export request of its signal; blocking, bounded by `timeout`.
class Transport {
public:
    virtual ~Transport() = default;
    virtual SendResult send(const google::protobuf::Message& request, std::chrono::milliseconds timeout) = 0;
    // From another thread: ends the send in progress and refuses later ones (shutdown past
    // its deadline).
    virtual void cancel() = 0;
};

// The transport of a signal's settings, or the reason it cannot be built.
struct TransportOrError {
    std::unique_ptr<Transport> transport;
    std::string error;
};
TransportOrError make_transport(const SignalSettings& settings);

}  // namespace zarvex::telemetry::otlp
