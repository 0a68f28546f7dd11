#include <gtest/gtest.h>

#include "net/http_client/proxy.hpp"
#include "net/http_client/url.hpp"
#include "support/env_of.hpp"

using namespace zarvex::net;

TEST(Url, ParsesTheParts) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* userinfo;  // null: none
        const char* host;
        int port;              // -1: none
        const char* path;
    };
    const Case cases[] = {
        {"http://example.com", "http", nullptr, "example.com", -1, "/"},
        {"HTTPS://API.Example.COM:8443/v1/chat?x=1#frag", "https", nullptr, "api.example.com", 8443, "/v1/chat?x=1"},
        {"http://user:p%40ss@host:80/a", "http", "user:p%40ss", "host", 80, "/a"},
        {"http://a@b@host/", "http", "a@b", "host", -1, "/"},
        {"https://[2001:DB8::1]:443/x", "https", nullptr, "2001:db8::1", 443, "/x"},
        {"http://[::1]", "http", nullptr, "::1", -1, "/"},
        {"socks5h://u@proxy.test", "socks5h", "u", "proxy.test", -1, "/"},
        {"http://host:/p", "http", nullptr, "host", -1, "/p"},
        {"http://host?q=1", "http", nullptr, "host", -1, "/?q=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = parse_url(c.text);
        ASSERT_TRUE(u.ok()) << u.error().message;
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->userinfo.has_value(), c.userinfo != nullptr);
        if (c.userinfo) {
            EXPECT_EQ(*u->userinfo, c.userinfo);
        }
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port ? int(*u->port) : -1, c.port);
        EXPECT_EQ(u->path_and_query, c.path);
    }
    auto u = parse_url("http://user:p%40ss@[::1]:8080/a?b");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->username(), "user");
    EXPECT_EQ(u->password(), "p@ss");
    EXPECT_EQ(u->host_header(), "[::1]:8080");
    EXPECT_EQ(u->to_string(), "http://user:p%40ss@[::1]:8080/a?b");
    EXPECT_EQ(u->redacted(), "http://***@[::1]:8080/a?b");
    EXPECT_EQ(u->redacted_without_query(), "http://***@[::1]:8080/a");
}

TEST(Url, RefusesBadInput) {
    struct Case {
        const char* text;
        UrlError::Kind kind;
    };
    const Case cases[] = {
        {"", UrlError::Kind::MissingScheme},
        {"127.0.0.1:3128", UrlError::Kind::MissingScheme},
        {"localhost:3128", UrlError::Kind::MissingScheme},
        {"/just/a/path", UrlError::Kind::MissingScheme},
        {"http://", UrlError::Kind::Invalid},
        {"http://host:99999/", UrlError::Kind::Invalid},
        {"http://host:8a/", UrlError::Kind::Invalid},
        {"http://[::1/", UrlError::Kind::Invalid},
        {"http://[zz::1]/", UrlError::Kind::Invalid},
        {"http://ho st/", UrlError::Kind::Invalid},
        {"http://host/a\r\nb", UrlError::Kind::Invalid},
        {"http://h%41st/", UrlError::Kind::Invalid},
        {"http://user:secret@/", UrlError::Kind::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = parse_url(c.text);
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error().kind, c.kind);
        EXPECT_EQ(u.error().message.find("secret"), std::string::npos);
    }
}

