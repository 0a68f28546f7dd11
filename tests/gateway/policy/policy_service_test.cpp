// The shared calling convention of the policy services against real loopback servers:
// tenant object, content preview, headers and authentication, the attempt loop, decisions
// read from 2xx replies, and the per-attempt timeout over the whole exchange.

#include "gateway/policy/policy_service.hpp"

#include <gtest/gtest.h>

#include "gateway/policy/policy_peer.hpp"

namespace zarvex::test {
namespace {

using namespace std::chrono_literals;
using core::config::WebhookAuth;
using core::json::Value;
using gateway::policy::build_tenant_scope;
using gateway::policy::call_for_decision;
using gateway::policy::call_policy_service;
using gateway::policy::PolicyCall;
using gateway::policy::PolicyReplyReader;
using gateway::policy::policy_client;
using gateway::policy::PolicyService;
using gateway::policy::serialize_tenant_scope;
using gateway::policy::write_policy_content;

// The member "first" is written ahead of the tenant, so the expected text also shows that the
// tenant joins an object already begun, with its comma.
std::string tenant_text(const gateway::policy::TenantScope& t) {
    core::json::TextWriter w;
    w.begin_object();
    w.key("first").string("x");
    serialize_tenant_scope(w, t);
    w.end_object();
    return std::move(w).text();
}

TEST(PolicyTenant, MembersInOrderOnlyWhenPresent) {
    struct Case {
        std::string org, team, project, key, expect;
    };
    // Empty parts are left out, yet four empty parts still give "tenant":{}. The last row has a
    // quote in the team name, which must come out escaped.
    const std::vector<Case> cases = {
        {"o1", "", "p1", "k1", R"({"first":"x","tenant":{"org":"o1","project":"p1","key":"k1"}})"},
        {"", "", "", "", R"({"first":"x","tenant":{}})"},
        {"o", "t", "p", "k", R"({"first":"x","tenant":{"org":"o","team":"t","project":"p","key":"k"}})"},
        {"", "t\"", "", "", R"({"first":"x","tenant":{"team":"t\""}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tenant_text(build_tenant_scope(c.org, c.team, c.project, c.key)), c.expect) << c.expect;
}

// Builds the preview under the limit, then writes its members into an open object, because
// write_policy_content adds members and not a whole value.
std::string content_text(const Value& v, std::uint64_t limit) {
    const auto preview = core::config::build_content_preview(v, limit);
    core::json::TextWriter w;
    w.begin_object();
    write_policy_content(w, preview);
    w.end_object();
    return std::move(w).text();
}

TEST(PolicyContent, PreviewAtTheLimit) {
    const Value body = Value::parse(R"({"a":"bcdef"})");  // 13 bytes compact
    // A limit equal to the length keeps the content as JSON. One less cuts the closing brace, so
    // the 12 bytes left travel as an escaped string, with "truncated" ahead of it.
    EXPECT_EQ(content_text(body, 13), R"({"content":{"a":"bcdef"}})");
    EXPECT_EQ(content_text(body, 12), R"({"truncated":true,"content":"{\"a\":\"bcdef\""})");
    // Characters, not bytes, are kept: 3 characters of "é" text are 6 bytes (plus the quote).
    const Value wide = Value("ééééé");
    EXPECT_EQ(content_text(wide, 4), "{\"truncated\":true,\"content\":\"\\\"ééé\"}");
}

TEST(PolicyClients, OnePerServiceAndProcess) {
    const auto* webhook = policy_client(PolicyService::Webhook);
    ASSERT_NE(webhook, nullptr);
    // Two lookups of one service must give the same pointer, while different services must give
    // different ones.
    EXPECT_EQ(webhook, policy_client(PolicyService::Webhook));
    EXPECT_NE(webhook, policy_client(PolicyService::Pii));
    EXPECT_NE(policy_client(PolicyService::Pii), policy_client(PolicyService::Plugins));
    // Compared as a whole list, so adding or renaming a header there fails the test.
    const auto& sensitive = webhook->options().redirects.extra_sensitive_headers;
    EXPECT_EQ(sensitive, std::vector<std::string>{"X-Zarvex-Guardrail-Secret"});
}

// Members outlive the calls made in a test, which matters because a PolicyCall points at the
// client and the auth setting rather than owning them. GoogleTest builds a new fixture for each
// test, so auth starts out empty.
struct CallFixture : ::testing::Test {
    asio::io_context ctx;
    net::HttpClient client = policy_test_client();
    std::optional<core::config::WebhookAuth> auth;

