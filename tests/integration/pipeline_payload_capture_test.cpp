// Payload capture through the real `zarvex gateway`: a chat request whose model the capture
// lists reaches the request log's `request_payloads` table (a scripted ClickHouse on
// loopback) with its request body as sent upstream and the answer, the listed member
// blanked out in both; a model the capture does not list gets no payload row.

#include "integration/pipeline_fixture.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

class PipelinePayloadCapture : public ::testing::Test {
protected:
    // Provider 0 answers; provider 1 is the request log's ClickHouse.
    PipelinePayloadCapture() : hosts_(2) {
        hosts_.script(1, whole(200, ""));
        gateway_ = std::make_unique<RunningGateway>(
            provider_toml("p", "openai", hosts_.base(0)) +
            "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"p\" }]\n"
            "[[routes]]\nmodel = \"other\"\ntargets = [{ provider = \"p\" }]\n"
            "[logging]\nclickhouse_url = \"" + hosts_.base(1) + "\"\nflush_ms = 20\n"
            "[logging.payload_capture]\nenabled = true\nmodels = [\"m\"]\nredact_fields = [\"user\", \"id\"]\n");
    }
    void SetUp() override { ASSERT_TRUE(gateway_->up()) << gateway_->log(); }

    ProviderHost hosts_;
    std::unique_ptr<RunningGateway> gateway_;
};

TEST_F(PipelinePayloadCapture, AListedModelsChatRequestAndAnswerAreCapturedOthersAreNot) {
    hosts_.script(0, whole(200, R"({"id":"c1","object":"chat.completion","choices":[]})"));
    hosts_.script(0, whole(200, R"({"id":"c2","object":"chat.completion","choices":[]})"));
    const RawReply other = gateway_->post("/v1/chat/completions", R"({"model":"other","messages":[]})");
    ASSERT_EQ(other.status, 200) << other.body;
    const RawReply r =
        gateway_->post("/v1/chat/completions", R"({"model":"m","user":"u-7","messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(r.status, 200) << r.body;

    // Both requests are logged; only the listed model's has a payload row.
    ASSERT_TRUE(eventually([&] { return logged_rows(hosts_.seen(1)).size() == 2; })) << gateway_->log();
    const auto payloads = inserted_rows(hosts_.seen(1), "request_payloads");
    ASSERT_EQ(payloads.size(), 1u) << nlohmann::json(payloads).dump();
    const nlohmann::json& row = payloads.front();
    EXPECT_EQ(row.value("request_id", ""), r.header("x-request-id").value_or("?"));
    EXPECT_EQ(nlohmann::json::parse(row.value("request_payload", "null")),
              nlohmann::json::parse(R"({"model":"m","user":"[REDACTED]","messages":[{"role":"user","content":"hi"}]})"))
        << row.dump();
    EXPECT_EQ(nlohmann::json::parse(row.value("response_payload", "null")),
              nlohmann::json::parse(R"({"id":"[REDACTED]","object":"chat.completion","choices":[]})"))
        << row.dump();
}

}  // namespace
