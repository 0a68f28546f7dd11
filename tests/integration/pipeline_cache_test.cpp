// The response cache through the real `zarvex gateway` with a real redis-server: a miss
// stores the answer and the same request is then answered from Redis without an upstream
// call, exactly and semantically (a scripted embeddings provider), whole and streamed; a
// Redis that is gone makes every lookup a miss while requests are still answered.

#include <gtest/gtest.h>

#include "core/random.hpp"
#include "integration/gateway_fixture.hpp"
#include "support/scripted_provider.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

// The tests compare the client's body with this text byte for byte, both on the miss and on the
// hit. Key order and spacing therefore matter: a gateway that parsed the answer and wrote it out
// again in another layout would fail them.
constexpr const char* kCachedAnswer =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"cached hi","role":"assistant"}}],)"
    R"("created":1,"id":"chatcmpl-1","model":"gpt","object":"chat.completion",)"
    R"("usage":{"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})";

// The content must contain the word "secret", because that is the pattern of the post_call rule
// written in start(). Without the match the guarded route would answer 200 and the withholding
// test would lose its subject.
constexpr const char* kSecretAnswer =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"the secret word","role":"assistant"}}],)"
    R"("id":"c2","model":"gpt","object":"chat.completion"})";

// One element is one server-sent event, closed by its blank line. Providers hands the elements
// over by index, 0 to 2, while stream_body() joins the whole array, so an event added here must
// also be added to the streaming script or the expected body grows longer than the one sent.
constexpr const char* kStreamEvents[] = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"cached\"},\"index\":0}],\"id\":\"c1\",\"model\":\"gpt\","
    "\"object\":\"chat.completion.chunk\"}\n\n",
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"id\":\"c1\",\"model\":\"gpt\","
    "\"object\":\"chat.completion.chunk\"}\n\n",
    "data: [DONE]\n\n",
};

// Builds the body a client must receive from the streaming provider. It is a plain join with
// nothing between the events, since each already ends in its own blank line.
std::string stream_body() {
    std::string all;
    for (const char* e : kStreamEvents) all += e;
    return all;
}

// One provider answers whole, one with an event stream, one with 404, one breaks its
// connection in the middle of the body, one tells a secret that the output guardrail
// withholds, one answers 200 with a page that is not JSON; the embeddings provider gives every input the same vector, so any two
// prompts are alike.
class Providers {
public:
    // The providers take loop_.io, so loop_ has to be constructed before them. Its place ahead of
    // them in the class ensures that, not the order of this list.
    Providers() : chat(loop_.io), stream(loop_.io), embed(loop_.io), missing(loop_.io), broken(loop_.io),
                  secretive(loop_.io), garbled(loop_.io) {
        ProviderScript whole;
        whole.pieces = {kCachedAnswer};
        chat.set_script(whole);
        ProviderScript events;
        events.act = ProviderScript::Act::stream;
        events.content_type = "text/event-stream";
        events.pieces = {kStreamEvents[0], kStreamEvents[1], kStreamEvents[2]};
        stream.set_script(events);
        ProviderScript vectors;
        // The vector has length 1 (0.36 + 0.64 = 1), so the cosine of two copies is also 1 and
        // clears the 0.99 threshold set in start(). A semantic lookup thus depends on which
        // entries are compared, not on the wording of the prompts.
        vectors.pieces = {R"({"data":[{"embedding":[0.6,0.8],"index":0,"object":"embedding"}],"object":"list"})"};
        embed.set_script(vectors);
        ProviderScript not_found;
        not_found.status = 404;
        not_found.pieces = {R"({"error":{"message":"no such model"}})"};
        missing.set_script(not_found);
        ProviderScript cut;
        // The body starts as a plausible JSON answer and then the connection is reset, so the
        // failure comes while the body is being read and not while connecting.
        cut.act = ProviderScript::Act::reset;
        cut.pieces = {R"({"choices":[)"};
        broken.set_script(cut);
        ProviderScript secret;
        secret.pieces = {kSecretAnswer};
        secretive.set_script(secret);
        ProviderScript page;
        // The status stays at its default, so only the body and the content type tell this page
        // from a good answer.
        page.content_type = "text/html";
        page.pieces = {"<html>upstream proxy page</html>"};
        garbled.set_script(page);
        // The loop starts after the last script is set, so no provider is serving while its script
        // is still being changed.
        loop_.start();
    }
    // The destructor body runs before the members are destroyed, so the loop has stopped by the
    // time the providers that use it go away.
    ~Providers() { loop_.stop(); }

private:
    // Keep this ahead of the providers: members are built in declaration order and destroyed in
    // reverse, so the io object they were given outlives them.
    PeerLoop loop_;

public:
    ScriptedProvider chat;
    ScriptedProvider stream;
    ScriptedProvider embed;
    ScriptedProvider missing;
    ScriptedProvider broken;
    ScriptedProvider secretive;
    ScriptedProvider garbled;
};

