// How the upstream attempt loop ends, through the real `zarvex gateway`: the answer the
// client gets when targets fail, are unreachable or are missing, and the request-log row
// each end writes (observed on a scripted ClickHouse) or does not write. One table of
// attempt scenarios (key rotation, busy and failing targets, unreachable ones, requests that
// translation refuses) runs through the loop of a plain route and of a route with variants.

#include "integration/pipeline_fixture.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {


class PipelineAttempts : public ::testing::Test {
protected:
    // Providers 0 to 2 answer; provider 3 is the request log's ClickHouse; provider 4
    // answers the requests that follow a test's own (`rows_of`).
    PipelineAttempts() : hosts_(5) {
        hosts_.script(3, whole(200, ""));
        hosts_.script(4, whole(200, kChatAnswer));
        const std::string dead = "http://127.0.0.1:" + std::to_string(free_loopback_port());
        std::string config = "[retry]\nbase_backoff_ms = 0\n[logging]\nclickhouse_url = \"" + hosts_.base(3) +
                             "\"\nflush_ms = 20\n";
        for (int i = 0; i < 3; ++i) config += provider_toml("p" + std::to_string(i), "openai", hosts_.base(i));
        config += provider_toml("dead", "openai", dead);
        config += provider_toml("after", "openai", hosts_.base(4));
        config +=
            "[[routes]]\nmodel = \"one\"\ntargets = [{ provider = \"p0\" }]\n"
            "[[routes]]\nmodel = \"three\"\nstrategy = \"round_robin\"\n"
            "targets = [{ provider = \"p0\" }, { provider = \"p1\" }, { provider = \"p2\" }]\n"
            "[[routes]]\nmodel = \"unreachable\"\ntargets = [{ provider = \"dead\" }]\n"
            "[[routes]]\nmodel = \"missing\"\ntargets = [{ provider = \"nowhere\" }, { provider = \"p0\" }]\n"
            "[[routes]]\nmodel = \"pair\"\ntargets = [{ provider = \"p0\" }, { provider = \"p1\" }]\n"
            "[[routes]]\nmodel = \"after\"\ntargets = [{ provider = \"after\" }]\n";
        gateway_ = std::make_unique<RunningGateway>(config);
    }
    void SetUp() override { ASSERT_TRUE(gateway_->up()) << gateway_->log(); }

