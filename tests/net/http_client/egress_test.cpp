// TLS trust, proxies, the resolver hook and redirects, against loopback peers.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/peers.hpp"

namespace zarvex::test {
namespace {

using namespace std::chrono_literals;
using net::HttpClient;
using net::HttpClientError;
using net::HttpRequest;
using Kind = HttpClientError::Kind;


HttpClient make_client(net::HttpClientOptions o) {
    auto c = HttpClient::create(std::move(o));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().display());
    return std::move(*c);
}

net::ProxyConfig proxy(const std::string& text) {
    auto p = net::parse_proxy(text);
    EXPECT_TRUE(p.ok());
    return *p;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --------------------------------------------------------------------------------------

TEST(HttpClientTls, ExtraBundleTrustHostNameChecks) {
    asio::io_context ctx;
    TestCa ca;
    TempDir dir;
    auto bundle = dir.write("ca.pem", ca.ca_pem());
    std::vector<std::string> sni;
    HttpServer server(ctx, echo_handler(), TestCa::server_context(ca.issue({"good.test"}, {"127.0.0.1"}), &sni));
    auto resolver = std::make_shared<RecordingResolver>();
    auto options = test_options();
    options.resolver = resolver->hook(resolver);
    auto untrusting = make_client(options);
    options.ca_bundle_paths = {bundle};
    auto trusting = make_client(options);

    run(ctx, [&]() -> awaitable<void> {
        for (const std::string host : {"good.test", "127.0.0.1"}) {
            HttpRequest req;
            req.url = server.url("/tls", host);
            auto res = co_await trusting.request(req);
            CO_ASSERT(res.ok());
            EXPECT_EQ(*(co_await res->read_all()), "GET /tls ");
        }
        HttpRequest req;
        req.url = server.url("/tls", "wrong.test");
        auto res = co_await trusting.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(res.error().is_connect());
        EXPECT_TRUE(contains(res.error().message, "(hostname mismatch)")) << res.error().message;

        req.url = server.url("/tls", "good.test");
        res = co_await untrusting.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(res.error().is_connect());
        EXPECT_EQ(res.error().message, "error connecting to " + req.url +
                                           ": TLS handshake failed: certificate verify failed "
                                           "(unable to get local issuer certificate)");
    });
    // Two trusted requests to different hosts, each on its own connection.
    EXPECT_EQ(server.requests().size(), 2u);
    // SNI carries host names, never IP literals.
    EXPECT_EQ(sni, (std::vector<std::string>{"good.test", "", "wrong.test", "good.test"}));
}

TEST(HttpClientTls, CaBundleFailures) {
    TempDir dir;
    TestCa ca;
    auto missing = dir.path + "/missing.pem";
    auto malformed = dir.write("bad.pem", ca.ca_pem() + "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n");
    auto no_certs = dir.write("empty.pem", "just some text\n");
    auto good = dir.write("good.pem", ca.ca_pem() + ca.ca_pem());

    auto build = [](std::vector<std::string> paths) {
        auto o = test_options();
        o.ca_bundle_paths = std::move(paths);
        return HttpClient::create(o);
    };
    auto r = build({good, missing});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "config error: CA bundle '" + missing + "' cannot be read: No such file or directory");
    r = build({malformed});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::CoreError::Kind::Config);
    EXPECT_TRUE(r.error().message().starts_with("CA bundle '" + malformed + "' contains malformed PEM: "))
        << r.error().message();
    r = build({dir.path});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(contains(r.error().message(), "cannot be read: Is a directory"));
    EXPECT_TRUE(build({no_certs, good}).ok());
}

// --------------------------------------------------------------------------------------

