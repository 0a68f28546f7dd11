// The PII sanitizer and restorer against real loopback services: request leg, response
// leg, restoration permission and binding, streaming refusals, failure modes.

#include "gateway/policy/pii.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/logging.hpp"
#include "gateway/policy/policy_peer.hpp"
#include "support/log_capture.hpp"

namespace zarvex::test {
namespace {

using namespace std::chrono_literals;
using core::config::FailureMode;
using core::config::PiiDirection;
using core::config::PiiRestoration;
using core::config::PiiSanitizerConfig;
using core::config::StreamingPostCallMode;
using core::json::Value;
using gateway::policy::apply_pii_response_leg;
using gateway::policy::check_pii_streaming;
using gateway::policy::PiiResponseContext;
using gateway::policy::PiiResponseResult;
using gateway::policy::PiiRestorationHandle;
using gateway::policy::pii_restore_allowed;
using gateway::policy::PolicyCounters;
using gateway::policy::PolicyRefusal;
using gateway::policy::PolicyRequestInfo;
using gateway::policy::RestorationBinding;
using gateway::policy::run_pii_request_leg;
using gateway::policy::TenantScope;

// Cases fill this positionally, so the field order is part of every expectation: {5} means five
// entities, {0, 1, 1} one error and one block. Trailing fields left out are zero, which makes each
// comparison also assert that the unlisted counters did not move.
struct Counts {
    std::uint64_t entities = 0, errors = 0, blocks = 0, restorations = 0, streams = 0, restore_errors = 0,
                  too_large = 0;
    bool operator==(const Counts&) const = default;
};
// The loads must follow the field order of Counts. All fields share one integer type, so swapping
// two of them here would still compile and would compare the wrong counters.
Counts counts(const PolicyCounters& c) {
    return {c.pii_entities_redacted.load(), c.pii_sanitizer_errors.load(),  c.pii_sanitizer_blocks.load(),
            c.pii_restorations.load(),      c.pii_stream_rejections.load(), c.pii_restore_errors.load(),
            c.pii_too_large.load()};
}
// gtest finds this by argument-dependent lookup and uses it in failure messages, which then name
// each counter instead of dumping raw bytes. A field added to Counts has to be added here by hand,
// while operator== picks it up by itself.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{entities " << c.entities << ", errors " << c.errors << ", blocks " << c.blocks << ", restorations "
              << c.restorations << ", streams " << c.streams << ", restore_errors " << c.restore_errors
              << ", too_large " << c.too_large << "}";
}

// These texts are compared byte for byte with re-serialized JSON, so they must stay compact and
// have their object keys in sorted order ("content" before "role", "messages" before "model"). A
// space or a reordered key here breaks the tests although the JSON means the same.
const std::string kChat = R"({"messages":[{"content":"mail bob@x.io","role":"user"}],"model":"m"})";
const std::string kMasked = R"({"messages":[{"content":"mail <EMAIL_1>","role":"user"}],"model":"m"})";
const std::string kAnswer = R"({"choices":[{"message":{"content":"hello <EMAIL_1>"}}]})";
const std::string kRestored = R"({"choices":[{"message":{"content":"hello bob@x.io"}}]})";

// Joins raw text: content goes in as a JSON value, not as a quoted string, and extra must begin
// with its own comma, as in ,"findings":[...]. Because nothing is validated, callers can also
// build replies whose members have the wrong type.
std::string sanitized(const std::string& content, const std::string& extra = "") {
    return R"({"content":)" + content + extra + "}";
}

// The refusal both legs give when the sanitizer call fails under fail_closed. The last field is
// empty here, while the streaming refusal sets it to "stream".
const PolicyRefusal kUnavailable{502, "pii_sanitizer_unavailable", "pii sanitizer unavailable", std::nullopt};

// State shared by the tests that run a leg. Counters add up over successive legs within one test,
// so table-driven tests reset them for each case, and tests that run both legs expect the sum.
struct PiiFixture : ::testing::Test {
    asio::io_context ctx;
    net::HttpClient client = policy_test_client();
    TenantScope tenant = gateway::policy::build_tenant_scope("org-1", "team-1", "", "key-1");
    // Must agree with the tenant above and with "route-a" in the request info: a handle is
    // honoured on the response leg when its binding equals this one. The empty third field is the
    // project.
    RestorationBinding binding{"org-1", "team-1", "", "route-a"};
    PolicyCounters counters;

