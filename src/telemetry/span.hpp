#pragma once
// A light span layer: named spans with declared fields, trace and span ids, a parent, and
// the request context that carries a request's current span.
//
// A `Span` is a shared handle; copies refer to the same span, which ends when `end` is
// called or the last handle goes away, and is then handed once to the installed
// `SpanSink` (an exporter; none is installed by default). Fields are declared when the span
// is made, possibly without a value, and recorded later; recording a field that the span
// did not declare does nothing, so optional attributes can be recorded unconditionally.
//
// The current span belongs to the request, not to the thread: a `RequestContext` lives in
// the request's coroutine frame and is passed down by reference, and every new span names
// its parent explicitly (the context's current span, or a handle). Requests interleaved on
// one worker thread therefore never see each other's span, and a `SpanScope` on a context
// may be held across co_await.

#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarvex::telemetry {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// Span identity as it travels between processes (W3C trace context).
struct SpanContext {
    TraceId trace_id{};
    SpanId span_id{};
    bool sampled = true;
    std::string trace_state;
    bool remote = false;

    bool valid() const;
    std::string trace_id_hex() const;
    std::string span_id_hex() const;
};

using FieldValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

struct SpanField {
    std::string name;
    FieldValue value;  // monostate: declared, not recorded
};

enum class SpanLevel { trace, debug, info, warn, error };

// Everything a span holds; what a sink receives when the span ends.
struct SpanRecord {
    std::string name;
    std::string target;
    SpanLevel level = SpanLevel::info;
    SpanContext context;
    std::optional<SpanId> parent_span_id;
    std::chrono::system_clock::time_point start_time;
    std::chrono::system_clock::time_point end_time;
    std::vector<SpanField> fields;
};

class SpanSink {
public:
    virtual ~SpanSink() = default;
    virtual void on_span_end(const SpanRecord& span) = 0;
};

// Installs (or, with null, removes) the sink that receives ended spans.
void set_span_sink(std::shared_ptr<SpanSink> sink);

// Whether trace export is on: outgoing requests then carry the current span's context
// instead of the client's trace headers, and the current span's trace id wins.
void set_trace_export_enabled(bool on);

namespace detail {
// Set by `set_trace_export_enabled` and `set_span_sink`; read inline, since every request
// asks several times.
inline std::atomic<bool> trace_export{false};
inline std::atomic<bool> sink_installed{false};
}  // namespace detail

inline bool trace_export_enabled() { return detail::trace_export.load(std::memory_order_relaxed); }

// Whether anything can see a span: a sink is installed or trace export is on. Without
// either, a span's fields and ids reach no one, and callers on the request path skip it.
inline bool spans_observed() {
    return detail::sink_installed.load(std::memory_order_acquire) || detail::trace_export.load(std::memory_order_relaxed);
}

struct FieldInit {
    std::string_view name;
    FieldValue value;
    FieldInit(std::string_view n) : name(n) {}
    FieldInit(std::string_view n, FieldValue v) : name(n), value(std::move(v)) {}
    FieldInit(const char* n) : name(n) {}
};

class Span {
public:
    // An empty handle: every operation does nothing.
    Span() = default;

    // A new span under an explicit parent: a span handle (a new trace when it is empty), a
    // remote context, or none (root).
    static Span start_child(const Span& parent, std::string_view name, std::string_view target, SpanLevel level,
                            std::initializer_list<FieldInit> fields = {});
    static Span start_remote(const std::optional<SpanContext>& parent, std::string_view name,
                             std::string_view target, SpanLevel level, std::initializer_list<FieldInit> fields = {});

    bool is_none() const { return !state_; }
    explicit operator bool() const { return !is_none(); }

    // Records a declared field; false when the span is empty, ended or lacks the field.
    bool record(std::string_view field, FieldValue value) const;
    bool record(std::string_view field, const std::string& text) const { return record(field, FieldValue(text)); }
    bool record(std::string_view field, std::string_view text) const {
        return record(field, FieldValue(std::string(text)));
    }
    bool record(std::string_view field, const char* text) const {
        return record(field, FieldValue(std::string(text)));
    }
    bool has_field(std::string_view field) const;
    std::optional<FieldValue> field(std::string_view field) const;

    // Ends the span now (once); later records are ignored.
    void end() const;
    bool ended() const;

    SpanContext context() const;
    std::chrono::system_clock::time_point start_time() const;

    bool same_as(const Span& other) const { return state_ == other.state_; }

private:
    struct State;
    explicit Span(std::shared_ptr<State> s) : state_(std::move(s)) {}
    static Span make(std::string_view name, std::string_view target, SpanLevel level,
                     std::initializer_list<FieldInit> fields, const SpanContext* parent);
    std::shared_ptr<State> state_;
};

