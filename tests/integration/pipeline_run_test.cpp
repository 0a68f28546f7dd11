// Chat, messages and responses requests through the real `zarvex gateway`: a scripted
// provider on loopback behind one route, refusals with their exact bodies, retries across
// targets, and an answer translated into the client's dialect, whole and streamed.

#include <gtest/gtest.h>

#include "integration/gateway_fixture.hpp"
#include "support/scripted_provider.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

// Scripted providers served by a thread of their own.
class Providers {
public:
    // Scripts are set before the loop starts, so a request served by the loop finds its answer
    // already in place.
    Providers() : good(loop_.io), bad(loop_.io), events(loop_.io) {
        good.set_script(whole(200, kChatAnswer));
        bad.set_script(whole(503, R"({"error":"busy"})"));
        events.set_script(event_stream(chat_stream_pieces()));
        loop_.start();
    }
    // The destructor body runs before the members are destroyed, so the loop is stopped while the
    // three providers still exist.
    ~Providers() { loop_.stop(); }

private:
    // Must stay declared ahead of the providers: members are built in declaration order, and each
    // provider's constructor takes loop_.io.
    PeerLoop loop_;

public:
    ScriptedProvider good;
    ScriptedProvider bad;
    ScriptedProvider events;  // chunked
};

// GoogleTest builds a new fixture for each test, so the requests seen and the retry counter do not
// carry over. Checks such as seen().size() == 1 depend on that.
class PipelineRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The providers are members, so they exist by now and their base() addresses can be
        // written into the config. "flaky" lists the failing target first.
        const std::string config =
            "[retry]\nbase_backoff_ms = 0\n"
            "[[providers]]\nname = \"bad\"\nkind = \"openai\"\napi_key = \"sk-b\"\napi_base = \"" + providers_.bad.base() + "\"\n"
            "[[providers]]\nname = \"good\"\nkind = \"openai\"\napi_key = \"sk-g\"\napi_base = \"" + providers_.good.base() + "\"\n"
            "[[providers]]\nname = \"events\"\nkind = \"openai\"\napi_key = \"sk-e\"\napi_base = \"" + providers_.events.base() + "\"\n"
            "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"good\" }]\n"
            "[[routes]]\nmodel = \"streamed\"\ntargets = [{ provider = \"events\" }]\n"
            "[[routes]]\nmodel = \"flaky\"\nstrategy = \"round_robin\"\n"
            "targets = [{ provider = \"bad\" }, { provider = \"good\" }]\n";
        gateway_ = std::make_unique<ConfiguredGateway>("zarvex-pipeline-", config);
        port_ = gateway_->port();
        // A fatal failure in SetUp keeps the test body from running, so a gateway that did not
        // come up is reported once, with its log.
        ASSERT_TRUE(gateway_->ready()) << gateway_->log();
    }
    void TearDown() override { gateway_.reset(); }
    RawReply post(const std::string& path, const std::string& body) { return gateway_->post(path, body); }

    // Declared before gateway_, so the providers outlive the gateway even without TearDown.
    Providers providers_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ConfiguredGateway> gateway_;
};

TEST_F(PipelineRun, AChatRequestReachesTheProviderAndComesBackWithItsRoutingHeaders) {
    const std::string body = "{\"model\": \"m\", \"messages\": [{\"role\": \"user\", \"content\": \"hello\"}]}";
    const RawReply r = post("/v1/chat/completions", body);
    EXPECT_EQ(r.status, 200) << gateway_->log();
    EXPECT_EQ(r.body, kChatAnswer);
    EXPECT_EQ(header(r, "x-zarvex-provider"), "good");
    EXPECT_EQ(header(r, "x-zarvex-model"), "m");
    EXPECT_EQ(header(r, "x-zarvex-cache"), "MISS");
    EXPECT_EQ(header(r, "x-request-id").size(), 36u);
    // The provider records requests on its own thread, hence the wait. The assertion is fatal
    // because the next line indexes the first request.
    ASSERT_TRUE(eventually([&] { return providers_.good.seen().size() == 1; }));
    EXPECT_EQ(providers_.good.seen()[0].body, body) << "an unchanged body goes upstream as its own bytes";
}

