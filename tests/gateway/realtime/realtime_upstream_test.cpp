// The pieces of a realtime session that need no network: session slots under the limit,
// the upstream URL and opening request, the order of attempts over a route's targets,
// the affinity key and the frame conversions.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/config/loading.hpp"
#include "gateway/realtime/admission.hpp"
#include "gateway/realtime/relay.hpp"
#include "gateway/realtime/session_slots.hpp"
#include "gateway/realtime/upstream.hpp"
#include "support/peers.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::realtime;
namespace config = zarvex::core::config;
namespace http = zarvex::net::http;

namespace {

// The counter is shared between every guard, so each step is checked by its value: two takes bring
// it to 2, releasing one brings it to 1, and that last 1 belongs to b, which stays held to the
// end.
TEST(RealtimeSlots, TakeUnderTheLimitAndGiveBackOnce) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto a = take_realtime_slot(counter, 2);
    auto b = take_realtime_slot(counter, 2);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(take_realtime_slot(counter, 2));
    RealtimeSessionGuard moved = std::move(*a);  // moving does not give the slot back
    EXPECT_EQ(counter->load(), 2u);
    // The second release must do nothing. If it subtracted again, the counter would read 0 while b
    // still holds its slot, and one session too many could then start.
    moved.release();
    moved.release();
    EXPECT_EQ(counter->load(), 1u);
    EXPECT_TRUE(take_realtime_slot(counter, 2));  // taken and dropped at once
    EXPECT_EQ(counter->load(), 1u);
    // A lower limit refuses until enough have ended; 0 means none.
    EXPECT_FALSE(take_realtime_slot(counter, 1));
    // The guards have to be stored, since a guard that is dropped gives its slot back at once.
    // With b's slot the 50 takes make 51, and clearing the vector destroys the guards and returns
    // to 1.
    std::vector<RealtimeSessionGuard> many;
    for (int i = 0; i < 50; ++i) many.push_back(std::move(*take_realtime_slot(counter, 0)));
    EXPECT_EQ(counter->load(), 51u);
    many.clear();
    EXPECT_EQ(counter->load(), 1u);
}

