// The guardrail webhook against a real loopback service: request record, decisions,
// refusals and counters, failure modes under service faults.

#include "gateway/policy/webhook.hpp"

#include <gtest/gtest.h>

#include "gateway/policy/policy_peer.hpp"

namespace zarvex::test {
namespace {

using namespace std::chrono_literals;
using core::config::FailureMode;
using core::config::GuardrailStage;
using core::config::GuardrailWebhookConfig;
using core::json::Value;
using gateway::policy::PolicyCounters;
using gateway::policy::PolicyRefusal;
using gateway::policy::PolicyRequestInfo;
using gateway::policy::run_guardrail_webhook;
using gateway::policy::TenantScope;

// Expected counts can be written short: {1, 0, 0} leaves too_large at zero, and {} means that none
// of the four moved.
struct Counts {
    std::uint64_t blocks = 0, transforms = 0, errors = 0, too_large = 0;
    bool operator==(const Counts&) const = default;
};
Counts counts(const PolicyCounters& c) {
    return {c.guardrail_webhook_blocks.load(), c.guardrail_webhook_transforms.load(), c.guardrail_webhook_errors.load(),
            c.guardrail_webhook_too_large.load()};
}
// Lets GoogleTest print readable counts on a mismatch; it finds the operator through the namespace
// of Counts.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{blocks " << c.blocks << ", transforms " << c.transforms << ", errors " << c.errors
              << ", too_large " << c.too_large << "}";
}

// Both bodies are compact with members in alphabetical order, so parsing and writing them back
// gives the same text. Tests rely on that when they compare the body after a call with the
// constant.
const std::string kChat = R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-x"})";
const std::string kResponses =
    R"({"input":[{"content":[{"text":"my card 4111","type":"input_text"}],"role":"user"}],"model":"gpt-x"})";

// The counters add up across the calls of one test, so loops reset them before each case. The
// tenant has an empty team, which is therefore missing from the request record.
struct WebhookFixture : ::testing::Test {
    asio::io_context ctx;
    net::HttpClient client = policy_test_client();
    TenantScope tenant = gateway::policy::build_tenant_scope("org-1", "", "proj-1", "key-1");
    PolicyCounters counters;

    GuardrailWebhookConfig settings(const std::string& url) {
        GuardrailWebhookConfig s;
        s.enabled = true;
        s.url = url;
        // Applies to each attempt, so three attempts against a slow service take about 900 ms.
        s.timeout_ms = 300;
        return s;
    }