    PolicyCall call(const std::string& url, std::uint32_t attempts = 1, std::uint64_t timeout_ms = 2000) {
        PolicyCall c;
        c.client = &client;
        // The copy in url_text lives as long as the fixture, whereas the argument may be a
        // temporary such as peer.url(). The next call() overwrites it, so calls are made one after
        // another.
        c.url = url_text = url;
        c.timeout_ms = timeout_ms;
        c.attempts = attempts;
        c.auth = &auth;
        c.trace_id = "req-1";
        c.body = std::make_shared<const std::string>(R"({"content":1})");
        return c;
    }
    std::string url_text;
};

TEST_F(CallFixture, HeadersBodyAndTrimmedUrl) {
    PolicyPeer peer(ctx);
    const ScopedEnv token("ZX_POLICY_TOKEN", "tok-123");
    // The setting takes the variable's name; the token itself comes from the environment, as the
    // Authorization check below shows.
    auth = WebhookAuth::bearer("ZX_POLICY_TOKEN");
    run(ctx, [&]() -> awaitable<void> {
        // Spaces, a tab and a newline surround the address; the request still arrives at the
        // target /check.
        auto c = call("  \t" + peer.url() + " \n");
        auto decision = co_await call_for_decision(c);
        CO_ASSERT(decision.has_value());
        EXPECT_EQ(decision->action, core::config::WebhookDecision::Action::Allow);
    });
    ASSERT_EQ(peer.calls(), 1u);
    EXPECT_EQ(peer.request().method(), http::verb::post);
    EXPECT_EQ(peer.request().target(), "/check");
    EXPECT_EQ(peer.body(), R"({"content":1})");
    EXPECT_EQ(peer.header("content-type"), "application/json");
    EXPECT_EQ(peer.header("x-zarvex-trace-id"), "req-1");
    EXPECT_EQ(peer.header("authorization"), "Bearer tok-123");
    EXPECT_EQ(peer.header("x-zarvex-guardrail-secret"), std::nullopt);
}

TEST_F(CallFixture, AuthenticationForms) {
    struct Case {
        std::string label;
        std::optional<WebhookAuth> auth;
        std::optional<std::string> env_value;  // none: unset
        bool sent;                             // a request reached the service
        std::optional<std::string> authorization;
        std::optional<std::string> secret;
    };
    // An unset variable does not stop the call, it only leaves the header out, whereas an empty
    // one still sends the scheme. A tab inside a secret passes, but the bytes 0x01 and 0x7f end
    // the call before a request is made. The literal "a\x01" "b" is split because "\x01b" would be
    // read as one hex escape.
    const std::vector<Case> cases = {
        {"no auth", std::nullopt, "x", true, std::nullopt, std::nullopt},
        {"bearer unset", WebhookAuth::bearer("ZX_POLICY_AUTH"), std::nullopt, true, std::nullopt, std::nullopt},
        {"bearer", WebhookAuth::bearer("ZX_POLICY_AUTH"), "abc", true, "Bearer abc", std::nullopt},
        // "Bearer " is sent; the server's parser strips the trailing space.
        {"bearer empty", WebhookAuth::bearer("ZX_POLICY_AUTH"), "", true, "Bearer", std::nullopt},
        {"secret", WebhookAuth::shared_secret("ZX_POLICY_AUTH"), "s3 cr\tet", true, std::nullopt, "s3 cr\tet"},
        {"secret with a control byte", WebhookAuth::shared_secret("ZX_POLICY_AUTH"), "a\x01" "b", false, {}, {}},
        {"bearer with DEL", WebhookAuth::bearer("ZX_POLICY_AUTH"), "a\x7f", false, {}, {}},
    };
    for (const auto& c : cases) {
        PolicyPeer peer(ctx);
        auth = c.auth;
        if (c.env_value) {
            ::setenv("ZX_POLICY_AUTH", c.env_value->c_str(), 1);
        } else {
            ::unsetenv("ZX_POLICY_AUTH");
        }
        bool ok = false;
        run(ctx, [&]() -> awaitable<void> {
            auto decision = co_await call_for_decision(call(peer.url()));
            ok = decision.has_value();
        });
        // The peer's default script allows, so a decision exists exactly when the request was
        // sent.
        EXPECT_EQ(ok, c.sent) << c.label;
        ASSERT_EQ(peer.calls(), c.sent ? 1u : 0u) << c.label;
        // Without a request, header() would throw from at(0).
        if (!c.sent) continue;
        EXPECT_EQ(peer.header("authorization"), c.authorization) << c.label;
        EXPECT_EQ(peer.header("x-zarvex-guardrail-secret"), c.secret) << c.label;
    }
    ::unsetenv("ZX_POLICY_AUTH");
}

TEST_F(CallFixture, AttemptLoopAgainstFaults) {
    using Action = core::config::WebhookDecision::Action;
    // Where the first step is a 2xx, the second is a block, so a wrong retry would show both as
    // Block and as two calls. A single step repeats, which is how one 503 serves three attempts.
    // The 301 row carries an allow body, yet yields no decision.
    struct Case {
        std::string label;
        std::vector<Step> script;
        std::uint32_t attempts;
        std::optional<Action> decision;  // none: every attempt failed
        std::size_t calls;
    };
    // A 2xx reply ends the loop whatever its body: one that is no decision is an allow.
    const std::vector<Case> cases = {
        {"500 then 200", {status(500), reply(kBlock)}, 2, Action::Block, 2},
        {"always 503", {status(503)}, 3, std::nullopt, 3},
        {"garbage", {reply(kGarbage), reply(kBlock)}, 2, Action::Allow, 1},
        {"empty body", {reply(""), reply(kBlock)}, 2, Action::Allow, 1},
        {"second value after the decision", {reply(kBlock + " {}"), reply(kBlock)}, 2, Action::Allow, 1},
        {"transform without content", {reply(R"({"action":"transform"})"), reply(kBlock)}, 2, Action::Allow, 1},
        {"204 without a body", {Step{204, "", {}}, reply(kBlock)}, 2, Action::Allow, 1},
        {"301 is not a reply", {Step{301, kAllow, {}}}, 1, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        PolicyPeer peer(ctx, c.script);
        std::optional<Action> got;
        run(ctx, [&]() -> awaitable<void> {
            auto decision = co_await call_for_decision(call(peer.url(), c.attempts));
            if (decision) got = decision->action;
        });
        EXPECT_EQ(got, c.decision) << c.label;
        EXPECT_EQ(peer.calls(), c.calls) << c.label;
    }
}

TEST_F(CallFixture, RefusedConnectionFailsEveryAttempt) {
    const auto url = refused_url();
    // Starts true, so the check also proves that the coroutine reached the assignment.
    bool ok = true;
    run(ctx, [&]() -> awaitable<void> {
        auto decision = co_await call_for_decision(call(url, 3));
        ok = decision.has_value();
    });
    EXPECT_FALSE(ok);
}

TEST_F(CallFixture, TimeoutBoundsHeadAndBody) {
    // A slow head, then a server that sends its head at once and stalls in the body.
    PolicyPeer slow_peer(ctx, {slow(kAllow, 3000ms)});
    // Announces 100 body bytes and sends 10, so the client has a complete head and a partial body
    // when the server goes quiet. A timeout that ended with the head would leave the client
    // waiting for the rest.
    HttpServer stalled(ctx, [](tcp::socket& sock) -> awaitable<void> {
        beast::flat_buffer buffer;
        Request req;
        co_await http::async_read(sock, buffer, req, tuple_awaitable);
        const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"action\":";
        co_await asio::async_write(sock, asio::buffer(head), tuple_awaitable);
        co_await sleep_for(5000ms);
    });
    for (const auto& url : {slow_peer.url(), stalled.url("/check")}) {
        bool ok = true;
        const auto start = std::chrono::steady_clock::now();
        run(ctx, [&]() -> awaitable<void> {
            // The slow head would arrive after 3000 ms, so finishing within the 2500 ms checked
            // below proves that the client gave up by itself.
            auto decision = co_await call_for_decision(call(url, 2, 150));
            ok = decision.has_value();
        });
        EXPECT_FALSE(ok) << url;
        // Two attempts of 150 ms each, far below the server's delay.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << url;
    }
    // A count of two shows that an attempt that timed out is retried like a failed reply.
    EXPECT_EQ(slow_peer.calls(), 2u);
}

TEST_F(CallFixture, NoClientFailsWithoutSending) {
    PolicyPeer peer(ctx);
    bool ok = true;
    run(ctx, [&]() -> awaitable<void> {
        auto c = call(peer.url(), 2);
        c.client = nullptr;
        // Accepts whatever reply it is given, so a false result cannot come from the reader.
        const PolicyReplyReader accept_all = [](std::string_view) { return true; };
        ok = co_await call_policy_service(c, accept_all);
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(peer.calls(), 0u);
}

}  // namespace
}  // namespace zarvex::test