TEST(RealtimeSlots, ConcurrentTakesNeverPassTheLimit) {
    // Starting at 9 under a limit of 10 leaves exactly one free slot for 16 threads to race for. A
    // take that compared first and added in a separate step could let two of them through.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(9);
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own element and nothing
    // reallocates. It also keeps the winner's guard alive until the counter is checked; otherwise
    // the count would be back at 9.
    std::vector<std::optional<RealtimeSessionGuard>> held(16);
    for (int i = 0; i < 16; ++i) {
        // The index is captured by value because the loop changes i while earlier threads may
        // still be running.
        threads.emplace_back([&, i] {
            held[i] = take_realtime_slot(counter, 10);
            if (held[i]) ++won;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(counter->load(), 10u);
}

// The base has its trailing slashes stripped and an http or https prefix swapped for ws or wss,
// then the realtime path is appended. A path already in the base is kept as it is, so a base
// ending in /v1 yields /v1/v1/realtime.
TEST(RealtimeUrl, FromTheProviderBase) {
    struct Case {
        const char* base;
        const char* url;
    };
    const std::vector<Case> cases = {
        {"https://host/", "wss://host/v1/realtime?model=m"},
        {"http://127.0.0.1:8001//", "ws://127.0.0.1:8001/v1/realtime?model=m"},
        {"https://api.example/api/v1", "wss://api.example/api/v1/v1/realtime?model=m"},
        {"ftp://h", "ftp://h/v1/realtime?model=m"},
        {"HTTPS://h", "HTTPS://h/v1/realtime?model=m"},  // only the exact lower-case prefix
    };
    for (const auto& c : cases) EXPECT_EQ(build_realtime_url(c.base, "m"), c.url) << c.base;
    EXPECT_EQ(build_realtime_url("http://h", "a b&c"), "ws://h/v1/realtime?model=a b&c");  // raw text
}

TEST(RealtimeRequest, KeyAndOpenAiBetaOnly) {
    // Four client fields go in and one comes out: the first openai-beta value. The client's own
    // authorization is replaced by the provider key, so a gateway credential does not travel
    // upstream.
    http::Fields client;
    client.insert("openai-beta", "realtime=v1");
    client.insert("openai-beta", "second");
    client.insert("authorization", "Bearer client-key");
    client.insert("x-other", "1");
    auto req = build_realtime_upstream_request("ws://h:1/v1/realtime?model=m", std::string("sk-1"), client);
    ASSERT_TRUE(req);
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(req->headers, (H{{"authorization", "Bearer sk-1"}, {"openai-beta", "realtime=v1"}}));
    EXPECT_EQ(req->url.host_header(), "h:1");

    // Without a key there is no authorization header at all, rather than one with an empty token.
    auto bare = build_realtime_upstream_request("ws://h/v1/realtime?model=m", std::nullopt, http::Fields{});
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->headers.empty());

    // A line break cannot be part of a header value, so the key is refused here with an error
    // instead of reaching the wire.
    auto bad_key = build_realtime_upstream_request("ws://h/x", std::string("sk-1\n"), http::Fields{});
    ASSERT_FALSE(bad_key);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the text after the prefix is left open.
    EXPECT_EQ(bad_key.error().rfind("invalid upstream api key: ", 0), 0u) << bad_key.error();
    EXPECT_EQ(bad_key.error().find("sk-1"), std::string::npos);  // the key is never shown
    EXPECT_TRUE(build_realtime_upstream_request("ws://h/x", std::string("k\xC3\xA9"), http::Fields{}));  // obs-text

    EXPECT_FALSE(build_realtime_upstream_request("not a url", std::nullopt, http::Fields{}));
}

TEST(RealtimeRequest, ConnectBoundFollowsConnectSecs) {
    EXPECT_EQ(realtime_connect_bound(7), std::chrono::seconds(7));
    EXPECT_EQ(realtime_connect_bound(0), std::chrono::seconds(30));  // never unbounded
}

// Three outcomes are kept apart: a missing header gives no key, an empty header gives an empty
// key, and a value with bytes outside ASCII gives no key. The upstream API key is looser, as it
// accepts such bytes.
TEST(RealtimeAffinity, FirstHeaderOfHeaderText) {
    http::Fields h;
    EXPECT_FALSE(realtime_affinity_key(h));
    h.insert("x-session-id", "abc");
    h.insert("x-session-id", "def");
    EXPECT_EQ(realtime_affinity_key(h), std::optional<std::string_view>("abc"));
    http::Fields empty;
    empty.insert("x-session-id", "");
    EXPECT_EQ(realtime_affinity_key(empty), std::optional<std::string_view>(""));
    http::Fields high;
    high.insert("x-session-id", "a\xC3\xA9");
    EXPECT_FALSE(realtime_affinity_key(high));
}

TEST(RealtimeFrames, ConversionsKeepPayloadsAndDropCloseCodes) {
    using K = http::WsMessage::Kind;
    const auto close = http::WsMessage::close_frame(http::CloseFrame{1000, "bye"});
    // Both directions have the same signature, so one loop over function pointers holds them to
    // the same rules.
    for (auto convert : {&convert_client_message, &convert_upstream_message}) {
        EXPECT_EQ(convert(http::WsMessage::text("t")).data, "t");
        EXPECT_EQ(convert(http::WsMessage::binary("b")).kind, K::Binary);
        EXPECT_EQ(convert(http::WsMessage::ping("p")).data, "p");
        EXPECT_EQ(convert(http::WsMessage::pong("q")).kind, K::Pong);
        // The frame stays a close, but its code 1000 and reason "bye" are gone, so the other side
        // sees a close without a status.
        const auto c = convert(close);
        EXPECT_EQ(c.kind, K::Close);
        EXPECT_FALSE(c.close);
    }
}

// A strategy that always answers one index.
class FixedPick final : public zarvex::balancer::RoutingStrategy {
public:
    // The index is returned unchecked, so a test must pass one that exists in the target list it
    // is used with.
    explicit FixedPick(std::size_t pick) : pick_(pick) {}
    std::string_view name() const override { return "fixed"; }
    std::optional<std::size_t> select(const zarvex::balancer::SelectionKey&, zarvex::balancer::Loads) const override {
        return pick_;
    }
    void observe(std::size_t target, const zarvex::balancer::SelectionKey&) const override { observed.push_back(target); }
    // Mutable because observe is const in the strategy interface, yet the tests need the sequence
    // of its calls.
    mutable std::vector<std::size_t> observed;

private:
    std::size_t pick_;
};

// Builds a gateway from a small configuration so that tests can ask for the candidate order
// without opening connections. The io_context is declared first and so destroyed last, after the
// state that was given its executor.
struct CandidateFixture {
    boost::asio::io_context io;
    config::GatewayConfig cfg;
    state::GatewayState state;
    runtime::CompiledRuntime runtime;

    CandidateFixture() {
        // Route "flat" lists its three targets directly, while "r" has none of its own and reaches
        // its targets through variants a and b. Provider p0 appears in both variants, which lets
        // tests tell a target apart from its provider.
        auto parsed = config::parse_config(
            "[[providers]]\nname = \"p0\"\nkind = \"openai\"\napi_base = \"http://h0\"\n"
            "[[providers]]\nname = \"p1\"\nkind = \"openai\"\napi_base = \"http://h1\"\n"
            "[[providers]]\nname = \"p2\"\nkind = \"openai\"\napi_base = \"http://h2\"\n"
            "[[routes]]\nmodel = \"flat\"\ntargets = [{ provider = \"p0\" }, { provider = \"p1\" }, { provider = \"p2\" }]\n"
            "[[routes]]\nmodel = \"r\"\ntargets = []\n"
            "[[routes.variants]]\nname = \"a\"\ntargets = [{ provider = \"p0\" }, { provider = \"p1\" }]\n"
            "[[routes.variants]]\nname = \"b\"\ntargets = [{ provider = \"p0\" }]\n");
        EXPECT_TRUE(parsed);
        cfg = *parsed;
        state::GatewayStateOptions options;
        options.background = io.get_executor();
        state = state::build_gateway_state(cfg, std::nullopt, options);
        runtime = state::compile_runtime(cfg, state.compile_context());
    }

    // Reduces each candidate to its route key and its index in that key's target list. A null key
    // means no limit on providers.
    std::vector<std::pair<std::string, std::size_t>> order(const std::string& route, const auth::KeyIdentity* key = nullptr) {
        std::vector<std::pair<std::string, std::size_t>> out;
        for (const auto& c : list_realtime_candidates(state, runtime, runtime.routes.at(route), route, {}, key))
            out.emplace_back(c.route_key, c.target_index);
        return out;
    }
};

using Order = std::vector<std::pair<std::string, std::size_t>>;

TEST(RealtimeCandidates, StrategyPickFirstThenEligibleThenTheRest) {
    CandidateFixture f;
    auto pick = std::make_unique<FixedPick>(2);
    // The runtime takes ownership of the strategy on the next line, so this plain pointer is the
    // only way left to read what it observed. It is valid as long as the route keeps that
    // balancer.
    auto* strategy = pick.get();
    f.runtime.routes.at("flat").balancer = std::move(pick);
    // The pick, 2, comes first and the others follow in configured order, without 2 being listed
    // again.
    EXPECT_EQ(f.order("flat"), (Order{{"flat", 2}, {"flat", 0}, {"flat", 1}}));
    EXPECT_EQ(strategy->observed, (std::vector<std::size_t>{2, 0, 1}));  // every listed one, once
    // Parking moves target 0 behind target 1 instead of removing it, so it can still be tried when
    // the others fail.
    f.state.target_cooldowns->park("flat", 0, 60);
    EXPECT_EQ(f.order("flat"), (Order{{"flat", 2}, {"flat", 1}, {"flat", 0}}));
}

TEST(RealtimeCandidates, VariantsInOrderUnderTheirOwnKeys) {
    CandidateFixture f;
    // Indexes start again at 0 in each variant, so only the pair of route key and index identifies
    // a target.
    EXPECT_EQ(f.order("r"), (Order{{"r::a", 0}, {"r::a", 1}, {"r::b", 0}}));
    // A variant whose targets are all parked still offers them, in its strategy's order.
    f.runtime.routes.at("r").variant_balancers[0] = std::make_unique<FixedPick>(1);
    // Cooldowns are kept under the variant's key. Parking r::a target 0 therefore leaves r::b
    // target 0 alone, though both use p0.
    f.state.target_cooldowns->park("r::a", 0, 60);
    f.state.target_cooldowns->park("r::a", 1, 60);
    EXPECT_EQ(f.order("r"), (Order{{"r::a", 1}, {"r::a", 0}, {"r::b", 0}}));
}

TEST(RealtimeCandidates, KeyProvidersLimitTheList) {
    CandidateFixture f;
    auth::KeyIdentity only_p1;
    only_p1.providers = {"p1"};
    // Filtering keeps the configured index: p1 is still target 1, not renumbered to 0, so
    // cooldowns and observations keep pointing at the right target.
    EXPECT_EQ(f.order("flat", &only_p1), (Order{{"flat", 1}}));
    // Variant b has only p0 and so adds nothing to the list.
    EXPECT_EQ(f.order("r", &only_p1), (Order{{"r::a", 1}}));
    auth::KeyIdentity none;
    none.providers = {"elsewhere"};
    EXPECT_TRUE(f.order("flat", &none).empty());
}

// A key no candidate allows: "no target selected", nothing opened, the slot freed.
TEST(RealtimeConnect, EmptyListIsNoTargetSelected) {
    CandidateFixture f;
    auto counter = f.state.realtime_sessions;
    auto slot = take_realtime_slot(counter, 0);
    ASSERT_TRUE(slot);
    auth::KeyIdentity none;
    none.providers = {"elsewhere"};
    // The name before :: is looked up among namespaces and types only, so it still means the
    // runtime namespace although the new variable has the same name. The fixture's runtime is
    // moved from here and must not be used afterwards.
    auto runtime = std::make_shared<const runtime::CompiledRuntime>(std::move(f.runtime));
    // Stays empty if the connect succeeds, so the comparison below fails for a success as well as
    // for a wrong message.
    std::optional<std::string> error;
    const zarvex::balancer::SelectionKey key;
    const http::Fields headers;
    zarvex::test::run(f.io, [&]() -> boost::asio::awaitable<void> {
        // The slot is moved into the call, which then has to give it back on failure. The counter
        // went from 0 to 1 at the take, so reading 0 afterwards shows that it did.
        auto r = co_await connect_realtime_upstream(f.state, runtime, runtime->routes.at("flat"), key, headers,
                                                    std::move(*slot), "flat", &none);
        if (!r) error = r.error();
    });
    EXPECT_EQ(error, std::optional<std::string>("no target selected"));
    EXPECT_EQ(counter->load(), 0u);
}

}  // namespace
