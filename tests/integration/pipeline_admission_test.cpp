// Budgets and rate limits through the real `zarvex gateway` against a real redis-server:
// the exact refusals, admission counted across requests per key, and the tokens and spend
// of an answer charged after it, so that the next request of the same key is refused.

#include "gateway/auth/key_digest.hpp"
#include "integration/pipeline_fixture.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

// Checks that budgets and rate limits refuse the right requests when a gateway process, a Redis
// server and one scripted provider run together. A test hands its quota tables to `start`, which
// joins them to one route and to the keys of alice and bob, both in the organisation acme; only
// then can `call` send requests. Redis holds the counters, and `redis_keys` lets a test wait until
// an answer has been charged. The provider's record of requests and the gateway's metrics show
// what was forwarded and what was refused.
constexpr const char* kRequest = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";

// The keys of `redis` matching `pattern` (one KEYS command on a fresh connection).
std::string redis_keys(std::uint16_t port, const std::string& pattern) {
    // Returns the raw protocol text of a single read, at most 4096 bytes, or an empty string when
    // connecting or reading fails. A search without matches still gives a non-empty reply, `*0`,
    // so callers look for the key prefix instead of testing for emptiness.
    const int fd = loopback_socket(port, std::chrono::seconds(2));
    std::string reply;
    if (fd >= 0) {
        const std::string cmd = "KEYS " + pattern + "\r\n";
        ::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    return reply;
}

// The body of a refusal without param.
std::string refusal(const std::string& code, const std::string& message, const std::string& type) {
    // The values are pasted in without JSON escaping, so none may hold a double quote or a
    // backslash. Member order matters, since the tests compare whole bodies as strings.
    return R"({"error":{"code":")" + code + R"(","message":")" + message + R"(","param":null,"type":")" + type + R"("}})";
}

// The record holds a digest while `call` sends the key itself, so the gateway must derive the same
// digest to find it. Quota tables and refusal messages refer to `id` and `org`.
std::string key_record(const std::string& key, const std::string& id, const std::string& org) {
    return "[[db_virtual_keys]]\nkey_hash = \"" + zarvex::gateway::auth::compute_key_digest("", key) + "\"\nid = \"" + id +
           "\"\norg_id = \"" + org + "\"\n";
}

// GoogleTest builds a new fixture for each test, so the tests can expect absolute counts. Members
// are destroyed in reverse order, which ends the gateway before the provider and the Redis it
// talks to.
class PipelineAdmission : public ::testing::Test {
protected:
    PipelineAdmission() : hosts_(1) { hosts_.script(0, whole(200, kChatAnswer)); }

    void start(const std::string& quotas) {
        gateway_ = std::make_unique<RunningGateway>(
            provider_toml("p", "openai", hosts_.base(0)) + "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"p\" }]\n" +
                key_record("vk-alice", "alice", "acme") + key_record("vk-bob", "bob", "acme") + quotas,
            std::vector<std::string>{"--redis-url", redis_.url()});
        ASSERT_TRUE(gateway_->up()) << gateway_->log();
    }
    RawReply call(const std::string& key, const std::string& body = kRequest) {
        return gateway_->post("/v1/chat/completions", body, {"Authorization: Bearer " + key});
    }

    RedisServer redis_;
    ProviderHost hosts_;
    std::unique_ptr<RunningGateway> gateway_;
};

TEST_F(PipelineAdmission, RequestsAreCountedPerKeyAndTheOneOverTheLimitIsRefusedWithRetryAfter) {
    start("[[rate_limits]]\nscope = \"key\"\nid = \"alice\"\nrpm = 2\n");
    EXPECT_EQ(call("vk-alice").status, 200);
    EXPECT_EQ(call("vk-alice").status, 200);
    const RawReply refused = call("vk-alice");
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.body,
              refusal("rate_limit_exceeded", "rpm rate limit exceeded for Key 'alice' (limit 2/min)", "rate_limit_error"));
    // An absent header becomes an empty string and stops the test here, because `std::stoi` throws
    // on empty input. The limit is per minute, hence the range of 1 to 60 seconds.
    const std::string retry_after = refused.header("retry-after").value_or("");
    ASSERT_FALSE(retry_after.empty());
    EXPECT_GE(std::stoi(retry_after), 1);
    EXPECT_LE(std::stoi(retry_after), 60);
    EXPECT_EQ(refused.header("content-type").value_or(""), "application/json");

    // Another key of the same organisation has counters of its own.
    EXPECT_EQ(call("vk-bob").status, 200);
    EXPECT_EQ(hosts_.seen(0).size(), 3u) << "the refused request never reached the provider";
    EXPECT_EQ(gateway_->metric("zarvex_rate_limit_blocks_total"), 1);
}