TEST(HttpClientProxy, HttpProxyAbsoluteFormAndConnectWithCredentials) {
    asio::io_context ctx;
    TestCa ca;
    TempDir dir;
    HttpServer plain(ctx, echo_handler());
    HttpServer secure(ctx, echo_handler(), TestCa::server_context(ca.issue({"good.test"}, {})));
    HttpProxy http_proxy(ctx, std::string("us:er:p@ss"));
    auto resolver = std::make_shared<RecordingResolver>();
    auto options = test_options();
    options.resolver = resolver->hook(resolver);
    options.ca_bundle_paths = {dir.write("ca.pem", ca.ca_pem())};
    options.proxy = proxy("http://us%3Aer:p%40ss@proxy.test:" + std::to_string(http_proxy.port()));
    auto client = make_client(options);
    options.proxy = proxy("proxy.test:" + std::to_string(http_proxy.port()));  // no scheme, no credentials
    auto anonymous = make_client(options);

    const std::string expected_auth = "Basic dXM6ZXI6cEBzcw==";
    run(ctx, [&]() -> awaitable<void> {
        auto handle = client.handle(co_await asio::this_coro::executor);
        for (int i = 0; i < 2; ++i) {
            HttpRequest req;
            req.url = plain.url("/p?i=" + std::to_string(i), "upstream.test");
            auto res = co_await handle.request(req);
            CO_ASSERT(res.ok());
            EXPECT_EQ(*(co_await res->read_all()), "GET /p?i=" + std::to_string(i) + " ");
        }
        HttpRequest req;
        req.url = secure.url("/s", "good.test");
        auto res = co_await handle.request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(*(co_await res->read_all()), "GET /s ");

        res = co_await anonymous.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(res.error().is_connect());
        EXPECT_TRUE(contains(res.error().message, "the proxy answered CONNECT with 407 Proxy Authentication Required"))
            << res.error().message;
    });
    auto plain_authority = "upstream.test:" + std::to_string(plain.port());
    auto secure_authority = "good.test:" + std::to_string(secure.port());
    std::vector<std::string> targets = {"http://" + plain_authority + "/p?i=0", "http://" + plain_authority + "/p?i=1",
                                        secure_authority, secure_authority};
    EXPECT_EQ(http_proxy.targets(), targets);
    std::vector<std::string> auths = {expected_auth, expected_auth, expected_auth, ""};
    EXPECT_EQ(http_proxy.authorizations(), auths);
    ASSERT_EQ(http_proxy.forwarded().size(), 2u);
    EXPECT_EQ(http_proxy.forwarded()[0][http::field::host], plain_authority);
    // Only the proxy's name passes the hook: the proxy resolves the targets.
    for (const auto& call : resolver->calls) EXPECT_EQ(call, "proxy.test:" + std::to_string(http_proxy.port()));
    EXPECT_EQ(resolver->calls.size(), 3u);  // one connection for both plain requests
}

TEST(HttpClientProxy, SocksVersionsNamesAndCredentials) {
    struct Case {
        const char* scheme;
        int version;
        bool creds;
        bool by_name;  // the proxy receives the name rather than a local resolution
    };
    const Case cases[] = {
        {"socks4", 4, false, false}, {"socks4", 4, true, false},   {"socks4a", 4, false, true},
        {"socks4a", 4, true, true},  {"socks5", 5, false, false},  {"socks5", 5, true, false},
        {"socks5h", 5, false, true}, {"socks5h", 5, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + (c.creds ? " with credentials" : ""));
        asio::io_context ctx;
        HttpServer server(ctx, echo_handler());
        std::optional<std::pair<std::string, std::string>> creds;
        if (c.creds) creds = std::make_pair(std::string("alice"), std::string(c.version == 5 ? "s3cret" : ""));
        SocksProxy socks(ctx, c.version, creds);
        auto resolver = std::make_shared<RecordingResolver>();
        auto options = test_options();
        options.resolver = resolver->hook(resolver);
        std::string userinfo = !c.creds ? "" : c.version == 5 ? "alice:s3cret@" : "alice@";
        options.proxy = proxy(std::string(c.scheme) + "://" + userinfo + "proxy.test:" + std::to_string(socks.port()));
        auto client = make_client(options);
        run(ctx, [&]() -> awaitable<void> {
            HttpRequest req;
            req.url = server.url("/via", "upstream.test");
            auto res = co_await client.request(req);
            CO_ASSERT(res.ok());
            EXPECT_EQ(*(co_await res->read_all()), "GET /via ");
        });
        ASSERT_EQ(socks.seen().size(), 1u);
        const auto& seen = socks.seen()[0];
        EXPECT_EQ(seen.by_name, c.by_name);
        EXPECT_EQ(seen.host, c.by_name ? "upstream.test" : "127.0.0.1");
        EXPECT_EQ(seen.port, server.port());
        EXPECT_EQ(seen.user, c.creds ? "alice" : "");
        std::vector<std::string> calls = {"proxy.test:" + std::to_string(socks.port())};
        if (!c.by_name) calls.push_back("upstream.test:" + std::to_string(server.port()));
        EXPECT_EQ(resolver->calls, calls);
    }
}

