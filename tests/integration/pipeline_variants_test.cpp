// Routes with variants through the real `zarvex gateway`: the weighted first variant,
// failover across (variant, target) candidates, the last upstream answer when every
// attempt fails, translation refusals that park nothing, key rotation, the parameters
// of variant bodies, the variant's name in the request-log row and the metrics,
// whole and streamed. Providers and the request log's ClickHouse are scripted HTTP
// servers on loopback.

#include <gtest/gtest.h>

#include "integration/gateway_fixture.hpp"
#include "support/provider_answers.hpp"
#include "support/scripted_provider.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

// Scripted peers served by a thread of their own: two good providers, two failing ones,
// one that answers 429 to every key, and the request log's ClickHouse.
class Peers {
public:
    Peers()
        : a(loop_.io), b(loop_.io), busy(loop_.io), broken(loop_.io), keys(loop_.io), clickhouse(loop_.io) {
        a.set_script(whole(200, kChatAnswer));
        b.set_script(whole(200, kChatAnswer));
        busy.set_script(whole(503, R"({"error":"busy"})"));
        broken.set_script(whole(500, R"({"error":"broken"})"));
        keys.set_script(whole(429, R"({"error":"slow down"})"));
        clickhouse.set_script(whole(200, ""));
        loop_.start();
    }
    ~Peers() { loop_.stop(); }

private:
    PeerLoop loop_;

public:
    ScriptedProvider a;
    ScriptedProvider b;
    ScriptedProvider busy;
    ScriptedProvider broken;
    ScriptedProvider keys;
    ScriptedProvider clickhouse;
};

std::string provider(const std::string& name, const std::string& base, const std::string& key = "api_key = \"sk-1\"\n") {
    return "[[providers]]\nname = \"" + name + "\"\nkind = \"openai\"\napi_base = \"" + base + "\"\n" + key;
}

class PipelineVariants : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string down = "http://127.0.0.1:1";  // nothing listens there: connection refused
        const std::string config =
            "[retry]\nbase_backoff_ms = 0\n"
            "[breaker]\nenabled = true\nfailure_threshold = 1\nopen_secs = 60\n"
            "[logging]\nclickhouse_url = \"" + peers_.clickhouse.base("/") + "\"\nflush_ms = 50\n" +
            provider("a", peers_.a.base()) + provider("b", peers_.b.base()) + provider("busy", peers_.busy.base()) +
            provider("broken", peers_.broken.base()) + provider("down", down) +
            provider("keys", peers_.keys.base(), "api_keys = [{ key = \"k-one\" }, { key = \"k-two\" }]\n") +
            // The first variant outweighs the other whatever the clock fraction: listed
            // first, and listed last.
            "[[routes]]\nmodel = \"heavy-first\"\nvariants = ["
            "{ name = \"heavy\", weight = 1000000, targets = [{ provider = \"a\" }] }, "
            "{ name = \"light\", weight = 0, targets = [{ provider = \"b\" }] }]\n"
            "[[routes]]\nmodel = \"heavy-last\"\nvariants = ["
            "{ name = \"light\", weight = 0, targets = [{ provider = \"b\" }] }, "
            "{ name = \"heavy\", weight = 1000000, targets = [{ provider = \"a\", model = \"gpt-a\" }] }]\n"
            "[[routes]]\nmodel = \"failover\"\nvariants = ["
            "{ name = \"first\", weight = 1000, targets = [{ provider = \"busy\" }, { provider = \"down\" }] }, "
            "{ name = \"second\", targets = [{ provider = \"a\" }] }]\n"
            "[[routes]]\nmodel = \"all-fail\"\nvariants = ["
            "{ name = \"v1\", weight = 1000, targets = [{ provider = \"busy\" }] }, "
            "{ name = \"v2\", targets = [{ provider = \"broken\" }] }]\n"
            "[[routes]]\nmodel = \"unreachable\"\nvariants = [{ name = \"only\", targets = [{ provider = \"down\" }] }]\n"
            "[[routes]]\nmodel = \"rotating\"\nvariants = [{ name = \"only\", targets = [{ provider = \"keys\" }] }]\n"
            // One set of parameters, served directly and through a variant.
            "[[routes]]\nmodel = \"tuned\"\nparam_policy = { mode = \"allow\", deny = [\"temperature\"] }\n"
            "variants = [{ name = \"v\", targets = [{ provider = \"b\" }], params = { max_tokens = 7, top_p = 0.1 } }]\n"
            "[routes.params]\ntemperature = 0.5\ntop_p = 0.8\nseed = 1\n_zarvex_complexity = { tiers = [] }\n"
            "[[routes]]\nmodel = \"tuned-direct\"\nparam_policy = { mode = \"allow\", deny = [\"temperature\"] }\n"
            "targets = [{ provider = \"b\" }]\n"
            "[routes.params]\ntemperature = 0.5\ntop_p = 0.8\nseed = 1\n_zarvex_complexity = { tiers = [] }\n";
        gateway_ = std::make_unique<ConfiguredGateway>("zarvex-variants-", config);
        port_ = gateway_->port();
        ASSERT_TRUE(gateway_->ready()) << gateway_->log();
    }
    void TearDown() override { gateway_.reset(); }
    RawReply post(const std::string& path, const std::string& body) { return gateway_->post(path, body); }
    RawReply chat(const std::string& model, const std::string& extra = "") {
        return post("/v1/chat/completions", "{\"model\":\"" + model + "\"" + extra + "}");
    }
    std::string metrics() {
        auto page = http_get(port_, "/metrics");
        return page ? page->body : std::string();
    }
    double counter(const std::string& name) { return metric_value(metrics(), name).value_or(-1); }
    bool page_has(const std::string& line) { return metrics().find(line) != std::string::npos; }
    // Every request-log row the gateway has written so far, one JSON object a line.
    std::string logged_rows() {
        std::string all;
        for (const auto& seen : peers_.clickhouse.seen()) all += seen.body;
        return all;
    }

    Peers peers_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ConfiguredGateway> gateway_;
};

