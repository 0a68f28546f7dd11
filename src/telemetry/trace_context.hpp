#pragma once
// Request ids, trace-context headers and the small labels that spans and metrics use.
//
// Everything here is a plain function over Beast header maps, independent of the HTTP
// server's layer mechanism: the request-id layer calls `assign_request_id` on the way in and
// `echo_request_id` on the way out; the request-span layer calls `make_request_span`
// and `finish_request_span`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/random.hpp"
#include "net/http/fields.hpp"

#include "telemetry/span.hpp"

namespace zarvex::telemetry {

using HeaderMap = net::http::Fields;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kRequestIdHeader = "x-request-id";
inline constexpr std::size_t kMaxRequestIdBytes = 256;

// A client's request id is kept when it is 1 to 256 bytes of visible ASCII (0x21-0x7E).
bool is_valid_request_id(std::string_view id);
// A fresh request id: a random UUID (version 4).
std::string new_request_id();

// Keeps the request's id when valid, else replaces every value of the header with a fresh
// id; returns the id now in force. Called on every request before anything reads the id.
std::string assign_request_id(HeaderMap& request_headers, std::string_view header_name = kRequestIdHeader);
// The id in force that `assign_request_id` gives: a new one held in place, a client's copied.
class RequestId {
public:
    std::string_view view() const {
        return kept_ ? std::string_view(*kept_) : std::string_view(fresh_, core::kUuidTextSize);
    }

private:
    friend std::string_view assign_request_id(HeaderMap&, RequestId&, std::string_view);
    char fresh_[core::kUuidTextSize];
    std::optional<std::string> kept_;
};
// The same, the id held by `id` (valid while it lives) rather than in a string of its own.
std::string_view assign_request_id(HeaderMap& request_headers, RequestId& id,
                                   std::string_view header_name = kRequestIdHeader);
// Sets the response's request-id header to `request_id`, replacing any other value.
void echo_request_id(std::string_view request_id, HeaderMap& response_headers,
                     std::string_view header_name = kRequestIdHeader);

// The trace headers read from clients and passed upstream, in the order they are copied.
inline constexpr std::string_view kTraceHeaderNames[] = {"traceparent",  "tracestate",        "b3",
                                                         "x-b3-traceid", "x-b3-spanid",       "x-b3-parentspanid",
                                                         "x-b3-sampled", "x-b3-flags"};
namespace detail {
bool is_trace_header_name(std::string_view name);
}
// Whether `name` is one of `kTraceHeaderNames`, without regard to case. Inline: every
// request's headers are asked about, and nearly every name is turned away by its first
// bytes ("b3", "t..." or "x-b..." pass on to the full comparison).
inline bool is_trace_header(std::string_view name) {
    if (name.size() < 2) return false;
    switch (name[0] | 0x20) {
        case 't': return (name.size() == 10 || name.size() == 11) && detail::is_trace_header_name(name);
        case 'b': return name.size() == 2 && name[1] == '3';
        case 'x': return name.size() >= 10 && name[1] == '-' && (name[2] | 0x20) == 'b' && detail::is_trace_header_name(name);
        default: return false;
    }
}

// W3C `traceparent` (with `tracestate`), B3 single-header and B3 multi-header parsing.
std::optional<SpanContext> parse_traceparent(std::string_view value);
std::optional<SpanContext> parse_b3_single(std::string_view value);
// The remote parent of a request: `traceparent` first, then `b3`, then the `x-b3-*` set.
std::optional<SpanContext> extract_trace_context(const HeaderMap& headers);
// The `traceparent` value of a span context.
std::string format_traceparent(const SpanContext& ctx);

// The header pairs to add to an upstream request: the trace context (the context's current
// span's when trace export is on and the context has a span, else the client's own trace
// headers), then the client's values of every listed header that is not a trace header,
// each name once.
HeaderPairs propagate_trace_headers(const RequestContext& ctx, const HeaderMap& request_headers,
                                    std::span<const std::string> forwarded_names);
// The same for a caller that has already seen whether the client sent a trace header.
HeaderPairs propagate_trace_headers(const RequestContext& ctx, const HeaderMap& request_headers,
                                    std::span<const std::string> forwarded_names, bool client_trace_headers);
HeaderPairs propagate_trace_headers(const RequestContext& ctx, const HeaderMap& request_headers,
                                    std::string_view request_id_header);

// The request's trace id: the context's current span's when trace export is on and the
// context has a span, else the trace-id part of `traceparent`, else the first part of `b3`,
// else `x-b3-traceid`; empty when none is present.
std::string resolve_trace_id(const RequestContext& ctx, const HeaderMap& request_headers);

// Operation name and optional output type of an endpoint path (trailing slashes ignored).
struct RequestKind {
    std::string_view operation;
    std::optional<std::string_view> output_type;
};
std::optional<RequestKind> request_kind_label(std::string_view path);

// "400", "401", ... for the common statuses, else "client_error", "server_error", "unknown".
std::string_view status_class_label(std::uint16_t status);

// `gateway.request`: the outermost span of a data-plane request, child of the client's trace
// context when it sent one. The request-id layer runs inside it and records `request_id`
// when the client sent none.
Span make_request_span(std::string_view method, std::string_view path, const HeaderMap& request_headers);
// Records the final status (and `error.type` for 400 and above), reports the finished
// request at debug level and ends the span.
void finish_request_span(const Span& span, std::uint16_t status);

// Whether the gateway's trace target logs at debug. The logger is looked up once: its
// level changes in place, and a look-up per request would take the registry's lock.
bool gateway_trace_debug_enabled();

}  // namespace zarvex::telemetry
