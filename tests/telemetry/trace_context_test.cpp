// Request ids, trace headers, span fields and the current span.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry/trace_context.hpp"

namespace zarvex::telemetry {
namespace {

namespace asio = boost::asio;

// Exercises request ids, trace header parsing and propagation, metric labels and the life of
// spans. Header tests build a HeaderMap with headers(), whose insert keeps repeated names, and
// compare the ordered pairs that come out. Span tests install a Collector through set_span_sink,
// let spans end, and then take the sink away before reading what it gathered. The export switch
// and the sink are shared by the whole process, so each test that touches one must put it back:
// ExportOff does this for the switch, and set_span_sink(nullptr) for the sink.
HeaderMap headers(std::initializer_list<std::pair<const char*, const char*>> list) {
    HeaderMap h;
    for (const auto& [k, v] : list) h.insert(k, v);
    return h;
}

// Version 00, trace id, parent span id and flags, where 01 means sampled. Several tests repeat the
// two ids as literals, so they must change together.
constexpr const char* kTp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Turns export off on entry and again on leaving, even when an ASSERT returns early. It does not
// remember the former state: the switch always ends up off.
struct ExportOff {
    ExportOff() { set_trace_export_enabled(false); }
    ~ExportOff() { set_trace_export_enabled(false); }
};

TEST(RequestId, KeptWhenValidReplacedOtherwiseAndEchoed) {
    struct Case {
        // The values are inserted in this order; an empty list means the request has no such
        // header.
        std::vector<const char*> given;
        bool kept;
    };
    // Declared outside the table because the row holds just a pointer into it.
    const std::string long_id(257, 'a');
    // Of two values the first is kept. An empty id, a space, a tab, a byte outside ASCII or 257
    // characters each lead to a new id.
    const Case cases[] = {
        {{"abc-123"}, true},
        {{"first", "second"}, true},
        {{}, false},
        {{""}, false},
        {{"has space"}, false},
        {{"tab\there"}, false},
        {{long_id.c_str()}, false},
        {{"caf\xc3\xa9"}, false},
    };
    for (const Case& c : cases) {
        HeaderMap req;
        for (const char* v : c.given) req.insert("x-request-id", v);
        const std::string id = assign_request_id(req);
        // Exactly one header must remain, so for "first" and "second" the second value has to be
        // removed.
        EXPECT_EQ(req.count("x-request-id"), 1u);
        EXPECT_EQ(std::string(req["x-request-id"]), id);
        if (c.kept) {
            EXPECT_EQ(id, c.given.front());
        } else {
            EXPECT_EQ(id.size(), 36u);
            // Eight digits, a dash, four digits and a dash take indexes 0 to 13, so index 14 is
            // the version digit.
            EXPECT_EQ(id[14], '4');  // UUID version 4
            // A generated id must pass the same check as a client's, or the next hop applying this
            // rule would replace it.
            EXPECT_TRUE(is_valid_request_id(id));
        }
        HeaderMap resp;
        // A value already in the response must give way to the id in force.
        resp.insert("x-request-id", "stale");
        echo_request_id(id, resp);
        EXPECT_EQ(std::string(resp["x-request-id"]), id);
        // Held in place: the same id in force.
        HeaderMap again;
        for (const char* v : c.given) again.insert("x-request-id", v);
        // Declared before the view and kept in scope with it, since a string_view owns nothing.
        RequestId held;
        const std::string_view view = assign_request_id(again, held);
        EXPECT_EQ(again.count("x-request-id"), 1u);
        EXPECT_EQ(std::string_view(again["x-request-id"]), view);
        EXPECT_EQ(held.view(), view);
        if (c.kept) {
            EXPECT_EQ(view, c.given.front());
        } else {
            EXPECT_EQ(view.size(), 36u);
            EXPECT_EQ(view[14], '4');
            EXPECT_TRUE(is_valid_request_id(view));
            // The two requests were assigned separately, so each must have been given a fresh id.
            EXPECT_NE(view, id);
        }
    }
    HeaderMap a, b;
    EXPECT_NE(assign_request_id(a), assign_request_id(b));
    // A configured header name is honoured.
    HeaderMap custom = headers({{"x-correlation-id", "corr-1"}});
    EXPECT_EQ(assign_request_id(custom, "x-correlation-id"), "corr-1");
}

// The id is found, and the echo replaces one already there, whatever the case of the name;
// a map without one gets it added once, beside the fields it holds.
TEST(RequestId, FoundAndEchoedWhateverTheCaseOfTheName) {
    for (const char* name : {"x-request-id", "X-Request-ID", "X-REQUEST-ID"}) {
        HeaderMap req = headers({{"accept", "*/*"}, {name, "client-7"}});
        EXPECT_EQ(assign_request_id(req), "client-7") << name;
        EXPECT_EQ(req.count("x-request-id"), 1u) << name;
        // The loop variable is a copy, because the elements of an initializer list are const and
        // the echo changes the map.
        for (HeaderMap resp : {HeaderMap(), headers({{"x-other", "v"}}), headers({{name, "stale"}, {"x-other", "v"}})}) {
            echo_request_id("client-7", resp);
            EXPECT_EQ(resp.count("x-request-id"), 1u) << name;
            EXPECT_EQ(std::string(resp["X-Request-Id"]), "client-7") << name;
            // The id is exactly one field, and whatever else there is must be x-other: 0 of 1 for
            // the empty response, 1 of 2 for the others.
            EXPECT_EQ(resp.count("x-other"), resp.size() - 1) << name;
        }
    }
}

TEST(TraceHeaders, PropagationTable) {
    // With export off the client's trace headers are copied as they came; with it on they would be
    // rewritten from the current span.
    ExportOff off;
    struct Case {
        const char* label;
        HeaderMap in;
        // Header names to pass on besides the trace headers, which go without being listed.
        std::vector<std::string> forwarded;
        // Compared in order: trace headers first, then the listed ones.
        HeaderPairs want;
    };
    std::vector<Case> cases;
    // content-type is neither a trace header nor listed, so it is left behind.
    cases.push_back({"no trace headers, request id listed",
                     headers({{"x-request-id", "r1"}, {"content-type", "application/json"}}),
                     {"x-request-id"},
                     {{"x-request-id", "r1"}}});
    cases.push_back({"w3c pair copied",
                     headers({{"traceparent", kTp}, {"tracestate", "vendor=1"}, {"x-request-id", "r1"}}),
                     {"x-request-id"},
                     {{"traceparent", kTp}, {"tracestate", "vendor=1"}, {"x-request-id", "r1"}}});
    // X-B3-Sampled comes first in the request but last in the result, because the order and the
    // lower-case names are the propagator's and not the client's.
    cases.push_back({"b3 single and multi copied in fixed order",
                     headers({{"X-B3-Sampled", "1"}, {"b3", "80f198ee56343ba864fe8b2a57d3eff7-e457b5a2e4d86bd1-1"},
                              {"x-b3-traceid", "80f198ee56343ba864fe8b2a57d3eff7"}, {"x-b3-spanid", "e457b5a2e4d86bd1"}}),
                     {},
                     {{"b3", "80f198ee56343ba864fe8b2a57d3eff7-e457b5a2e4d86bd1-1"},
                      {"x-b3-traceid", "80f198ee56343ba864fe8b2a57d3eff7"},
                      {"x-b3-spanid", "e457b5a2e4d86bd1"},
                      {"x-b3-sampled", "1"}}});
    // TraceParent is already carried as a trace header, x-team and X-Team count as one name, and
    // x-absent yields nothing instead of an empty value.
    cases.push_back({"listed trace header not repeated, other listed headers with all values, names once",
                     headers({{"traceparent", kTp}, {"x-team", "a"}, {"x-team", "b"}}),
                     {"TraceParent", "x-team", "X-Team", "x-absent"},
                     {{"traceparent", kTp}, {"x-team", "a"}, {"x-team", "b"}}});
    for (const Case& c : cases) {
        EXPECT_EQ(propagate_trace_headers(RequestContext{}, c.in, std::span<const std::string>(c.forwarded)), c.want)
            << c.label;
    }
    // The overload that takes a single header name must give the same result as a list of one.
    EXPECT_EQ(propagate_trace_headers(RequestContext{}, headers({{"x-request-id", "r9"}}), "x-request-id"),
              (HeaderPairs{{"x-request-id", "r9"}}));
}

TEST(TraceHeaders, NamesAreKnownInAnyCase) {
    // The false rows are near misses: a bare prefix, a name one letter short or long, and the
    // empty name. A check by prefix alone would let some of them through.
    const std::pair<std::string_view, bool> cases[] = {
        {"traceparent", true}, {"TraceState", true}, {"b3", true},         {"B3", true},
        {"X-B3-Flags", true},  {"x-b3-parentspanid", true},                {"x-b3-", false},
        {"x-b3-flag", false},  {"x-b3-traceids", false}, {"b", false},    {"b4", false},
        {"b3x", false},        {"x-request-id", false},  {"trace", false}, {"", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(is_trace_header(name), want) << name;
}

TEST(TraceHeaders, ExportOnInjectsTheCurrentSpan) {
    // Declared before export is turned on, so the switch goes off again however the test ends.
    ExportOff restore;
    set_trace_export_enabled(true);
    // The b3 value is here to show that it is dropped: once the current span is injected,
    // forwarding the client's b3 would give the upstream two competing contexts.
    const HeaderMap in = headers({{"traceparent", kTp}, {"tracestate", "v=1"}, {"b3", "x"}});
    // Continues the client's trace, which is why the trace id of kTp is expected again below.
    Span req = make_request_span("POST", "/v1/chat/completions", in);
    RequestContext ctx(req);
    Span attempt = start_upstream_request_span(ctx, 0, "openai", "gpt-4o", "/v1/chat/completions");
    // Makes the attempt the current span. Without this scope the header would name the request
    // span as the parent of the upstream's work.
    SpanScope inner(ctx, attempt);
    const HeaderPairs out = propagate_trace_headers(ctx, in, std::span<const std::string>());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, "traceparent");
    // Same trace as the client's, the attempt's own span id.
    EXPECT_EQ(out[0].second, "00-4bf92f3577b34da6a3ce929d0e0e4736-" + attempt.context().span_id_hex() + "-01");
    // tracestate belongs to the trace as a whole, so it goes on unchanged beside the new
    // traceparent.
    EXPECT_EQ(out[1], (std::pair<std::string, std::string>{"tracestate", "v=1"}));
    // The header map is empty, so the trace id can only come from the span in the context.
    EXPECT_EQ(resolve_trace_id(ctx, HeaderMap{}), "4bf92f3577b34da6a3ce929d0e0e4736");
    // Without a span in the context the client's headers go on unchanged.
    EXPECT_EQ(propagate_trace_headers(RequestContext{}, in, std::span<const std::string>()).size(), 3u);
}

TEST(TraceHeaders, ResolveTraceIdOrder) {
    ExportOff off;
    struct Case {
        HeaderMap in;
        std::string want;
    };
    // traceparent comes first, then b3, then x-b3-traceid, and a malformed one falls through to
    // the next. The id is returned as sent: a b3 trace id of 16 digits is not padded here. A
    // request id is never taken for a trace id.
    const Case cases[] = {
        {headers({{"traceparent", kTp}, {"b3", "aaa-bbb"}}), "4bf92f3577b34da6a3ce929d0e0e4736"},
        {headers({{"b3", "80f198ee56343ba8-e457b5a2e4d86bd1"}, {"x-b3-traceid", "other"}}), "80f198ee56343ba8"},
        {headers({{"x-b3-traceid", "463ac35c9f6413ad48485a3953bb6124"}}), "463ac35c9f6413ad48485a3953bb6124"},
        {headers({{"x-request-id", "r"}}), ""},
        {headers({{"traceparent", "garbage"}, {"x-b3-traceid", "t1"}}), "t1"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_trace_id(RequestContext{}, c.in), c.want);
    // Without export, a current span does not override the client's header.
    RequestContext ctx(Span::start_child(Span{}, "x", "t", SpanLevel::info));
    EXPECT_EQ(resolve_trace_id(ctx, headers({{"x-b3-traceid", "t2"}})), "t2");
}

TEST(TraceHeaders, ParsingRejectsMalformedContexts) {
    EXPECT_TRUE(parse_traceparent(kTp));
    // An all-zero trace id is invalid, as is the all-zero span id in the next check.
    EXPECT_FALSE(parse_traceparent("00-00000000000000000000000000000000-00f067aa0ba902b7-01"));
    EXPECT_FALSE(parse_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01"));
    // Version ff is reserved as invalid, however well formed the rest is.
    EXPECT_FALSE(parse_traceparent("ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"));
    // The hex digits must be lower case.
    EXPECT_FALSE(parse_traceparent("00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"));
    EXPECT_FALSE(parse_traceparent(std::string(kTp) + "-extra"));
    // Skipping two characters of kTp drops its "00", so the text starts with "01-". A later
    // version may carry further fields, whereas version 00 with something after the flags was
    // refused just above.
    EXPECT_TRUE(parse_traceparent(std::string("01") + (kTp + 2) + "-future"));
    auto unsampled = parse_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
    ASSERT_TRUE(unsampled);
    // An unsampled context is still a valid one; only the flag differs.
    EXPECT_FALSE(unsampled->sampled);
    auto b3 = parse_b3_single("80f198ee56343ba8-e457b5a2e4d86bd1-0");
    ASSERT_TRUE(b3);
    // The 16 digits are padded on the left with zeros to the 32 of a full trace id.
    EXPECT_EQ(b3->trace_id_hex(), "000000000000000080f198ee56343ba8");
    EXPECT_FALSE(b3->sampled);
    // A lone sampling decision holds no ids, so there is no context to continue.
    EXPECT_FALSE(parse_b3_single("1"));
    auto multi = extract_trace_context(
        headers({{"x-b3-traceid", "80f198ee56343ba864fe8b2a57d3eff7"}, {"x-b3-spanid", "e457b5a2e4d86bd1"}}));
    ASSERT_TRUE(multi);
    // No x-b3-sampled header was given, and the context counts as sampled: the flags come out as
    // 01.
    EXPECT_EQ(format_traceparent(*multi), "00-80f198ee56343ba864fe8b2a57d3eff7-e457b5a2e4d86bd1-01");
}

TEST(Labels, RequestKindAndStatusClass) {
    struct Kind {
        const char* path;
        // The outer optional is empty for a path that has no label; the inner one is empty for an
        // operation without an output type.
        std::optional<std::pair<const char*, std::optional<const char*>>> want;
    };
    // Trailing slashes do not matter, so "/v1/chat/completions//" is still chat.
    const Kind kinds[] = {
        {"/v1/chat/completions", {{"chat", "text"}}},
        {"/v1/chat/completions//", {{"chat", "text"}}},
        {"/v1/completions", {{"text_completion", "text"}}},
        {"/v1/embeddings", {{"embeddings", std::nullopt}}},
        {"/v1/images/generations", {{"image", "image"}}},
        {"/v1/audio/speech", {{"speech", "speech"}}},
        {"/v1/rerank", {{"rerank", std::nullopt}}},
        {"/v1/responses", {{"generate_content", "text"}}},
        {"/v1/models", std::nullopt},
        {"/", std::nullopt},
    };
    for (const Kind& k : kinds) {
        const auto got = request_kind_label(k.path);
        // ASSERT and not EXPECT, because the lines below dereference both sides.
        ASSERT_EQ(got.has_value(), k.want.has_value()) << k.path;
        if (!got) continue;
        EXPECT_EQ(got->operation, k.want->first) << k.path;
        EXPECT_EQ(got->output_type.has_value(), k.want->second.has_value()) << k.path;
        if (got->output_type) {
            EXPECT_EQ(*got->output_type, *k.want->second);
        }
    }
    // Common error codes keep their number, while the rest of 400 to 599 is grouped, so 418 gives
    // "client_error" and 501 "server_error". That keeps the set of label values small. Anything
    // outside the range, 200 and 600 included, is "unknown".
    const std::pair<std::uint16_t, const char*> statuses[] = {
        {400, "400"}, {401, "401"}, {403, "403"}, {404, "404"}, {408, "408"}, {409, "409"},
        {413, "413"}, {422, "422"}, {429, "429"}, {500, "500"}, {502, "502"}, {503, "503"},
        {504, "504"}, {418, "client_error"}, {499, "client_error"}, {501, "server_error"},
        {599, "server_error"}, {200, "unknown"}, {0, "unknown"}, {600, "unknown"}};
    for (const auto& [s, want] : statuses) EXPECT_EQ(status_class_label(s), want) << s;
}

// Keeps a copy of each span in the order they end. The lock is needed because spans may end on
// other threads; the tests read the vector without it once the sink is removed and those threads
// are joined.
struct Collector : SpanSink {
    std::mutex mu;
    std::vector<SpanRecord> ended;
    void on_span_end(const SpanRecord& r) override {
        std::lock_guard lock(mu);
        ended.push_back(r);
    }
};

TEST(Spans, FieldsParentsAndReentryInAnotherThread) {
    // Shared ownership lets the test go on reading the records after the sink is uninstalled.
    auto sink = std::make_shared<Collector>();
    set_span_sink(sink);
    {
        Span req = make_request_span("POST", "/v1/embeddings",
                                              headers({{"traceparent", kTp}, {"x-request-id", "rid-1"}}));
        EXPECT_EQ(req.context().trace_id_hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
        RequestContext ctx;
        {
            SpanScope scope(ctx, req);
            // Writes to the current span of the context, here the request span. The empty team is
            // left unset, so that a later call can still supply it.
            set_tenant_span_attributes(ctx, "org-1", "", "proj-1");
            Span route = start_route_select_span(ctx);
            EXPECT_TRUE(route.record("route", "embed"));
            EXPECT_TRUE(route.record("candidates", FieldValue(std::uint64_t{2})));
            // A span accepts just the fields declared when it was started; others are refused and
            // change nothing.
            EXPECT_FALSE(route.record("not_declared", "x"));
            route.end();
            // Recording after the end is refused too, so strategy must still be unset in the
            // record checked below.
            EXPECT_FALSE(route.record("strategy", "late"));
        }
        // Leaving the scope gives the context back its former span, which here was none.
        EXPECT_TRUE(ctx.span().is_none());

        // A task captures the request span and carries it to another thread.
        Span captured = req;
        // The lambda's copy stands for the same span, not a new one: what the thread records
        // through it turns up in the request's own record.
        std::thread other([captured] {
            const RequestContext task(captured);
            Span q = start_queue_wait_span(task, "openai");
            EXPECT_EQ(q.context().trace_id_hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
            // Empty arguments leave fields alone, so org-1 and proj-1 from the earlier call
            // survive while the team is added.
            set_tenant_span_attributes(task, "", "team-9", "");
        });
        // The join makes sure that the queue span has ended and the team is recorded before the
        // request is finished.
        other.join();
        finish_request_span(req, 503);
    }
    set_span_sink(nullptr);

    // Spans are delivered as they end: the route inside its scope, the queue wait when the
    // thread's lambda returns, and the request last.
    ASSERT_EQ(sink->ended.size(), 3u);
    const SpanRecord& route = sink->ended[0];
    const SpanRecord& queue = sink->ended[1];
    const SpanRecord& req = sink->ended[2];
    EXPECT_EQ(route.name, "route.select");
    EXPECT_EQ(queue.name, "queue.wait");
    EXPECT_EQ(req.name, "gateway.request");
    ASSERT_TRUE(route.parent_span_id);
    EXPECT_EQ(*route.parent_span_id, req.context.span_id);
    EXPECT_EQ(*queue.parent_span_id, req.context.span_id);
    // The parent of the request span is the client's span from the header, not one recorded here.
    EXPECT_EQ(to_hex(req.parent_span_id->data(), 8), "00f067aa0ba902b7");
    // Tells a field that was never declared, returned as "<undeclared>", from one declared but
    // unset, which compares equal to FieldValue().
    auto field = [](const SpanRecord& r, const std::string& n) -> FieldValue {
        for (const auto& f : r.fields)
            if (f.name == n) return f.value;
        return std::string("<undeclared>");
    };
    EXPECT_EQ(field(route, "route"), FieldValue(std::string("embed")));
    EXPECT_EQ(field(route, "strategy"), FieldValue());
    EXPECT_EQ(field(req, "zarvex.org.id"), FieldValue(std::string("org-1")));
    EXPECT_EQ(field(req, "zarvex.team.id"), FieldValue(std::string("team-9")));
    EXPECT_EQ(field(req, "zarvex.project.id"), FieldValue(std::string("proj-1")));
    EXPECT_EQ(field(req, "request_id"), FieldValue(std::string("rid-1")));
    EXPECT_EQ(field(req, "gen_ai.operation.name"), FieldValue(std::string("embeddings")));
    // Embeddings have no output type, so the field is declared yet stays unset.
    EXPECT_EQ(field(req, "gen_ai.output.type"), FieldValue());
    EXPECT_EQ(field(req, "http.response.status_code"), FieldValue(std::uint64_t{503}));
    // A failing status also fills error.type, with the same text status_class_label gives for 503.
    EXPECT_EQ(field(req, "error.type"), FieldValue(std::string("503")));
}

TEST(Spans, UpstreamAttemptFields) {
    const RequestContext none;
    Span s = start_upstream_request_span(none, 2, "anthropic", "claude", "/v1/messages");
    EXPECT_EQ(s.field("attempt"), FieldValue(std::uint64_t{2}));
    // The display name joins the operation and the model. The second span below has an unknown
    // path and no model, so its name stays unset.
    EXPECT_EQ(s.field("otel.name"), FieldValue(std::string("chat claude")));
    EXPECT_EQ(s.field("otel.kind"), FieldValue(std::string("client")));
    EXPECT_EQ(s.field("gen_ai.system"), FieldValue(std::string("anthropic")));
    // Token counts are known only after the answer, so the field has to be declared at the start
    // for a later record to be accepted.
    EXPECT_TRUE(s.has_field("gen_ai.usage.input_tokens"));
    record_upstream_status(s, 429);
    EXPECT_EQ(s.field("error.type"), FieldValue(std::string("429")));
    Span plain = start_upstream_request_span(none, 0, "p", "", "/v1/unknown");
    EXPECT_EQ(plain.field("otel.name"), FieldValue());
    Span pre = start_guardrails_pre_span(none, true);
    EXPECT_EQ(pre.field("webhook"), FieldValue(true));
    EXPECT_TRUE(pre.record("redacted", FieldValue(false)));
    Span ctl = start_control_request_span(none, "/gw/{*path}", "OPTIONS");
    EXPECT_EQ(ctl.field("http.route"), FieldValue(std::string("/gw/{*path}")));
    // The status is declared but unset until there is a response.
    EXPECT_EQ(ctl.field("http.response.status_code"), FieldValue());
}

// Two requests interleave on one worker: each suspends inside its own scope while the other
// runs, and each still sees (and parents under) its own span when it resumes.
asio::awaitable<void> one_request(std::string name, std::vector<std::string>& log) {
    RequestContext ctx(Span::start_child(Span(), name, "test", SpanLevel::info));
    // A second handle on the root, to compare with once the context's current span has changed and
    // come back.
    const Span root = ctx.span();
    for (int step = 0; step < 3; ++step) {
        Span attempt =
            start_upstream_request_span(ctx, static_cast<std::uint32_t>(step), "p", "m", "/v1/chat/completions");
        // Locals are destroyed in reverse order: the lookup span ends, the scope puts the root
        // back, and the attempt ends last.
        SpanScope scope(ctx, attempt);
        log.push_back(name + " suspends");
        // The other request runs while this one waits.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1 + step));
        co_await t.async_wait(asio::use_awaitable);
        log.push_back(name + " resumes");
        // The other request has entered scopes of its own meanwhile. A current span kept per
        // thread would now be the wrong one, whereas the context belongs to this coroutine.
        EXPECT_TRUE(ctx.span().same_as(attempt)) << name << " step " << step;
        Span lookup = start_cache_lookup_span(ctx);
        EXPECT_EQ(lookup.context().trace_id, root.context().trace_id) << name;
    }
    EXPECT_TRUE(ctx.span().same_as(root)) << name;
}

TEST(Spans, InterleavedRequestsOnOneWorkerEachSeeTheirOwnSpan) {
    auto sink = std::make_shared<Collector>();
    set_span_sink(sink);
    asio::io_context io;
    std::vector<std::string> log;
    // co_spawn only queues the coroutine; both run on the one thread that calls io.run(), which
    // returns when both are done.
    asio::co_spawn(io, one_request("a", log), asio::detached);
    asio::co_spawn(io, one_request("b", log), asio::detached);
    io.run();
    // No span is alive any more, so the records are complete and can be read without the lock.
    set_span_sink(nullptr);
    // They did interleave: b suspended before a resumed for the first time.
    ASSERT_GE(log.size(), 4u);
    // Without this order the requests could have run one after the other, and the checks below
    // would prove nothing about interleaving.
    EXPECT_EQ(log[0], "a suspends");
    EXPECT_EQ(log[1], "b suspends");
    // Every cache.lookup span hangs under the attempt of its own request, and every attempt
    // under its own request's root.
    std::map<SpanId, const SpanRecord*> by_id;
    // The pointers stay valid because the vector no longer grows.
    for (const SpanRecord& r : sink->ended) by_id[r.context.span_id] = &r;
    int lookups = 0;
    for (const SpanRecord& r : sink->ended) {
        if (r.name != "cache.lookup") continue;
        ++lookups;
        ASSERT_TRUE(r.parent_span_id);
        // at() throws if the parent was never recorded, which fails the test instead of adding an
        // empty entry.
        const SpanRecord* attempt = by_id.at(*r.parent_span_id);
        EXPECT_EQ(attempt->name, "upstream.request");
        ASSERT_TRUE(attempt->parent_span_id);
        const SpanRecord* root = by_id.at(*attempt->parent_span_id);
        EXPECT_TRUE(root->name == "a" || root->name == "b");
        EXPECT_EQ(root->context.trace_id, r.context.trace_id);
    }
    // Two requests of three steps give 6. The count also makes sure that the loop did check
    // something.
    EXPECT_EQ(lookups, 6);
}

}  // namespace
}  // namespace zarvex::telemetry
