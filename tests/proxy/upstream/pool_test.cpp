// The upstream client pool: build errors, client sharing and refresh, and real connections
// under the egress policy (literals, mapped addresses, SOCKS targets, redirect hops).

#include <gtest/gtest.h>

#include "proxy/upstream/upstream_test_util.hpp"

namespace zarvex::test {
namespace {

using namespace std::chrono_literals;
using core::config::ClientConfig;
using core::config::TimeoutConfig;
using net::HttpRequest;
using proxy::build_upstream_client;
using proxy::client_for_proxy;
using proxy::EgressPolicyCell;
using proxy::upstream_connection_counts;

// Two clients are the same when they share their settings (and so their connections).
bool same(const net::HttpClient& a, const net::HttpClient& b) { return &a.options() == &b.options(); }

HttpServer::Handler echo() {
    return [](const Request& req) -> awaitable<Reply> { co_return text_reply(200, std::string(req.target())); };
}

std::shared_ptr<EgressPolicyCell> cell(core::config::EgressPolicy p = {}) {
    return std::make_shared<EgressPolicyCell>(std::move(p));
}

using Pool = NoEnvironmentProxies;

TEST_F(Pool, BuildSettingsAndErrors) {
    TempDir dir;
    const auto missing = dir.path + "/missing.pem";
    const auto malformed = dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    const auto empty = dir.write("empty.pem", "");
    struct Case {
        std::optional<std::string> proxy;
        std::vector<std::string> bundles;
        std::string error_prefix;  // empty: builds
    };
    const std::vector<Case> cases = {
        {"ftp://user:secret@h:1", {}, "config error: invalid egress proxy 'ftp://***@h:1': unsupported proxy scheme 'ftp'"},
        {"http://user:secret@h:notaport", {}, "config error: invalid egress proxy 'http://***@h:notaport': "},
        {"user:secret@h:99999", {}, "config error: invalid egress proxy '***@h:99999': "},
        {std::nullopt, {missing}, "config error: CA bundle '" + missing + "' cannot be read: "},
        {std::nullopt, {empty, malformed}, "config error: CA bundle '" + malformed + "' contains malformed PEM: "},
        {"127.0.0.1:3128", {empty}, ""},
    };
    for (const auto& c : cases) {
        auto built = build_upstream_client(c.proxy, c.bundles, 0, cell());
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(built.ok()) << built.error().display();
            continue;
        }
        ASSERT_FALSE(built.ok()) << c.error_prefix;
        EXPECT_EQ(built.error().kind(), core::CoreError::Kind::Config);
        const auto text = built.error().display();
        EXPECT_TRUE(text.starts_with(c.error_prefix)) << text;
        EXPECT_FALSE(has(text, "secret")) << text;
    }

    auto plain = build_upstream_client(std::nullopt, {}, 7, cell());
    ASSERT_TRUE(plain.ok());
    const auto& o = plain->options();
    EXPECT_EQ(o.connect_timeout, 7000ms);
    EXPECT_EQ(o.idle_timeout, 90s);
    EXPECT_EQ(o.max_idle_per_host, 256u);
    EXPECT_FALSE(o.proxy.has_value());
    EXPECT_TRUE(o.use_environment_proxies);
    EXPECT_TRUE(o.resolver && o.connect_observer);
    EXPECT_EQ(o.body_idle_timeout, std::chrono::minutes(5));
    EXPECT_EQ(build_upstream_client(std::nullopt, {}, 0, cell())->options().connect_timeout, 0ms);

    auto bare = build_upstream_client("127.0.0.1:3128", {}, 0, cell());
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->options().proxy->kind, net::ProxyKind::Http);
    EXPECT_EQ(bare->options().proxy->port(), 3128);
    EXPECT_FALSE(bare->options().use_environment_proxies);
    auto socks = build_upstream_client("socks5h://proxy.test", {}, 0, cell());
    ASSERT_TRUE(socks.ok());
    EXPECT_EQ(socks->options().proxy->port(), 1080);
}