TEST_F(PipelineAdmission, TheTokensOfAStreamedAnswerAreChargedAgainstTheNextRequest) {
    // The limit is one below the 4 tokens that the scripted answer reports: the first request
    // meets an empty counter and passes, and its charge alone puts the whole organisation over.
    start("[[rate_limits]]\nscope = \"org\"\nid = \"acme\"\ntpm = 3\n");
    hosts_.script(0, event_stream({
        "data: {\"choices\":[{\"delta\":{\"content\":\"hi\",\"role\":\"assistant\"},\"index\":0}],\"created\":1,"
        "\"id\":\"c1\",\"model\":\"gpt\",\"object\":\"chat.completion.chunk\"}\n\n",
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"created\":1,\"id\":\"c1\","
        "\"model\":\"gpt\",\"object\":\"chat.completion.chunk\",\"usage\":{\"completion_tokens\":1,"
        "\"prompt_tokens\":3,\"total_tokens\":4}}\n\n",
        "data: [DONE]\n\n",
    }));
    const RawReply first = call("vk-alice", R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_NE(first.body.find("[DONE]"), std::string::npos);

    // The four tokens are recorded after the answer, in the background.
    ASSERT_TRUE(eventually([&] { return redis_keys(redis_.port(), "zarvex:rl:org:acme:tok:*").find("zarvex:rl") != std::string::npos; }))
        << gateway_->log();
    // bob has sent nothing yet, but shares the organisation's counter with alice.
    for (const std::string key : {"vk-alice", "vk-bob"}) {
        const RawReply refused = call(key);
        EXPECT_EQ(refused.status, 429) << key;
        EXPECT_EQ(refused.body,
                  refusal("rate_limit_exceeded", "tpm rate limit exceeded for Org 'acme' (limit 3/min)", "rate_limit_error"));
        EXPECT_TRUE(refused.header("retry-after").has_value());
    }
    EXPECT_EQ(hosts_.seen(0).size(), 1u);
}

TEST_F(PipelineAdmission, TheSpendOfAnAnswerExhaustsTheBudgetForTheNextRequest) {
    // 3 prompt tokens and 1 completion token at one dollar a token: 4 dollars, over a 2.5 limit.
    start("[[model_prices]]\nmodel = \"m\"\ninput_per_mtok = 1000000.0\noutput_per_mtok = 1000000.0\n"
          "[[budgets]]\nscope = \"key\"\nid = \"alice\"\nlimit_usd = 2.5\nperiod = \"monthly\"\n");
    EXPECT_EQ(call("vk-alice").status, 200);
    // The spend is recorded after the client has its answer, so the test polls for it; a second
    // request sent at once could still find the budget unspent.
    ASSERT_TRUE(eventually([&] { return redis_keys(redis_.port(), "zarvex:budget:key:alice:*").find("zarvex:budget") != std::string::npos; }))
        << gateway_->log();

    const RawReply refused = call("vk-alice");
    EXPECT_EQ(refused.status, 402) << refused.body;
    EXPECT_EQ(refused.body,
              refusal("insufficient_quota", "budget exceeded for Key 'alice' (limit $2.50)", "insufficient_quota"));
    EXPECT_FALSE(refused.header("retry-after").has_value());
    EXPECT_EQ(call("vk-bob").status, 200) << "another key's spend is its own";
    EXPECT_EQ(hosts_.seen(0).size(), 2u);
    EXPECT_EQ(gateway_->metric("zarvex_budget_blocks_total"), 1);
}

TEST_F(PipelineAdmission, AnExhaustedBudgetIsCheckedBeforeTheRateLimitAndCountsNoRequest) {
    // One answer uses up both quotas: 4 dollars against 1.0, and one request against an rpm of 1.
    // A 402 for bob, not a 429, therefore shows which check comes first.
    start("[[model_prices]]\nmodel = \"m\"\ninput_per_mtok = 1000000.0\noutput_per_mtok = 1000000.0\n"
          "[[budgets]]\nscope = \"org\"\nid = \"acme\"\nlimit_usd = 1.0\n"
          "[[rate_limits]]\nscope = \"org\"\nid = \"acme\"\nrpm = 1\n");
    EXPECT_EQ(call("vk-alice").status, 200);
    ASSERT_TRUE(eventually([&] { return redis_keys(redis_.port(), "zarvex:budget:org:acme:*").find("zarvex:budget") != std::string::npos; }));
    const RawReply refused = call("vk-bob");
    EXPECT_EQ(refused.status, 402) << refused.body;
    EXPECT_EQ(refused.body,
              refusal("insufficient_quota", "budget exceeded for Org 'acme' (limit $1.00)", "insufficient_quota"));
    EXPECT_EQ(gateway_->metric("zarvex_rate_limit_blocks_total"), 0);
}

TEST_F(PipelineAdmission, WithRedisGoneTheChecksLetRequestsThrough) {
    // With Redis up, the zero budget would refuse the first request and the rpm of 1 the second,
    // so it takes two 200s in a row to show that neither check blocks.
    start("[[budgets]]\nscope = \"key\"\nid = \"alice\"\nlimit_usd = 0.0\n"
          "[[rate_limits]]\nscope = \"key\"\nid = \"alice\"\nrpm = 1\n");
    redis_.stop();
    EXPECT_EQ(call("vk-alice").status, 200);
    EXPECT_EQ(call("vk-alice").status, 200);
}

}  // namespace