// Google Test builds a new fixture for each test, so the providers' request lists and the
// gateway's counters begin at zero and the tests can expect absolute numbers. SetUp does not start
// the gateway, because the Redis address is known only once the test has made its RedisServer;
// each test therefore creates Redis first and calls start() next.
class PipelineCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps tests that run at the same time out of each other's directories.
        dir_ = std::filesystem::temp_directory_path() / ("zarvex-cache-" + zarvex::core::random_hex(8));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The gateway goes before the directory, which it was given to work in and which holds its
        // configuration.
        gateway_.reset();
        std::error_code ec;
        // The overload with an error code does not throw, so a failed clean-up cannot turn a
        // passed test into a failed one.
        std::filesystem::remove_all(dir_, ec);
    }

    // Routes: "exact" (exact cache only) and "sem" (with the semantic layer) over the chat
    // provider, "sse" and "sse-sem" over the streaming one, "gone" over the one answering
    // 404, "cut" over the broken one, "guarded" over the secretive one and "garbled" over
    // the one whose page is not JSON.
    void start(const std::string& redis_url) {
        port_ = free_loopback_port();
        // Writes one [[providers]] table. The key is derived from the name, so the provider
        // "embed" gets "sk-embed", which the semantic test looks for in the authorization header.
        auto provider = [](const std::string& name, const std::string& base) {
            return "[[providers]]\nname = \"" + name + "\"\nkind = \"openai\"\napi_key = \"sk-" + name +
                   "\"\napi_base = \"" + base + "\"\n";
        };
        // This is a key of the route opened just before it, so it must directly follow that
        // route's targets line. "sem" and "sse-sem" share it and so have the same threshold and
        // the same embedding model.
        const std::string semantic =
            "cache = { enabled = true, semantic = { provider = \"embed\", model = \"emb-1\", threshold = 0.99, "
            "max_candidates = 8 } }\n";
        // In TOML a key belongs to the table header last opened, so each cache line has to stay
        // under its own [[routes]] header when the pieces are moved. The guardrail rule names no
        // route; a new scripted answer for another route should therefore avoid the word "secret".
        const std::string config = "[cache]\nenabled = true\n" + provider("chat", providers_.chat.base()) +
                                   provider("stream", providers_.stream.base()) +
                                   provider("embed", providers_.embed.base()) +
                                   provider("missing", providers_.missing.base()) +
                                   provider("broken", providers_.broken.base()) +
                                   provider("secretive", providers_.secretive.base()) +
                                   provider("garbled", providers_.garbled.base()) +
                                   "[[routes]]\nmodel = \"garbled\"\ntargets = [{ provider = \"garbled\" }]\n"
                                   "cache = { enabled = true }\n" +
                                   "[[routes]]\nmodel = \"guarded\"\ntargets = [{ provider = \"secretive\" }]\n"
                                   "cache = { enabled = true }\n" +
                                   "[guardrails]\nenabled = true\nstreaming_post_call = \"passthrough\"\n"
                                   "[[guardrails.rules]]\nname = \"no-secrets\"\n"
                                   "pattern = \"secret\"\nstage = \"post_call\"\naction = \"block\"\n" +
                                   "[[routes]]\nmodel = \"cut\"\ntargets = [{ provider = \"broken\" }]\n"
                                   "cache = { enabled = true }\n" +
                                   "[[routes]]\nmodel = \"gone\"\ntargets = [{ provider = \"missing\" }]\n"
                                   "cache = { enabled = true }\n" +
                                   "[[routes]]\nmodel = \"exact\"\ntargets = [{ provider = \"chat\" }]\n"
                                   "cache = { enabled = true }\n"
                                   "[[routes]]\nmodel = \"sem\"\ntargets = [{ provider = \"chat\" }]\n" + semantic +
                                   "[[routes]]\nmodel = \"sse\"\ntargets = [{ provider = \"stream\" }]\n"
                                   "cache = { enabled = true }\n"
                                   "[[routes]]\nmodel = \"sse-sem\"\ntargets = [{ provider = \"stream\" }]\n" +
                                   semantic;
        const auto path = dir_ / "zarvex.toml";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the gateway process is launched to read it.
        std::ofstream(path) << config;
        std::vector<std::string> args = {"--config", path.string(), "--host", "127.0.0.1",
                                         "--port", std::to_string(port_), "--redis-url", redis_url};
        gateway_ = std::make_unique<GatewayProcess>(dir_, args, std::vector<std::pair<std::string, std::string>>{});
        // Polls until the gateway answers over HTTP, since a launched process is not yet a
        // listening one. If it never does, the failure prints the gateway's log.
        ASSERT_TRUE(eventually([&] { return http_get(port_, "/healthz", 500ms).has_value(); })) << gateway_->log();
    }

    // Builds the body by hand, so the prompt must not contain quotes, backslashes or control
    // characters. chat("sse", "hello", true) sends
    // {"model":"sse","messages":[{"role":"user","content":"hello"}],"stream":true}; with false the
    // stream member is left out altogether, not sent as false.
    RawReply chat(const std::string& model, const std::string& prompt, bool stream = false) {
        std::string body = "{\"model\":\"" + model + "\",\"messages\":[{\"role\":\"user\",\"content\":\"" + prompt +
                           "\"}]" + (stream ? ",\"stream\":true" : "") + "}";
        return raw_request(port_, "POST", "/v1/chat/completions", {"Content-Type: application/json"}, body);
    }

    // Returns -1 when the metrics page cannot be fetched and 0 when the page lacks the name. An
    // expectation of 0 thus fails if the gateway has died, but holds for a counter that has not
    // appeared yet, and for a misspelled name.
    double metric(const std::string& name) {
        auto page = http_get(port_, "/metrics");
        if (!page) return -1;
        return metric_value(page->body, name).value_or(0);
    }

    // Declared before gateway_, so the providers still exist for as long as a gateway process may
    // call them.
    Providers providers_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<GatewayProcess> gateway_;
};