TEST_F(Pool, SharingRefreshAndConfigCells) {
    TestCa ca;
    TempDir dir;
    const auto bundle = dir.write("ca.pem", ca.ca_pem());
    const auto later = dir.path + "/later.pem";
    TimeoutConfig timeouts{3, 9};
    auto pool = proxy::new_upstream_pool(timeouts, cell());
    EXPECT_EQ(pool->connect_secs(), 3u);
    EXPECT_EQ(pool->request_secs(), 9u);
    EXPECT_EQ(pool->client_config()->request_id_header, "x-request-id");
    EXPECT_EQ(pool->compatibility()->anthropic_version, "2023-06-01");
    EXPECT_EQ(pool->compatibility()->default_max_tokens, 1024u);
    EXPECT_FALSE(pool->model_defaults()->enabled);

    auto get = [&](const core::config::ProviderConfig& p, std::optional<std::string> proxy = std::nullopt) {
        auto c = client_for_proxy(*pool, p, proxy);
        EXPECT_TRUE(c.ok()) << c.error().display();
        return *c;
    };
    // The shared default client is the one given without a proxy, or none for a provider
    // that needs a client of its own.
    auto shares_default = [&](const core::config::ProviderConfig& p) {
        const auto shared = proxy::shared_default_client(*pool, p);
        if (shared) {
            EXPECT_TRUE(same(*shared, get(p))) << p.name;
        }
        return shared != nullptr;
    };
    const auto a = get(provider_named("a"));
    const auto b = get(provider_named("b", {}, std::vector<std::string>{}));
    EXPECT_TRUE(same(a, b));  // no bundles, no proxy: the default client
    EXPECT_EQ(a.options().connect_timeout, 3000ms);
    EXPECT_EQ(pool->cached_clients(), 0u);
    EXPECT_TRUE(shares_default(provider_named("a")));
    EXPECT_TRUE(shares_default(provider_named("b", {}, std::vector<std::string>{})));
    EXPECT_FALSE(shares_default(provider_named("c3", {}, std::vector<std::string>{bundle})));

    const auto c1 = get(provider_named("c1", {}, std::vector<std::string>{bundle}), "http://127.0.0.1:1");
    const auto c2 = get(provider_named("c2", {}, std::vector<std::string>{dir.path + "//ca.pem"}), "http://127.0.0.1:1");
    const auto c3 = get(provider_named("c3", {}, std::vector<std::string>{bundle}));
    const auto c4 = get(provider_named("c4"), "http://127.0.0.1:1");
    EXPECT_TRUE(same(c1, c2));  // paths compare by component
    EXPECT_FALSE(same(c1, c3));
    EXPECT_FALSE(same(c1, c4));
    EXPECT_FALSE(same(a, c3));
    EXPECT_EQ(pool->cached_clients(), 3u);

    // A failed build is not cached; the next use tries again.
    const auto needs_later = provider_named("l", {}, std::vector<std::string>{later});
    for (int i = 0; i < 2; ++i) {
        auto failed = client_for_proxy(*pool, needs_later, std::nullopt);
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(failed.error().display().starts_with("config error: CA bundle '" + later + "' cannot be read: "));
    }
    EXPECT_EQ(pool->cached_clients(), 3u);
    dir.write("later.pem", ca.ca_pem());
    EXPECT_TRUE(client_for_proxy(*pool, needs_later, std::nullopt).ok());
    EXPECT_EQ(pool->cached_clients(), 4u);

    // Setters that leave the injected header names alone keep every client.
    ClientConfig cc;
    cc.forwarded_headers = {"x-trace"};
    proxy::set_client_config(*pool, cc);
    EXPECT_EQ(proxy::current_forwarded_headers(*pool), std::vector<std::string>{"x-trace"});
    core::config::CompatibilityConfig compat;
    compat.default_max_tokens = 7;
    proxy::set_compatibility(*pool, compat);
    EXPECT_EQ(pool->compatibility()->default_max_tokens, 7u);
    EXPECT_TRUE(same(get(provider_named("a")), a));
    EXPECT_EQ(pool->cached_clients(), 4u);
    // New injected names: every client is rebuilt to drop them on cross-origin redirects.
    cc.injected_headers = {{"x-tenant", "t1"}};
    auto snapshot = pool->client_config();
    proxy::set_client_config(*pool, cc);
    EXPECT_TRUE(snapshot->injected_headers.empty());  // an old snapshot stays as it was
    EXPECT_EQ(pool->cached_clients(), 0u);
    const auto a2 = get(provider_named("a"));
    EXPECT_FALSE(same(a2, a));
    EXPECT_TRUE(shares_default(provider_named("a")));  // the rebuilt one
    EXPECT_EQ(a2.options().redirects.extra_sensitive_headers, std::vector<std::string>{"x-tenant"});
    EXPECT_EQ(get(provider_named("c1", {}, std::vector<std::string>{bundle}), "http://127.0.0.1:1")
                  .options()
                  .redirects.extra_sensitive_headers,
              std::vector<std::string>{"x-tenant"});
    cc.injected_headers = {{"x-tenant", "t2"}};  // same name, new value
    proxy::set_client_config(*pool, cc);
    EXPECT_TRUE(same(get(provider_named("a")), a2));
    EXPECT_EQ(pool->cached_clients(), 1u);

    // Refresh: new timeouts, a new default client, an empty cache; member states stay.
    pool->member_state("p", "proxy-0")->failures = 2;
    proxy::refresh_upstream_pool(*pool, TimeoutConfig{0, 0});
    EXPECT_EQ(pool->connect_secs(), 0u);
    EXPECT_EQ(pool->request_secs(), 0u);
    EXPECT_EQ(pool->cached_clients(), 0u);
    const auto a3 = get(provider_named("a"));
    EXPECT_FALSE(same(a3, a2));
    EXPECT_EQ(a3.options().connect_timeout, 0ms);
    EXPECT_EQ(a3.options().redirects.extra_sensitive_headers, std::vector<std::string>{"x-tenant"});
    EXPECT_EQ(pool->find_member_state("p", "proxy-0")->failures, 2u);

    // A CA file replaced on disk is read again only after the next refresh.
    const auto with_bundle = provider_named("c3", {}, std::vector<std::string>{bundle});
    EXPECT_TRUE(client_for_proxy(*pool, with_bundle, std::nullopt).ok());
    dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    EXPECT_TRUE(client_for_proxy(*pool, with_bundle, std::nullopt).ok());
    proxy::refresh_upstream_pool(*pool, TimeoutConfig{});
    auto reread = client_for_proxy(*pool, with_bundle, std::nullopt);
    ASSERT_FALSE(reread.ok());
    EXPECT_TRUE(has(reread.error().display(), "contains malformed PEM")) << reread.error().display();
}

