/*
 * Checks how a stored response is turned into the answer for a client. respond_from_cache returns
 * a variant, either an HTTP response or a policy refusal, and the tests take it apart to see which
 * one came back. HitFixture supplies the log sink, the metrics behind it and one compiled
 * guardrail. Without an output context no rules run; with one, the stored status decides whether
 * they do. Whether an outcome was recorded is read from the latency histogram of the row's model.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/policy/guardrail_set.hpp"
#include "gateway/cache/cache_hit.hpp"

namespace zarvex::gateway::cache {
namespace {

using core::config::GuardrailAction;
using core::config::GuardrailRule;
using core::config::GuardrailsConfig;
using core::config::GuardrailStage;

// Holds a single post-call rule named "stop" that matches "secret"; the constructor argument
// chooses whether a match blocks the reply or is redacted.
struct HitFixture {
    std::shared_ptr<metrics::GatewayMetrics> metrics = std::make_shared<metrics::GatewayMetrics>();
    // Members are initialised in the order they are declared, so metrics must stay above the sink
    // that takes it. The sink is disabled, yet outcomes still reach the metrics.
    request_log::RequestLogSink sink = request_log::RequestLogSink::disabled(metrics);
    policy::PolicyCounters counters;
    core::policy::CompiledGuardrails rules;
    core::policy::RouteRuleMask all;

    explicit HitFixture(GuardrailAction action = GuardrailAction::Block) {
        GuardrailRule r;
        r.name = "stop";
        r.pattern = "secret";
        r.action = action;
        r.stage = GuardrailStage::PostCall;
        GuardrailsConfig c;
        c.enabled = true;
        c.rules.push_back(r);
        rules = core::policy::compile_guardrails(c);
    }
    policy::OutputContext output() { return policy::OutputContext{rules, all, counters, "/v1/chat/completions"}; }
    request_log::RequestLogRow row() {
        request_log::RequestLogRow r = request_log::new_request_log_row();
        r.model = "m";
        // A provider is filled in on purpose: if a hit copied it from the row, the test for a
        // missing x-zarvex-provider header would fail.
        r.provider = "left over";
        return r;
    }
    // The label must equal the model set in row(); under another name the count would not show
    // what the hit recorded.
    std::uint64_t recorded() { return metrics->model_histograms().get({"m"}).latency.count.load(); }
};

TEST(CacheHit, ServedAsStoredWithHitHeaders) {
    HitFixture f;
    auto answer = respond_from_cache(f.sink, f.row(), std::chrono::steady_clock::now(),
                                     CachedResponse{200, "text/event-stream", "data: x\n\n"}, nullptr);
    auto* response = std::get_if<net::http::Response>(&answer);
    // get_if gives null when the variant holds the other type, so this has to stop the test before
    // the pointer is used.
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status_code(), 200u);
    EXPECT_EQ(response->body(), "data: x\n\n");
    EXPECT_EQ(response->header("content-type"), "text/event-stream");
    EXPECT_EQ(response->header("x-zarvex-cache"), "HIT");
    EXPECT_EQ(response->header("x-zarvex-model"), "m");
    EXPECT_FALSE(response->header("x-zarvex-provider").has_value());
    EXPECT_FALSE(response->header("x-zarvex-target").has_value());
    EXPECT_EQ(f.recorded(), 1u);
}

TEST(CacheHit, OutputRulesRunOnlyOnTwoHundreds) {
    {
        HitFixture f(GuardrailAction::Block);
        const auto out = f.output();
        const std::string body = R"({"choices":[{"message":{"content":"the secret"}}]})";
        auto withheld = respond_from_cache(f.sink, f.row(), std::chrono::steady_clock::now(),
                                           CachedResponse{200, "application/json", body}, &out);
        auto* refusal = std::get_if<policy::PolicyRefusal>(&withheld);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(*refusal, (policy::PolicyRefusal{403, "guardrail_blocked", "response withheld by guardrail 'stop'",
                                                   std::nullopt}));
        EXPECT_EQ(f.recorded(), 0u) << "a withheld hit records no outcome";

        // A 304 entry is served without running the rules.
        auto served = respond_from_cache(f.sink, f.row(), std::chrono::steady_clock::now(),
                                         CachedResponse{304, "application/json", body}, &out);
        // Body, rules and context are the same as in the refused call, so the status alone
        // explains why this one is served.
        ASSERT_TRUE(std::holds_alternative<net::http::Response>(served));
        EXPECT_EQ(std::get<net::http::Response>(served).status_code(), 304u);
    }
    {
        HitFixture f(GuardrailAction::Redact);
        const auto out = f.output();
        // Status 0 is served as 200 and also counts as a two-hundred for the rules: the missing
        // "secret" in the body shows that the redaction ran.
        auto redacted = respond_from_cache(
            f.sink, f.row(), std::chrono::steady_clock::now(),
            CachedResponse{0, "application/json", R"({"choices":[{"message":{"content":"the secret"}}]})"},
            &out);
        auto* response = std::get_if<net::http::Response>(&redacted);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status_code(), 200u) << "status 0 is served as 200";
        EXPECT_EQ(response->body().find("secret"), std::string::npos) << response->body();
        EXPECT_EQ(response->header("x-zarvex-cache"), "HIT");
    }
}

TEST(CacheHit, UnusableStoredContentTypeIsAFiveHundred) {
    HitFixture f;
    // The line break would end the header early and begin a second one. The value is not cut or
    // repaired; the whole hit turns into a refusal.
    auto answer = respond_from_cache(f.sink, f.row(), std::chrono::steady_clock::now(),
                                     CachedResponse{200, "text/plain\r\nx-evil: 1", "x"}, nullptr);
    auto* refusal = std::get_if<policy::PolicyRefusal>(&answer);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, 500u);
    EXPECT_EQ(refusal->message, "failed to build response");
    // The empty code tells this failure from a guardrail's refusal, which carries
    // "guardrail_blocked".
    EXPECT_TRUE(refusal->code.empty());
}

}  // namespace
}  // namespace zarvex::gateway::cache
