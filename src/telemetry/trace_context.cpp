/*
 * Reads trace context and request ids from incoming headers, and builds the headers that carry
 * them onward. make_request_span turns a parsed context into the request's span, and
 * finish_request_span later adds the status and ends it. For outgoing calls
 * propagate_trace_headers sends either the current span's context or the client's own trace
 * headers, depending on the export switch, and resolve_trace_id follows the same choice. A
 * malformed trace header is passed over without an error, so the request merely loses its link to
 * the caller's trace.
 */
#include "telemetry/trace_context.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <spdlog/spdlog.h>

#include "core/text/ascii.hpp"
#include "core/logging.hpp"
#include "core/random.hpp"
#include "net/http/request.hpp"

namespace zarvex::telemetry {

namespace {

// Returns a view into the caller's text, so the result lasts only as long as that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An empty string passes, so callers that need content test for it separately, as resolve_trace_id
// does.
bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
}

// Decodes exactly 2*N hex digits; with `lower_only`, upper-case digits are refused.
template <std::size_t N>
bool decode_hex(std::string_view s, std::array<std::uint8_t, N>& out, bool lower_only) {
    // The exact size is checked first, which keeps the indexing below in range. On failure out may
    // already hold some decoded bytes, and the callers discard it.
    if (s.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        const char a = s[2 * i], b = s[2 * i + 1];
        if (lower_only && ((a >= 'A' && a <= 'F') || (b >= 'A' && b <= 'F'))) return false;
        const int hi = core::text::hex_value(a), lo = core::text::hex_value(b);
        if (hi < 0 || lo < 0) return false;
        // For the digits a5 this is 10 * 16 + 5 = 165.
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

// Well-formed hex can still spell an all-zero id, so the parsers test for this after decoding.
template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& a) {
    return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

// A B3 trace id is 16 or 32 hex digits; a 64-bit id fills the low half.
bool decode_b3_trace_id(std::string_view s, TraceId& out) {
    // Cleared first because the short form writes only bytes 8 to 15. The 16 digits
    // 00000000000000ff thus give the same id as 32 digits with sixteen more zeros in front.
    out.fill(0);
    if (s.size() == 32) return decode_hex(s, out, false);
    if (s.size() == 16) {
        std::array<std::uint8_t, 8> low{};
        if (!decode_hex(s, low, false)) return false;
        std::copy(low.begin(), low.end(), out.begin() + 8);
        return true;
    }
    return false;
}

// The view points into the map, so use or copy it before that header changes. A header that is
// present but empty gives an empty view, not nullopt.
std::optional<std::string_view> first_value(const HeaderMap& h, std::string_view name) {
    auto it = h.find(boost::beast::string_view(name.data(), name.size()));
    if (it == h.end()) return std::nullopt;
    auto v = it->value();
    return std::string_view(v.data(), v.size());
}

// Repeated headers stay separate entries in the map's order, and names match without regard to
// case.
std::vector<std::string_view> all_values(const HeaderMap& h, std::string_view name) {
    std::vector<std::string_view> out;
    const boost::beast::string_view n(name.data(), name.size());
    for (const auto& field : h) {
        if (boost::beast::iequals(field.name_string(), n)) out.emplace_back(field.value().data(), field.value().size());
    }
    return out;
}

// Without a separator the whole text is the first part, so a bare id needs no special case.
std::string_view split_first(std::string_view s, char sep) {
    const auto pos = s.find(sep);
    return pos == std::string_view::npos ? s : s.substr(0, pos);
}

}  // namespace

bool is_valid_request_id(std::string_view id) {
    // An id of exactly kMaxRequestIdBytes still passes. The range below starts at 0x21, so a
    // space, tab or line break makes the id invalid and a valid one is a single token.
    if (id.empty() || id.size() > kMaxRequestIdBytes) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x21 && u <= 0x7E;
    });
}

std::string new_request_id() { return core::uuid_v4(); }