    RawReply call(const std::string& model) {
        return gateway_->post("/v1/chat/completions", R"({"model":")" + model + R"(","messages":[]})");
    }
    // The rows logged for the test's requests, once `count` of them are written and so is the
    // row of one more request made now: the writer writes rows in the order they came, so a
    // row too many that was queued before that one shows as well.
    std::vector<nlohmann::json> rows_of(std::size_t count) {
        EXPECT_EQ(call("after").status, 200);
        std::vector<nlohmann::json> rows;
        const auto written = [&] {
            rows = logged_rows(hosts_.seen(3));
            const auto after = std::find_if(rows.begin(), rows.end(),
                                            [](const nlohmann::json& row) { return row.value("model", "") == "after"; });
            if (after == rows.end()) return false;
            rows.erase(after);
            return rows.size() >= count;
        };
        EXPECT_TRUE(eventually(written)) << "rows so far: " << nlohmann::json(rows).dump();
        return rows;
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
    const auto rows = rows_of(1);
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
    const auto rows = rows_of(1);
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
    const auto rows = rows_of(1);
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
    const auto rows = rows_of(1);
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
    const auto rows = rows_of(3);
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

// One attempt scenario: the route named `name` over target a (provider "{name}-a",
// answering `a_answers` in turn; nothing listens at its address when there are none) and,
// when `second` is set, target b ("{name}-b"), which always answers 200. By weight the
// strategy picks a whenever a is untried and not parked.
struct Scenario {
    std::string name{};
    std::string a_settings{};
    std::vector<ProviderScript> a_answers{};
    bool second = true;
    std::string b_settings{};
    // Expected.
    int status = 200;
    std::string body{};      // exact, unless `code` is set
    std::string code{};      // the code of the gateway's own error answer
    std::string provider{};  // x-zarvex-provider; empty: none
    std::size_t a_calls = 0;
    std::size_t b_calls = 0;
    double retries = 0;
    double cooldowns = 0;
    double key_cooldowns = 0;
    double breaker_opened = 0;
};

const char* const kKey = "api_key = \"sk-test\"\n";
const char* const kTwoKeys = "api_keys = [{ key = \"k-one\" }, { key = \"k-two\" }]\n";
const char* const kSystemOnly = "api_key = \"sk-test\"\nrole_profile = \"system_only\"\n";
const char* const kSlowDown = R"({"error":{"code":"rate_limit_exceeded","message":"slow down","param":null,"type":"requests"}})";
const char* const kBadKey = R"({"error":{"code":"invalid_api_key","message":"bad key","param":null,"type":"invalid_request_error"}})";
const char* const kOverloaded = R"({"error":{"code":null,"message":"overloaded","param":null,"type":"server_error"}})";
// A system turn after the user's: the system_only role profile cannot carry it.
const char* const kLateSystemTurn = R"("messages":[{"role":"user","content":"hi"},{"role":"system","content":"be brief"}]})";

// An error answer as providers send theirs: chunked, its body split across two chunks.
ProviderScript chunked_error(unsigned status, std::string body, HeaderList headers = {}) {
    ProviderScript s = whole(status, "", std::move(headers));
    s.act = ProviderScript::Act::stream;
    const std::size_t half = body.size() / 2;
    s.pieces = {body.substr(0, half), body.substr(half)};
    return s;
}

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {.name = "key-429", .a_settings = kTwoKeys, .a_answers = {whole(429, kSlowDown), whole(200, kChatAnswer)},
         .b_settings = kKey, .body = kChatAnswer, .provider = "key-429-a", .a_calls = 2, .retries = 1,
         .key_cooldowns = 1},
        {.name = "key-401", .a_settings = kTwoKeys, .a_answers = {whole(401, kBadKey), whole(200, kChatAnswer)},
         .b_settings = kKey, .body = kChatAnswer, .provider = "key-401-a", .a_calls = 2, .retries = 1,
         .key_cooldowns = 1},
        {.name = "busy", .a_settings = kKey, .a_answers = {whole(429, kSlowDown)}, .b_settings = kKey,
         .body = kChatAnswer, .provider = "busy-b", .a_calls = 1, .b_calls = 1, .retries = 1, .cooldowns = 1,
         .breaker_opened = 1},
        {.name = "busy-retry-after", .a_settings = kKey, .a_answers = {whole(429, kSlowDown, {{"retry-after", "0"}})},
         .b_settings = kKey, .body = kChatAnswer, .provider = "busy-retry-after-b", .a_calls = 1, .b_calls = 1,
         .retries = 1, .cooldowns = 1, .breaker_opened = 1},
        {.name = "failing", .a_settings = kKey, .a_answers = {whole(503, kOverloaded)}, .b_settings = kKey,
         .body = kChatAnswer, .provider = "failing-b", .a_calls = 1, .b_calls = 1, .retries = 1, .cooldowns = 1,
         .breaker_opened = 1},
        {.name = "failing-chunked", .a_settings = kKey, .a_answers = {chunked_error(503, kOverloaded)},
         .b_settings = kKey, .body = kChatAnswer, .provider = "failing-chunked-b", .a_calls = 1, .b_calls = 1,
         .retries = 1, .cooldowns = 1, .breaker_opened = 1},
        {.name = "unreachable", .a_settings = kKey, .b_settings = kKey, .body = kChatAnswer,
         .provider = "unreachable-b", .b_calls = 1, .retries = 1, .cooldowns = 1, .breaker_opened = 1},
        // Refused for a's role profile: b takes the request; a is not at fault.
        {.name = "refused", .a_settings = kSystemOnly, .a_answers = {whole(200, kChatAnswer)}, .b_settings = kKey,
         .body = kChatAnswer, .provider = "refused-b", .b_calls = 1, .retries = 1},
        {.name = "all-refused", .a_settings = kSystemOnly, .a_answers = {whole(200, kChatAnswer)},
         .b_settings = kSystemOnly, .status = 400, .code = "role_capability_unsupported", .retries = 2},
        // No other target: the answer comes at once, not after the Retry-After wait (capped
        // at 30 s, beyond the client's 5 s).
        {.name = "slow-single", .a_settings = kKey, .a_answers = {whole(429, kSlowDown, {{"retry-after", "3600"}})},
         .second = false, .status = 429, .body = kSlowDown, .provider = "slow-single-a", .a_calls = 1,
         .retries = 1, .cooldowns = 1, .breaker_opened = 1},
        // The same from a chunked error body: the client gets it whole, as the provider wrote it.
        {.name = "slow-single-chunked", .a_settings = kKey,
         .a_answers = {chunked_error(429, kSlowDown, {{"retry-after", "3600"}})}, .second = false, .status = 429,
         .body = kSlowDown, .provider = "slow-single-chunked-a", .a_calls = 1, .retries = 1, .cooldowns = 1,
         .breaker_opened = 1},
    };
    return all;
}