    // Leaves direction, restoration and failure mode at their defaults, and the tests lean on
    // these: the request leg runs, the response is not sanitized, and a sanitizer failure lets the
    // request through. The 300 ms timeout is what the 2000 ms slow step has to exceed.
    PiiSanitizerConfig settings(const std::string& url, const std::string& restore_url = "") {
        PiiSanitizerConfig s;
        s.enabled = true;
        s.url = url;
        s.restore_url = restore_url;
        s.timeout_ms = 300;
        return s;
    }

    struct RequestLeg {
        std::optional<PolicyRefusal> refusal;
        std::string body;
        bool changed = false;
        std::optional<PiiRestorationHandle> handle;
    };
    // Parses the text, lets the leg replace the parsed value in place, then serializes it again.
    // An untouched body therefore also comes back in compact, key-sorted form, so the input should
    // already have that form if it is to compare equal.
    RequestLeg request_leg(const PiiSanitizerConfig& s, const std::string& body_text, bool restore_allowed) {
        RequestLeg out;
        Value body = Value::parse(body_text);
        const PolicyRequestInfo info{&tenant, "m", "route-a", "req-9"};
        // The coroutine writes to locals through references, so run must not return before it has
        // finished; the body is serialized right afterwards.
        run(ctx, [&]() -> awaitable<void> {
            out.refusal = co_await run_pii_request_leg(s, counters, info, binding, restore_allowed, body, out.changed,
                                                       out.handle, &client);
        });
        out.body = core::json::to_text(body);
        return out;
    }