TEST(HttpClientProxy, SocksRefusalsAndTlsThroughSocks) {
    asio::io_context ctx;
    TestCa ca;
    TempDir dir;
    HttpServer secure(ctx, echo_handler(), TestCa::server_context(ca.issue({"good.test"}, {})));
    SocksProxy socks(ctx, 5, std::make_pair(std::string("alice"), std::string("s3cret")));
    auto resolver = std::make_shared<RecordingResolver>();
    auto options = test_options();
    options.resolver = resolver->hook(resolver);
    options.ca_bundle_paths = {dir.write("ca.pem", ca.ca_pem())};
    auto port = std::to_string(socks.port());
    options.proxy = proxy("socks5h://alice:s3cret@127.0.0.1:" + port);
    auto good = make_client(options);
    options.proxy = proxy("socks5h://alice:wrong-secret@127.0.0.1:" + port);
    auto wrong = make_client(options);
    options.proxy = proxy("socks5h://127.0.0.1:" + port);
    auto none = make_client(options);
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = secure.url("/tunnel", "good.test");
        auto res = co_await good.request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(*(co_await res->read_all()), "GET /tunnel ");

        res = co_await wrong.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(res.error().is_connect());
        EXPECT_EQ(res.error().message, "error connecting to " + req.url + " via proxy socks5h://***@127.0.0.1:" + port +
                                           ": the SOCKS5 proxy rejected the credentials");
        res = co_await none.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(contains(res.error().message, "the SOCKS5 proxy requires authentication"));
    });
}

TEST(HttpClientProxy, EnvironmentProxiesForClientsWithoutOne) {
    asio::io_context ctx;
    HttpServer server(ctx, echo_handler());
    HttpProxy http_proxy(ctx);
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(n);
    }
    ::setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(http_proxy.port())).c_str(), 1);
    auto resolver = std::make_shared<RecordingResolver>();
    auto options = test_options();
    options.resolver = resolver->hook(resolver);
    options.use_environment_proxies = true;
    auto via_env = make_client(options);
    ::setenv("NO_PROXY", "other.test, upstream.test", 1);
    auto excluded = make_client(options);
    for (auto& [n, v] : saved) {
        if (v) ::setenv(n.c_str(), v->c_str(), 1);
        else ::unsetenv(n.c_str());
    }
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = server.url("/env", "upstream.test");
        auto res = co_await via_env.request(req);
        CO_ASSERT(res.ok());
        CO_ASSERT((co_await res->read_all()).ok());
        res = co_await excluded.request(req);
        CO_ASSERT(res.ok());
        CO_ASSERT((co_await res->read_all()).ok());
    });
    EXPECT_EQ(http_proxy.targets(), std::vector<std::string>{"http://upstream.test:" + std::to_string(server.port()) + "/env"});
    EXPECT_EQ(server.requests().size(), 2u);
}

// --------------------------------------------------------------------------------------

TEST(HttpClientResolver, EveryDialledHostPassesTheHook) {
    asio::io_context ctx;
    HttpServer server(ctx, echo_handler());
    auto resolver = std::make_shared<RecordingResolver>();
    resolver->refused = {"other.test", "127.0.0.1"};
    int ok_attempts = 0, failed_attempts = 0;
    auto options = test_options();
    options.resolver = resolver->hook(resolver);
    options.connect_observer = [&](bool ok) { ++(ok ? ok_attempts : failed_attempts); };
    auto client = make_client(options);
    auto port = std::to_string(server.port());
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = server.url("/ok", "upstream.test");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        CO_ASSERT((co_await res->read_all()).ok());
        // An IP literal is not exempt.
        req.url = server.url("/literal", "127.0.0.1");
        res = co_await client.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(res.error().is_connect());
        EXPECT_EQ(res.error().message,
                  "error connecting to http://127.0.0.1:" + port + "/literal: '127.0.0.1' is refused by the test policy");
        req.url = server.url("/name", "other.test");
        res = co_await client.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(res.error().is_connect());
    });
    std::vector<std::string> calls = {"upstream.test:" + port, "127.0.0.1:" + port, "other.test:" + port};
    EXPECT_EQ(resolver->calls, calls);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(ok_attempts, 1);
    EXPECT_EQ(failed_attempts, 2);
}