// An answer relayed as it came keeps the provider's framing (its length, or chunks); one the
// gateway builds whole has its length, and a translated stream is chunked.
TEST_F(PipelineRun, AnswersGoOutWithTheLengthWhereItIsKnown) {
    struct Case {
        std::string path;
        std::string body;
        std::optional<std::string> length;  // none: chunked; empty: the body's own
    };
    const std::string chat_answer_length = std::to_string(std::string_view(kChatAnswer).size());
    // The first two cases use the same provider: the first relays its answer, the second
    // translates it, so only the first can expect the length of kChatAnswer.
    const std::vector<Case> cases = {
        {"/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", chat_answer_length},
        {"/v1/messages", R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})", ""},
        {"/v1/chat/completions", R"({"model":"streamed","stream":true,"messages":[{"role":"user","content":"hi"}]})",
         std::nullopt},
        {"/v1/messages",
         R"({"model":"streamed","stream":true,"max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const RawReply r = post(c.path, c.body);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_FALSE(r.body.empty());
        if (c.length) {
            // An empty expected length means the received body is the measure. The relayed case
            // compares with the provider's answer instead, so the header is checked independently
            // of what arrived.
            EXPECT_EQ(r.header("content-length"), c.length->empty() ? std::to_string(r.body.size()) : *c.length);
            EXPECT_FALSE(r.header("transfer-encoding"));
        } else {
            EXPECT_EQ(r.header("transfer-encoding"), "chunked");
            EXPECT_FALSE(r.header("content-length"));
        }
    }
}

TEST_F(PipelineRun, RefusalsCarryTheirExactBodies) {
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string expected;
    };
    // The cases go one step further each time: a body that does not parse, one that parses without
    // a model, and a model that no route names. The last also lacks an input, yet the answer is
    // about the route.
    const std::vector<Case> cases = {
        {"/v1/chat/completions", "{", 400,
         R"({"error":{"code":"invalid_json","message":"invalid json body","param":null,"type":"invalid_request_error"}})"},
        {"/v1/messages", R"({"messages":[]})", 400,
         R"({"error":{"code":"missing_required_parameter","message":"missing model field","param":"model","type":"invalid_request_error"}})"},
        {"/v1/responses", R"({"model":"gpt-x"})", 404,
         R"({"error":{"code":"model_not_found","message":"no route for model 'gpt-x'","param":"model","type":"not_found_error"}})"},
    };
    for (const auto& c : cases) {
        const RawReply r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.expected) << c.body;
    }
    // No wait is needed for this absence, since the three replies are already in.
    EXPECT_TRUE(providers_.good.seen().empty());
}

TEST_F(PipelineRun, AFailingTargetIsRetriedOnTheNextOne) {
    // The scripted providers answer whatever they are sent, so a model name is enough here.
    const RawReply r = post("/v1/chat/completions", R"({"model":"flaky"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(header(r, "x-zarvex-provider"), "good");
    auto page = http_get(port_, "/metrics");
    ASSERT_TRUE(page);
    // One request makes one retry: "bad" answers 503, then "good" answers 200. An absent metric
    // reads as -1 and fails the comparison.
    EXPECT_EQ(metric_value(page->body, "zarvex_retries_total").value_or(-1), 1.0);
}

TEST_F(PipelineRun, AMessagesClientGetsAMessagesAnswerFromAChatProvider) {
    const RawReply r = post("/v1/messages",
                            R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hello"}]})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("type":"message")"), std::string::npos) << r.body;
    ASSERT_TRUE(eventually([&] { return providers_.good.seen().size() == 1; }));
    // The client posted to /v1/messages, so this path shows that the request was translated as
    // well as the answer.
    EXPECT_EQ(providers_.good.seen()[0].target, "/v1/chat/completions");
}

}  // namespace