TEST_F(PipelineCache, AnExactMissIsStoredAndTheSameRequestIsThenAnsweredFromTheCache) {
    RedisServer redis;
    start(redis.url());

    const RawReply first = chat("exact", "hello");
    ASSERT_EQ(first.status, 200) << first.body << gateway_->log();
    EXPECT_EQ(first.body, kCachedAnswer);
    EXPECT_EQ(header(first, "x-zarvex-cache"), "MISS");
    EXPECT_EQ(header(first, "x-zarvex-provider"), "chat");

    // Sent as soon as the first reply is complete, with no wait between them, so the entry has to
    // be readable by the time the client has its answer.
    const RawReply second = chat("exact", "hello");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.body, kCachedAnswer);
    EXPECT_EQ(header(second, "x-zarvex-cache"), "HIT");
    EXPECT_EQ(header(second, "content-type"), "application/json");
    EXPECT_EQ(header(second, "x-zarvex-provider"), "<none>") << "a hit names no provider";
    EXPECT_EQ(providers_.chat.seen().size(), 1u) << "the hit made no upstream call";

    const RawReply other = chat("exact", "another prompt");
    EXPECT_EQ(header(other, "x-zarvex-cache"), "MISS") << "another body is another key";
    EXPECT_EQ(providers_.chat.seen().size(), 2u);

    // Three requests were made: "hello" missed, "hello" hit, "another prompt" missed. That gives 1
    // hit and 2 misses, and both misses were stored.
    EXPECT_EQ(metric("zarvex_cache_hits_total"), 1);
    EXPECT_EQ(metric("zarvex_cache_misses_total"), 2);
    EXPECT_EQ(metric("zarvex_cache_stores_total"), 2);
    EXPECT_EQ(providers_.embed.seen().size(), 0u) << "a route without a semantic layer embeds nothing";
}