    struct Result {
        std::optional<PolicyRefusal> refusal;
        std::string body;
        bool changed = false;
    };
    // Runs the webhook once over a parsed body. The body is written back to text after the run, so
    // the result shows any transform, and changed comes straight from the webhook.
    Result call(const GuardrailWebhookConfig& s, const std::string& body_text) {
        Result out;
        Value body = Value::parse(body_text);
        const PolicyRequestInfo info{&tenant, "gpt-x", "chat-route", "req-7"};
        run(ctx, [&]() -> awaitable<void> {
            // The fixture's client is passed in so that the call ignores proxy settings of the
            // environment.
            out.refusal = co_await run_guardrail_webhook(s, counters, info, body, out.changed, &client);
        });
        out.body = core::json::to_text(body);
        return out;
    }
};

// Comparing text pins the order of members on the wire, which a comparison of parsed JSON would
// not.
TEST_F(WebhookFixture, RequestRecordInWireOrder) {
    PolicyPeer peer(ctx);
    call(settings(peer.url()), kResponses);
    ASSERT_EQ(peer.calls(), 1u);
    // The Responses input items travel whole, text parts included.
    EXPECT_EQ(peer.body(), R"({"direction":"request","stage":"pre_call","model":"gpt-x","route":"chat-route",)"
                           R"("trace_id":"req-7","tenant":{"org":"org-1","project":"proj-1","key":"key-1"},)"
                           R"("content":)" + kResponses + "}");
    EXPECT_EQ(peer.header("x-zarvex-trace-id"), "req-7");
}

TEST_F(WebhookFixture, BodyByDecision) {
    struct Case {
        std::string label;
        std::string body;
        Step reply;
        std::string expect_body;
        std::optional<std::string> refusal;  // message of the 400 "guardrail_blocked"
        Counts counts;
        bool changed = false;
    };
    const std::string transformed = R"({"messages":[{"content":"[masked]","role":"user"}],"model":"gpt-x"})";
    // The content of a transform replaces the whole body: model survives only because the reply
    // repeats it. A block without a reason gets the standard message, but an empty reason is kept
    // as it is.
    const std::vector<Case> cases = {
        {"allow", kChat, reply(kAllow), kChat, {}, {}},
        {"annotate", kChat, reply(kAnnotate), kChat, {}, {}},
        {"block without reason", kChat, reply(kBlock), kChat, "request blocked by guardrail service", {1, 0, 0}},
        {"block with reason", kChat, reply(R"({"action":"block","reason":"no secrets"})"), kChat, "no secrets",
         {1, 0, 0}},
        {"block with empty reason", kChat, reply(R"({"reason":"","action":"block"})"), kChat, "", {1, 0, 0}},
        {"transform", kChat, reply(R"({"action":"transform","content":)" + transformed + "}"), transformed, {},
         {0, 1, 0}, true},
        {"transform of a Responses body", kResponses,
         reply(R"({"action":"transform","content":{"input":"[card]","model":"gpt-x"}})"),
         R"({"input":"[card]","model":"gpt-x"})", {}, {0, 1, 0}, true},
        {"members after the decision are ignored", kChat, reply(R"({"action":"allow","extra":[1,2]})"), kChat, {}, {}},
    };
    for (const auto& c : cases) {
        PolicyPeer peer(ctx, {c.reply});
        reset(counters);
        const auto r = call(settings(peer.url()), c.body);
        EXPECT_EQ(peer.calls(), 1u) << c.label;
        EXPECT_EQ(r.body, c.expect_body) << c.label;
        EXPECT_EQ(r.changed, c.changed) << c.label;
        EXPECT_EQ(counts(counters), c.counts) << c.label;
        if (!c.refusal) {
            EXPECT_FALSE(r.refusal) << c.label;
            continue;
        }
        ASSERT_TRUE(r.refusal) << c.label;
        EXPECT_EQ(*r.refusal, (PolicyRefusal{400, "guardrail_blocked", *c.refusal, std::nullopt})) << c.label;
    }
}

TEST_F(WebhookFixture, FailureModesUnderFaults) {
    // With refused_url set the request goes to a closed port, and the peer, whose empty script
    // would answer allow, is never reached.
    struct Fault {
        std::string label;
        std::vector<Step> script;
        bool refused_url = false;
    };
    const std::vector<Fault> faults = {
        {"503", {status(503)}},
        {"500", {status(500)}},
        {"slow", {slow(kBlock, 2000ms)}},
        {"connection refused", {}, true},
    };
    for (const auto mode : {FailureMode::FailOpen, FailureMode::FailClosed}) {
        for (const auto& f : faults) {
            const std::string label = f.label + (mode == FailureMode::FailOpen ? " / fail_open" : " / fail_closed");
            PolicyPeer peer(ctx, f.script);
            auto s = settings(f.refused_url ? refused_url() : peer.url());
            s.failure_mode = mode;
            // Two retries after the first attempt make the three calls expected below.
            s.max_retries = 2;
            reset(counters);
            const auto r = call(s, kChat);
            if (!f.refused_url) {
                EXPECT_EQ(peer.calls(), 3u) << label;
            }
            // One error for the whole call, not one for each of the three failed attempts. The
            // failure mode does not change that; it decides whether the request passes or is
            // refused.
            EXPECT_EQ(counts(counters), (Counts{0, 0, 1})) << label;
            EXPECT_EQ(r.body, kChat) << label;
            if (mode == FailureMode::FailOpen) {
                EXPECT_FALSE(r.refusal) << label;
            } else {
                ASSERT_TRUE(r.refusal) << label;
                EXPECT_EQ(*r.refusal,
                          (PolicyRefusal{400, "guardrail_blocked", "guardrail service unavailable", std::nullopt}))
                    << label;
            }
        }
    }
}

TEST_F(WebhookFixture, A2xxReplyThatIsNoDecisionIsAnAllowUnderEitherMode) {
    // None of these is a decision: no JSON, nothing at all, a transform without content, an
    // unknown action, and a valid block with a stray byte after it.
    const std::vector<std::string> bodies = {kGarbage, "", R"({"action":"transform"})", R"({"action":"escalate"})",
                                             kBlock + "x"};
    for (const auto mode : {FailureMode::FailOpen, FailureMode::FailClosed}) {
        for (const auto& body : bodies) {
            // The second step would block, so a retry would show as a refusal.
            PolicyPeer peer(ctx, {reply(body), reply(kBlock)});
            auto s = settings(peer.url());
            s.failure_mode = mode;
            s.max_retries = 2;
            reset(counters);
            const auto r = call(s, kChat);
            EXPECT_EQ(peer.calls(), 1u) << body << " is not retried";
            EXPECT_FALSE(r.refusal) << body;
            EXPECT_EQ(r.body, kChat) << body;
            EXPECT_EQ(counts(counters), Counts{}) << body;
        }
    }
}

TEST_F(WebhookFixture, TwentyRetriesMakeTwentyOneAttempts) {
    PolicyPeer peer(ctx, {status(503)});
    auto s = settings(peer.url());
    // The first attempt is not a retry, so 20 retries give 1 + 20 = 21 requests, answered by the
    // one repeating 503 step.
    s.max_retries = 20;
    call(s, kChat);
    EXPECT_EQ(peer.calls(), 21u);
    EXPECT_EQ(counts(counters), (Counts{0, 0, 1}));
}

TEST_F(WebhookFixture, RetrySucceedsAfterAFailedAttempt) {
    // The 500 reply also carries a block, without a reason. The message "second" proves that the
    // decision came from the second reply.
    PolicyPeer peer(ctx, {status(500), reply(R"({"action":"block","reason":"second"})")});
    auto s = settings(peer.url());
    s.max_retries = 1;
    const auto r = call(s, kChat);
    EXPECT_EQ(peer.calls(), 2u);
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->message, "second");
    // A failed attempt followed by a good one counts no error.
    EXPECT_EQ(counts(counters), (Counts{1, 0, 0}));
}