TEST_F(PipelineVariants, TheWeightsChooseTheFirstVariantWhereverItIsListed) {
    for (int i = 0; i < 10; ++i) {
        const RawReply r = chat("heavy-first");
        ASSERT_EQ(r.status, 200) << r.body << gateway_->log();
        EXPECT_EQ(header(r, "x-zarvex-variant"), "heavy");
        EXPECT_EQ(header(r, "x-zarvex-provider"), "a");
    }
    EXPECT_EQ(peers_.b.seen().size(), 0u) << "a weight of 0 counts as 1 against a million";
    int heavy = 0;
    for (int i = 0; i < 10; ++i) {
        const RawReply r = chat("heavy-last");
        ASSERT_EQ(r.status, 200) << r.body;
        if (header(r, "x-zarvex-variant") == "heavy") {
            ++heavy;
            EXPECT_EQ(header(r, "x-zarvex-target"), "gpt-a");
        }
    }
    // The light variant wins only when the fraction is exactly 0: one time in a thousand.
    EXPECT_GE(heavy, 8);
}

TEST_F(PipelineVariants, FailingCandidatesGiveWayToTheNextVariantAndStayParked) {
    const RawReply r = chat("failover");
    ASSERT_EQ(r.status, 200) << r.body << gateway_->log();
    EXPECT_EQ(r.body, kChatAnswer);
    EXPECT_EQ(header(r, "x-zarvex-variant"), "second");
    EXPECT_EQ(header(r, "x-zarvex-provider"), "a");
    EXPECT_EQ(peers_.busy.seen().size(), 1u);
    EXPECT_EQ(counter("zarvex_retries_total"), 2.0) << "the busy target, the unreachable one, then the other variant";
    EXPECT_EQ(counter("zarvex_cooldowns_tripped_total"), 2.0);
    EXPECT_EQ(counter("zarvex_breaker_opened_total"), 2.0);

    // Both targets of the first variant are parked under that variant's key: the next
    // requests go straight to the second variant.
    for (int i = 0; i < 3; ++i) {
        const RawReply again = chat("failover");
        EXPECT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(header(again, "x-zarvex-variant"), "second");
    }
    EXPECT_EQ(peers_.busy.seen().size(), 1u);
    EXPECT_EQ(counter("zarvex_retries_total"), 2.0);
}

TEST_F(PipelineVariants, WhenEveryCandidateFailsTheClientGetsTheLastUpstreamAnswer) {
    const RawReply r = chat("all-fail");
    EXPECT_EQ(r.status, 500) << r.body << gateway_->log();
    EXPECT_EQ(r.body, R"({"error":"broken"})");
    EXPECT_EQ(header(r, "x-zarvex-variant"), "v2");
    EXPECT_EQ(peers_.busy.seen().size(), 1u);
    EXPECT_EQ(peers_.broken.seen().size(), 1u);
    ASSERT_TRUE(eventually([&] {
        return page_has(R"(zarvex_variant_requests_total{model="all-fail",variant="v2",outcome="error"} 1)");
    })) << metrics();
}

TEST_F(PipelineVariants, ARequestThatTranslationRefusesParksNothing) {
    const RawReply refused = chat("heavy-first", R"(,"cache_control":{"enabled":true})");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find(R"("code":"prompt_cache_unsupported")"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find(R"("param":"cache_control")"), std::string::npos) << refused.body;
    EXPECT_EQ(peers_.a.seen().size(), 0u);
    EXPECT_EQ(peers_.b.seen().size(), 0u);
    EXPECT_EQ(counter("zarvex_cooldowns_tripped_total"), 0.0);
    EXPECT_EQ(counter("zarvex_breaker_opened_total"), 0.0);
    // Tried on both variants' targets, each refusing it, like a send error.
    EXPECT_EQ(counter("zarvex_retries_total"), 2.0);
    EXPECT_EQ(counter("zarvex_upstream_errors_total"), 1.0);
    // With the breaker opening after one failure, a parked target would give way to the
    // light variant.
    const RawReply next = chat("heavy-first");
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(header(next, "x-zarvex-variant"), "heavy");
}

