// The response registry on an injected clock: ids found in bodies, scopes, ageing, caps,
// and which replies get recorded at all.

#include <gtest/gtest.h>

#include <thread>

#include "core/config/gateway_config.hpp"
#include "core/hash/sha256.hpp"
#include "gateway/responses/response_registry.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::responses;
namespace config = zarvex::core::config;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Clock {
    MonoInstant t0 = MonoInstant::clock::now();
    std::shared_ptr<MonoInstant> now = std::make_shared<MonoInstant>(t0);
    ClockFn fn() const {
        return [n = now] { return *n; };
    }
    void at(std::chrono::seconds s) { *now = t0 + s; }
};

std::shared_ptr<ResponseRegistry> registry(const Clock& clock, std::uint64_t ttl = 60, std::uint64_t max = 100) {
    config::ResponsesConfig rc;
    rc.registry_ttl_secs = ttl;
    rc.registry_max_entries = max;
    return new_response_registry(rc, clock.fn());
}

PendingResponseOrigin pending(ResponseRegistry& reg, std::string scope = "anonymous") {
    auto p = prepare_response_origin(reg, scope, "openai", "openai/gpt-4o", "gpt-4o", std::string("digest"),
                                     ResponseCapabilities{true, true, true, true});
    EXPECT_TRUE(p);
    return *p;
}

void record(ResponseRegistry& reg, const std::string& id, std::string scope = "anonymous") {
    record_response_ids(reg, pending(reg, std::move(scope)), false, R"({"id":")" + id + R"("})");
}

bool has(ResponseRegistry& reg, const std::string& id, std::string_view scope = "anonymous") {
    return lookup_response_origin(reg, scope, id).has_value();
}

}  // namespace

TEST(ResponseRegistry, FindsTheIdInJsonBodies) {
    struct Case {
        std::string body;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {R"({"id":"resp_top","response":{"id":"resp_nested"}})", "resp_top"},
        {R"({"id":7,"response":{"id":"resp_nested"}})", "resp_nested"},
        {R"({"response":{"id":"resp_nested"}})", "resp_nested"},
        {R"({"response":"resp_x"})", std::nullopt},
        {R"([{"id":"resp_in_array"}])", std::nullopt},
        {R"({"object":"response"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        Clock clock;
        auto reg = registry(clock);
        record_response_ids(*reg, pending(*reg), false, c.body);
        if (c.id) {
            auto origin = lookup_response_origin(*reg, "anonymous", *c.id);
            ASSERT_TRUE(origin) << c.body;
            EXPECT_EQ(origin->response_id, *c.id);
        } else {
            EXPECT_EQ(reg->size(), 0u) << c.body;
        }
    }
}

TEST(ResponseRegistry, FindsTheIdInEventStreams) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"created event",
         "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n"
         "event: response.completed\ndata: {\"response\":{\"id\":\"resp_2\"}}\n\n",
         "resp_1"},
        {"no space after the prefix", "data:{\"id\":\"resp_3\"}\n\n", "resp_3"},
        {"crlf and a last line without newline", "event: x\r\ndata: [DONE]\r\ndata: {\"id\":\"resp_4\"}", "resp_4"},
        {"only done", "data: [DONE]\n\n", std::nullopt},
        {"indented prefix is not a data line", "  data: {\"id\":\"resp_5\"}\n\n", std::nullopt},
        {"broken events are skipped", "data: {broken\n\ndata: {\"x\":1}\n\ndata: {\"id\":\"resp_6\"}\n\n", "resp_6"},
        {"invalid utf-8 anywhere", "data: {\"id\":\"resp_7\"}\n\ndata: \xff\xfe\n\n", std::nullopt},
        {"unicode space trimmed", "data:\xe2\x80\x83{\"id\":\"resp_8\"}\xc2\xa0\n", "resp_8"},
    };
    for (const auto& c : cases) {
        Clock clock;
        auto reg = registry(clock);
        record_response_ids(*reg, pending(*reg), true, c.body);
        EXPECT_EQ(reg->size(), c.id ? 1u : 0u) << c.name;
        if (c.id) {
            EXPECT_TRUE(has(*reg, *c.id)) << c.name;
        }
    }
}