std::string authorization(const SeenRequest& seen) {
    for (const auto& [name, value] : seen.headers)
        if (name == "authorization" || name == "Authorization") return value;
    return {};
}

// The scenarios through the plain route's loop (false) or the variant dispatch (true).
class AttemptScenarios : public ::testing::TestWithParam<bool> {
protected:
    AttemptScenarios() : hosts_(2) {
        hosts_.script(1, whole(200, kChatAnswer));
        const std::string dead = "http://127.0.0.1:" + std::to_string(free_loopback_port());
        std::string config =
            "[retry]\nbase_backoff_ms = 0\n[breaker]\nenabled = true\nfailure_threshold = 1\nopen_secs = 60\n";
        for (const Scenario& s : scenarios()) {
            config += provider_toml(s.name + "-a", "openai", s.a_answers.empty() ? dead : hosts_.base(0), s.a_settings);
            std::string targets = "{ provider = \"" + s.name + "-a\", weight = 1000000 }";
            if (s.second) {
                config += provider_toml(s.name + "-b", "openai", hosts_.base(1), s.b_settings);
                targets += ", { provider = \"" + s.name + "-b\" }";
            }
            config += "[[routes]]\nmodel = \"" + s.name + "\"\nstrategy = \"weighted\"\n";
            config += GetParam() ? "variants = [{ name = \"v\", targets = [" + targets + "] }]\n"
                                 : "targets = [" + targets + "]\n";
        }
        gateway_ = std::make_unique<RunningGateway>(config);
    }
    void SetUp() override { ASSERT_TRUE(gateway_->up()) << gateway_->log(); }

    ProviderHost hosts_;
    std::unique_ptr<RunningGateway> gateway_;
};

TEST_P(AttemptScenarios, EachScenarioEndsWithItsAnswerAttemptsAndCounters) {
    const std::vector<std::string> counters = {"zarvex_retries_total", "zarvex_cooldowns_tripped_total",
                                               "zarvex_key_cooldowns_tripped_total", "zarvex_breaker_opened_total"};
    for (const Scenario& s : scenarios()) {
        SCOPED_TRACE(s.name);
        hosts_.clear(0);
        hosts_.clear(1);
        if (!s.a_answers.empty()) hosts_.scripts(0, s.a_answers);
        std::vector<double> before;
        for (const auto& c : counters) before.push_back(gateway_->metric(c));

        const RawReply r = gateway_->post("/v1/chat/completions", R"({"model":")" + s.name + "\"," + kLateSystemTurn);
        EXPECT_EQ(r.status, s.status) << r.body;
        if (s.code.empty()) {
            EXPECT_EQ(r.body, s.body);
        } else {
            const auto error = nlohmann::json::parse(r.body, nullptr, false);
            ASSERT_TRUE(error.is_object()) << r.body;
            EXPECT_EQ(error["error"].value("code", ""), s.code) << r.body;
            EXPECT_EQ(error["error"].value("param", ""), "messages") << r.body;
        }
        EXPECT_EQ(r.header("x-zarvex-provider").value_or(""), s.provider);
        EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
        const auto a_seen = hosts_.seen(0);
        EXPECT_EQ(a_seen.size(), s.a_calls);
        EXPECT_EQ(hosts_.seen(1).size(), s.b_calls);
        if (s.a_settings == kTwoKeys && a_seen.size() == 2) {
            EXPECT_NE(authorization(a_seen[0]), authorization(a_seen[1])) << "the second attempt uses the other key";
        }
        const double expected[] = {s.retries, s.cooldowns, s.key_cooldowns, s.breaker_opened};
        for (std::size_t i = 0; i < counters.size(); ++i)
            EXPECT_EQ(gateway_->metric(counters[i]) - before[i], expected[i]) << counters[i];
    }
}

INSTANTIATE_TEST_SUITE_P(BothLoops, AttemptScenarios, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Variants" : "PlainRoute"; });

}  // namespace