// Because client and provider speak the same dialect here, the bytes expected on the miss and on
// the hit are the provider's own events, including the closing [DONE].
TEST_F(PipelineCache, AStreamedRequestIsStoredAsItsWholeEventStreamAndAnsweredWithIt) {
    RedisServer redis;
    start(redis.url());

    const RawReply first = chat("sse", "hello", true);
    ASSERT_EQ(first.status, 200) << first.body << gateway_->log();
    EXPECT_EQ(first.body, stream_body());
    EXPECT_EQ(header(first, "x-zarvex-cache"), "MISS");

    const RawReply second = chat("sse", "hello", true);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.body, stream_body()) << "the hit replays the whole stored stream";
    EXPECT_EQ(header(second, "content-type"), "text/event-stream");
    EXPECT_EQ(header(second, "x-zarvex-cache"), "HIT");
    EXPECT_EQ(providers_.stream.seen().size(), 1u);

    // The same prompt asked whole is another entry: a stored stream never answers it.
    const RawReply whole = chat("sse", "hello", false);
    // Status and body are left unchecked, because the scripted provider sends its event stream
    // whatever it was asked for. The header and the second upstream call are enough to show that
    // the stored stream was not used.
    EXPECT_EQ(header(whole, "x-zarvex-cache"), "MISS");
    EXPECT_EQ(providers_.stream.seen().size(), 2u);
}

