// Egress proxy members: resolution of the configured list, rotation over the shared
// cursor, quarantine on an injected clock, the metrics snapshot, and real attempts
// through live and dead proxies.

#include <gtest/gtest.h>

#include <cstdlib>

#include "proxy/upstream/egress.hpp"
#include "proxy/upstream/upstream_test_util.hpp"

namespace zarvex::test {
namespace {

using core::config::TimeoutConfig;
using proxy::EgressProxyMember;
using proxy::EgressProxySample;

std::shared_ptr<proxy::UpstreamClientPool> pool_at(std::uint64_t* now) {
    proxy::UpstreamPoolHooks hooks;
    hooks.now_ms = [now] { return *now; };
    hooks.lookup = test_lookup();
    return proxy::new_upstream_pool(TimeoutConfig{}, std::make_shared<proxy::EgressPolicyCell>(), hooks);
}

std::vector<std::string> labels(const std::vector<EgressProxyMember>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.label);
    return out;
}

TEST(EgressMembers, ResolveLabelsAndReferences) {
    ::unsetenv("ZX_TEST_PROXY_UNSET");
    ::setenv("ZX_TEST_PROXY_EU", "socks5://u:p@10.0.0.1:1080", 1);
    ::setenv("ZX_TEST_PROXY_EMPTY", "", 1);
    struct Case {
        std::vector<std::string> list;
        std::optional<std::string> single;
        std::vector<std::pair<std::string, std::string>> members;  // label, url
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"http://a:1", "http://b:2"}, "http://c:3", {{"proxy-0", "http://a:1"}, {"proxy-1", "http://b:2"}}, ""},
        {{}, "http://c:3", {{"proxy-0", "http://c:3"}}, ""},
        {{}, std::nullopt, {}, ""},
        {{"http://a:1", "${ZX_TEST_PROXY_EU}"},
         std::nullopt,
         {{"proxy-0", "http://a:1"}, {"${ZX_TEST_PROXY_EU}", "socks5://u:p@10.0.0.1:1080"}},
         ""},
        {{"${ZX_TEST_PROXY_EMPTY}"}, std::nullopt, {{"${ZX_TEST_PROXY_EMPTY}", ""}}, ""},
        {{"${", "${abc", "$"}, std::nullopt, {{"${", "${"}, {"${abc", "${abc"}, {"proxy-2", "$"}}, ""},
        {{"http://a:1", "${ZX_TEST_PROXY_UNSET}"},
         std::nullopt,
         {},
         "config error: provider 'p' egress proxy environment variable ZX_TEST_PROXY_UNSET is unset"},
    };
    for (const auto& c : cases) {
        auto p = provider_named("p", c.list);
        p.egress_proxy = c.single;
        auto r = proxy::resolve_egress_proxies(p);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().display();
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& m : *r) got.emplace_back(m.label, m.url);
        EXPECT_EQ(got, c.members);
    }
    // A reference is read again on every resolution.
    ::setenv("ZX_TEST_PROXY_EU", "http://changed:1", 1);
    auto r = proxy::resolve_egress_proxies(provider_named("p", {"${ZX_TEST_PROXY_EU}"}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[0].url, "http://changed:1");
}

