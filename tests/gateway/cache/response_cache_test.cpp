/*
 * Follows the exact-match cache from planning to a live Redis. plan_response_cache turns the
 * config, the route and the request into a CacheState, whose exact_key is set only when the
 * request may be cached. The lookup reads with that state and the store writes with it, so a
 * request must be planned before either, and a reply is stored with the state its own lookup left
 * behind. ExactFixture joins planning and lookup in one call. Results are checked through the
 * returned hit, the counters, the log and raw commands on a separate Redis connection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cache_fixture.hpp"

namespace zarvex::gateway::cache {
namespace {

using namespace std::chrono_literals;
using core::config::CacheConfig;
using core::config::RouteCache;
using net::RedisCommand;
using testing::LogCapture;

constexpr std::string_view kChat = "/v1/chat/completions";
constexpr std::string_view kBody = R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})";

// Everything else keeps its default, including the TTL, which the round-trip test expects to be at
// most 60 seconds.
CacheConfig enabled_config() {
    CacheConfig c;
    c.enabled = true;
    return c;
}

// Leaves ttl_secs unset, so the TTL of the cache section applies unless a test sets its own.
RouteCache route_cache(bool enabled = true) {
    RouteCache r;
    r.enabled = enabled;
    return r;
}

CacheRequest request(std::string_view body = kBody, std::string_view path = kChat) {
    CacheRequest r;
    r.path = path;
    r.body = body;
    r.route_model = "m";
    return r;
}

TEST(CachePlan, EligibilityTable) {
    // key_override has three states: true and false both beat the route table, and no value leaves
    // the choice to it. An excluded path or a missing store still wins over an override of true.
    // For example, true on a disabled route table is eligible, but true on /v1/responses is not.
    struct Case {
        const char* name;
        std::string_view path;
        std::optional<bool> key_override;
        std::optional<RouteCache> route;
        bool config_enabled;
        bool store;
        bool eligible;
    };
    const std::vector<Case> cases = {
        {"opted-in route", kChat, std::nullopt, route_cache(), true, true, true},
        {"route table disabled", kChat, std::nullopt, route_cache(false), true, true, false},
        {"no route table", kChat, std::nullopt, std::nullopt, true, true, false},
        {"responses never cached", "/v1/responses", std::nullopt, route_cache(), true, true, false},
        {"responses never cached, even by a key", "/v1/responses", true, route_cache(), true, true, false},
        {"key override false beats the route", kChat, false, route_cache(), true, true, false},
        {"key override true without route table", kChat, true, std::nullopt, true, true, true},
        {"key override true on a disabled route table", kChat, true, route_cache(false), true, true, true},
        {"cache section off", kChat, std::nullopt, route_cache(), false, true, false},
        {"no store (no Redis URL)", kChat, true, route_cache(), true, false, false},
    };
    for (const auto& c : cases) {
        CacheConfig config = enabled_config();
        config.enabled = c.config_enabled;
        CacheRequest r = request(kBody, c.path);
        r.key_override = c.key_override;
        const CacheState s = plan_response_cache(config, c.route, c.store, r);
        // A key that is present is the sign of eligibility; the state is not asked for anything
        // else here.
        EXPECT_EQ(s.exact_key.has_value(), c.eligible) << c.name;
    }
}

TEST(CachePlan, TtlKeyPartAndBodyBytesMakeTheKey) {
    CacheConfig config = enabled_config();
    config.namespace_ = "ns";
    config.default_ttl_secs = 77;
    RouteCache per_key = route_cache();
    per_key.per_key = true;
    // The route's TTL of 5 must win over the section's 77 set above.
    per_key.ttl_secs = 5;

    CacheRequest a = request();
    a.scope_id = "key-a";
    CacheRequest b = request();
    b.scope_id = "key-b";
    const CacheState sa = plan_response_cache(config, per_key, true, a);
    const CacheState sb = plan_response_cache(config, per_key, true, b);
    EXPECT_EQ(sa.ttl_secs, 5u);
    // With per_key set, the scope id becomes the key part of cache_key. Without it that part is
    // empty, which is why a and b share an entry further down.
    EXPECT_EQ(*sa.exact_key, cache_key("ns", kChat, "key-a", kBody));
    EXPECT_NE(*sa.exact_key, *sb.exact_key) << "per-key caching separates keys";

    // Without per_key the scope id is not part of the key; the section's TTL applies.
    const CacheState shared_a = plan_response_cache(config, route_cache(), true, a);
    const CacheState shared_b = plan_response_cache(config, route_cache(), true, b);
    EXPECT_EQ(shared_a.ttl_secs, 77u);
    EXPECT_EQ(*shared_a.exact_key, *shared_b.exact_key);
    EXPECT_EQ(*shared_a.exact_key, cache_key("ns", kChat, "", kBody));

    // Any byte of the forwarded body counts: member order, white space, the stream member.
    const std::vector<std::string_view> variants = {
        R"({"model":"m","messages":[{"content":"hi","role":"user"}]})",
        R"({"messages":[{"content":"hi","role":"user"}], "model":"m"})",
        R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true})",
        R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})",
    };
    for (auto body : variants)
        EXPECT_NE(*plan_response_cache(config, route_cache(), true, request(body)).exact_key, *shared_a.exact_key)
            << body;
    // The same body on another path is another entry.
    EXPECT_NE(*plan_response_cache(config, route_cache(), true, request(kBody, "/v1/completions")).exact_key,
              *shared_a.exact_key);
}

TEST(CacheReply, ContentTypeAndHitStatus) {
    // A missing header and an empty one differ: the first falls back to JSON, the second is kept
    // as it is.
    EXPECT_EQ(cached_content_type(std::nullopt), "application/json");
    EXPECT_EQ(cached_content_type(""), "");
    EXPECT_EQ(cached_content_type("text/event-stream; charset=utf-8\t"), "text/event-stream; charset=utf-8\t");
    // DEL and bytes above ASCII make the whole value fall back to JSON, while the tab in the line
    // before is allowed and not trimmed.
    EXPECT_EQ(cached_content_type("text/plain\x7F"), "application/json");
    EXPECT_EQ(cached_content_type("text/pl\xC3\xA4in"), "application/json");
    // Statuses from 100 to 999 are served unchanged and all others become 200: 99 and 1000 lie
    // just outside, 100 and 999 just inside.
    for (auto [stored, served] : std::vector<std::pair<std::uint16_t, unsigned>>{
             {0, 200}, {99, 200}, {100, 100}, {304, 304}, {999, 999}, {1000, 200}, {65535, 200}}) {
        EXPECT_EQ(cached_reply_status(CachedResponse{stored, "", ""}), served) << stored;
    }
}

// A real Redis behind a cache store, and the counters.
struct ExactFixture {
    asio::io_context io;
    // Must be declared before the store, which takes its URL while being initialised. Destruction
    // runs the other way, so the store goes before its server.
    test::RedisServer redis;
    std::shared_ptr<admission::CacheStore> store = admission::start_response_cache(redis.url());
    metrics::GatewayMetrics metrics;
    CacheConfig config = enabled_config();
    // Stays empty, as matching by exact key needs no embedding provider.
    std::unordered_map<std::string, core::config::ProviderConfig> providers;

    // Built anew for each lookup, so a change that a test makes to config applies from its next
    // call on.
    CacheLookupContext context() { return CacheLookupContext{metrics, store.get(), config, providers, nullptr}; }

    // Plan and lookup; the state is left in `state`.
    std::optional<CacheHit> lookup(const CacheRequest& r, CacheState& state,
                                   std::optional<RouteCache> route = route_cache()) {
        // Overwrites whatever state held. The caller passes the same object to store_reply, which
        // takes the key and the TTL from it.
        state = plan_response_cache(config, route, store != nullptr, r);
        return test::run(io, lookup_response_cache(context(), state, r, nullptr));
    }
    void store_reply(const CacheState& state, CacheableReply reply) {
        test::run(io, store_in_response_cache(metrics, store.get(), config, state, reply));
    }
    std::uint64_t count(metrics::Counter c) const { return metrics.get(c); }
};

TEST(ExactCache, StoredRepliesComeBackByteForByteWholeAndStreamed) {
    ExactFixture f;
    std::string binary;
    for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>(b));
    struct Case {
        std::string body;  // request
        CacheableReply reply;
        CachedResponse expect;
    };
    const std::string sse =
        "data: {\"choices\":[{\"delta\":{\"content\":\"h\\u00e9\"}}]}\n\ndata: [DONE]\n\n";
    // Each request body is different, so each case has its own key and its first lookup must miss.
    // In the third case the reply has no content type and comes back as application/json.
    const std::vector<Case> cases = {
        {R"({"model":"m"})", {200, "application/json", R"({"id":"x","object":"chat.completion"})"},
         {200, "application/json", R"({"id":"x","object":"chat.completion"})"}},
        {R"({"model":"m","stream":true})", {200, "text/event-stream", sse}, {200, "text/event-stream", sse}},
        {R"({"model":"bin"})", {200, std::nullopt, binary}, {200, "application/json", binary}},
        {R"({"model":"304"})", {304, "text/plain", ""}, {304, "text/plain", ""}},
    };
    for (const auto& c : cases) {
        CacheState state;
        // This lookup is needed even though it finds nothing: it counts the miss and fills in the
        // state that the store uses.
        EXPECT_FALSE(f.lookup(request(c.body), state).has_value()) << c.body;
        f.store_reply(state, c.reply);
        CacheState again;
        auto hit = f.lookup(request(c.body), again);
        ASSERT_TRUE(hit.has_value()) << c.body;
        EXPECT_EQ(hit->kind, CacheHitKind::exact);
        EXPECT_EQ(hit->response, c.expect) << c.body;
        // What Redis holds is the written form, with the TTL set.
        auto raw = test::run(f.io, testing::redis_command(f.redis, RedisCommand{"GET", *state.exact_key}));
        ASSERT_NE(raw.string(), nullptr);
        EXPECT_EQ(*raw.string(), write_cached_response(c.expect));
        auto ttl = test::run(f.io, testing::redis_command(f.redis, RedisCommand{"TTL", *state.exact_key}));
        ASSERT_NE(ttl.integer(), nullptr);
        // Redis answers TTL with -1 for a key without expiry and -2 for a missing key, so a
        // positive number proves that an expiry was set. The upper bound is loose because time
        // passes between the two commands.
        EXPECT_GT(*ttl.integer(), 0);
        EXPECT_LE(*ttl.integer(), 60);
    }
    // Each case makes one miss, one store and one hit, so with four cases all three counters stand
    // at 4.
    EXPECT_EQ(f.count(metrics::Counter::cache_misses_total), cases.size());
    EXPECT_EQ(f.count(metrics::Counter::cache_hits_total), cases.size());
    EXPECT_EQ(f.count(metrics::Counter::cache_stores_total), cases.size());
}

TEST(ExactCache, SizeLimitAndZeroTtl) {
    ExactFixture f;
    // The limit applies to the body's own bytes and not to the written form: "1234" fits a limit
    // of 4 although its JSON entry is much longer.
    f.config.max_entry_bytes = 4;
    CacheState state;
    f.lookup(request(R"({"n":1})"), state);
    f.store_reply(state, {200, "a/b", "12345"});  // one byte over
    // A reply over the limit has its own counter and does not count as a store.
    EXPECT_EQ(f.count(metrics::Counter::cache_too_large_total), 1u);
    EXPECT_EQ(f.count(metrics::Counter::cache_stores_total), 0u);
    // Reuses the state from the lookup above, since a refused store does not use it up.
    f.store_reply(state, {200, "a/b", "1234"});  // exactly the limit
    EXPECT_EQ(f.count(metrics::Counter::cache_stores_total), 1u);
    CacheState again;
    ASSERT_TRUE(f.lookup(request(R"({"n":1})"), again).has_value());

    f.config.max_entry_bytes = 0;  // no limit
    CacheState big;
    f.lookup(request(R"({"n":2})"), big);
    // 2 << 20 is 2097152 bytes, far beyond the limit of 4 used before, so a 0 read as "nothing
    // fits" would fail the lookup below.
    f.store_reply(big, {200, "a/b", std::string(2 << 20, 'x')});
    CacheState big_again;
    auto hit = f.lookup(request(R"({"n":2})"), big_again);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->response.body.size(), std::size_t{2} << 20);

    // A TTL of 0 writes nothing but still counts as a store.
    RouteCache no_ttl = route_cache();
    // An explicit 0 is not the same as no value: it replaces the section's default instead of
    // falling back to it.
    no_ttl.ttl_secs = 0;
    CacheState zero;
    f.lookup(request(R"({"n":3})"), zero, no_ttl);
    const auto stores = f.count(metrics::Counter::cache_stores_total);
    f.store_reply(zero, {200, "a/b", "x"});
    EXPECT_EQ(f.count(metrics::Counter::cache_stores_total), stores + 1);
    // Redis is asked directly because the counter alone would suggest that an entry exists.
    auto raw = test::run(f.io, testing::redis_command(f.redis, RedisCommand{"EXISTS", *zero.exact_key}));
    ASSERT_NE(raw.integer(), nullptr);
    EXPECT_EQ(*raw.integer(), 0);
}

TEST(ExactCache, IneligibleRequestsTouchNothing) {
    ExactFixture f;
    CacheState state;
    EXPECT_FALSE(f.lookup(request(kBody, "/v1/responses"), state).has_value());
    // The state holds no key, so the store has nowhere to write and returns without counting
    // anything.
    f.store_reply(state, {200, "a/b", "x"});
    EXPECT_EQ(f.count(metrics::Counter::cache_misses_total), 0u);
    EXPECT_EQ(f.count(metrics::Counter::cache_stores_total), 0u);
    // DBSIZE counts every key in the database, so a write under some unexpected key would show up
    // as well.
    auto keys = test::run(f.io, testing::redis_command(f.redis, RedisCommand{"DBSIZE"}));
    ASSERT_NE(keys.integer(), nullptr);
    EXPECT_EQ(*keys.integer(), 0);
}

TEST(ExactCache, UndecodableEntryIsLoggedAndMisses) {
    // Declared before the fixture so that it is already capturing when the store starts and is
    // still there when the store is destroyed.
    LogCapture logs;
    ExactFixture f;
    // Only plans, to learn the key. No lookup happens here, so the two misses counted below both
    // come from the loop.
    CacheState state = plan_response_cache(f.config, route_cache(), true, request());
    for (const char* value : {R"({"status":200,"content_type":"a","body":"ok"})",
                              R"({"status":200,"content_type":"a","body":[]} x)"}) {
        // Writes past the cache, straight under the planned key, since the cache's own writer
        // would not produce such values.
        test::run(f.io, testing::redis_command(f.redis, RedisCommand{"SET", *state.exact_key, value}));
        CacheState s;
        EXPECT_FALSE(f.lookup(request(), s).has_value()) << value;
    }
    EXPECT_EQ(f.count(metrics::Counter::cache_misses_total), 2u);
    int warnings = 0;
    // Both the head of the line and the key must match; the error text between them is left open.
    // One warning is expected for each bad value.
    for (const auto& line : logs.lines())
        if (line.rfind("zarvex_gateway::cache|warning|failed to decode cached response error=", 0) == 0 &&
            line.find("key=" + *state.exact_key) != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 2);
    // Followed by white space only, it decodes.
    test::run(f.io, testing::redis_command(f.redis, RedisCommand{"SET", *state.exact_key,
                                                                R"({"status":200,"content_type":"a","body":[]}  )"}));
    CacheState s;
    EXPECT_TRUE(f.lookup(request(), s).has_value());
}

TEST(ExactCache, RedisStoppedMissesSkipsStoresAndComesBack) {
    LogCapture logs;
    ExactFixture f;
    CacheState first;
    f.lookup(request(), first);
    // Stored while Redis is still up, so that the misses below come from the outage and not from a
    // key that was never written.
    f.store_reply(first, {200, "a/b", "cached"});
    f.redis.stop();

    // Every lookup misses and goes on; stores are skipped. Bounded: the connection's own
    // limits (500 ms per command, 1 s per open) and the store's back-off keep each call short.
    for (int i = 0; i < 5; ++i) {
        CacheState s;
        EXPECT_FALSE(f.lookup(request(), s).has_value());
        // Planning needs only a store object and not a live connection, so the key is there while
        // Redis is down and the write is still attempted.
        ASSERT_TRUE(s.exact_key.has_value());
        f.store_reply(s, {200, "a/b", "new"});
    }
    EXPECT_EQ(f.count(metrics::Counter::cache_hits_total), 0u);
    // One miss from the first lookup and five from the loop make 6; the stores add up the same
    // way, although only the first one reached Redis.
    EXPECT_EQ(f.count(metrics::Counter::cache_misses_total), 6u);
    EXPECT_EQ(f.count(metrics::Counter::cache_stores_total), 6u) << "write attempts are counted";
    EXPECT_TRUE(logs.contains("zarvex_gateway::cache|warning|redis unavailable; response cache misses error="));

    // Redis back (empty): the store reconnects; a store then a hit.
    f.redis.start();
    std::optional<CacheHit> hit;
    // The store may still be backing off after the restart, and a write in that time is skipped.
    // Each miss therefore stores again and waits 100 ms; 100 attempts allow about ten seconds of
    // waiting before the test fails.
    for (int attempt = 0; attempt < 100 && !hit; ++attempt) {
        CacheState s;
        hit = f.lookup(request(), s);
        if (!hit) {
            f.store_reply(s, {200, "a/b", "again"});
            test::run(f.io, testing::pause(100ms));
        }
    }
    ASSERT_TRUE(hit.has_value());
    // The body tells which write was found: "cached" would be the entry from before the stop, and
    // "new" one of the writes made while Redis was down.
    EXPECT_EQ(hit->response.body, "again");
}

}  // namespace
}  // namespace zarvex::gateway::cache