TEST(ResponseRegistry, OriginFieldsAndScopes) {
    Clock clock;
    auto reg = registry(clock, 60);
    clock.at(5s);
    record(*reg, "resp_1", "keyhash-a");
    auto origin = lookup_response_origin(*reg, "keyhash-a", "resp_1");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->provider, "openai");
    EXPECT_EQ(origin->target, "openai/gpt-4o");
    EXPECT_EQ(origin->model, "gpt-4o");
    EXPECT_EQ(origin->api_key_digest, std::optional<std::string>("digest"));
    EXPECT_EQ(origin->created_at, clock.t0 + 5s);
    EXPECT_EQ(origin->expires_at, clock.t0 + 65s);
    EXPECT_TRUE(origin->supports(ResponseLifecycleOp::cancel));
    // Another key does not see it; the same id under two scopes is two entries.
    EXPECT_FALSE(has(*reg, "resp_1", "keyhash-b"));
    EXPECT_FALSE(has(*reg, "resp_1", "anonymous"));
    record(*reg, "resp_1", "keyhash-b");
    EXPECT_EQ(reg->size(), 2u);
    // Recording again under one scope replaces: one entry, the later creation instant.
    clock.at(9s);
    record(*reg, "resp_1", "keyhash-a");
    EXPECT_EQ(reg->size(), 2u);
    EXPECT_EQ(lookup_response_origin(*reg, "keyhash-a", "resp_1")->created_at, clock.t0 + 9s);
    remove_response_origin(*reg, "keyhash-a", "resp_1");
    remove_response_origin(*reg, "keyhash-a", "absent");
    EXPECT_FALSE(has(*reg, "resp_1", "keyhash-a"));
    EXPECT_TRUE(has(*reg, "resp_1", "keyhash-b"));
}

TEST(ResponseRegistry, AgeingOnTheClock) {
    Clock clock;
    auto reg = registry(clock, 10);
    record(*reg, "resp_1");
    clock.at(9s);
    EXPECT_TRUE(has(*reg, "resp_1"));
    // At exactly the expiry instant the entry is gone, and the lookup removed it.
    clock.at(10s);
    EXPECT_FALSE(has(*reg, "resp_1"));
    EXPECT_EQ(reg->size(), 0u);

    // A body that ends after its origin expired records nothing.
    clock.at(20s);
    auto p = pending(*reg);
    clock.at(30s);
    record_response_ids(*reg, p, false, R"({"id":"resp_late"})");
    EXPECT_EQ(reg->size(), 0u);

    // The expiry is fixed when the origin is prepared: a later TTL change leaves it.
    clock.at(40s);
    record(*reg, "resp_2");
    reg->ttl_secs().store(1000);
    clock.at(49s);
    record(*reg, "resp_3");
    clock.at(50s);
    prune_response_registry(*reg, clock.t0 + 50s);
    EXPECT_FALSE(has(*reg, "resp_2"));
    EXPECT_TRUE(has(*reg, "resp_3"));
}

TEST(ResponseRegistry, HugeTtlSaturates) {
    Clock clock;
    auto reg = registry(clock, UINT64_MAX);
    record(*reg, "resp_1");
    auto origin = lookup_response_origin(*reg, "anonymous", "resp_1");
    ASSERT_TRUE(origin);
    EXPECT_GT(origin->expires_at, origin->created_at);
    EXPECT_EQ(origin->expires_at, MonoInstant::max());
}

TEST(ResponseRegistry, CapsEvictTheOldest) {
    Clock clock;
    auto reg = registry(clock, 3600, 1);
    record(*reg, "resp_1");
    clock.at(1s);
    record(*reg, "resp_2");
    EXPECT_EQ(reg->size(), 1u);
    EXPECT_TRUE(has(*reg, "resp_2"));

    // Lowering the cap from 10 to 3 (as a snapshot does) keeps the three newest.
    auto big = registry(clock, 3600, 10);
    for (int i = 0; i < 10; ++i) {
        clock.at(std::chrono::seconds(10 + i));
        record(*big, "r" + std::to_string(i));
    }
    EXPECT_EQ(big->size(), 10u);
    big->max_entries().store(3);
    prune_response_registry(*big, clock.t0 + 20s);
    EXPECT_EQ(big->size(), 3u);
    for (int i = 7; i < 10; ++i) EXPECT_TRUE(has(*big, "r" + std::to_string(i))) << i;
    // With the cap at 0 the next prune removes everything.
    big->max_entries().store(0);
    prune_response_registry(*big, clock.t0 + 20s);
    EXPECT_EQ(big->size(), 0u);

    // Expired entries go before any live one is evicted.
    auto mixed = registry(clock, 5, 2);
    clock.at(100s);
    record(*mixed, "old");
    mixed->ttl_secs().store(3600);
    clock.at(101s);
    record(*mixed, "young");
    clock.at(106s);  // "old" expired
    record(*mixed, "newest");
    EXPECT_EQ(mixed->size(), 2u);
    EXPECT_TRUE(has(*mixed, "young"));
    EXPECT_TRUE(has(*mixed, "newest"));
}