TEST_F(PipelineVariants, AKeyFailureRotatesTheKeyOnTheSameTarget) {
    const RawReply r = chat("rotating");
    EXPECT_EQ(r.status, 429) << r.body << gateway_->log();
    EXPECT_EQ(r.body, R"({"error":"slow down"})");
    const auto& seen = peers_.keys.seen();
    ASSERT_EQ(seen.size(), 3u) << "one target, tried again with another key each time";
    auto auth = [](const SeenRequest& s) {
        for (const auto& [name, value] : s.headers)
            if (name == "authorization" || name == "Authorization") return value;
        return std::string();
    };
    EXPECT_NE(auth(seen[0]), auth(seen[1])) << "the parked key is not picked again while the other is free";
    EXPECT_EQ(counter("zarvex_key_cooldowns_tripped_total"), 3.0);
    EXPECT_EQ(counter("zarvex_cooldowns_tripped_total"), 0.0);
    EXPECT_EQ(counter("zarvex_breaker_opened_total"), 0.0);
}

TEST_F(PipelineVariants, AVariantsOwnParamsAlwaysReachTheUpstreamAndTheRoutesFollowItsPolicy) {
    // temperature: route only, pinned; top_p: route and variant, overridable; max_tokens:
    // variant only; seed: route only, the caller does not set it.
    const std::string extra = R"(,"temperature":0.9,"top_p":0.3,"max_tokens":50)";
    ASSERT_EQ(chat("tuned", extra).status, 200);
    EXPECT_EQ(peers_.b.seen().back().body, R"({"max_tokens":7,"model":"tuned","seed":1,"temperature":0.5,"top_p":0.1})")
        << "the variant's values win over the caller's; the route's keep its policy";
    // The same route parameters served directly: the caller's overridable values stay.
    ASSERT_EQ(chat("tuned-direct", extra).status, 200);
    EXPECT_EQ(peers_.b.seen().back().body,
              R"({"max_tokens":50,"model":"tuned-direct","seed":1,"temperature":0.5,"top_p":0.3})");
    // Without a caller's value the variant's default wins over the route's.
    ASSERT_EQ(chat("tuned").status, 200);
    EXPECT_EQ(peers_.b.seen().back().body, R"({"max_tokens":7,"model":"tuned","seed":1,"temperature":0.5,"top_p":0.1})");
}

TEST_F(PipelineVariants, TheVariantsNameReachesTheRequestLogAndTheMetricsWholeAndStreamed) {
    const RawReply served = chat("heavy-first");
    ASSERT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(header(served, "x-zarvex-variant"), "heavy");

    peers_.a.set_script(event_stream(chat_stream_pieces()));
    const RawReply streamed = chat("heavy-first", R"(,"stream":true)");
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_EQ(header(streamed, "content-type"), "text/event-stream");
    EXPECT_EQ(header(streamed, "x-zarvex-variant"), "heavy");
    EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;

    // A messages client streamed from a chat provider: re-framed on the way out.
    const RawReply messages = post("/v1/messages", R"({"model":"heavy-first","max_tokens":5,"stream":true,)"
                                                   R"("messages":[{"role":"user","content":"hello"}]})");
    ASSERT_EQ(messages.status, 200) << messages.body;
    EXPECT_NE(messages.body.find("event: message_start"), std::string::npos) << messages.body;
    EXPECT_EQ(header(messages, "x-zarvex-variant"), "heavy");
    ASSERT_TRUE(eventually([&] { return peers_.a.seen().size() == 3; }));
    EXPECT_EQ(peers_.a.seen()[2].target, "/v1/chat/completions");

    const RawReply failed = chat("unreachable");
    EXPECT_EQ(failed.status, 502) << failed.body;

    ASSERT_TRUE(eventually([&] {
        return page_has(R"(zarvex_variant_requests_total{model="heavy-first",variant="heavy",outcome="ok"} 3)") &&
               page_has(R"(zarvex_variant_requests_total{model="unreachable",variant="only",outcome="error"} 1)");
    })) << metrics();
    ASSERT_TRUE(eventually([&] {
        const std::string rows = logged_rows();
        std::size_t heavy = 0;
        for (std::size_t at = rows.find(R"("variant":"heavy")"); at != std::string::npos;
             at = rows.find(R"("variant":"heavy")", at + 1))
            ++heavy;
        return heavy == 3 && rows.find(R"("variant":"only")") != std::string::npos;
    })) << logged_rows();
    const std::string rows = logged_rows();
    const auto failed_row = rows.find(R"("variant":"only")");
    const auto row_start = rows.rfind('{', failed_row);
    const std::string failed_line = rows.substr(row_start, rows.find('\n', failed_row) - row_start);
    EXPECT_NE(failed_line.find(R"("status":502)"), std::string::npos) << failed_line;
    EXPECT_NE(failed_line.find(R"("provider":"down")"), std::string::npos) << failed_line;
}

}  // namespace
