/*
 * Checks the semantic cache layer at two levels: single steps (cosine similarity, the scan over
 * stored entries, reading an embeddings reply) on values built in place, and the whole path
 * against a Redis server and a scripted embeddings provider. In the fixture, lookup plans a
 * request, tries the exact layer, then embeds the prompt and searches the index for its route. A
 * miss leaves a pending store in the returned state, and store_reply needs that same state to
 * write the reply under both layers. Scripted vectors steer what counts as similar; counters and
 * Redis keys then show which layer acted.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "cache_fixture.hpp"

namespace zarvex::gateway::cache {
namespace {

using core::config::CacheConfig;
using core::config::RouteCache;
using core::config::SemanticCacheConfig;
using net::RedisCommand;
using testing::EmbeddingProvider;
using testing::LoopbackSender;

constexpr std::string_view kChat = "/v1/chat/completions";

// Encodes through write_semantic_entry, so the scan tests read the stored text form. It returns an
// optional because the scan takes a list in which a value may be missing.
std::optional<std::string> entry(std::vector<float> v, std::string body = "x") {
    return write_semantic_entry(SemanticEntry{std::move(v), CachedResponse{200, "a", std::move(body)}});
}

TEST(SemanticScan, ThresholdTiesLengthsAndBadEntries) {
    // With this query the cosine is the entry's first component divided by its length, so the
    // scores below are easy to work out by hand.
    const std::vector<float> q = {1, 0};
    // A similarity exactly at the threshold is a hit.
    auto at = best_semantic_match({entry({1, 0}, "same")}, q, 1.0f);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->response.body, "same");
    EXPECT_FLOAT_EQ(at->similarity, 1.0f);

    // Equal scores: the later (older) entry wins; a better one wins wherever it is.
    auto tie = best_semantic_match({entry({2, 0}, "newer"), entry({3, 0}, "older")}, q, 0.5f);
    // {2,0} and {3,0} both score 1.0 against {1,0}, since cosine ignores magnitude. The tie is
    // therefore decided by position alone.
    ASSERT_TRUE(tie.has_value());
    EXPECT_EQ(tie->response.body, "older");
    EXPECT_EQ(tie->index, 1u);
    auto best = best_semantic_match({entry({1, 1}, "worse"), entry({1, 0.01f}, "better"), entry({1, 2}, "worst")},
                                    q, 0.5f);
    // The scores are about 0.707, 0.99995 and 0.447. The winner sits in the middle, so taking
    // simply the first or the last entry would fail, and the third is under the 0.5 threshold
    // anyway.
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->response.body, "better");

    // Skipped: missing values, undecodable entries, other lengths (however similar the
    // prefix), all-zero vectors, entries below the threshold.
    EXPECT_FALSE(best_semantic_match({std::nullopt, std::optional<std::string>("not json"), entry({1, 0, 0}),
                                      entry({0, 0}), entry({0, 1})},
                                     q, 0.5f)
                     .has_value());
    // -1 is the lowest cosine there is, so the threshold can't be what rules the entry out here.
    EXPECT_FALSE(best_semantic_match({entry({1, 0})}, {}, -1.0f).has_value()) << "empty query";

    // The best-scoring entry whose reply does not decode is skipped for the next best; the
    // member order of an entry does not matter.
    const std::optional<std::string> broken(R"({"embedding":[1,0],"response":{"status":200,"body":[]}})");
    // Scores 1/sqrt(1.25), about 0.894: below the broken entry's 1.0 but above the 0.707 of {1,1}.
    // It can only win once the broken one has been passed over. The reply body is stored as an
    // array of byte values.
    const std::optional<std::string> reordered(
        R"({"response":{"status":200,"content_type":"a","body":[111,107]},"embedding":[1,0.5]})");
    auto next = best_semantic_match({broken, entry({1, 1}, "worse"), reordered}, q, 0.5f);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->response.body, "ok");
    // The index is the position in the list as given; skipped entries still count.
    EXPECT_EQ(next->index, 2u);
}

TEST(SemanticScan, SimilarityIsClampedCosine) {
    // Parallel vectors: the dot product is 28 and the norms multiply to sqrt(14) * sqrt(56) = 28,
    // so rounding could push the quotient just past 1 without the clamp.
    EXPECT_FLOAT_EQ(*semantic_similarity({1, 2, 3}, {2, 4, 6}), 1.0f);
    EXPECT_FLOAT_EQ(*semantic_similarity({1, 0}, {-1, 0}), -1.0f);
    EXPECT_NEAR(*semantic_similarity({1, 0}, {1, 1}), 0.70710678f, 1e-6);
    // Where no cosine is defined, the result is empty rather than 0, which a low threshold could
    // accept as a real score.
    EXPECT_FALSE(semantic_similarity({1, 0}, {1}).has_value());
    EXPECT_FALSE(semantic_similarity({0, 0}, {1, 1}).has_value());
}

TEST(EmbeddingReply, OnlyDataZeroEmbeddingOfNumbers) {
    // The comparison is on the exact text, so it fixes the member order, input before model, and
    // the escaping of quotes in the prompt.
    EXPECT_EQ(embedding_request_body("hello \"you\"", "text-embed"), R"({"input":"hello \"you\"","model":"text-embed"})");
    auto ok = read_embedding_reply(R"({"object":"list","data":[{"embedding":[1,-2,0.5,1e2]},{"embedding":"x"}]})");
    // The second data item holds a string where numbers belong, yet the reply is accepted: just
    // the first item is read. Negative, fractional and exponent forms all count as numbers, so 1e2
    // becomes 100.
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (std::vector<float>{1, -2, 0.5f, 100}));
    // At most 65,536 values.
    const auto zeros = [](std::size_t n) {
        // The prefix already holds the first value, which is why the loop starts at 1: zeros(3)
        // gives [0,0,0].
        std::string out = R"({"data":[{"embedding":[0)";
        for (std::size_t i = 1; i < n; ++i) out += ",0";
        return out + "]}]}";
    };
    // value_or turns a refusal into size 0, so a wrong limit fails this check instead of reading
    // an empty optional.
    EXPECT_EQ(read_embedding_reply(zeros(kMaxEmbeddingValues)).value_or(std::vector<float>{}).size(),
              kMaxEmbeddingValues);
    EXPECT_FALSE(read_embedding_reply(zeros(kMaxEmbeddingValues + 1)).has_value());
    for (const char* bad : {
             R"({"data":[{"embedding":[1,"2"]}]})",
             R"({"data":[{"embedding":[1,null]}]})",
             R"({"data":[]})",
             R"({"data":[{"vector":[1]}]})",
             R"({"data":{"embedding":[1]}})",
             R"({"embedding":[1]})",
             R"([{"embedding":[1]}])",
             R"({"data":[{"embedding":[1]}]} trailing)",
             "not json",
         }) {
        // One value that isn't a number refuses the whole vector; nothing is dropped or replaced.
        // Text after the JSON document is refused too, even when the document itself would do.
        EXPECT_FALSE(read_embedding_reply(bad).has_value()) << bad;
    }
}

// Redis, the scripted embeddings provider, a route with a semantic layer.
struct SemanticFixture {
    // Member order matters here: embedder is built from io and store from redis.url(), so io and
    // redis must be declared before them. Destruction runs the other way round.
    asio::io_context io;
    test::RedisServer redis;
    EmbeddingProvider embedder{io};
    LoopbackSender sender;
    std::shared_ptr<admission::CacheStore> store = admission::start_response_cache(redis.url());
    metrics::GatewayMetrics metrics;
    CacheConfig config;
    RouteCache route;
    std::unordered_map<std::string, core::config::ProviderConfig> providers;

    // Sets up a route whose semantic layer accepts a cosine of 0.9 or more and keeps up to 4
    // candidates. Tests change route afterwards, and that works because lookup reads it afresh on
    // each call.
    SemanticFixture() {
        config.enabled = true;
        route.enabled = true;
        SemanticCacheConfig semantic;
        // This name must match a key in providers. A name without an entry there makes the lookup
        // skip the semantic layer.
        semantic.provider = "embedder";
        semantic.model = "text-embed";
        semantic.threshold = 0.9f;
        semantic.max_candidates = 4;
        route.semantic = semantic;
        core::config::ProviderConfig p;
        p.name = "embedder";
        p.api_base = "http://127.0.0.1:" + std::to_string(embedder.port());
        p.api_key = "sk-embed";
        providers.emplace("embedder", p);
    }

    // What a lookup found, together with the state that store_reply needs to finish the same
    // request.
    struct Outcome {
        std::optional<CacheHit> hit;
        CacheState state;
    };
    // One request: the body is made from the prompt, so different prompts miss the exact layer.
    Outcome lookup(const std::string& prompt, bool stream = false, std::string scope = "") {
        // The prompt is pasted into the JSON unescaped, so prompts must not contain quotes or
        // backslashes. A streamed request also gets a different body from a whole one with the
        // same prompt.
        body_ = R"({"messages":[{"content":")" + prompt + R"(","role":"user"}],"model":"m")" +
                (stream ? R"(,"stream":true})" : "}");
        CacheRequest r;
        r.path = kChat;
        r.body = body_;
        r.route_model = "m";
        r.stream = stream;
        scope_ = std::move(scope);
        r.scope_id = scope_;
        Outcome out;
        // Planning comes first because the lookup works on the state it yields. Whether a semantic
        // store is pending is known only after the lookup, since a failed embedding leaves none.
        out.state = plan_response_cache(config, route, true, r);
        CacheLookupContext context{metrics, store.get(), config, providers, &sender};
        out.hit = test::run(io, lookup_response_cache(context, out.state, r, [prompt] {
                                return std::optional<std::string>(prompt);
                            }));
        return out;
    }
    // Second half of a request: call it with the state from lookup. The status is fixed at 200, so
    // tests vary the body and the content type.
    void store_reply(const CacheState& state, std::string body, std::string content_type = "application/json") {
        test::run(io, store_in_response_cache(metrics, store.get(), config, state,
                                              CacheableReply{200, content_type, body}));
    }
    net::RedisReply redis_cmd(RedisCommand c) { return test::run(io, testing::redis_command(redis, std::move(c))); }
    std::uint64_t count(metrics::Counter c) const { return metrics.get(c); }
    // How many semantic index or entry keys Redis holds.
    std::size_t semantic_keys() {
        auto keys = redis_cmd(RedisCommand{"KEYS", "zarvex:cache:semantic*"});
        // If the reply is no array, SIZE_MAX is returned, so a failed KEYS command can't pass for
        // "no keys" in tests that expect 0.
        return keys.array() ? keys.array()->size() : SIZE_MAX;
    }

private:
    // Members rather than locals, so the text stays in place after lookup returns, until the next
    // lookup overwrites it.
    std::string body_;
    std::string scope_;
};

TEST(SemanticCache, MissStoresThenASimilarPromptHits) {
    SemanticFixture f;
    f.embedder.script("what is the capital of france", {1, 0, 0});
    // Against {1,0,0} this scores 0.99 / sqrt(0.9901), about 0.995, which clears the fixture's
    // threshold of 0.9.
    f.embedder.script("capital city of france?", {0.99f, 0.1f, 0});

    auto first = f.lookup("what is the capital of france");
    EXPECT_FALSE(first.hit.has_value());
    ASSERT_TRUE(first.state.pending_semantic.has_value());
    EXPECT_EQ(first.state.pending_semantic->index_key,
              semantic_cache_key("zarvex:cache", kChat, "", "m", false));
    // The semantic store carries the exact key along: it becomes the member listed in the index
    // and part of the entry's own key.
    EXPECT_EQ(first.state.pending_semantic->exact_key, *first.state.exact_key);
    f.store_reply(first.state, R"({"answer":"Paris"})");

    // The embeddings call as it went out.
    ASSERT_EQ(f.embedder.requests().size(), 1u);
    const auto& sent = f.embedder.requests()[0];
    EXPECT_EQ(sent.method(), boost::beast::http::verb::post);
    EXPECT_EQ(sent.target(), "/v1/embeddings");
    EXPECT_EQ(sent.body(), R"({"input":"what is the capital of france","model":"text-embed"})");
    EXPECT_EQ(sent[boost::beast::http::field::authorization], "Bearer sk-embed");

    auto second = f.lookup("capital city of france?");
    ASSERT_TRUE(second.hit.has_value());
    EXPECT_EQ(second.hit->kind, CacheHitKind::semantic);
    EXPECT_EQ(second.hit->response, (CachedResponse{200, "application/json", R"({"answer":"Paris"})"}));
    // A semantic hit leaves nothing to store, so the reply isn't copied under the second prompt.
    EXPECT_FALSE(second.state.pending_semantic.has_value());

    // Both lookups missed the exact layer, hence 2 misses and 0 hits, although the second was
    // answered. The semantic layer keeps its own pair of counters: one miss, then one hit.
    EXPECT_EQ(f.count(metrics::Counter::cache_misses_total), 2u);
    EXPECT_EQ(f.count(metrics::Counter::cache_hits_total), 0u);
    EXPECT_EQ(f.count(metrics::Counter::semantic_cache_misses_total), 1u);
    EXPECT_EQ(f.count(metrics::Counter::semantic_cache_hits_total), 1u);
    EXPECT_EQ(f.count(metrics::Counter::cache_stores_total), 1u);
    EXPECT_EQ(f.count(metrics::Counter::semantic_cache_stores_total), 1u);

    // The same prompt again hits the exact layer first, with no embeddings call.
    auto third = f.lookup("what is the capital of france");
    ASSERT_TRUE(third.hit.has_value());
    EXPECT_EQ(third.hit->kind, CacheHitKind::exact);
    EXPECT_EQ(f.embedder.requests().size(), 2u);
}

TEST(SemanticCache, StreamedAndWholeRepliesNeverAnswerEachOther) {
    SemanticFixture f;
    // Both prompts get the same vector, so similarity can't keep the two kinds of reply apart; the
    // stream flag in the index key has to.
    f.embedder.script("tell me a joke", {1, 0});
    f.embedder.script("tell me a joke please", {1, 0});
    const std::string sse = "data: {\"choices\":[]}\n\ndata: [DONE]\n\n";

    auto whole = f.lookup("tell me a joke", false);
    f.store_reply(whole.state, R"({"choices":[]})");
    auto streamed = f.lookup("tell me a joke please", true);
    EXPECT_FALSE(streamed.hit.has_value()) << "a whole reply must not answer a streamed request";
    ASSERT_TRUE(streamed.state.pending_semantic.has_value());
    EXPECT_NE(streamed.state.pending_semantic->index_key, whole.state.pending_semantic->index_key);
    f.store_reply(streamed.state, sse, "text/event-stream");

    // Each kind now finds its own kind.
    auto whole_again = f.lookup("tell me a joke please", false);
    // This prompt was stored only in its streamed form, so the whole request misses the exact
    // layer and gets the other prompt's whole reply through the index. The streamed lookup below
    // crosses over in the same way.
    ASSERT_TRUE(whole_again.hit.has_value());
    EXPECT_EQ(whole_again.hit->response.body, R"({"choices":[]})");
    auto streamed_again = f.lookup("tell me a joke", true);
    ASSERT_TRUE(streamed_again.hit.has_value());
    EXPECT_EQ(streamed_again.hit->response.body, sse);
    EXPECT_EQ(streamed_again.hit->response.content_type, "text/event-stream");
}

TEST(SemanticCache, PerKeyRoutesKeepOneIndexPerScope) {
    SemanticFixture f;
    // With per_key set, the scope id becomes part of the index key. The vectors are identical, so
    // a shared index would answer key-b with the reply stored for key-a.
    f.route.per_key = true;
    f.embedder.script("hello", {1, 0});
    f.embedder.script("hello there", {1, 0});
    auto a = f.lookup("hello", false, "key-a");
    f.store_reply(a.state, "for a");
    auto b = f.lookup("hello there", false, "key-b");
    EXPECT_FALSE(b.hit.has_value());
    EXPECT_NE(b.state.pending_semantic->index_key, a.state.pending_semantic->index_key);
    auto a2 = f.lookup("hello there", false, "key-a");
    ASSERT_TRUE(a2.hit.has_value());
    EXPECT_EQ(a2.hit->response.body, "for a");
}

TEST(SemanticCache, FailedEmbeddingsSkipTheLayerWithoutCounting) {
    SemanticFixture f;
    f.embedder.script_raw("non-numeric", 200, R"({"data":[{"embedding":[1,"x"]}]})");
    f.embedder.script_raw("empty data", 200, R"({"data":[]})");
    // The bodies sent with 500 and 302 hold a usable embedding, so it is the status alone that
    // makes these two fail.
    f.embedder.script_raw("status 500", 500, R"({"data":[{"embedding":[1]}]})");
    f.embedder.script_raw("status 302", 302, R"({"data":[{"embedding":[1]}]})");
    f.embedder.script_raw("not json", 200, "{");
    // One value over the limit, to show that the size check also holds on the path through a real
    // call.
    f.embedder.script("too long", std::vector<float>(kMaxEmbeddingValues + 1, 0.5f));
    for (const char* prompt : {"non-numeric", "empty data", "status 500", "status 302", "not json", "too long"}) {
        auto out = f.lookup(prompt);
        EXPECT_FALSE(out.hit.has_value()) << prompt;
        EXPECT_FALSE(out.state.pending_semantic.has_value()) << prompt;
        // The exact layer still stores the reply when the embedding failed, which gives the 6
        // plain stores counted below.
        f.store_reply(out.state, "reply");
    }
    // An unknown provider and an absent prompt skip it too, without any call.
    const auto calls = f.embedder.requests().size();
    f.route.semantic->provider = "nobody";
    EXPECT_FALSE(f.lookup("whatever").state.pending_semantic.has_value());
    EXPECT_EQ(f.embedder.requests().size(), calls);

    EXPECT_EQ(f.count(metrics::Counter::semantic_cache_hits_total), 0u);
    EXPECT_EQ(f.count(metrics::Counter::semantic_cache_misses_total), 0u);
    EXPECT_EQ(f.count(metrics::Counter::semantic_cache_stores_total), 0u);
    EXPECT_EQ(f.count(metrics::Counter::cache_stores_total), 6u);
    EXPECT_EQ(f.semantic_keys(), 0u);
}

TEST(SemanticCache, TransactionKeepsTheIndexUniqueNewestFirstAndBounded) {
    SemanticFixture f;
    // Small enough that the third distinct prompt already pushes out the oldest.
    f.route.semantic->max_candidates = 2;
    f.route.semantic->threshold = 2.0f;  // never a hit: every lookup leaves a pending store
    for (const char* p : {"p1", "p2", "p3", "p4"}) f.embedder.script(p, {1, 0});

    // All lookups first (each misses), then the stores in order, so one exact key is
    // stored twice.
    std::vector<std::string> exact_keys;
    std::vector<std::pair<CacheState, std::string>> pending;
    for (const char* p : {"p1", "p1", "p2", "p3", "p2"}) {
        auto out = f.lookup(p);
        ASSERT_TRUE(out.state.pending_semantic.has_value()) << p;
        // Copied before the state is moved into pending on the next line, which would leave
        // nothing to read.
        exact_keys.push_back(*out.state.exact_key);
        pending.emplace_back(std::move(out.state), std::string("reply ") + p);
    }
    // The list grows as [p1], [p1] again, [p2,p1], [p3,p2], and finally [p2,p3]: storing a listed
    // key moves it to the head, and the tail is cut to two.
    for (const auto& [state, body] : pending) f.store_reply(state, body);
    const std::string index = semantic_cache_key("zarvex:cache", kChat, "", "m", false);
    auto listed = f.redis_cmd(RedisCommand{"LRANGE", index, "0", "-1"});
    ASSERT_NE(listed.array(), nullptr);
    ASSERT_EQ(listed.array()->size(), 2u);
    EXPECT_EQ(*(*listed.array())[0].string(), exact_keys[4]) << "p2 stored last, at the head";
    EXPECT_EQ(*(*listed.array())[1].string(), exact_keys[3]);
    auto ttl = f.redis_cmd(RedisCommand{"TTL", index});
    ASSERT_NE(ttl.integer(), nullptr);
    // Redis answers -1 for a key without expiry and -2 for a missing one, so a positive value
    // shows that the index expires.
    EXPECT_GT(*ttl.integer(), 0);

    // The entry holds the query embedding and the same reply as the exact entry.
    auto stored = f.redis_cmd(RedisCommand{"GET", semantic_entry_key(index, exact_keys[3])});
    ASSERT_NE(stored.string(), nullptr);
    EXPECT_EQ(*stored.string(),
              R"({"embedding":[1.0,0.0],"response":{"status":200,"content_type":"application/json","body":[114,101,112,108,121,32,112,51]}})");

    // max_candidates 1: every store replaces the single member.
    f.route.semantic->max_candidates = 1;
    // p4 has not been stored yet, so it misses the exact layer and leaves a pending store. That
    // one store must remove both p2 and p3.
    auto out = f.lookup("p4");
    ASSERT_TRUE(out.state.pending_semantic.has_value());
    f.store_reply(out.state, "only");
    listed = f.redis_cmd(RedisCommand{"LRANGE", index, "0", "-1"});
    ASSERT_EQ(listed.array()->size(), 1u);
    EXPECT_EQ(*(*listed.array())[0].string(), *out.state.exact_key);
}

TEST(SemanticCache, ConcurrentStoresIntoOneIndexStayUniqueAndBounded) {
    SemanticFixture f;
    f.route.semantic->max_candidates = 4;
    // Above the cosine maximum of 1, so even identical vectors miss and each of the eight prompts
    // ends with a pending store.
    f.route.semantic->threshold = 2.0f;  // never a hit
    std::vector<CacheState> states;
    for (int i = 0; i < 8; ++i) {
        const std::string prompt = "c" + std::to_string(i);
        f.embedder.script(prompt, {1, static_cast<float>(i)});
        auto out = f.lookup(prompt);
        ASSERT_TRUE(out.state.pending_semantic.has_value());
        states.push_back(std::move(out.state));
    }
    // Every state stored three times, all at once on one connection.
    int done = 0;
    for (int round = 0; round < 3; ++round)
        for (const auto& state : states)
            asio::co_spawn(f.io,
                           store_in_response_cache(f.metrics, f.store.get(), f.config, state,
                                                   CacheableReply{200, "application/json", "r"}),
                           [&](std::exception_ptr) { ++done; });
    // Earlier runs may have left io stopped, and a stopped context returns at once without running
    // the new work.
    f.io.restart();
    // The empty body is intended: each step runs one handler. The loop ends after 24 completions,
    // or when no handler becomes ready within five seconds.
    while (done < 24 && f.io.run_one_for(std::chrono::seconds(5))) {
    }
    ASSERT_EQ(done, 24);
    const std::string index = semantic_cache_key("zarvex:cache", kChat, "", "m", false);
    auto listed = f.redis_cmd(RedisCommand{"LRANGE", index, "0", "-1"});
    ASSERT_NE(listed.array(), nullptr);
    // Eight distinct keys compete for four places, so the list must be exactly full: interleaved
    // stores may neither overrun the bound nor trim too much.
    EXPECT_EQ(listed.array()->size(), 4u);
    std::set<std::string> members;
    for (const auto& m : *listed.array()) members.insert(*m.string());
    EXPECT_EQ(members.size(), listed.array()->size()) << "no member twice";
    EXPECT_EQ(f.count(metrics::Counter::semantic_cache_stores_total), 24u);
}

TEST(SemanticCache, ZeroCandidatesIsAMissThatStoresNothing) {
    SemanticFixture f;
    // A bound of zero doesn't turn the layer off: the prompt is still embedded and a store is left
    // pending.
    f.route.semantic->max_candidates = 0;
    f.embedder.script("q", {1, 0});
    auto out = f.lookup("q");
    EXPECT_FALSE(out.hit.has_value());
    ASSERT_TRUE(out.state.pending_semantic.has_value());
    f.store_reply(out.state, "r");
    EXPECT_EQ(f.count(metrics::Counter::semantic_cache_misses_total), 1u);
    // The counter moves although no index or entry key is written, so it can't be read as the
    // number of entries in Redis.
    EXPECT_EQ(f.count(metrics::Counter::semantic_cache_stores_total), 1u);
    EXPECT_EQ(f.semantic_keys(), 0u);
}

TEST(SemanticCache, RedisStoppedStillEmbedsCountsAMissAndStoresNothing) {
    // Declared before the fixture, so it is already there when the cache store starts and outlives
    // it.
    testing::LogCapture logs;
    SemanticFixture f;
    f.embedder.script("q", {1, 0});
    f.redis.stop();
    auto out = f.lookup("q");
    EXPECT_FALSE(out.hit.has_value());
    ASSERT_TRUE(out.state.pending_semantic.has_value());
    // The embeddings call is made even though there is no index to search.
    EXPECT_EQ(f.embedder.requests().size(), 1u);
    f.store_reply(out.state, "r");
    EXPECT_EQ(f.count(metrics::Counter::cache_misses_total), 1u);
    EXPECT_EQ(f.count(metrics::Counter::semantic_cache_misses_total), 1u);
    // As with zero candidates, the store counters go up without a write; an outage shows in the
    // log line, not in these numbers.
    EXPECT_EQ(f.count(metrics::Counter::semantic_cache_stores_total), 1u);
    EXPECT_EQ(f.count(metrics::Counter::cache_stores_total), 1u);
    EXPECT_TRUE(logs.contains("redis unavailable; response cache misses"));
}

}  // namespace
}  // namespace zarvex::gateway::cache