std::string assign_request_id(HeaderMap& request_headers, std::string_view header_name) {
    RequestId id;
    // Copied into a string because the view refers to the local id, which is gone on return.
    return std::string(assign_request_id(request_headers, id, header_name));
}

// Keeps the client's first id when it is valid, else writes a new UUID; either way the request
// ends up with one header of that name. The returned view belongs to id, which must outlive its
// use.
std::string_view assign_request_id(HeaderMap& request_headers, RequestId& id, std::string_view header_name) {
    const boost::beast::string_view name(header_name.data(), header_name.size());
    // Most requests carry no id: the map's name bits tell so without a call.
    const bool may_hold = request_headers.may_hold(HeaderMap::name_bit(name.data(), name.size()));
    // A set bit only means that the name may be present, so find still decides.
    const auto first = may_hold ? request_headers.find(name) : request_headers.end();
    if (first != request_headers.end()) {
        const auto value = first->value();
        if (is_valid_request_id(std::string_view(value.data(), value.size()))) {
            // Copied before any call to set, which replaces the header that value points into.
            id.kept_.emplace(value.data(), value.size());
            // Collapses repeated headers to the first value, so a later reader cannot pick a
            // different id.
            if (request_headers.count(name) > 1) request_headers.set(name, *id.kept_);
            return id.view();
        }
    }
    core::write_uuid_v4(id.fresh_);
    const boost::beast::string_view fresh(id.fresh_, core::kUuidTextSize);
    // Plain insertion is right only when the name is absent; otherwise set is needed to remove the
    // refused value and its repeats.
    if (first == request_headers.end()) {
        request_headers.insert(name, fresh);
    } else {
        request_headers.set(name, fresh);
    }
    return id.view();
}

void echo_request_id(std::string_view request_id, HeaderMap& response_headers, std::string_view header_name) {
    const boost::beast::string_view name(header_name.data(), header_name.size());
    const boost::beast::string_view value(request_id.data(), request_id.size());
    // A response seldom holds one already: then it is added with no walk to replace it.
    if (response_headers.may_hold(HeaderMap::name_bit(name.data(), name.size()))) response_headers.set(name, value);
    else response_headers.insert(name, value);
}

bool detail::is_trace_header_name(std::string_view name) {
    return std::any_of(std::begin(kTraceHeaderNames), std::end(kTraceHeaderNames),
                       [&](std::string_view t) { return core::text::ascii_iequals(t, name); });
}

namespace {

// One pass over the request's headers: most requests carry no trace header, and this is
// cheaper than a lookup per trace header name.
bool has_trace_header(const HeaderMap& headers) {
    for (const auto& field : headers) {
        const auto name = field.name_string();
        if (is_trace_header(std::string_view(name.data(), name.size()))) return true;
    }
    return false;
}

}  // namespace