TEST_F(WebhookFixture, PostCallStageAndDisabledAreNeverCalled) {
    // Would block if asked, so a stray call would show as a refusal as well as in the request
    // count.
    PolicyPeer peer(ctx, {reply(kBlock)});
    auto post = settings(peer.url());
    post.stage = GuardrailStage::PostCall;
    auto off = settings(peer.url());
    off.enabled = false;
    for (const auto& s : {post, off}) {
        const auto r = call(s, kChat);
        EXPECT_FALSE(r.refusal);
        EXPECT_EQ(r.body, kChat);
    }
    EXPECT_EQ(peer.calls(), 0u);
    EXPECT_EQ(counts(counters), Counts{});
}

TEST_F(WebhookFixture, TruncatedPreview) {
    // There are 25 bytes before the first a, 200 of the letter and 18 bytes after: 243 in total,
    // far over the 40 set below. The preview is therefore the 25 opening bytes and 15 of the
    // letter.
    const std::string big = R"({"messages":[{"content":")" + std::string(200, 'a') + R"(","role":"user"}]})";
    // A block on the preview refuses; a transform of the preview is never applied.
    PolicyPeer peer(ctx, {reply(kBlock)});
    auto s = settings(peer.url());
    s.max_body_bytes = 40;
    auto r = call(s, big);
    ASSERT_EQ(peer.calls(), 1u);
    const auto sent = peer.json();
    EXPECT_EQ(sent["truncated"], true);
    // The preview is a string of cut JSON text, here of single-byte characters, so 40 characters
    // are 40 bytes.
    EXPECT_EQ(sent["content"], big.substr(0, 40));
    // Checked in the raw text because the parsed form does not show that truncated comes first.
    EXPECT_NE(peer.body().find(R"("truncated":true,"content":")"), std::string::npos);
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->message, "request blocked by guardrail service");

    // Under fail_open the body goes on unchanged; under fail_closed it is refused for its
    // size, not for an unavailable service.
    for (const auto mode : {FailureMode::FailOpen, FailureMode::FailClosed}) {
        // The reply's content is a string like the preview, and using it would replace the whole
        // body with a fragment.
        PolicyPeer transformer(ctx, {reply(R"({"action":"transform","content":"{\"messages\":[{\"con"})")});
        auto t = settings(transformer.url());
        t.max_body_bytes = 40;
        t.failure_mode = mode;
        reset(counters);
        r = call(t, big);
        EXPECT_EQ(transformer.calls(), 1u);
        EXPECT_EQ(r.body, core::json::to_text(Value::parse(big)));
        EXPECT_FALSE(r.changed);
        // Counted as too large only, neither as a transform nor as an error.
        EXPECT_EQ(counts(counters), (Counts{0, 0, 0, 1}));
        if (mode == FailureMode::FailOpen) {
            EXPECT_FALSE(r.refusal);
        } else {
            EXPECT_EQ(r.refusal, (PolicyRefusal{400, "guardrail_blocked",
                                                "request body exceeds the guardrail webhook's max_body_bytes limit",
                                                std::nullopt}));
        }
    }
}

}  // namespace
}  // namespace zarvex::test