    // The handle is passed apart from the fixture's binding so that a test can pair a token from
    // one tenant or route with a response belonging to another. The context points at the
    // fixture's counters and client, so it must not outlive the fixture.
    PiiResponseContext context(const PiiSanitizerConfig& s, std::optional<PiiRestorationHandle> handle,
                               bool restore_allowed) {
        PiiResponseContext c;
        c.settings = s;
        c.counters = &counters;
        c.tenant = tenant;
        c.model = "m";
        c.route = "route-a";
        c.request_id = "req-9";
        c.binding = binding;
        c.handle = std::move(handle);
        c.restore_allowed = restore_allowed;
        c.client = &client;
        return c;
    }
    PiiResponseResult response_leg(const PiiResponseContext& c, const std::string& body) {
        PiiResponseResult out;
        run(ctx, [&]() -> awaitable<void> { out = co_await apply_pii_response_leg(body, c); });
        return out;
    }
};

// Compares the record as text because member order is part of the contract, and a comparison of
// parsed values would miss a reordering. The empty argument given to build_tenant_scope shows up
// as no member at all: the tenant object holds just org, team and key.
TEST_F(PiiFixture, SanitizeRecordInWireOrder) {
    PolicyPeer pii(ctx, {reply(sanitized(kMasked))});
    auto s = settings(pii.url());
    s.entities = {"EMAIL", "PHONE"};
    request_leg(s, kChat, true);
    ASSERT_EQ(pii.calls(), 1u);
    EXPECT_EQ(pii.body(), R"({"direction":"request","model":"m","route":"route-a","trace_id":"req-9",)"
                          R"("tenant":{"org":"org-1","team":"team-1","key":"key-1"},"entities":["EMAIL","PHONE"],)"
                          R"("reversible":true,"content":)" + kChat + "}");
    // The same request id travels twice, as the trace_id member and as this header.
    EXPECT_EQ(pii.header("x-zarvex-trace-id"), "req-9");

    // No entities: no member; not reversible: false.
    PolicyPeer plain(ctx, {reply(sanitized(kMasked))});
    request_leg(settings(plain.url()), kChat, false);
    EXPECT_EQ(plain.body(), R"({"direction":"request","model":"m","route":"route-a","trace_id":"req-9",)"
                            R"("tenant":{"org":"org-1","team":"team-1","key":"key-1"},"reversible":false,"content":)" +
                                kChat + "}");
}

TEST_F(PiiFixture, RequestLegByReply) {
    struct Case {
        std::string label;
        std::string reply;
        bool restore_allowed;
        std::string expect_body;
        // Expected true when the content differs or when a finding is counted, so a reply that
        // repeats the content but reports one entity still counts as a change.
        bool changed;
        std::optional<std::string> token;
        Counts counts;
    };
    // The two counts are summed, 2 + 3 = 5, which is the {5} in the first case. The extra
    // "placeholders" member must not disturb the parsing.
    const std::string findings = R"(,"findings":[{"entity_type":"EMAIL","count":2},{"entity_type":"PHONE","count":3,"placeholders":["<P>"]}])";
    // Two kinds of outcome share this table. A usable reply replaces the body and may add
    // entities; a malformed one leaves kChat in place and counts one error, without a refusal
    // because the default mode is fail_open. A restoration token yields a handle only if
    // restoration was allowed for the request.
    const std::vector<Case> cases = {
        {"findings add up", sanitized(kMasked, findings), false, kMasked, true, {}, {5}},
        {"no findings, unchanged", sanitized(kChat), false, kChat, false, {}, {}},
        {"findings on unchanged content", sanitized(kChat, R"(,"findings":[{"entity_type":"X","count":1}])"), false,
         kChat, true, {}, {1}},
        {"count missing is 0", sanitized(kMasked, R"(,"findings":[{"entity_type":"EMAIL"}])"), false, kMasked, true,
         {}, {}},
        {"token kept when reversible", sanitized(kMasked, R"(,"restoration_token":"tok-1")"), true, kMasked, true,
         "tok-1", {}},
        {"token dropped when not reversible", sanitized(kMasked, R"(,"restoration_token":"tok-1")"), false, kMasked,
         true, {}, {}},
        {"no content fails (fail_open)", R"({"findings":[]})", true, kChat, false, {}, {0, 1}},
        {"findings of the wrong type fail", sanitized(kMasked, R"(,"findings":{"count":1})"), false, kChat, false,
         {}, {0, 1}},
    };
    for (const auto& c : cases) {
        PolicyPeer pii(ctx, {reply(c.reply)});
        reset(counters);
        const auto r = request_leg(settings(pii.url()), kChat, c.restore_allowed);
        EXPECT_FALSE(r.refusal) << c.label;
        EXPECT_EQ(r.body, c.expect_body) << c.label;
        EXPECT_EQ(r.changed, c.changed) << c.label;
        EXPECT_EQ(counts(counters), c.counts) << c.label;
        // Has to be an ASSERT: it guarantees that c.token is set whenever a handle exists, and the
        // dereference below relies on that.
        ASSERT_EQ(r.handle.has_value(), c.token.has_value()) << c.label;
        if (!r.handle) continue;
        EXPECT_EQ(r.handle->token, *c.token);
        EXPECT_EQ(r.handle->binding, binding);
    }
}

TEST_F(PiiFixture, RequestLegFailureModes) {
    struct Fault {
        std::string label;
        std::vector<Step> script;
        bool refused = false;
    };
    // Each script has a single step, which has to serve the first attempt and the retry alike. The
    // last entry swaps in a URL that refuses connections, so its peer is never contacted and its
    // call count is not checked.
    const std::vector<Fault> faults = {
        {"500", {status(500)}},
        {"garbage", {reply(kGarbage)}},
        {"decision instead of a sanitize reply", {reply(kAllow)}},
        {"slow", {slow(sanitized(kMasked), 2000ms)}},
        {"connection refused", {}, true},
    };
    for (const auto mode : {FailureMode::FailOpen, FailureMode::FailClosed}) {
        for (const auto& f : faults) {
            const std::string label = f.label + (mode == FailureMode::FailOpen ? " / fail_open" : " / fail_closed");
            PolicyPeer pii(ctx, f.script);
            auto s = settings(f.refused ? refused_url() : pii.url());
            s.failure_mode = mode;
            s.max_retries = 1;
            reset(counters);
            const auto r = request_leg(s, kChat, true);
            // With max_retries = 1 a failing call is tried twice, once plus one retry.
            if (!f.refused) {
                EXPECT_EQ(pii.calls(), 2u) << label;
            }
            // The body stays as it was in both modes, even when the request is refused, so a
            // failed call leaves no half-applied change behind.
            EXPECT_EQ(r.body, kChat) << label;
            EXPECT_FALSE(r.handle) << label;
            if (mode == FailureMode::FailOpen) {
                EXPECT_FALSE(r.refusal) << label;
                // Two failed attempts count as one error: the counter follows the outcome of the
                // leg, not the number of tries. Under fail_closed the same failure also adds one
                // block.
                EXPECT_EQ(counts(counters), (Counts{0, 1, 0})) << label;
            } else {
                EXPECT_EQ(r.refusal, kUnavailable) << label;
                EXPECT_EQ(counts(counters), (Counts{0, 1, 1})) << label;
            }
        }
    }
}

// A reply that cannot be parsed is retried like a failed call, and once the second attempt
// succeeds the first leaves no trace in the counters. The entity count is zero as well because the
// good reply carries no findings.
TEST_F(PiiFixture, RetryAfterUnreadableReply) {
    PolicyPeer pii(ctx, {reply(kGarbage), reply(sanitized(kMasked))});
    auto s = settings(pii.url());
    s.max_retries = 1;
    const auto r = request_leg(s, kChat, false);
    EXPECT_EQ(pii.calls(), 2u);
    EXPECT_EQ(r.body, kMasked);
    EXPECT_EQ(counts(counters), Counts{});
}

TEST_F(PiiFixture, RequestLegSkippedWhenOffOrResponseOnly) {
    PolicyPeer pii(ctx, {status(500)});
    auto off = settings(pii.url());
    off.enabled = false;
    auto response_only = settings(pii.url());
    response_only.direction = PiiDirection::Response;
    // With fail_closed and a peer that answers 500, a call made by mistake would surface as a
    // refusal. The disabled settings keep the default mode, so for them the call count of zero at
    // the end is the real check.
    response_only.failure_mode = FailureMode::FailClosed;
    for (const auto& s : {off, response_only}) {
        const auto r = request_leg(s, kChat, true);
        EXPECT_FALSE(r.refusal);
        EXPECT_EQ(r.body, kChat);
    }
    EXPECT_EQ(pii.calls(), 0u);
}

TEST_F(PiiFixture, ContentOverTheLimitIsNeverSent) {
    // kChat's compact text is the limit: sent whole. One byte less: not sent at all (the
    // sanitized content of a preview could not replace the whole body).
    const std::uint64_t limit = kChat.size();
    struct Case {
        std::string label;
        std::uint64_t max_body_bytes;
        FailureMode mode;
        bool leg_of_response;
        std::size_t calls;
        std::string body;  // the request body after the leg, or the delivered response
        std::optional<PolicyRefusal> refusal;
        Counts counts;
    };
    // The two legs blame different sides: an oversized request is the caller's error, 400, while
    // an oversized response is reported as 502. The code string is the same.
    const PolicyRefusal request_too_large{400, "pii_content_too_large",
                                          "request body exceeds the pii sanitizer's max_body_bytes limit", std::nullopt};
    const PolicyRefusal response_too_large{502, "pii_content_too_large",
                                           "response body exceeds the pii sanitizer's max_body_bytes limit", std::nullopt};
    // Exceeding the limit moves only the too_large counter, the seventh value. Errors and blocks
    // stay at zero even when fail_closed turns it into a refusal.
    const std::vector<Case> cases = {
        {"request at the limit", limit, FailureMode::FailClosed, false, 1, kMasked, {}, {}},
        {"request over, fail_open", limit - 1, FailureMode::FailOpen, false, 0, kChat, {}, {0, 0, 0, 0, 0, 0, 1}},
        {"request over, fail_closed", limit - 1, FailureMode::FailClosed, false, 0, kChat, request_too_large,
         {0, 0, 0, 0, 0, 0, 1}},
        {"response over, fail_open", kAnswer.size() - 1, FailureMode::FailOpen, true, 0, kAnswer, {},
         {0, 0, 0, 0, 0, 0, 1}},
        {"response over, fail_closed", kAnswer.size() - 1, FailureMode::FailClosed, true, 0, "", response_too_large,
         {0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        PolicyPeer pii(ctx, {reply(sanitized(kMasked))});
        auto s = settings(pii.url());
        s.max_body_bytes = c.max_body_bytes;
        s.failure_mode = c.mode;
        reset(counters);
        std::optional<PolicyRefusal> refusal;
        std::string body;
        if (c.leg_of_response) {
            // The default direction would skip the sanitize step on a response, and the limit
            // would never be tested. With no handle and restoration not allowed, sanitizing is the
            // only step left.
            s.direction = PiiDirection::Response;
            const auto r = response_leg(context(s, std::nullopt, false), kAnswer);
            refusal = r.refusal;
            body = r.body;
        } else {
            const auto r = request_leg(s, kChat, false);
            refusal = r.refusal;
            body = r.body;
        }
        EXPECT_EQ(pii.calls(), c.calls) << c.label;
        if (c.calls == 1) {
            EXPECT_EQ(pii.json().contains("truncated"), false) << c.label;
        }
        EXPECT_EQ(refusal, c.refusal) << c.label;
        // After a refusal the body is not checked, so the body column has no effect in the
        // fail_closed rows that exceed the limit.
        if (!c.refusal) {
            EXPECT_EQ(body, c.body) << c.label;
        }
        EXPECT_EQ(counts(counters), c.counts) << c.label;
    }
}

// The request leg makes 1 + 20 = 21 sanitizer calls and the response leg 21 more, hence 42,
// followed by 21 restore calls. In the counters this is two sanitizer errors and one restore
// error. It needs the default fail_open mode, since a sanitizer failure under fail_closed would
// end the response leg before the restore.
TEST_F(PiiFixture, TwentyRetriesMakeTwentyOneAttemptsOfEachCall) {
    PolicyPeer pii(ctx, {status(503)});
    PolicyPeer restorer(ctx, {status(503)});
    auto s = settings(pii.url(), restorer.url());
    s.direction = PiiDirection::Both;
    s.restoration = PiiRestoration::TrustedDownstream;
    s.max_retries = 20;
    request_leg(s, kChat, true);
    EXPECT_EQ(pii.calls(), 21u);
    // The handle is built by hand because the failed request leg produced no token.
    response_leg(context(s, PiiRestorationHandle{"tok", binding}, true), kAnswer);
    EXPECT_EQ(pii.calls(), 42u);
    EXPECT_EQ(restorer.calls(), 21u);
    EXPECT_EQ(counts(counters), (Counts{0, 2, 0, 0, 0, 1}));
}

TEST(PiiRestoreAllowed, ByRestorationAndHeader) {
    struct Case {
        PiiRestoration restoration;
        std::optional<std::string> header;
        bool allowed;
    };
    // Never wins over any header and TrustedDownstream needs none; only CallerAuthorized reads it.
    // There the value is trimmed of spaces and tabs and matched without regard to case against
    // true, yes and 1. An empty header is treated like a missing one, and bytes outside ASCII are
    // neither trimmed nor folded.
    const std::vector<Case> cases = {
        {PiiRestoration::Never, "true", false},
        {PiiRestoration::TrustedDownstream, std::nullopt, true},
        {PiiRestoration::CallerAuthorized, std::nullopt, false},
        {PiiRestoration::CallerAuthorized, "  TRUE \t", true},
        {PiiRestoration::CallerAuthorized, "Yes", true},
        {PiiRestoration::CallerAuthorized, "1", true},
        {PiiRestoration::CallerAuthorized, "on", false},
        {PiiRestoration::CallerAuthorized, "", false},
        {PiiRestoration::CallerAuthorized, "tru\xc3\xa9", false},
        {PiiRestoration::CallerAuthorized, "\xc2\xa0true", false},
    };
    for (const auto& c : cases) {
        PiiSanitizerConfig s;
        s.restoration = c.restoration;
        std::optional<std::string_view> header;
        if (c.header) header = *c.header;
        EXPECT_EQ(pii_restore_allowed(s, header), c.allowed) << c.header.value_or("(none)");
    }
}

TEST(PiiStreaming, RefusedOnlyWhenTheResponseLegIsActive) {
    struct Case {
        std::string label;
        PiiDirection direction;
        bool restore_allowed;
        StreamingPostCallMode mode;
        bool stream;
        bool refused;
    };
    // A refusal needs three things together: a streamed request, the Reject mode, and a response
    // leg with work to do. That last one holds if the direction covers responses or if restoration
    // is allowed, so even direction Request is refused once placeholders would have to be
    // restored.
    const std::vector<Case> cases = {
        {"request only, no restore", PiiDirection::Request, false, StreamingPostCallMode::Reject, true, false},
        {"restore allowed", PiiDirection::Request, true, StreamingPostCallMode::Reject, true, true},
        {"restore allowed, passthrough", PiiDirection::Request, true, StreamingPostCallMode::Passthrough, true, false},
        {"response direction", PiiDirection::Response, false, StreamingPostCallMode::Reject, true, true},
        {"both, not streamed", PiiDirection::Both, false, StreamingPostCallMode::Reject, false, false},
    };
    for (const auto& c : cases) {
        PiiSanitizerConfig s;
        s.enabled = true;
        s.direction = c.direction;
        s.streaming = c.mode;
        PolicyCounters counters;
        const auto refusal = check_pii_streaming(s, c.restore_allowed, c.stream, counters);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.label;
        EXPECT_EQ(counters.pii_stream_rejections.load(), c.refused ? 1u : 0u) << c.label;
        if (!refusal) continue;
        EXPECT_EQ(*refusal, (PolicyRefusal{400, "pii_streaming_unsupported",
                                           "this deployment sanitizes or restores response content, which cannot be "
                                           "applied to a streamed response; retry without \"stream\": true",
                                           "stream"}));
    }
}

// Follows one body through both steps: the address is masked by the sanitizer, and the restorer
// then receives that masked text, not the original answer. Reversing the steps would mask what had
// just been restored.
TEST_F(PiiFixture, ResponseLegSanitizesThenRestores) {
    PolicyPeer pii(ctx, {reply(sanitized(kAnswer, R"(,"findings":[{"entity_type":"EMAIL","count":1}])"))});
    PolicyPeer restorer(ctx, {reply(R"({"restored":1,"content":)" + kRestored + "}")});
    auto s = settings(pii.url(), restorer.url("/restore"));
    s.direction = PiiDirection::Both;
    s.restoration = PiiRestoration::TrustedDownstream;
    const auto c = context(s, PiiRestorationHandle{"tok-1", binding}, true);
    const auto r = response_leg(c, R"({"choices": [{"message": {"content": "hello bob@x.io"}}]})");
    EXPECT_FALSE(r.refusal);
    EXPECT_EQ(r.body, kRestored);
    ASSERT_EQ(pii.calls(), 1u);
    EXPECT_EQ(pii.json()["direction"], "response");
    // False although restoration is allowed: the token sent to the restorer is the one from the
    // request leg, so the response leg asks for none of its own.
    EXPECT_EQ(pii.json()["reversible"], false);
    ASSERT_EQ(restorer.calls(), 1u);
    EXPECT_EQ(restorer.request().target(), "/restore");
    // The restore record is narrower than the sanitize record: it has no direction, model or
    // route. The token comes just before the content.
    EXPECT_EQ(restorer.body(), R"({"trace_id":"req-9","tenant":{"org":"org-1","team":"team-1","key":"key-1"},)"
                               R"("restoration_token":"tok-1","content":)" + kAnswer + "}");
    EXPECT_EQ(counts(counters), (Counts{1, 0, 0, 1}));
}

// Even with no step to run, a JSON body is parsed and written again, so whitespace goes and keys
// are sorted: "b" before "a" on input comes out as "a" before "b".
TEST_F(PiiFixture, ResponseLegWithoutAnyStepRewritesCompactly) {
    PolicyPeer pii(ctx);
    const auto c = context(settings(pii.url()), std::nullopt, false);
    EXPECT_EQ(response_leg(c, R"({ "b": 1, "a": [ 2 ] })").body, R"({"a":[2],"b":1})");
    // Not JSON: delivered as it came, nothing called.
    auto both = settings(pii.url());
    both.direction = PiiDirection::Both;
    // The strictest settings, with both steps requested, show that a body that is not JSON passes
    // even under fail_closed instead of being refused.
    both.failure_mode = FailureMode::FailClosed;
    const auto r = response_leg(context(both, PiiRestorationHandle{"t", binding}, true), "data: not json");
    EXPECT_EQ(r.body, "data: not json");
    EXPECT_FALSE(r.refusal);
    EXPECT_EQ(pii.calls(), 0u);
}

TEST_F(PiiFixture, RestoreReplacesEvenWhenUnchanged) {
    PolicyPeer restorer(ctx, {reply(R"({"content":)" + kAnswer + "}")});
    // The sanitizer URL is a dummy. The default direction leaves responses unsanitized, and the
    // zero error count confirms that no sanitizer call failed.
    auto s = settings("http://127.0.0.1:1/unused", restorer.url());
    s.restoration = PiiRestoration::TrustedDownstream;
    const auto r = response_leg(context(s, PiiRestorationHandle{"tok", binding}, true), kAnswer);
    EXPECT_EQ(r.body, kAnswer);
    // A restore call that succeeds counts as one restoration even if the text comes back identical
    // and the reply has no "restored" member.
    EXPECT_EQ(counts(counters), (Counts{0, 0, 0, 1}));
}


TEST_F(PiiFixture, RestorationRefusedAcrossTenantsOrRoutes) {
    struct Case {
        std::string label;
        RestorationBinding other;
    };
    // Each case changes one field of the binding, so each field is shown to matter by itself. The
    // last one shows that the comparison is exact, including letter case.
    const std::vector<Case> cases = {
        {"other organisation", {"org-2", "team-1", "", "route-a"}},
        {"other team", {"org-1", "team-2", "", "route-a"}},
        {"other project", {"org-1", "team-1", "proj-x", "route-a"}},
        {"other route", {"org-1", "team-1", "", "route-b"}},
        {"case differs", {"ORG-1", "team-1", "", "route-a"}},
    };
    // The restorer would answer with the real address, so a token wrongly sent there would show in
    // the delivered body as well as in the call count.
    PolicyPeer restorer(ctx, {reply(R"({"content":)" + kRestored + "}")});
    auto s = settings("http://127.0.0.1:1/unused", restorer.url());
    s.restoration = PiiRestoration::TrustedDownstream;
    s.failure_mode = FailureMode::FailClosed;
    for (const auto& c : cases) {
        reset(counters);
        // Created anew for each case so that the text holds that case's line alone. Comparing the
        // whole text also proves that the token value is not logged.
        const LogCapture logs;
        const auto r = response_leg(context(s, PiiRestorationHandle{"tok-secret", c.other}, true), kAnswer);
        // A binding mismatch is no reason to refuse, even under fail_closed: the caller gets the
        // answer with its placeholders, and one restore error is counted.
        EXPECT_FALSE(r.refusal) << c.label;
        EXPECT_EQ(r.body, kAnswer) << c.label;
        EXPECT_EQ(counts(counters), (Counts{0, 0, 0, 0, 0, 1})) << c.label;
        EXPECT_EQ(logs.text(),
                  "zarvex_gateway::pii_sanitizer|warning|refusing to restore a pii token outside the tenant and route "
                  "that produced it\n")
            << c.label;
    }
    EXPECT_EQ(restorer.calls(), 0u);
}

TEST_F(PiiFixture, ResponseFailuresByMode) {
    struct Case {
        std::string label;
        bool sanitize_fails;
        bool restore_fails;
        FailureMode mode;
        std::optional<PolicyRefusal> refusal;
        std::string body;
        Counts counts;
    };
    // A sanitizer failure under fail_open does not stop the leg: the unsanitized answer still goes
    // to the restorer, giving one error and one restoration. Under fail_closed the leg ends there,
    // so the restoration count stays at zero.
    const std::vector<Case> cases = {
        {"sanitize fails, fail_open: delivered, then restored", true, false, FailureMode::FailOpen, {}, kRestored,
         {0, 1, 0, 1}},
        {"sanitize fails, fail_closed: refused", true, false, FailureMode::FailClosed, kUnavailable, "", {0, 1, 1}},
        // failure_mode does not apply to the restore call: the placeholders are delivered.
        {"restore fails, fail_open: placeholders", false, true, FailureMode::FailOpen, {}, kAnswer, {0, 0, 0, 0, 0, 1}},
        {"restore fails, fail_closed: placeholders", false, true, FailureMode::FailClosed, {}, kAnswer,
         {0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        PolicyPeer pii(ctx, {c.sanitize_fails ? status(500) : reply(sanitized(kAnswer))});
        PolicyPeer restorer(ctx, {c.restore_fails ? reply(kGarbage) : reply(R"({"content":)" + kRestored + "}")});
        auto s = settings(pii.url(), restorer.url());
        s.direction = PiiDirection::Response;
        s.restoration = PiiRestoration::TrustedDownstream;
        s.failure_mode = c.mode;
        s.max_retries = 1;
        reset(counters);
        const auto r = response_leg(context(s, PiiRestorationHandle{"tok", binding}, true), kAnswer);
        EXPECT_EQ(r.refusal, c.refusal) << c.label;
        if (!c.refusal) {
            EXPECT_EQ(r.body, c.body) << c.label;
        }
        EXPECT_EQ(counts(counters), c.counts) << c.label;
        // One retry is allowed, so a failing sanitizer is called 2 times and a working one 2 - 1 =
        // 1 time.
        EXPECT_EQ(pii.calls(), 2u - (c.sanitize_fails ? 0u : 1u)) << c.label;
    }
}

// The only test where the handle from a real request leg feeds the response leg. The token tok-77
// must travel from the sanitizer's reply through the handle to the restorer, with the binding
// still matching.
TEST_F(PiiFixture, BothLegsOfOneRequest) {
    PolicyPeer pii(ctx, {reply(sanitized(kMasked, R"(,"restoration_token":"tok-77","findings":[{"entity_type":"EMAIL","count":1}])"))});
    PolicyPeer restorer(ctx, {reply(R"({"content":)" + kRestored + "}")});
    auto s = settings(pii.url(), restorer.url());
    s.restoration = PiiRestoration::CallerAuthorized;
    // Decided once from the header and passed to both legs: the request leg needs it to ask for a
    // token and keep it, the response leg to use it.
    const bool allowed = pii_restore_allowed(s, std::string_view("yes"));
    const auto leg = request_leg(s, kChat, allowed);
    ASSERT_TRUE(leg.handle);
    EXPECT_EQ(leg.body, kMasked);
    ASSERT_TRUE(gateway::policy::pii_response_leg_active(s, allowed));
    const auto r = response_leg(context(s, leg.handle, allowed), kAnswer);
    EXPECT_EQ(r.body, kRestored);
    EXPECT_EQ(pii.calls(), 1u);  // direction request: the response is not sanitized
    EXPECT_EQ(restorer.json()["restoration_token"], "tok-77");
    // Counters are not reset between the legs, so the entity comes from the request leg and the
    // restoration from the response leg.
    EXPECT_EQ(counts(counters), (Counts{1, 0, 0, 1}));
}

}  // namespace
}  // namespace zarvex::test