TEST(HttpClientResolver, ConnectTimeoutCoversResolutionAndProxyHandshake) {
    asio::io_context ctx;
    HttpServer server(ctx, echo_handler());
    SocksProxy socks(ctx, 5);
    socks.set_stall(true);
    auto resolver = std::make_shared<RecordingResolver>();
    int observed = 0;
    auto options = test_options();
    options.resolver = resolver->hook(resolver);
    options.connect_timeout = 200ms;
    options.connect_observer = [&](bool) { ++observed; };
    auto sport = std::to_string(socks.port());
    options.proxy = proxy("socks5://u:secret@127.0.0.1:" + sport);
    auto stalled_proxy = make_client(options);
    options.proxy.reset();
    auto stalled_hook = make_client(options);
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = server.url("/t", "upstream.test");
        auto res = co_await stalled_proxy.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_EQ(res.error().kind, Kind::ConnectTimeout);
        EXPECT_EQ(res.error().message,
                  "connecting to " + req.url + " via proxy socks5://***@127.0.0.1:" + sport + " timed out after 200ms");
        resolver->stall = true;
        res = co_await stalled_hook.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_EQ(res.error().kind, Kind::ConnectTimeout);
        EXPECT_TRUE(res.error().is_timeout());
    });
    EXPECT_EQ(observed, 0);  // attempts cut off by the timeout are not counted
    EXPECT_EQ(server.connections(), 0);
}

// --------------------------------------------------------------------------------------

TEST(HttpClientRedirects, CrossOriginHopsDropCredentials) {
    asio::io_context ctx;
    HttpServer target(ctx, echo_handler());
    auto landing = "http://other.test:" + std::to_string(target.port()) + "/landing";
    HttpServer origin(ctx, [&](const Request& req) -> awaitable<Reply> {
        auto reply = text_reply(307, "moved");
        if (req.target() == "/cross") reply.set(http::field::location, landing);
        if (req.target() == "/same") reply.set(http::field::location, "final?x=1");
        if (req.target() == "/final?x=1") reply = text_reply(200, "final");
        co_return reply;
    });
    auto resolver = std::make_shared<RecordingResolver>();
    auto options = test_options();
    options.resolver = resolver->hook(resolver);
    options.redirects.extra_sensitive_headers = {"X-Custom-Secret"};
    auto client = make_client(options);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer sk-1"}, {"x-api-key", "k2"},   {"Api-Key", "k3"},
        {"X-Goog-Api-Key", "k4"},         {"Proxy-Authorization", "Basic eA=="},
        {"Cookie", "session=1"},          {"x-custom-secret", "k5"}, {"X-Keep", "kept"},
    };
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.method = "POST";
        req.url = origin.url("/cross", "upstream.test");
        req.headers = headers;
        req.body = std::make_shared<const std::string>("payload");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(res->url(), landing);
        EXPECT_EQ(*(co_await res->read_all()), "POST /landing payload");  // 307 keeps method and body

        req.url = origin.url("/same", "upstream.test");
        res = co_await client.request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(*(co_await res->read_all()), "final");
    });
    ASSERT_EQ(target.requests().size(), 1u);
    const auto& hop = target.requests()[0];
    for (const auto& [name, value] : headers) {
        if (name == "X-Keep") {
            EXPECT_EQ(hop[name], "kept");
        } else {
            EXPECT_EQ(hop.count(name), 0u) << name << " crossed to another origin";
        }
    }
    EXPECT_EQ(hop[http::field::host], "other.test:" + std::to_string(target.port()));
    // Same origin: everything is kept.
    ASSERT_EQ(origin.requests().size(), 3u);
    EXPECT_EQ(origin.requests()[2][http::field::authorization], "Bearer sk-1");
    EXPECT_EQ(origin.requests()[2]["x-custom-secret"], "k5");
    // The new origin's name went through the hook.
    EXPECT_EQ(resolver->calls, (std::vector<std::string>{"upstream.test:" + std::to_string(origin.port()),
                                                         "other.test:" + std::to_string(target.port())}));
}

