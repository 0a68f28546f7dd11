// How the upstream attempt loop ends, through the real `zarvex gateway`: the answer the
// client gets when targets fail, are unreachable or are missing, and the request-log row
// each end writes (observed on a scripted ClickHouse) or does not write.

#include "integration/pipeline_fixture.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {


class PipelineAttempts : public ::testing::Test {
protected:
    // Providers 0 to 2 answer; provider 3 is the request log's ClickHouse.
    PipelineAttempts() : hosts_(4) {
        hosts_.script(3, whole(200, ""));
        const std::string dead = "http://127.0.0.1:" + std::to_string(free_loopback_port());
        std::string config = "[retry]\nbase_backoff_ms = 0\n[logging]\nclickhouse_url = \"" + hosts_.base(3) +
                             "\"\nflush_ms = 20\n";
        for (int i = 0; i < 3; ++i) config += provider_toml("p" + std::to_string(i), "openai", hosts_.base(i));
        config += provider_toml("dead", "openai", dead);
        config +=
            "[[routes]]\nmodel = \"one\"\ntargets = [{ provider = \"p0\" }]\n"
            "[[routes]]\nmodel = \"three\"\nstrategy = \"round_robin\"\n"
            "targets = [{ provider = \"p0\" }, { provider = \"p1\" }, { provider = \"p2\" }]\n"
            "[[routes]]\nmodel = \"unreachable\"\ntargets = [{ provider = \"dead\" }]\n"
            "[[routes]]\nmodel = \"missing\"\ntargets = [{ provider = \"nowhere\" }, { provider = \"p0\" }]\n"
            "[[routes]]\nmodel = \"pair\"\ntargets = [{ provider = \"p0\" }, { provider = \"p1\" }]\n";
        gateway_ = std::make_unique<RunningGateway>(config);
    }
    void SetUp() override { ASSERT_TRUE(gateway_->up()) << gateway_->log(); }

    RawReply call(const std::string& model) {
        return gateway_->post("/v1/chat/completions", R"({"model":")" + model + R"(","messages":[]})");
    }
    // The rows logged once the writer had time to flush.
    std::vector<nlohmann::json> rows_after(std::chrono::milliseconds settle = 400ms) {
        std::this_thread::sleep_for(settle);
        return logged_rows(hosts_.seen(3));
    }
    std::size_t tries(std::size_t host) { return hosts_.seen(host).size(); }

    ProviderHost hosts_;
    std::unique_ptr<RunningGateway> gateway_;
};

TEST_F(PipelineAttempts, EveryTargetBusyGivesTheLastAnswerAfterThreeAttempts) {
    for (std::size_t i = 0; i < 3; ++i) hosts_.script(i, whole(503, R"({"error":"busy )" + std::to_string(i) + "\"}"));
    const RawReply r = call("three");
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find("busy"), std::string::npos) << r.body;
    EXPECT_EQ(tries(0) + tries(1) + tries(2), 3u);
    EXPECT_EQ(std::min({tries(0), tries(1), tries(2)}), 1u) << "three different targets";
    EXPECT_EQ(gateway_->metric("zarvex_retries_total"), 2);
    EXPECT_EQ(gateway_->metric("zarvex_cooldowns_tripped_total"), 3);
    const auto rows = rows_after();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value("status", 0), 503);
    EXPECT_EQ(rows[0].value("model", ""), "three");
}

TEST_F(PipelineAttempts, AOneTargetRouteThatFailsGivesTheUpstreamAnswerNotNoTarget) {
    // The retry finds no untried target; the answer dropped for it still reaches the client.
    hosts_.script(0, whole(500, R"({"error":"down"})"));
    const RawReply r = call("one");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"down"})");
    EXPECT_EQ(tries(0), 1u);
    EXPECT_EQ(gateway_->metric("zarvex_retries_total"), 1);
    const auto rows = rows_after();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value("status", 0), 500);
}

TEST_F(PipelineAttempts, AnUnreachableTargetAnswers502WithTheSendErrorAndLogsIt) {
    const RawReply r = call("unreachable");
    EXPECT_EQ(r.status, 502) << r.body;
    const auto body = nlohmann::json::parse(r.body);
    const std::string message = body["error"].value("message", "");
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(body["error"]["code"], nullptr);
    EXPECT_EQ(body["error"].value("type", ""), "overloaded_error");
    EXPECT_EQ(gateway_->metric("zarvex_upstream_errors_total"), 1);
    const auto rows = rows_after();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value("status", 0), 502);
    EXPECT_EQ(rows[0].value("error", ""), message);
    EXPECT_EQ(rows[0].value("provider", ""), "dead");
    EXPECT_EQ(rows[0].value("model", ""), "unreachable");
}

TEST_F(PipelineAttempts, ATargetWithAnUnknownProviderEndsTheLoopAt502) {
    hosts_.script(0, whole(200, kChatAnswer));
    const RawReply r = call("missing");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body,
              R"({"error":{"code":null,"message":"configured target provider not found","param":null,"type":"overloaded_error"}})");
    EXPECT_EQ(tries(0), 0u) << "no further attempt after a missing provider";
    const auto rows = rows_after();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value("status", 0), 502);
    EXPECT_EQ(rows[0].value("error", ""), "configured target provider not found");
}

TEST_F(PipelineAttempts, AParkedTargetIsSkippedByTheNextRequests) {
    hosts_.script(0, whole(429, R"({"error":"slow down"})", {{"retry-after", "0"}}));
    hosts_.script(1, whole(200, kChatAnswer));
    for (int i = 0; i < 3; ++i) {
        const RawReply r = call("pair");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("x-zarvex-provider").value_or(""), "p1");
    }
    EXPECT_EQ(tries(0), 1u);
    EXPECT_EQ(tries(1), 3u);
    EXPECT_EQ(gateway_->metric("zarvex_retries_total"), 1);
    EXPECT_EQ(gateway_->metric("zarvex_cooldowns_tripped_total"), 1);
    const auto rows = rows_after();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_EQ(row.value("status", 0), 200);
}

TEST_F(PipelineAttempts, AnErrorAnswerKeptForARetryReachesAClientOfAnotherDialectAsTheProviderWroteIt) {
    const std::string error = R"({"error":{"code":null,"message":"the model crashed","param":null,"type":"server_error"}})";
    hosts_.script(0, whole(500, error));
    const RawReply r = gateway_->post(
        "/v1/messages", R"({"model":"one","max_tokens":5,"messages":[{"role":"user","content":"hello"}]})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error);
    EXPECT_EQ(tries(0), 1u);
    EXPECT_EQ(gateway_->metric("zarvex_retries_total"), 1) << "the answer was kept for a retry";
}

}  // namespace