TEST_F(Pool, PolicyAppliesToTheAddressActuallyDialled) {
    asio::io_context ctx;
    HttpServer server(ctx, echo());
    auto policy = cell(make_policy(true, true, false));
    proxy::UpstreamPoolHooks hooks;
    hooks.lookup = test_lookup();
    auto pool = proxy::new_upstream_pool(TimeoutConfig{}, policy, hooks);
    auto client = *client_for_proxy(*pool, provider_named("p"), std::nullopt);
    const auto port = std::to_string(server.port());
    run(ctx, [&]() -> awaitable<void> {
        struct Blocked {
            std::string host, cls;
        };
        for (const auto& [host, cls] : std::vector<Blocked>{{"127.0.0.1", "loopback"},
                                                            {"upstream.test", "loopback"},
                                                            {"mapped.test", "loopback"},
                                                            {"meta.test", "link-local (cloud instance metadata lives here)"}}) {
            const auto before = upstream_connection_counts();
            HttpRequest req;
            req.url = "http://user:pw@" + host + ":" + port + "/blocked";
            auto res = co_await client.request(req);
            CO_ASSERT(!res.ok());
            EXPECT_TRUE(res.error().is_connect());
            EXPECT_TRUE(has(res.error().message, denial_text(host, cls))) << res.error().message;
            EXPECT_FALSE(has(res.error().message, "pw")) << res.error().message;
            EXPECT_EQ(upstream_connection_counts().failed, before.failed + 1);
            EXPECT_EQ(upstream_connection_counts().established, before.established);
        }
        EXPECT_EQ(server.connections(), 0);

        // The next connection sees the new policy, with no rebuild.
        policy->store(make_policy(true, true, false, {"upstream.test"}));
        auto before = upstream_connection_counts();
        HttpRequest req;
        req.url = server.url("/allowed", "upstream.test");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(*(co_await res->read_all()), "/allowed");
        EXPECT_EQ(upstream_connection_counts().established, before.established + 1);
        // The allowance is for that host only, and exact.
        req.url = server.url("/literal", "127.0.0.1");
        res = co_await client.request(req);
        EXPECT_FALSE(res.ok());

        policy->store(make_policy(true, false, false));
        before = upstream_connection_counts();
        req.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
        res = co_await client.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(res.error().is_connect());
        EXPECT_EQ(upstream_connection_counts().failed, before.failed + 1);
    });
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(Pool, ProxiesSocksTargetsAndConnectTimeout) {
    asio::io_context ctx;
    HttpServer server(ctx, echo());
    HttpProxy http_proxy(ctx);
    SocksProxy socks(ctx, 5);
    SocksProxy stalled(ctx, 5);
    stalled.set_stall(true);
    // Loopback is blocked, but the proxies (dialled by address) are allowed.
    auto policy = cell(make_policy(true, true, false, {"127.0.0.1"}));
    proxy::UpstreamPoolHooks hooks;
    hooks.lookup = test_lookup();
    auto pool = proxy::new_upstream_pool(TimeoutConfig{1, 60}, policy, hooks);
    const auto provider = provider_named("p");
    const auto sport = std::to_string(socks.port());
    auto via = [&](const std::string& proxy) {
        auto c = client_for_proxy(*pool, provider, proxy);
        EXPECT_TRUE(c.ok());
        return *c;
    };
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = server.url("/through", "upstream.test");
        // A host:port proxy text is an HTTP proxy, which resolves the target itself.
        auto res = co_await via("127.0.0.1:" + std::to_string(http_proxy.port())).request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(*(co_await res->read_all()), "/through");
        EXPECT_EQ(http_proxy.targets().size(), 1u);

        // socks5 resolves the target locally: the policy sees upstream.test's address.
        res = co_await via("socks5://u:secret@127.0.0.1:" + sport).request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(res.error().is_connect());
        EXPECT_TRUE(has(res.error().message, denial_text("upstream.test", "loopback"))) << res.error().message;
        EXPECT_FALSE(has(res.error().message, "secret")) << res.error().message;
        // socks5h hands the name to the proxy.
        res = co_await via("socks5h://127.0.0.1:" + sport).request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(*(co_await res->read_all()), "/through");

        // A credentialed proxy that refuses: the error shows "***".
        res = co_await via("http://u:secret@127.0.0.1:" + std::to_string(closed_port())).request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(has(res.error().message, "http://***@127.0.0.1:")) << res.error().message;
        EXPECT_FALSE(has(res.error().message, "secret")) << res.error().message;

        // An attempt cut off by the connect timeout counts in neither counter.
        const auto before = upstream_connection_counts();
        res = co_await via("socks5h://127.0.0.1:" + std::to_string(stalled.port())).request(req);
        CO_ASSERT(!res.ok());
        EXPECT_EQ(res.error().kind, net::HttpClientError::Kind::ConnectTimeout);
        EXPECT_EQ(upstream_connection_counts().failed, before.failed);
        EXPECT_EQ(upstream_connection_counts().established, before.established);
    });
    ASSERT_EQ(socks.seen().size(), 1u);  // only the socks5h attempt reached the proxy's request
    EXPECT_TRUE(socks.seen()[0].by_name);
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(Pool, RedirectsDropInjectedHeadersAndCheckEveryHop) {
    asio::io_context ctx;
    HttpServer target(ctx, echo());
    const auto landing = "http://other.test:" + std::to_string(target.port()) + "/landing";
    const auto second = "http://second.test:" + std::to_string(target.port()) + "/landing";
    HttpServer origin(ctx, [&](const Request& req) -> awaitable<Reply> {
        auto reply = text_reply(302, "moved");
        reply.set(http::field::location, req.target() == "/start" ? landing : second);
        co_return reply;
    });
    auto policy = cell(make_policy(true, false, false));
    proxy::UpstreamPoolHooks hooks;
    hooks.lookup = test_lookup();
    auto pool = proxy::new_upstream_pool(TimeoutConfig{}, policy, hooks);
    ClientConfig cc;
    cc.injected_headers = {{"X-Tenant-Secret", "t"}};
    proxy::set_client_config(*pool, cc);
    auto client = *client_for_proxy(*pool, provider_named("p"), std::nullopt);
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = origin.url("/start", "upstream.test");
        req.headers = {{"x-tenant-secret", "t"}, {"authorization", "Bearer k"}, {"x-other", "kept"}};
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(*(co_await res->read_all()), "/landing");

        // Each new hop passes the policy: a redirect to a blocked address is never dialled
        // (connections already pooled are not examined again).
        policy->store(make_policy(true, true, false, {"upstream.test"}));
        req.url = origin.url("/again", "upstream.test");
        res = co_await client.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(res.error().is_connect());
        EXPECT_TRUE(has(res.error().message, denial_text("second.test", "loopback"))) << res.error().message;
    });
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.connections(), 1);
    const auto& hop = target.requests()[0];
    EXPECT_EQ(hop.count("x-tenant-secret"), 0u);
    EXPECT_EQ(hop.count(http::field::authorization), 0u);
    EXPECT_EQ(hop["x-other"], "kept");
    EXPECT_EQ(origin.requests().size(), 2u);
}

}  // namespace
}  // namespace zarvex::test