// A server that keeps each request head as the bytes that came (bodies by Content-Length)
// and answers each with `answer(target)`, a whole response.
HttpServer::RawHandler head_recorder(std::vector<std::string>& heads,
                                     std::function<std::string(const std::string&)> answer) {
    return [&heads, answer](tcp::socket& s) -> awaitable<void> {
        std::string buf;
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", tuple_awaitable);
            if (ec) co_return;
            std::string head = buf.substr(0, n);
            buf.erase(0, n);
            std::size_t length = 0;
            if (const auto at = head.find("Content-Length: "); at != std::string::npos)
                length = std::stoul(head.substr(at + 16));
            if (buf.size() < length) {
                auto [bec, got] = co_await asio::async_read(s, asio::dynamic_buffer(buf),
                                                            asio::transfer_exactly(length - buf.size()), tuple_awaitable);
                if (bec) co_return;
            }
            buf.erase(0, length);
            const std::size_t from = head.find(' ') + 1;
            const std::string target = head.substr(from, head.find(' ', from) - from);
            heads.push_back(std::move(head));
            const std::string reply = answer(target);
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(reply), tuple_awaitable);
            if (wec) co_return;
        }
    };
}

// A credential line goes out exactly as the same header at the front of `headers` would, and
// every redirect rule treats it as that header: dropped on a hop to another origin when its
// name is sensitive (or Host), kept on the same origin, dropped with the body when it is the
// content type. Each head, on every hop, is compared byte for byte; the refusals as well.
TEST(HttpClientRedirects, ACredentialLineGoesAndIsDroppedAsItsHeaderWould) {
    asio::io_context ctx;
    std::vector<std::string> origin_heads;
    std::vector<std::string> target_heads;
    const auto answer = [](std::string status, std::string location) {
        std::string head = "HTTP/1.1 " + status + "\r\n";
        if (!location.empty()) head += "Location: " + location + "\r\n";
        return head + "Content-Length: 2\r\n\r\nok";
    };
    HttpServer target(ctx, head_recorder(target_heads, [&](const std::string&) { return answer("200 OK", ""); }));
    const std::string landing = "http://other.test:" + std::to_string(target.port()) + "/landing";
    HttpServer origin(ctx, head_recorder(origin_heads, [&](const std::string& t) {
        if (t == "/cross") return answer("307 Temporary Redirect", landing);
        if (t == "/same") return answer("307 Temporary Redirect", "/final");
        if (t == "/see-other") return answer("303 See Other", "/final");
        return answer("200 OK", "");
    }));
    auto resolver = std::make_shared<RecordingResolver>();
    auto options = test_options();
    options.resolver = resolver->hook(resolver);
    options.redirects.extra_sensitive_headers = {"X-Custom-Secret"};
    auto client = make_client(options);

    struct Case {
        std::string_view name;
        std::string_view scheme;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"authorization", "Bearer ", "sk-1"}, {"x-api-key", "", "k2"},       {"Api-Key", "", "k3"},
        {"x-goog-api-key", "", "k4"},         {"X-Custom-Secret", "", "k5"}, {"x-not-secret", "Tok ", "k6"},
        {"host", "", "custom.test"},          {"content-type", "", "text/plain"},
        {"authorization", "Bearer ", std::string(48, 'k')},
    };
    const std::vector<std::string> paths = {"/plain", "/cross", "/same", "/see-other"};
    run(ctx, [&]() -> awaitable<void> {
        for (const auto& c : cases) {
            for (const auto& path : paths) {
                std::vector<std::string> heads[2];
                for (const bool as_line : {true, false}) {
                    HttpRequest req;
                    req.method = "POST";
                    req.url = origin.url(path, "upstream.test");
                    req.content_type = "application/json";
                    req.headers = {{"X-Keep", "kept"}, {"Cookie", "c=1"}};
                    if (as_line) {
                        req.credential = {c.name, c.scheme, c.key};
                    } else {
                        req.headers.insert(req.headers.begin(),
                                           {std::string(c.name), std::string(c.scheme) + c.key});
                    }
                    req.body = std::make_shared<const std::string>("payload");
                    origin_heads.clear();
                    target_heads.clear();
                    auto res = co_await client.request(req);
                    CO_ASSERT(res.ok());
                    EXPECT_EQ(*(co_await res->read_all()), "ok");
                    heads[as_line] = origin_heads;
                    heads[as_line].insert(heads[as_line].end(), target_heads.begin(), target_heads.end());
                }
                EXPECT_EQ(heads[true], heads[false]) << c.name << " " << path;
                EXPECT_EQ(heads[true].size(), path == "/plain" ? 1u : 2u) << c.name << " " << path;
                // The line was there to begin with.
                CO_ASSERT(!heads[true].empty());
                EXPECT_NE(heads[true][0].find(std::string(c.name) + ": " + std::string(c.scheme) + c.key + "\r\n"),
                          std::string::npos)
                    << heads[true][0];
            }
        }
        // Refused as the header would be, before anything is sent.
        const std::vector<Case> bad = {
            {"authorization", "Bearer ", "sk-\r\nx: 1"}, {"authorization", "B\n", "k"}, {"bad name", "", "k"},
            {"Content-Length", "", "5"},                {"transfer-encoding", "", "chunked"},
        };
        for (const auto& c : bad) {
            std::optional<std::string> refusals[2];
            for (const bool as_line : {true, false}) {
                HttpRequest req;
                req.url = origin.url("/plain");
                if (as_line) req.credential = {c.name, c.scheme, c.key};
                else req.headers = {{std::string(c.name), std::string(c.scheme) + c.key}};
                auto res = co_await client.request(req);
                CO_ASSERT(!res.ok());
                EXPECT_EQ(res.error().kind, Kind::InvalidRequest);
                refusals[as_line] = res.error().message;
            }
            EXPECT_EQ(refusals[true], refusals[false]) << c.name;
        }
    });
}

