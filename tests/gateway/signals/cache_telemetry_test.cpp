// The cache-telemetry store and supervisor, the KV-overlap and LMCache sources, and the
// LMCache poller against a controller scripted as a real HTTP server.

#include "gateway/signals/cache_telemetry.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "gateway/signals/lmcache_poller.hpp"
#include "support/peers.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::signals;
namespace {

using namespace std::chrono_literals;
namespace cfg = core::config;
using balancer::hash_token_block;

constexpr std::uint64_t kNow = 1'800'000'000'000;

struct Store {
    std::shared_ptr<metrics::GatewayMetrics> metrics = std::make_shared<metrics::GatewayMetrics>();
    std::shared_ptr<CacheTelemetryStore> store = std::make_shared<CacheTelemetryStore>(metrics);
    Store() {
        store->set_clock([] { return kNow; });
    }
};

TEST(KvOverlapSource, FreshIndexesAnswerPerTarget) {
    Store s;
    const std::vector<std::uint32_t> first{1, 2, 3};
    auto a = s.store->put_kv_index("a", 100, 30);
    a->store_blocks(std::vector<std::string>{"h"}, first, 3);
    a->last_event_ms().store(kNow - 30'000);  // exactly at the window: fresh
    CacheKvOverlapSource source({"a", "b", "a"}, s.store);
    const std::vector<std::uint32_t> prompt{1, 2, 3, 4, 5, 6};
    auto v = source.lookup_kv_overlap(prompt);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (std::vector<float>{0.5f, 0.0f, 0.5f}));
    EXPECT_EQ(s.metrics->get(metrics::Counter::kv_cache_decisions_total), 1u);

    // An empty prompt on a fresh index still is a decision.
    EXPECT_EQ(source.lookup_kv_overlap({}).value(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(s.metrics->get(metrics::Counter::kv_cache_decisions_total), 2u);

    a->last_event_ms().store(kNow - 30'001);  // one millisecond more: stale
    EXPECT_FALSE(source.lookup_kv_overlap(prompt));
    auto never = s.store->put_kv_index("c", 100, 30);  // never fed
    EXPECT_FALSE(CacheKvOverlapSource({"c"}, s.store).lookup_kv_overlap(prompt));
    EXPECT_FALSE(CacheKvOverlapSource({}, s.store).lookup_kv_overlap(prompt));
    EXPECT_EQ(s.metrics->get(metrics::Counter::kv_cache_decisions_total), 2u);

    // After AllBlocksCleared the index is fresh but has no block size: 0, still a decision.
    a->last_event_ms().store(kNow);
    a->clear_blocks();
    EXPECT_EQ(source.lookup_kv_overlap(prompt).value(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST(LmCacheSource, FreshEntriesScoreTheirFreeShare) {
    Store s;
    auto q = s.store->put_lmcache_entry("q", 10);
    q->occupancy.store(0.2f);
    q->cache_available.store(true);
    q->updated_ms.store(kNow - 10'000);
    CacheLmCacheSource source({"p", "q"}, s.store);
    auto v = source.lookup_lmcache_score();
    ASSERT_TRUE(v);
    EXPECT_NEAR((*v)[0], 0.0f, 1e-6);
    EXPECT_NEAR((*v)[1], 0.8f, 1e-6);
    EXPECT_EQ(s.metrics->get(metrics::Counter::lmcache_decisions_total), 1u);

    q->cache_available.store(false);  // unavailable: 0, but still fresh
    EXPECT_EQ(source.lookup_lmcache_score().value(), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(s.metrics->get(metrics::Counter::lmcache_decisions_total), 2u);

    q->updated_ms.store(kNow - 10'001);
    EXPECT_FALSE(source.lookup_lmcache_score());
    s.store->put_lmcache_entry("p", 10);  // never refreshed
    EXPECT_FALSE(source.lookup_lmcache_score());
    EXPECT_EQ(s.metrics->get(metrics::Counter::lmcache_decisions_total), 2u);
}

TEST(ParseLmCacheSignal, AcceptsObjectsAndShortArraysOnly) {
    struct Case {
        std::string body;
        std::optional<std::pair<float, bool>> want;
    };
    const std::vector<Case> cases{
        {R"({"occupancy": 0.25})", std::pair{0.25f, true}},
        {R"([0.5, false])", std::pair{0.5f, false}},
        {R"([0.5])", std::pair{0.5f, true}},
        {R"({"occupancy": 1.7})", std::pair{1.0f, true}},
        {R"({"occupancy": -3})", std::pair{0.0f, true}},
        {R"( {"x": [1, {"y": 2}], "cache_available": false, "occupancy": 1} )", std::pair{1.0f, false}},
        {R"({"occupancy": 1e39})", std::nullopt},
        {R"({"cache_available": true})", std::nullopt},
        {R"({"occupancy": "0.5"})", std::nullopt},
        {R"({"occupancy": 0.5, "occupancy": 0.6})", std::nullopt},
        {R"({"occupancy": 0.5, "cache_available": 1})", std::nullopt},
        {R"({"occupancy": 0.5} x)", std::nullopt},
        {R"([])", std::nullopt},
        {R"([0.1, true, 3])", std::nullopt},
        {R"(0.5)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_lmcache_signal(c.body);
        EXPECT_EQ(r.ok(), c.want.has_value()) << c.body;
        if (r && c.want) {
            EXPECT_FLOAT_EQ(r->occupancy, c.want->first) << c.body;
            EXPECT_EQ(r->cache_available, c.want->second) << c.body;
        }
    }
}

TEST(LmCachePoller, KeepsTheLastGoodAnswerAndCountsFailures) {
    boost::asio::io_context io;
    // The controller answers from a script, the last answer repeating.
    std::deque<test::Reply> script;
    script.push_back(test::text_reply(200, R"({"occupancy": 0.25})"));
    script.push_back(test::text_reply(500, R"({"occupancy": 0.9})"));
    script.push_back(test::text_reply(204, ""));
    script.push_back(test::text_reply(200, "not json"));
    script.push_back(test::text_reply(200, R"([0.5, false])"));
    test::HttpServer controller(io, [&](const test::Request&) -> test::awaitable<test::Reply> {
        test::Reply r = script.front();
        if (script.size() > 1) script.pop_front();
        co_return r;
    });
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    auto entry = std::make_shared<LmCacheEntry>(10);
    auto stop = std::make_shared<net::StopSignal>();
    test::run(io, [&]() -> test::awaitable<void> {
        boost::asio::co_spawn(io, run_lmcache_poller(LmCachePollerSettings{controller.url("/occupancy"), 20ms}, entry,
                                                     metrics, stop),
                              boost::asio::detached);
        // The first poll is made at once and fills the entry.
        for (int i = 0; i < 200 && metrics->get(metrics::Counter::lmcache_refreshes_total) == 0; ++i) co_await test::sleep_for(5ms);
        CO_ASSERT(metrics->get(metrics::Counter::lmcache_refreshes_total) == 1);
        EXPECT_FLOAT_EQ(entry->occupancy.load(), 0.25f);
        EXPECT_TRUE(entry->cache_available.load());
        const std::uint64_t first = entry->updated_ms.load();
        EXPECT_NE(first, 0u);
        // Three failures (500, 204 with no body, a body that is no signal) leave it as it was.
        for (int i = 0; i < 400 && metrics->get(metrics::Counter::lmcache_refreshes_total) < 2; ++i) co_await test::sleep_for(5ms);
        EXPECT_EQ(metrics->get(metrics::Counter::lmcache_refresh_failures_total), 3u);
        EXPECT_FLOAT_EQ(entry->occupancy.load(), 0.5f);
        EXPECT_FALSE(entry->cache_available.load());
        stop->request();
        co_await test::sleep_for(60ms);
    });
    EXPECT_EQ(controller.requests().front().target(), "/occupancy");
}

cfg::ProviderConfig provider(const std::string& name, std::optional<cfg::KvEventsConfig> kv,
                             std::optional<cfg::LmCacheConfig> lm) {
    cfg::ProviderConfig p;
    p.name = name;
    p.kv_events = std::move(kv);
    p.lmcache = std::move(lm);
    return p;
}

TEST(StartCacheTelemetry, FollowsEverySettingsChangeAndNothingElse) {
    boost::asio::io_context io;  // never run: the pollers only get queued
    auto store = std::make_shared<CacheTelemetryStore>(nullptr, io.get_executor());
    start_cache_telemetry(*store, {});
    start_cache_telemetry(*store, {provider("plain", std::nullopt, std::nullopt)});
    EXPECT_TRUE(store->kv_feeds().empty());
    EXPECT_TRUE(store->lmcache_feeds().empty());
    EXPECT_TRUE(store->telemetry_rows().empty());

    const cfg::KvEventsConfig kv_a{"tcp://127.0.0.1:1", "kv-events", 1000, 30};
    const cfg::LmCacheConfig lm_a{"http://127.0.0.1:1/a", 2, 10};
    cfg::LmCacheConfig lm_b = lm_a;
    lm_b.endpoint = "http://127.0.0.1:1/b";
    start_cache_telemetry(*store, {provider("p", kv_a, lm_a)});
    const auto index = store->kv_index("p");
    const auto entry = store->lmcache_entry("p");
    ASSERT_TRUE(index);
    ASSERT_TRUE(entry);
    EXPECT_EQ(index->max_blocks(), 1000u);
    EXPECT_EQ(entry->stale_secs, 10u);

    // The same settings again start nothing and keep the data.
    start_cache_telemetry(*store, {provider("p", kv_a, lm_a)});
    EXPECT_EQ(store->kv_index("p"), index);
    EXPECT_EQ(store->lmcache_entry("p"), entry);

    // A -> B -> A: each change gets a new feed with a fresh entry, the last one too.
    start_cache_telemetry(*store, {provider("p", kv_a, lm_b)});
    const auto entry_b = store->lmcache_entry("p");
    EXPECT_NE(entry_b, entry);
    EXPECT_EQ(store->kv_index("p"), index);
    start_cache_telemetry(*store, {provider("p", kv_a, lm_a)});
    EXPECT_NE(store->lmcache_entry("p"), entry_b);
    EXPECT_EQ(store->lmcache_feeds().at("p"), lm_a);

    // Any part of the settings counts: the refresh period, the KV window.
    cfg::LmCacheConfig slower = lm_a;
    slower.refresh_secs = 5;
    cfg::KvEventsConfig wider = kv_a;
    wider.stale_secs = 60;
    const auto entry_a2 = store->lmcache_entry("p");
    start_cache_telemetry(*store, {provider("p", wider, slower)});
    EXPECT_NE(store->lmcache_entry("p"), entry_a2);
    EXPECT_NE(store->kv_index("p"), index);
    EXPECT_EQ(store->kv_index("p")->stale_secs(), 60u);

    // A provider dropped from the configuration keeps its feeds and data.
    const auto kept = store->kv_index("p");
    start_cache_telemetry(*store, {provider("other", std::nullopt, std::nullopt)});
    EXPECT_EQ(store->kv_index("p"), kept);
    const auto rows = store->telemetry_rows();
    ASSERT_EQ(rows.size(), 2u);
}

TEST(StopFeeds, EndAPollerInItsWaitAndKeepTheEntry) {
    // The controller runs on a thread of its own, so that the store's context holds the
    // poller alone and runs out of work exactly when the poller ends.
    boost::asio::io_context peer_io;
    test::HttpServer controller(peer_io, [](const test::Request&) -> test::awaitable<test::Reply> {
        co_return test::text_reply(200, R"({"occupancy": 0.5})");
    });
    std::thread peer([&] {
        auto guard = boost::asio::make_work_guard(peer_io);
        peer_io.run();
    });
    boost::asio::io_context io;
    auto metrics = std::make_shared<metrics::GatewayMetrics>();
    auto store = std::make_shared<CacheTelemetryStore>(metrics, io.get_executor());
    const cfg::LmCacheConfig hourly{controller.url("/occupancy"), 3600, 7200};
    start_cache_telemetry(*store, {provider("p", std::nullopt, hourly)});
    // The first poll is made at once; the poller then waits for the next hour.
    while (metrics->get(metrics::Counter::lmcache_refreshes_total) == 0 && io.run_one_for(10s) > 0) {
    }
    ASSERT_EQ(metrics->get(metrics::Counter::lmcache_refreshes_total), 1u);

    store->stop_feeds();
    EXPECT_TRUE(store->lmcache_feeds().empty());
    io.run_for(60s);
    EXPECT_TRUE(io.stopped()) << "the poller still waits";
    ASSERT_TRUE(store->lmcache_entry("p"));
    EXPECT_FLOAT_EQ(store->lmcache_entry("p")->occupancy.load(), 0.5f);
    peer_io.stop();
    peer.join();
}

}  // namespace
}  // namespace zarvex::gateway