std::optional<SpanContext> parse_traceparent(std::string_view value) {
    // Two, 32, 16 and two digits with three dashes make 55 characters, which puts the dashes at 2,
    // 35 and 52. The size test comes first, so those positions exist.
    value = trim(value);
    // version "-" trace-id "-" parent-id "-" flags, then more fields only for later versions.
    if (value.size() < 55 || value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
    std::array<std::uint8_t, 1> version{}, flags{};
    if (!decode_hex(value.substr(0, 2), version, true) || version[0] == 0xFF) return std::nullopt;
    // Version 00 must end at 55 characters. A later version such as 01 may go on, but only with a
    // dash at position 55.
    if (version[0] == 0 && value.size() != 55) return std::nullopt;
    if (value.size() > 55 && value[55] != '-') return std::nullopt;
    SpanContext ctx;
    if (!decode_hex(value.substr(3, 32), ctx.trace_id, true) || all_zero(ctx.trace_id)) return std::nullopt;
    if (!decode_hex(value.substr(36, 16), ctx.span_id, true) || all_zero(ctx.span_id)) return std::nullopt;
    if (!decode_hex(value.substr(53, 2), flags, true)) return std::nullopt;
    // Only the lowest bit counts: 01 and 03 mean sampled, 02 does not. The other bits are not
    // kept.
    ctx.sampled = (flags[0] & 0x01) != 0;
    ctx.remote = true;
    return ctx;
}

std::optional<SpanContext> parse_b3_single(std::string_view value) {
    value = trim(value);
    // {trace}-{span}[-{sampled}[-{parent}]]; a lone sampling flag carries no context.
    const auto p1 = value.find('-');
    if (p1 == std::string_view::npos) return std::nullopt;
    const std::string_view trace = value.substr(0, p1);
    std::string_view rest = value.substr(p1 + 1);
    const auto p2 = rest.find('-');
    // The span part runs to the next dash or to the end. The decoders check sizes, so an empty
    // part beside a dash is refused.
    const std::string_view span = p2 == std::string_view::npos ? rest : rest.substr(0, p2);
    SpanContext ctx;
    if (!decode_b3_trace_id(trace, ctx.trace_id) || all_zero(ctx.trace_id)) return std::nullopt;
    if (!decode_hex(span, ctx.span_id, false) || all_zero(ctx.span_id)) return std::nullopt;
    if (p2 != std::string_view::npos) {
        const std::string_view sampled = split_first(rest.substr(p2 + 1), '-');
        // Only 0 turns sampling off. Other values, or no third part at all, leave it on, and a
        // parent id after it is not examined.
        ctx.sampled = sampled != "0";
    }
    ctx.remote = true;
    return ctx;
}

// Tries traceparent, then the single b3 header, then the separate x-b3 headers, and takes the
// first that parses. A malformed traceparent therefore does not stop a valid b3 from being used.
std::optional<SpanContext> extract_trace_context(const HeaderMap& headers) {
    if (auto tp = first_value(headers, "traceparent")) {
        if (auto ctx = parse_traceparent(*tp)) {
            // Read only beside a valid traceparent. A value with control or non-ASCII bytes is
            // dropped while the trace ids are kept.
            if (auto ts = first_value(headers, "tracestate"); ts && visible_ascii(*ts)) {
                ctx->trace_state = std::string(trim(*ts));
            }
            return ctx;
        }
    }
    if (auto b3 = first_value(headers, "b3")) {
        if (auto ctx = parse_b3_single(*b3)) return ctx;
    }
    auto tid = first_value(headers, "x-b3-traceid");
    auto sid = first_value(headers, "x-b3-spanid");
    if (tid && sid) {
        SpanContext ctx;
        if (decode_b3_trace_id(trim(*tid), ctx.trace_id) && !all_zero(ctx.trace_id) &&
            decode_hex(trim(*sid), ctx.span_id, false) && !all_zero(ctx.span_id)) {
            if (auto s = first_value(headers, "x-b3-sampled")) ctx.sampled = trim(*s) != "0";
            // Applied after the sampled header so that the B3 debug flag wins: sampled 0 with
            // flags 1 gives a sampled context.
            if (auto f = first_value(headers, "x-b3-flags"); f && trim(*f) == "1") ctx.sampled = true;
            ctx.remote = true;
            return ctx;
        }
    }
    return std::nullopt;
}

// Writes the 55-character version 00 form that parse_traceparent accepts. The ids are not checked
// here, so pass the context of a non-empty span, whose ids make has filled.
std::string format_traceparent(const SpanContext& ctx) {
    std::string out = "00-";
    out += ctx.trace_id_hex();
    out += '-';
    out += ctx.span_id_hex();
    out += ctx.sampled ? "-01" : "-00";
    return out;
}

HeaderPairs propagate_trace_headers(const RequestContext& ctx, const HeaderMap& request_headers,
                                    std::span<const std::string> forwarded_names) {
    const Span& cur = ctx.span();
    const bool exported = trace_export_enabled() && !cur.is_none();
    // The header scan is skipped when the span's own context will be sent, as the client's trace
    // headers then play no part.
    return propagate_trace_headers(ctx, request_headers, forwarded_names, !exported && has_trace_header(request_headers));
}

HeaderPairs propagate_trace_headers(const RequestContext& ctx, const HeaderMap& request_headers,
                                    std::span<const std::string> forwarded_names, bool client_trace_headers) {
    HeaderPairs out;
    const Span& cur = ctx.span();
    if (trace_export_enabled() && !cur.is_none()) {
        // The span's context replaces the client's whole set, so no b3 header goes out beside a
        // traceparent that names a different span. The trace state is the one inherited from the
        // parent.
        const SpanContext sc = cur.context();
        out.emplace_back("traceparent", format_traceparent(sc));
        if (!sc.trace_state.empty()) out.emplace_back("tracestate", sc.trace_state);
    } else if (client_trace_headers) {
        for (std::string_view name : kTraceHeaderNames) {
            for (std::string_view v : all_values(request_headers, name))
                out.emplace_back(std::string(name), std::string(v));
        }
    }
    std::vector<std::string_view> done;
    for (const std::string& name : forwarded_names) {
        // Trace headers were settled above; a configured name must not add them again or bring
        // back the client's ids beside the span's.
        if (name.empty() || is_trace_header(name)) continue;
        // With X-Tag and x-tag both configured, the same headers would be sent twice; the first
        // spelling is used.
        if (std::any_of(done.begin(), done.end(),
                        [&](std::string_view d) { return core::text::ascii_iequals(d, name); }))
            continue;
        done.push_back(name);
        for (std::string_view v : all_values(request_headers, name)) out.emplace_back(name, std::string(v));
    }
    return out;
}

HeaderPairs propagate_trace_headers(const RequestContext& ctx, const HeaderMap& request_headers,
                                    std::string_view request_id_header) {
    // The span only points at this array, so it must live until the call returns.
    const std::string names[] = {std::string(request_id_header)};
    return propagate_trace_headers(ctx, request_headers, std::span<const std::string>(names));
}

std::string resolve_trace_id(const RequestContext& ctx, const HeaderMap& request_headers) {
    if (trace_export_enabled()) {
        const Span& cur = ctx.span();
        // Same condition as in propagate_trace_headers, so the id returned here matches the
        // traceparent sent upstream.
        if (!cur.is_none()) return cur.context().trace_id_hex();
    }
    if (!has_trace_header(request_headers)) return {};
    auto usable = [](std::string_view v) { return !v.empty() && visible_ascii(v); };
    if (auto tp = first_value(request_headers, "traceparent")) {
        // The trace id is the second part: 00-abc-def-01 gives abc. It is returned as text,
        // without decoding, and an empty or unprintable part falls through to the B3 headers.
        const std::string_view rest = trim(*tp);
        const auto p = rest.find('-');
        if (p != std::string_view::npos) {
            const std::string_view part = trim(split_first(rest.substr(p + 1), '-'));
            if (usable(part)) return std::string(part);
        }
    }
    if (auto b3 = first_value(request_headers, "b3")) {
        const std::string_view part = trim(split_first(trim(*b3), '-'));
        if (usable(part)) return std::string(part);
    }
    if (auto t = first_value(request_headers, "x-b3-traceid")) {
        // A 16-digit id stays 16 digits here, whereas decode_b3_trace_id widens it to 16 bytes.
        const std::string_view part = trim(*t);
        if (usable(part)) return std::string(part);
    }
    return {};
}

// Trailing slashes are dropped, so /v1/messages/ matches, while a lone slash stays. The rest must
// equal a table path exactly: a query string or an extra prefix gives nullopt.
std::optional<RequestKind> request_kind_label(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    struct Entry {
        std::string_view path;
        RequestKind kind;
    };
    static const Entry kTable[] = {
        {"/v1/chat/completions", {"chat", "text"}},
        {"/v1/messages", {"chat", "text"}},
        {"/v1/completions", {"text_completion", "text"}},
        {"/v1/responses", {"generate_content", "text"}},
        {"/v1/embeddings", {"embeddings", std::nullopt}},
        {"/v1/images/generations", {"image", "image"}},
        {"/v1/audio/speech", {"speech", "speech"}},
        {"/v1/audio/transcriptions", {"generate_content", "text"}},
        {"/v1/audio/translations", {"generate_content", "text"}},
        {"/v1/rerank", {"rerank", std::nullopt}},
    };
    for (const Entry& e : kTable)
        if (e.path == path) return e.kind;
    return std::nullopt;
}

// Listed codes keep their number and others fall back to a class: 418 gives client_error, 529
// gives server_error, and 302 or 600 gives unknown. The set of labels is therefore fixed, and each
// is a literal, so the view stays valid.
std::string_view status_class_label(std::uint16_t status) {
    switch (status) {
        case 400: return "400";
        case 401: return "401";
        case 403: return "403";
        case 404: return "404";
        case 408: return "408";
        case 409: return "409";
        case 413: return "413";
        case 422: return "422";
        case 429: return "429";
        case 500: return "500";
        case 502: return "502";
        case 503: return "503";
        case 504: return "504";
        default: break;
    }
    if (status >= 400 && status <= 499) return "client_error";
    if (status >= 500 && status <= 599) return "server_error";
    return "unknown";
}

Span make_request_span(std::string_view method, std::string_view path, const HeaderMap& request_headers) {
    const auto parent = extract_trace_context(request_headers);
    // Fields to be set later must be named here, since record ignores undeclared ones. The tenant
    // ids come from set_tenant_span_attributes, the status and error.type from
    // finish_request_span.
    Span s = Span::start_remote(parent, span_names::gateway_request, kGatewayTraceTarget, SpanLevel::info,
                                {{"otel.kind", std::string("server")},
                                 {"http.request.method", std::string(method)},
                                 {"url.path", std::string(path)},
                                 "request_id",
                                 "gen_ai.operation.name",
                                 "gen_ai.output.type",
                                 "zarvex.org.id",
                                 "zarvex.team.id",
                                 "zarvex.project.id",
                                 "http.response.status_code",
                                 "error.type"});
    // The id is read once, at this point. A generated id reaches the span only if
    // assign_request_id has already put it under this header.
    if (auto rid = first_value(request_headers, kRequestIdHeader); rid && is_valid_request_id(*rid)) {
        s.record("request_id", *rid);
    }
    if (auto kind = request_kind_label(path)) {
        s.record("gen_ai.operation.name", kind->operation);
        if (kind->output_type) s.record("gen_ai.output.type", *kind->output_type);
    }
    return s;
}

bool gateway_trace_debug_enabled() {
    // Looked up on the first call only; later calls just test the level. The pointer owns nothing,
    // so that logger has to outlive every call.
    static spdlog::logger* const log = core::logger(kGatewayTraceTarget).get();
    return log->should_log(spdlog::level::debug);
}

void finish_request_span(const Span& span, std::uint16_t status) {
    if (span.is_none()) return;
    // The fields are recorded before end, because record refuses an ended span.
    span.record("http.response.status_code", FieldValue(std::uint64_t{status}));
    if (status >= 400) span.record("error.type", status_class_label(status));
    if (gateway_trace_debug_enabled()) {
        const auto elapsed = std::chrono::system_clock::now() - span.start_time();
        core::log_debug(kGatewayTraceTarget, "finished processing request",
                        {{"latency_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
                         {"status", status}});
    }
    // Ending explicitly delivers the record now, even while the request's context still holds a
    // handle.
    span.end();
}

}  // namespace zarvex::telemetry