TEST(HttpClientRedirects, MethodRulesLimitAndOptOut) {
    asio::io_context ctx;
    HttpServer server(ctx, [](const Request& req) -> awaitable<Reply> {
        auto t = std::string(req.target());
        if (t == "/see-other") {
            auto r = text_reply(303, "");
            r.set(http::field::location, "/result");
            co_return r;
        }
        if (t.starts_with("/loop")) {
            auto r = text_reply(302, "");
            r.set(http::field::location, "/loop" + std::to_string(t.size()));
            co_return r;
        }
        if (t == "/no-location") co_return text_reply(301, "gone");
        co_return text_reply(200, std::string(req.method_string()) + " " + t + " [" + req.body() + "] ct=" +
                                      std::string(req[http::field::content_type]));
    });
    auto options = test_options();
    auto client = make_client(options);
    options.redirects.follow = false;
    auto not_following = make_client(options);
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.method = "POST";
        req.url = server.url("/see-other");
        req.headers = {{"Content-Type", "application/json"}};
        req.body = std::make_shared<const std::string>("{}");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(*(co_await res->read_all()), "GET /result [] ct=");
        // A content type given as a view goes with the body just the same.
        HttpRequest viewed = req;
        viewed.headers.clear();
        viewed.content_type = "application/json";
        res = co_await client.request(viewed);
        CO_ASSERT(res.ok());
        EXPECT_EQ(*(co_await res->read_all()), "GET /result [] ct=");

        req.url = server.url("/loop");
        res = co_await client.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_EQ(res.error().kind, Kind::TooManyRedirects);
        EXPECT_EQ(res.error().message, "too many redirects (more than 10) from " + server.url("/loop"));

        res = co_await not_following.request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(res->status(), 302u);

        req.url = server.url("/no-location");
        res = co_await client.request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(res->status(), 301u);
    });
    // 2 for each 303, the first request and 10 redirects of the loop, 1 unfollowed, 1 without Location.
    EXPECT_EQ(server.requests().size(), 2u + 2u + 11u + 1u + 1u);
}

}  // namespace
}  // namespace zarvex::test