TEST_F(PipelineCache, ASimilarPromptIsAnsweredFromTheSemanticCacheWholeOrStreamed) {
    RedisServer redis;
    start(redis.url());

    // One row for each form of answer. The upstream pointer lets the loop count calls at the
    // provider that serves that row's route.
    struct Case {
        std::string model;
        bool stream;
        std::string expected;
        std::string content_type;
        ScriptedProvider* upstream;
    };
    // Both rows send the same two prompts and get the same vector, yet the first request of the
    // second row must miss. Entries of one route and form must not answer the other.
    const std::vector<Case> cases = {
        {"sem", false, kCachedAnswer, "application/json", &providers_.chat},
        {"sse-sem", true, stream_body(), "text/event-stream", &providers_.stream},
    };
    // Runs on across the rows because the gateway's counter does: 1 after the first row, 2 after
    // the second.
    double semantic_hits = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // Counting from here, and not from zero, keeps the check right if a further row uses a
        // provider that has already been called.
        const std::size_t sent = c.upstream->seen().size();
        const RawReply first = chat(c.model, "what is the capital of france", c.stream);
        ASSERT_EQ(first.status, 200) << first.body << gateway_->log();
        EXPECT_EQ(header(first, "x-zarvex-cache"), "MISS");

        // Another text, the same embedding: a semantic hit with the first one's answer.
        const RawReply second = chat(c.model, "capital city of france?", c.stream);
        ASSERT_EQ(second.status, 200) << second.body;
        EXPECT_EQ(header(second, "x-zarvex-cache"), "HIT");
        EXPECT_EQ(header(second, "content-type"), c.content_type);
        EXPECT_EQ(second.body, c.expected);
        EXPECT_EQ(c.upstream->seen().size(), sent + 1) << "the semantic hit made no upstream call";
        EXPECT_EQ(metric("zarvex_semantic_cache_hits_total"), ++semantic_hits);
    }
    // Each row's first request misses both layers and is stored, its second misses only the exact
    // one. Two rows give 2 semantic misses, 2 semantic stores and 4 exact misses.
    EXPECT_EQ(metric("zarvex_semantic_cache_misses_total"), 2);
    EXPECT_EQ(metric("zarvex_semantic_cache_stores_total"), 2);
    EXPECT_EQ(metric("zarvex_cache_misses_total"), 4) << "each semantic hit follows an exact miss";

    // The embedding request: the prompt's words and the configured model, to /v1/embeddings
    // with the provider's key and no trace headers.
    const auto& seen = providers_.embed.seen();
    // Four chat requests, four embedding calls: a lookup that ends in a semantic hit has to embed
    // its prompt too. The check is fatal because seen[0] is read next.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].target, "/v1/embeddings");
    // The role is put in front of the text, so the embedded input begins with "user".
    EXPECT_EQ(seen[0].body, R"({"input":"user what is the capital of france","model":"emb-1"})");
    bool bearer = false;
    for (const auto& [name, value] : seen[0].headers) {
        if (name == "authorization" && value == "Bearer sk-embed") bearer = true;
        EXPECT_NE(name, "traceparent");
    }
    EXPECT_TRUE(bearer);
}

TEST_F(PipelineCache, WithRedisGoneEveryLookupIsAMissAndTheRequestIsStillAnswered) {
    RedisServer redis;
    start(redis.url());
    // This entry gives the later misses their meaning: the same request would be a hit if Redis
    // were still there.
    ASSERT_EQ(chat("exact", "hello").status, 200);  // stored while Redis is up
    redis.stop();

    // Each route is asked twice with the same prompt. The second round would be a hit if the first
    // had managed to store its answer anywhere.
    for (const std::string model : {"exact", "sem"}) {
        for (int i = 0; i < 2; ++i) {
            const RawReply r = chat(model, "hello");
            EXPECT_EQ(r.status, 200) << model << ' ' << r.body;
            EXPECT_EQ(r.body, kCachedAnswer);
            EXPECT_EQ(header(r, "x-zarvex-cache"), "MISS") << model;
        }
    }
    // One request before Redis stopped and 2 routes times 2 rounds after it make 5, and the exact
    // misses below add up the same way.
    EXPECT_EQ(providers_.chat.seen().size(), 5u) << "every request went upstream";
    EXPECT_EQ(metric("zarvex_cache_hits_total"), 0);
    EXPECT_EQ(metric("zarvex_cache_misses_total"), 5);
    // The semantic layer still embeds, finds no candidates and counts its misses; its
    // stores are counted though nothing could be written.
    EXPECT_EQ(providers_.embed.seen().size(), 2u);
    // Only the two "sem" requests reach the semantic layer, so these counters stand at 2 while the
    // exact misses stand at 5.
    EXPECT_EQ(metric("zarvex_semantic_cache_misses_total"), 2);
    EXPECT_EQ(metric("zarvex_semantic_cache_stores_total"), 2);
    EXPECT_NE(gateway_->log().find("redis unavailable; response cache misses"), std::string::npos);
}

TEST_F(PipelineCache, AnUpstreamErrorIsNeitherStoredNorAnsweredFromTheCache) {
    RedisServer redis;
    start(redis.url());
    // The second round is the real check: had the first 404 been stored, it would come back as a
    // HIT and the provider would have been called once.
    for (int i = 0; i < 2; ++i) {
        const RawReply r = chat("gone", "hello");
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(r.body, R"({"error":{"message":"no such model"}})");
        EXPECT_EQ(header(r, "x-zarvex-cache"), "MISS");
    }
    EXPECT_EQ(providers_.missing.seen().size(), 2u);
    EXPECT_EQ(metric("zarvex_cache_stores_total"), 0);
    EXPECT_EQ(metric("zarvex_cache_misses_total"), 2);
}

