// The span `guardrails.pre` of the request-side policy steps, in process: what it records
// when the steps pass, when one refuses, and that no span is made when nothing is configured.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>

#include "core/config/loading.hpp"
#include "gateway/pipeline/json_request.hpp"
#include "gateway/state/gateway_state.hpp"
#include "support/peers.hpp"
#include "support/scripted_provider.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::pipeline;
namespace {

namespace asio = boost::asio;

constexpr const char* kChatAnswer =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hi","role":"assistant"}}],"id":"c","object":"chat.completion"})";

// Keeps spans of one name and adds to the list across calls. spans() returns a copy and does not
// empty it, so a test compares sizes before and after a request.
class SpanCapture : public telemetry::SpanSink {
public:
    void on_span_end(const telemetry::SpanRecord& span) override {
        std::lock_guard lock(mu_);
        if (span.name == "guardrails.pre") spans_.push_back(span);
    }
    std::vector<telemetry::SpanRecord> spans() {
        std::lock_guard lock(mu_);
        return spans_;
    }

private:
    std::mutex mu_;
    std::vector<telemetry::SpanRecord> spans_;
};

// The marker for a missing field differs from an empty FieldValue, which is what the refused case
// expects for a declared field without a value.
telemetry::FieldValue field(const telemetry::SpanRecord& span, std::string_view name) {
    for (const auto& f : span.fields)
        if (f.name == name) return f.value;
    return std::string("<undeclared>");
}

class GuardrailsPreSpan : public ::testing::Test {
protected:
    // One script is set for the whole fixture, so each call that gets past the policies receives
    // the same successful answer.
    GuardrailsPreSpan() : provider_(io_) {
        test::ProviderScript ok;
        ok.pieces = {kChatAnswer};
        provider_.set_script(ok);
        telemetry::set_span_sink(capture_);
    }
    // Takes the sink out of the process-wide slot, so spans of later tests do not reach this
    // fixture's capture.
    ~GuardrailsPreSpan() override { telemetry::set_span_sink(nullptr); }

    // Builds a new state for each call, so policies from one call do not carry over to the next.
    // The content is put into the JSON as it is, so it must not hold quotes or backslashes.
    unsigned call(const std::string& policies, const std::string& content) {
        auto config = core::config::parse_config(
            "[[providers]]\nname = \"p\"\nkind = \"openai\"\napi_key = \"k\"\napi_base = \"" + provider_.base() +
            "\"\n[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"p\" }]\n" + policies);
        EXPECT_TRUE(config);
        state::GatewayStateOptions options;
        options.background = io_.get_executor();
        state::GatewayState state = build_gateway_state(*config, std::nullopt, options);
        unsigned status = 0;
        const std::string body = R"({"model":"m","messages":[{"role":"user","content":")" + content + R"("}]})";
        test::run(io_, [&]() -> asio::awaitable<void> {
            // No request span is opened here: the policy span has to reach the sink without one.
            telemetry::RequestContext context;
            auto bytes = std::make_shared<const std::string>(body);
            net::http::Response response =
                co_await proxy_json_request(state, net::http::Fields(), bytes, "/v1/chat/completions", &context);
            status = response.status_code();
        });
        return status;
    }

    asio::io_context io_;
    test::ScriptedProvider provider_;
    std::shared_ptr<SpanCapture> capture_ = std::make_shared<SpanCapture>();
};

// The two rules give the two outcomes under test: "hunter2" refuses the request, while an email
// address is rewritten and the request goes on. No webhook is configured.
constexpr const char* kRules =
    "[guardrails]\nenabled = true\n"
    "[[guardrails.rules]]\nname = \"secret\"\npattern = \"hunter2\"\naction = \"block\"\n"
    "[[guardrails.rules]]\nname = \"email\"\nbuiltin = \"email\"\naction = \"redact\"\n";

TEST_F(GuardrailsPreSpan, RecordsWhetherTheBodyWasRedactedAndWhetherTheWebhookIsOn) {
    struct Case {
        std::string content;
        unsigned status;
        telemetry::FieldValue redacted;
    };
    // The address matches the email rule, so the body is redacted and the answer is still 200.
    // Plain words match neither rule and record false, which is different from recording nothing.
    const std::vector<Case> cases = {
        {"mail ann@example.com", 200, true},
        {"plain words", 200, false},
        {"hunter2", 400, telemetry::FieldValue()},  // refused: closed without `redacted`
    };
    for (const auto& c : cases) {
        const std::size_t before = capture_->spans().size();
        EXPECT_EQ(call(kRules, c.content), c.status) << c.content;
        const auto spans = capture_->spans();
        // Fatal, because back() on an empty list is undefined. The exact count also catches a
        // request that makes the span twice.
        ASSERT_EQ(spans.size(), before + 1) << c.content;
        EXPECT_EQ(field(spans.back(), "redacted"), c.redacted) << c.content;
        // Expected even for the refused request, so `webhook` has to be recorded before a rule can
        // end the span.
        EXPECT_EQ(field(spans.back(), "webhook"), telemetry::FieldValue(false)) << c.content;
    }
}

// The content is the one the email rule redacts above, so it is the missing configuration, not
// harmless text, that leaves the span out.
TEST_F(GuardrailsPreSpan, IsNotMadeWhenNoContentPolicyIsConfigured) {
    EXPECT_EQ(call("", "mail ann@example.com"), 200u);
    EXPECT_TRUE(capture_->spans().empty());
}

}  // namespace
}  // namespace zarvex::gateway
