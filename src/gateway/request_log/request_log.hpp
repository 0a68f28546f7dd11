#pragma once
// One request's log row and what happens to it when the request ends.
//
// `record_request_outcome` is the single hand-off point at the end of every recorded
// request: it updates the per-model histograms and the per-target and per-variant counters,
// publishes a passive health observation of the target, applies the row's sampling rate
// (decided by the request id, so every gateway decides the same) and queues the row for the
// request-log writer without waiting. A full queue drops the row and counts it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/request_log/batch_writer.hpp"

namespace zarvex::gateway::request_log {

inline constexpr std::string_view kRequestLogTarget = "zarvex_gateway::request_log";
inline constexpr std::string_view kClientDisconnected = "client disconnected";
inline constexpr std::uint16_t kClientDisconnectStatus = 499;

// The capture limits carried by a row: bytes kept per body and member names blanked out.
// The default field names whose values a captured body never shows, one list shared by
// every row that has no capture settings of its own.
const std::shared_ptr<const std::vector<std::string>>& default_payload_redact_fields();

struct PayloadCaptureLimits {
    std::size_t max_bytes = 32768;
    std::shared_ptr<const std::vector<std::string>> redact_fields = default_payload_redact_fields();
};

// How a request failed, as the code that failed it knows; the row's `error` text is for
// people and is never read back to classify the failure.
enum class RequestErrorKind : std::uint8_t {
    none,     // succeeded, or failed without a more precise kind
    timeout,  // an upstream attempt or the whole request ran out of time
};

struct RequestLogRow {
    std::string request_id;
    std::string trace_id;
    std::string org_id;
    std::string team_id;
    std::string project_id;
    std::string virtual_key_id;
    std::string business_unit_id;
    std::string customer_id;
    std::string model;
    std::string provider;
    std::string target;
    std::string variant;
    std::uint16_t status = 0;
    bool stream = false;
    bool cache_hit = false;
    std::uint32_t cache_read_tokens = 0;
    std::uint32_t cache_write_tokens = 0;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    double cost_usd = 0;
    bool unpriced = false;
    std::uint32_t latency_ms = 0;
    std::uint32_t ttft_ms = 0;
    std::string error;
    RequestErrorKind error_kind = RequestErrorKind::none;
    std::optional<std::string> request_payload;
    std::optional<std::string> response_payload;

    // Whether this request's bodies are captured, and the limits to capture them with.
    bool capture_payloads = false;
    PayloadCaptureLimits capture_limits;
    // Fraction of requests whose rows are written (1.0 keeps every row).
    double sample_rate = 1.0;
};

// A row with empty texts, zero counts, false flags, no payloads and sampling rate 1.0.
RequestLogRow new_request_log_row();

// The text stored for a captured body: in a JSON object or array every member whose name
// equals one of `redact_fields` (ASCII case ignored) has its value replaced by
// "[REDACTED]", at any depth; the text is then cut to `max_bytes` at a character boundary.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string capture_payload(std::string_view body, std::size_t max_bytes, const std::vector<std::string>& redact_fields);

// Whether a request with this id is logged at `rate`: the same answer for the same id
// every time; rate 1 (or more) keeps all, 0 (or less, or NaN) none.
bool sample_request(std::string_view request_id, double rate);

// JSONEachRow lines (each ending in "\n") of the `request_logs` and `request_payloads` rows.
void append_request_log_line(std::string& out, const RequestLogRow& row);
void append_request_payload_line(std::string& out, const RequestLogRow& row);
// Whether the row goes to `request_payloads`: capture was decided and a body was kept.
bool has_payload(const RequestLogRow& row);

// A passive health observation of the target that served a request.
struct PassiveHealthObservation {
    std::string target_id;
    std::string provider;
    std::optional<std::uint16_t> status_code;
    std::uint32_t latency_ms = 0;
    std::string_view outcome;                    // "ok", "error" or "timeout"
    std::optional<std::string_view> error_kind;  // none for "ok"
};
// The observation a finished row gives, or none: without a provider or target, and for a
// request that the client abandoned (status 499), which says nothing about the provider.
// A 2xx status is "ok"; otherwise a row of kind `timeout` is "timeout", any other "error".
std::optional<PassiveHealthObservation> passive_health_observation(const RequestLogRow& row);

using HealthPublishFn = std::function<void(const PassiveHealthObservation&)>;

// The bounded queue between request handling and the writer task, and its sending end,
// shared by every copy of a sink: when the last copy is gone the writer writes what is
// still queued and ends.
using RequestLogQueue = BatchQueue<RequestLogRow>;
using RequestLogSender = BatchSender<RequestLogRow>;

// The request-log handle of the gateway state: metrics, health publisher and, when request
// logging is on, the queue sender. A disabled sink accepts every call and queues nothing.
class RequestLogSink {
public:
    static RequestLogSink disabled(std::shared_ptr<metrics::GatewayMetrics> metrics);
    RequestLogSink(std::shared_ptr<metrics::GatewayMetrics> metrics, std::shared_ptr<RequestLogSender> sender)
        : metrics_(std::move(metrics)), sender_(std::move(sender)) {}

    const std::shared_ptr<metrics::GatewayMetrics>& metrics() const { return metrics_; }
    bool enabled() const { return sender_ != nullptr; }
    void set_health_publisher(HealthPublishFn publish) { health_ = std::move(publish); }
    const HealthPublishFn& health_publisher() const { return health_; }

    // Queues a row without waiting; false (and one more dropped row counted) when the
    // queue is full or gone. A disabled sink drops silently and answers false.
    bool enqueue(RequestLogRow&& row) const;

private:
    std::shared_ptr<metrics::GatewayMetrics> metrics_;
    std::shared_ptr<RequestLogSender> sender_;
    HealthPublishFn health_;
};

// Records a finished request (see the file comment). Never fails, never waits.
void record_request_outcome(const RequestLogSink& sink, RequestLogRow&& row);

// The drop action of an armed guard: status 499, error "client disconnected" unless one is
// set, latency since `start`, one more `zarvex_client_disconnects_total`, then recorded.
void log_on_disconnect(const RequestLogSink& sink, RequestLogRow row, std::chrono::steady_clock::time_point start);

// Holds a request's pending row while attempts run; dropped while armed (the request was
// abandoned), it records the row through `log_on_disconnect`.
class RequestLogGuard {
public:
    RequestLogGuard() = default;
    // Borrows the sink and the row, which outlive the guard: the row is copied only when it
    // is logged, and changes made to it until then are logged with it.
    RequestLogGuard(const RequestLogSink& sink, RequestLogRow& row, std::chrono::steady_clock::time_point start)
        : sink_(&sink), row_(&row), start_(start) {}
    RequestLogGuard(RequestLogGuard&& other) noexcept
        : sink_(other.sink_), row_(std::exchange(other.row_, nullptr)), start_(other.start_) {}
    RequestLogGuard& operator=(RequestLogGuard&&) = delete;
    RequestLogGuard(const RequestLogGuard&) = delete;
    ~RequestLogGuard();

    RequestLogRow* row() { return row_; }
    // Drops the row unrecorded.
    void disarm() { row_ = nullptr; }

private:
    const RequestLogSink* sink_ = nullptr;
    RequestLogRow* row_ = nullptr;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace zarvex::gateway::request_log