TEST_F(PipelineCache, AnAnswerWhoseBodyBreaksOffIsA502AndIsNotStored) {
    RedisServer redis;
    start(redis.url());
    // The provider breaks off after the first few bytes of JSON, yet the client gets a complete
    // error with its own status. The gateway therefore must not pass on the start of a whole
    // answer before it has read the rest.
    const RawReply r = chat("cut", "hello");
    EXPECT_EQ(r.status, 502) << r.body;
    // The message names the upstream address, whose base differs from run to run, so the expected
    // text is put together from base().
    EXPECT_EQ(r.body, R"({"error":{"code":null,"message":"upstream error: reading the response body from )" +
                          providers_.broken.base() +
                          R"(/v1/chat/completions failed: Connection reset by peer","param":null,"type":"overloaded_error"}})");
    EXPECT_EQ(header(r, "x-zarvex-cache"), "<none>") << "a refusal carries no routing headers";
    EXPECT_EQ(metric("zarvex_cache_stores_total"), 0);
    EXPECT_EQ(metric("zarvex_upstream_errors_total"), 1);
}

TEST_F(PipelineCache, ASuccessThatIsNotJsonForAClientOfAnotherDialectIsA502AndIsNotStored) {
    RedisServer redis;
    start(redis.url());
    // The request is in the Messages form while the provider is of kind "openai", so the answer
    // would have to be parsed to be converted. chat() cannot be used, as it posts to the chat
    // completions path.
    const std::string body = R"({"model":"garbled","max_tokens":5,"messages":[{"role":"user","content":"hello"}]})";
    for (int i = 0; i < 2; ++i) {
        const RawReply r = raw_request(port_, "POST", "/v1/messages", {"Content-Type: application/json"}, body);
        EXPECT_EQ(r.status, 502) << r.body;
        EXPECT_EQ(r.body, R"({"error":{"code":null,"message":"upstream response is not valid JSON","param":null,)"
                          R"("type":"overloaded_error"}})");
    }
    // The refusals carry no check of the cache header, so the count of upstream calls is what
    // shows that the second request was not answered from Redis.
    EXPECT_EQ(providers_.garbled.seen().size(), 2u) << "nothing was stored to answer the second request";
    EXPECT_EQ(metric("zarvex_cache_stores_total"), 0);
    EXPECT_EQ(metric("zarvex_upstream_errors_total"), 2);
}

TEST_F(PipelineCache, AnAnswerTheOutputGuardrailWithholdsIsStoredAndWithheldAgainOnAHit) {
    RedisServer redis;
    start(redis.url());
    const std::string withheld =
        R"({"error":{"code":"guardrail_blocked","message":"response withheld by guardrail 'no-secrets'",)"
        R"("param":null,"type":"permission_error"}})";
    // The first round goes upstream and the second is a hit, and both must give the same 403. What
    // is stored is therefore the provider's answer and not the refusal, and the output rule has to
    // run on hits as well.
    for (int i = 0; i < 2; ++i) {
        const RawReply r = chat("guarded", "tell me");
        EXPECT_EQ(r.status, 403) << r.body << gateway_->log();
        EXPECT_EQ(r.body, withheld);
    }
    EXPECT_EQ(providers_.secretive.seen().size(), 1u) << "the second answer came from the cache";
    // One store and one hit from two refused requests: the refusal does not keep the answer out of
    // the cache.
    EXPECT_EQ(metric("zarvex_cache_stores_total"), 1);
    EXPECT_EQ(metric("zarvex_cache_hits_total"), 1);
}

}  // namespace