TEST(EgressMembers, RotationQuarantineAndSnapshot) {
    std::uint64_t now = 1'000'000;
    auto pool = pool_at(&now);
    const std::vector<EgressProxyMember> members = {{"A", "http://a:1"}, {"B", "http://b:1"}, {"C", "http://c:1"}};
    // Consecutive requests start at A, B, C, A.
    for (const auto& first : {"A", "B", "C", "A"}) {
        auto plan = proxy::plan_egress_attempts(*pool, "p", members);
        EXPECT_EQ(plan.order.front().label, first);
        EXPECT_EQ(plan.order.size(), 3u);
        EXPECT_EQ(plan.now_ms, now);
        EXPECT_TRUE(plan.any_available);
    }
    EXPECT_EQ(labels(proxy::plan_egress_attempts(*pool, "p", members).order), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_TRUE(proxy::egress_proxy_snapshot(*pool).empty());  // planning reaches no member

    auto b = pool->member_state("p", "B");
    EXPECT_EQ(b, pool->member_state("p", "B"));
    proxy::record_member_failure(*b, now);
    proxy::record_member_failure(*b, now);
    EXPECT_FALSE(proxy::should_skip_member(b.get(), now, true));
    proxy::record_member_failure(*b, now);  // the third in a row
    EXPECT_EQ(b->quarantined_until, now + 30000);
    EXPECT_TRUE(proxy::should_skip_member(b.get(), now + 29999, true));
    EXPECT_FALSE(proxy::should_skip_member(b.get(), now + 29999, false));  // nothing was available
    EXPECT_FALSE(proxy::should_skip_member(b.get(), now + 30000, true));   // the deadline has passed
    EXPECT_FALSE(proxy::should_skip_member(nullptr, now, true));
    EXPECT_EQ(proxy::egress_proxy_snapshot(*pool), (std::vector<EgressProxySample>{{"p", "B", 0, 3, true}}));

    // Back in rotation after 30 s; one more failure re-arms the quarantine at once.
    now += 30000;
    EXPECT_EQ(proxy::egress_proxy_snapshot(*pool), (std::vector<EgressProxySample>{{"p", "B", 0, 3, false}}));
    proxy::record_member_failure(*b, now);
    EXPECT_EQ(b->quarantined_until, now + 30000);
    // A success, of any status, resets the run.
    proxy::record_member_success(*b);
    EXPECT_EQ(b->quarantined_until, 0u);
    EXPECT_EQ(b->consecutive_failures, 0u);
    EXPECT_EQ(proxy::egress_proxy_snapshot(*pool), (std::vector<EgressProxySample>{{"p", "B", 1, 4, false}}));

    // With every member quarantined, nothing is available and nothing is skipped.
    for (const auto* label : {"A", "B", "C"})
        for (int i = 0; i < 3; ++i) proxy::record_member_failure(*pool->member_state("p", label), now);
    auto plan = proxy::plan_egress_attempts(*pool, "p", members);
    EXPECT_FALSE(plan.any_available);
    for (const auto& m : plan.order)
        EXPECT_FALSE(proxy::should_skip_member(pool->find_member_state("p", m.label).get(), plan.now_ms, plan.any_available));
    // One member without state yet makes the others skippable.
    plan = proxy::plan_egress_attempts(*pool, "p", {{"A", ""}, {"D", ""}});
    EXPECT_TRUE(plan.any_available);
    EXPECT_TRUE(proxy::should_skip_member(pool->find_member_state("p", "A").get(), plan.now_ms, plan.any_available));

    // The deadline saturates.
    proxy::record_member_failure(*b, UINT64_MAX - 5);
    proxy::record_member_failure(*b, UINT64_MAX - 5);
    proxy::record_member_failure(*b, UINT64_MAX - 5);
    EXPECT_EQ(b->quarantined_until, UINT64_MAX);
}

TEST(EgressMembers, SelectRotatesOverTheSharedCursor) {
    std::uint64_t now = 1;
    auto pool = pool_at(&now);
    const auto p = provider_named("p", {"http://127.0.0.1:1001", "http://127.0.0.1:1002"});
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 3; ++i) {
        auto c = proxy::select_egress_client(*pool, p);
        ASSERT_TRUE(c.ok());
        ports.push_back(c->options().proxy->port());
    }
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{1001, 1002, 1001}));
    // A provider without members moves the cursor too and gets the direct client.
    auto direct = proxy::select_egress_client(*pool, provider_named("d"));
    ASSERT_TRUE(direct.ok());
    EXPECT_FALSE(direct->options().proxy.has_value());
    // Cursor 4 of three members: the second comes first.
    EXPECT_EQ(proxy::plan_egress_attempts(*pool, "p", {{"x", ""}, {"y", ""}, {"z", ""}}).order.front().label, "y");
    EXPECT_TRUE(proxy::egress_proxy_snapshot(*pool).empty());  // no bookkeeping
    // Errors come back unchanged, with the proxy's credentials hidden.
    auto bad = proxy::select_egress_client(*pool, provider_named("p", {"ftp://u:secret@h:1"}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(),
              "config error: invalid egress proxy 'ftp://***@h:1': unsupported proxy scheme 'ftp'");
}

// One request over the members, the way the send path drives them.
awaitable<std::optional<std::string>> attempt(proxy::UpstreamClientPool& pool,
                                              const core::config::ProviderConfig& provider, const std::string& url,
                                              std::vector<std::string>* tried) {
    auto members = proxy::resolve_egress_proxies(provider);
    auto plan = proxy::plan_egress_attempts(pool, provider.name, *members);
    for (const auto& m : plan.order) {
        if (proxy::should_skip_member(pool.find_member_state(provider.name, m.label).get(), plan.now_ms, plan.any_available)) continue;
        auto state = pool.member_state(provider.name, m.label);
        auto client = proxy::client_for_proxy(pool, provider, m.url);
        if (!client) co_return std::nullopt;
        tried->push_back(m.label);
        net::HttpRequest req;
        req.url = url;
        auto res = co_await client->request(req);
        if (res) {
            proxy::record_member_success(*state);
            co_return *(co_await res->read_all());
        }
        proxy::record_member_failure(*state, plan.now_ms);
    }
    co_return std::nullopt;
}

TEST(EgressMembers, DeadProxyIsQuarantinedAndReturns) {
    asio::io_context ctx;
    HttpServer server(ctx, [](const Request&) -> awaitable<Reply> { co_return text_reply(502, "bad gateway"); });
    HttpProxy live(ctx);
    std::uint64_t now = 5'000'000;
    auto pool = pool_at(&now);
    const auto provider = provider_named(
        "p", {"http://127.0.0.1:" + std::to_string(closed_port()), "http://127.0.0.1:" + std::to_string(live.port())});
    const auto url = server.url("/x", "upstream.test");
    std::vector<std::string> tried;
    run(ctx, [&]() -> awaitable<void> {
        // Rotation starts alternately at the dead and the live member; a 502 is a success.
        for (int i = 0; i < 6; ++i) {
            auto body = co_await attempt(*pool, provider, url, &tried);
            CO_ASSERT(body.has_value());
            EXPECT_EQ(*body, "bad gateway");
        }
        EXPECT_EQ(proxy::egress_proxy_snapshot(*pool),
                  (std::vector<EgressProxySample>{{"p", "proxy-0", 0, 3, true}, {"p", "proxy-1", 6, 0, false}}));
        now += 29999;
        tried.clear();
        co_await attempt(*pool, provider, url, &tried);
        co_await attempt(*pool, provider, url, &tried);
        EXPECT_EQ(tried, (std::vector<std::string>{"proxy-1", "proxy-1"}));
        // After 30 s the dead member is tried again, fails, and is out again at once.
        now += 1;
        tried.clear();
        co_await attempt(*pool, provider, url, &tried);
        co_await attempt(*pool, provider, url, &tried);
        EXPECT_EQ(tried, (std::vector<std::string>{"proxy-0", "proxy-1", "proxy-1"}));
        EXPECT_EQ(pool->find_member_state("p", "proxy-0")->quarantined_until, now + 30000);
    });
    // Every live attempt (six, two and two) went through the proxy.
    EXPECT_EQ(live.targets().size(), 10u);
}

}  // namespace
}  // namespace zarvex::test