TEST(Url, RedactsUserinfoEvenWhenTheTextDoesNotParse) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pw@host:1/x?y", "http://***@host:1/x?y"},
        {"user:pw@host:3128", "***@host:3128"},
        {"socks5://a:b@c@[::1]:1080", "socks5://***@[::1]:1080"},
        {"http://host/path@x", "http://host/path@x"},
        {"http://us er:pw@host", "http://***@host"},
        {"no credentials", "no credentials"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST(Url, ResolvesRedirectReferences) {
    auto base = parse_url("https://a.test:8443/v1/x/y?q=1");
    ASSERT_TRUE(base.ok());
    const std::pair<const char*, const char*> cases[] = {
        {"http://b.test/z", "http://b.test/z"},
        {"//c.test/w", "https://c.test/w"},
        {"/abs?k=v", "https://a.test:8443/abs?k=v"},
        {"rel", "https://a.test:8443/v1/x/rel"},
        {"../up", "https://a.test:8443/v1/up"},
        {"?only=q", "https://a.test:8443/v1/x/y?only=q"},
        {"./", "https://a.test:8443/v1/x/"},
    };
    for (const auto& [ref, want] : cases) {
        auto r = resolve_reference(*base, ref);
        ASSERT_TRUE(r.ok()) << ref;
        EXPECT_EQ(r->to_string(), want) << ref;
    }
    auto other = parse_url("https://a.test/");
    auto same = parse_url("https://A.test:443/other");
    EXPECT_TRUE(other->same_origin(*same));
    EXPECT_FALSE(other->same_origin(*base));
    EXPECT_FALSE(other->same_origin(*parse_url("http://a.test:443/")));
}

TEST(ProxyUrl, SchemesPortsAndErrors) {
    struct Case {
        const char* text;
        ProxyKind kind;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:3128", ProxyKind::Http, "127.0.0.1", 3128},
        {"proxy.test", ProxyKind::Http, "proxy.test", 80},
        {"http://u:p@proxy.test:8080", ProxyKind::Http, "proxy.test", 8080},
        {"socks4://proxy.test", ProxyKind::Socks4, "proxy.test", 1080},
        {"socks4a://proxy.test", ProxyKind::Socks4a, "proxy.test", 1080},
        {"socks5://proxy.test:9050", ProxyKind::Socks5, "proxy.test", 9050},
        {"SOCKS5H://proxy.test", ProxyKind::Socks5h, "proxy.test", 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = parse_proxy(c.text);
        ASSERT_TRUE(p.ok()) << p.error();
        EXPECT_EQ(p->kind, c.kind);
        EXPECT_EQ(p->host(), c.host);
        EXPECT_EQ(p->port(), c.port);
    }
    auto creds = parse_proxy("socks5://us%3Aer:pa%40ss@proxy.test");
    ASSERT_TRUE(creds.ok());
    EXPECT_EQ(creds->url.username(), "us:er");
    EXPECT_EQ(creds->url.password(), "pa@ss");
    EXPECT_EQ(creds->display(), "socks5://***@proxy.test:1080");

    // Without a scheme the error is the one of the first parse.
    EXPECT_EQ(parse_proxy("user:secret@proxy.test:notaport").error(), "relative URL without a base");
    EXPECT_EQ(parse_proxy("http://proxy.test:notaport").error(), "invalid port number");
    EXPECT_EQ(parse_proxy("ftp://proxy.test").error(), "unsupported proxy scheme 'ftp'");
    EXPECT_EQ(parse_proxy("").error(), "empty URL");
}

TEST(EnvironmentProxies, PicksByScheme_LowerCaseFirst_NoProxyExcludes) {
    std::map<std::string, std::string> env = {
        {"HTTP_PROXY", "http://upper.test:1"},   {"http_proxy", "http://lower.test:2"},
        {"HTTPS_PROXY", "socks5h://s.test"},      {"ALL_PROXY", "all.test:3"},
        {"NO_PROXY", " internal.test, .corp.test,*.svc ,[::1], 10.0.0.1"},
    };
    auto proxies = EnvironmentProxies::from_environment(zarvex::test::env_of(env));
    auto host_of = [&](const char* scheme, const char* host) -> std::string {
        auto c = proxies.for_target(scheme, host);
        EXPECT_TRUE(c.error.empty());
        return c.proxy ? c.proxy->host() : "direct";
    };
    EXPECT_EQ(host_of("http", "api.test"), "lower.test");
    EXPECT_EQ(host_of("https", "api.test"), "s.test");
    EXPECT_EQ(host_of("http", "internal.test"), "direct");
    EXPECT_EQ(host_of("http", "a.internal.test"), "direct");
    EXPECT_EQ(host_of("http", "notinternal.test"), "lower.test");
    EXPECT_EQ(host_of("http", "x.corp.test"), "direct");
    EXPECT_EQ(host_of("http", "corp.test"), "direct");
    EXPECT_EQ(host_of("http", "a.svc"), "direct");
    EXPECT_EQ(host_of("http", "::1"), "direct");
    EXPECT_EQ(host_of("http", "10.0.0.1"), "direct");

    env = {{"ALL_PROXY", "all.test:3"}, {"https_proxy", "http://user:secret@bad:port"}};
    proxies = EnvironmentProxies::from_environment(zarvex::test::env_of(env));
    EXPECT_EQ(host_of("http", "api.test"), "all.test");
    auto broken = proxies.for_target("https", "api.test");
    EXPECT_EQ(broken.error, "environment variable https_proxy holds an invalid proxy URL: invalid port number");

    env = {{"no_proxy", "*"}, {"http_proxy", "p.test"}};
    proxies = EnvironmentProxies::from_environment(zarvex::test::env_of(env));
    EXPECT_EQ(host_of("http", "anything.test"), "direct");
}