// What one request carries through its coroutines: the span its code currently runs in.
class RequestContext {
public:
    RequestContext() = default;
    explicit RequestContext(Span root) : span_(std::move(root)) {}

    // The current span, or an empty handle.
    const Span& span() const { return span_; }

private:
    friend class SpanScope;
    Span span_;
};

// Makes `span` the context's current span for the scope's lifetime; scopes nest. The
// context belongs to the request, so a scope may stay open across co_await.
class SpanScope {
public:
    SpanScope(RequestContext& ctx, Span span) : ctx_(ctx), previous_(std::move(ctx.span_)) {
        ctx_.span_ = std::move(span);
    }
    ~SpanScope() { ctx_.span_ = std::move(previous_); }
    SpanScope(const SpanScope&) = delete;
    SpanScope& operator=(const SpanScope&) = delete;

private:
    RequestContext& ctx_;
    Span previous_;
};

// A new span under the context's current span (a new trace when it has none).
Span start_span(const RequestContext& ctx, std::string_view name, std::string_view target, SpanLevel level,
                std::initializer_list<FieldInit> fields = {});

// Records `zarvex.org.id`, `zarvex.team.id` and `zarvex.project.id` on the context's current
// span, each only when its text is not empty.
void set_tenant_span_attributes(const RequestContext& ctx, std::string_view org_id, std::string_view team_id,
                                std::string_view project_id);

std::string to_hex(const std::uint8_t* bytes, std::size_t n);

// ---- The spans of the gateway and the control plane ----

namespace span_names {
inline constexpr std::string_view gateway_request = "gateway.request";
inline constexpr std::string_view auth = "auth";
inline constexpr std::string_view route_select = "route.select";
inline constexpr std::string_view guardrails_pre = "guardrails.pre";
inline constexpr std::string_view guardrails_post = "guardrails.post";
inline constexpr std::string_view cache_lookup = "cache.lookup";
inline constexpr std::string_view queue_wait = "queue.wait";
inline constexpr std::string_view upstream_request = "upstream.request";
inline constexpr std::string_view translate_request = "translate.request";
inline constexpr std::string_view control_request = "control.request";
inline constexpr std::string_view snapshot_build = "snapshot.build";
inline constexpr std::string_view snapshot_sanitize = "snapshot.sanitize";
inline constexpr std::string_view snapshot_encode = "snapshot.encode";
}  // namespace span_names

inline constexpr std::string_view kGatewayTraceTarget = "zarvex_gateway::trace";
inline constexpr std::string_view kHandlersTarget = "zarvex_gateway::handlers";
inline constexpr std::string_view kQueueTarget = "zarvex_gateway::queue";
inline constexpr std::string_view kProxyTarget = "zarvex_proxy";
inline constexpr std::string_view kControlTraceTarget = "zarvex_control::telemetry";
inline constexpr std::string_view kSnapshotTarget = "zarvex_control::snapshot";

// The pipeline's spans (level INFO, target zarvex_gateway::handlers), each a child of the
// context's current span.
Span start_auth_span(const RequestContext& ctx);
// `route.select` with `route`, `strategy` and `candidates` declared.
Span start_route_select_span(const RequestContext& ctx);
// `guardrails.pre` with `webhook` set and `redacted` declared.
Span start_guardrails_pre_span(const RequestContext& ctx, bool webhook_enabled);
// `guardrails.post`, no fields.
Span start_guardrails_post_span(const RequestContext& ctx);
// `cache.lookup` with `hit` and `kind` declared.
Span start_cache_lookup_span(const RequestContext& ctx);
// `upstream.request` of one attempt with its GenAI fields declared; the operation name,
// `otel.name` and output type are recorded from the endpoint path when it has a kind.
Span start_upstream_request_span(const RequestContext& ctx, std::uint32_t attempt, std::string_view provider,
                                 std::string_view upstream_model, std::string_view endpoint_path);
// Records the reply status of an attempt (and `error.type` for 400 and above).
void record_upstream_status(const Span& span, std::uint16_t status);
// `queue.wait` with `provider` (target zarvex_gateway::queue).
Span start_queue_wait_span(const RequestContext& ctx, std::string_view provider);
// `translate.request`, no fields (target zarvex_proxy).
Span start_translate_request_span(const RequestContext& ctx);

// `control.request` with `http.route`, `http.request.method` and an empty status field.
Span start_control_request_span(const RequestContext& ctx, std::string_view route, std::string_view method);
// `snapshot.build` with `config_version`, `payload_bytes` and `outcome` declared; its two
// steps `snapshot.sanitize` and `snapshot.encode` have no fields.
Span start_snapshot_build_span(const RequestContext& ctx);
Span start_snapshot_sanitize_span(const RequestContext& ctx);
Span start_snapshot_encode_span(const RequestContext& ctx);

}  // namespace zarvex::telemetry