TEST(ResponseRegistry, ZeroLimitsStopRecording) {
    Clock clock;
    for (auto [ttl, max] : {std::pair<std::uint64_t, std::uint64_t>{0, 10}, {10, 0}}) {
        auto reg = registry(clock, ttl, max);
        EXPECT_FALSE(prepare_response_origin(*reg, "anonymous", "p", "t", "m", std::nullopt, {}));
    }
    // A cap lowered to 0 between the reply and the end of its body records nothing.
    auto reg = registry(clock, 10, 10);
    auto p = pending(*reg);
    reg->max_entries().store(0);
    record_response_ids(*reg, p, false, R"({"id":"resp_1"})");
    EXPECT_EQ(reg->size(), 0u);
}

TEST(ResponseRegistry, WhichRepliesGetATap) {
    config::ProviderConfig openai;
    openai.name = "oa";
    openai.kind = config::ProviderKind::openai;
    config::ProviderConfig anthropic;
    anthropic.name = "an";
    anthropic.kind = config::ProviderKind::anthropic;
    const std::unordered_map<std::string, config::ProviderConfig> providers{{"oa", openai}, {"an", anthropic}};

    struct Case {
        const char* name;
        std::string_view path;
        std::uint16_t status;
        std::string_view provider;
        bool tapped;
        bool capable;
    };
    const Case cases[] = {
        {"create", "/v1/responses", 200, "oa", true, true},
        {"a 3xx is still below 400", "/v1/responses", 399, "oa", true, true},
        {"an error reply", "/v1/responses", 400, "oa", false, false},
        {"trailing slash", "/v1/responses/", 200, "oa", false, false},
        {"chat completions", "/v1/chat/completions", 200, "oa", false, false},
        {"not openai", "/v1/responses", 200, "an", true, false},
        {"unknown provider", "/v1/responses", 200, "gone", true, false},
    };
    for (const auto& c : cases) {
        Clock clock;
        auto reg = registry(clock);
        ReplyOrigin reply;
        reply.endpoint_path = c.path;
        reply.status = c.status;
        reply.key_hash = c.provider == "oa" ? std::optional<std::string_view>("kh") : std::nullopt;
        reply.provider = c.provider;
        reply.target = "tgt";
        reply.model = "gpt-4o";
        reply.provider_key = "sk-test";
        auto tap = response_origin_tap(reg, providers, reply);
        EXPECT_EQ(tap.has_value(), c.tapped) << c.name;
        if (!tap) continue;
        (*tap)(R"({"id":"resp_9"})");
        const std::string_view scope = c.provider == "oa" ? "kh" : "anonymous";
        auto origin = lookup_response_origin(*reg, scope, "resp_9");
        ASSERT_TRUE(origin) << c.name;
        EXPECT_EQ(origin->capabilities, (ResponseCapabilities{c.capable, c.capable, c.capable, c.capable})) << c.name;
        EXPECT_EQ(origin->api_key_digest, zarvex::core::hash::sha256_hex("sk-test")) << c.name;
        EXPECT_EQ(origin->provider, c.provider);
    }
    // Recording switched off: no tap; a reply without a provider key has no digest.
    Clock clock;
    auto off = registry(clock, 0);
    ReplyOrigin reply;
    reply.endpoint_path = "/v1/responses";
    reply.status = 200;
    reply.provider = "oa";
    EXPECT_FALSE(response_origin_tap(off, providers, reply));
    auto on = registry(clock);
    reply.event_stream = true;
    auto tap = response_origin_tap(on, providers, reply);
    ASSERT_TRUE(tap);
    (*tap)("data: {\"response\":{\"id\":\"resp_s\"}}\n\n");
    auto origin = lookup_response_origin(*on, "anonymous", "resp_s");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->api_key_digest, std::nullopt);
}

TEST(ResponseRegistry, ConcurrentRecordersLookupsAndPrunes) {
    Clock clock;
    auto reg = registry(clock, 3600, 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string id = "r" + std::to_string(t) + "-" + std::to_string(i);
                const std::string scope = "k" + std::to_string(i % 3);
                record(*reg, id, scope);
                lookup_response_origin(*reg, scope, id);
                if (i % 7 == 0) remove_response_origin(*reg, scope, id);
                if (i % 50 == 0) prune_response_registry(*reg, clock.t0);
            }
        });
    }
    for (auto& th : threads) th.join();
    // The cap may be passed while recorders race; the next prune restores it.
    prune_response_registry(*reg, clock.t0);
    EXPECT_LE(reg->size(), 50u);
    EXPECT_GT(reg->size(), 0u);
}
