// The MCP proxy against MCP servers scripted over HTTP on loopback: the refusals in their
// order, what reaches the server (token, headers, path, query), how answers come back
// (JSON whole, event streams piece by piece), and that no path or redirect escapes.

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_context.hpp>

#include "core/config/loading.hpp"
#include "gateway/auth/key_digest.hpp"
#include "gateway/mcp/mcp_proxy.hpp"
#include "gateway/state/gateway_state.hpp"
#include "support/peers.hpp"
#include "support/provider_answers.hpp"
#include "support/scripted_provider.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::mcp;
namespace config = zarvex::core::config;
namespace http = zarvex::net::http;
using zarvex::test::ProviderScript;
using zarvex::test::ScriptedProvider;

namespace {

constexpr const char* kPepper = "pep";

std::string db_key(const std::string& key, const std::string& id, const std::string& org, const std::string& user) {
    return "[[db_virtual_keys]]\nkey_hash = \"" + auth::compute_key_digest(kPepper, key) + "\"\nid = \"" + id +
           "\"\norg_id = \"" + org + "\"\nuser_id = \"" + user + "\"\n";
}

std::string server(const std::string& id, const std::string& org, const std::string& slug, const std::string& url,
                   const std::string& transport = "streamable_http", const std::string& scopes = "[]") {
    return "[[mcp_servers]]\nid = \"" + id + "\"\norg_id = \"" + org + "\"\nslug = \"" + slug + "\"\nurl = \"" + url +
           "\"\ntransport = \"" + transport + "\"\nrequired_scopes = " + scopes + "\n";
}

std::string session(const std::string& id, const std::string& server_id, const std::string& user,
                    const std::string& token, const std::string& expires = "2999-01-01T00:00:00Z",
                    const std::string& scopes = "[]") {
    return "[[mcp_oauth_sessions]]\nid = \"" + id + "\"\nserver_id = \"" + server_id + "\"\nuser_id = \"" + user +
           "\"\nscopes = " + scopes + "\nexpires_at = " + expires + "\naccess_token = \"" + token + "\"\n";
}

struct Answer {
    unsigned status = 0;
    std::string body;
    std::vector<std::string> pieces;
    http::Fields headers;
};

struct McpFixture {
    boost::asio::io_context& io;
    state::GatewayState state;
    std::function<void()> on_piece;  // called as each streamed piece arrives

    McpFixture(boost::asio::io_context& ctx, const std::string& toml) : io(ctx) {
        auto cfg = config::parse_config(std::string("[server]\nkey_pepper = \"") + kPepper + "\"\n" + toml);
        EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().debug());
        state::GatewayStateOptions options;
        options.background = io.get_executor();
        state = state::build_gateway_state(*cfg, std::nullopt, options);
    }

    // One proxied request, its answer read to the end.
    Answer call(const std::string& key, const std::string& slug, std::optional<std::string> path = std::nullopt,
                std::optional<std::string> query = std::nullopt, std::string method = "POST", std::string body = "{}",
                std::vector<std::pair<std::string, std::string>> extra = {}) {
        http::Fields headers;
        if (!key.empty()) headers.insert("authorization", "Bearer " + key);
        for (const auto& [n, v] : extra) headers.insert(n, v);
        Answer out;
        zarvex::test::run(io, [&]() -> boost::asio::awaitable<void> {
            auto bytes = std::make_shared<const std::string>(body);
            http::Response r = co_await proxy_mcp_request(state, slug, path, method, query, headers, bytes);
            out.status = r.status_code();
            out.headers = r.headers();
            if (!r.is_streamed()) {
                out.body = r.body();
                co_return;
            }
            for (;;) {
                http::StreamItem item = co_await r.stream()->next();
                if (item.kind != http::StreamItem::Kind::Data) break;
                out.pieces.push_back(item.bytes);
                out.body += item.bytes;
                if (on_piece) on_piece();
            }
        });
        return out;
    }
};

std::string error_code_of(const std::string& body) {
    auto at = body.find("\"code\":\"");
    if (at == std::string::npos) return "";
    at += 8;
    return body.substr(at, body.find('"', at) - at);
}

std::optional<std::string> seen_header(const zarvex::test::SeenRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (boost::beast::iequals(n, name)) return v;
    return std::nullopt;
}

TEST(McpProxy, RefusalsInTheirOrder) {
    boost::asio::io_context io;
    const std::string url = "http://127.0.0.1:9/mcp";
    McpFixture f(io, db_key("sk-u1", "k1", "org-a", "u1") + db_key("sk-nouser", "k2", "org-a", "") +
                 db_key("sk-u2", "k3", "org-a", "u2") + db_key("sk-u3", "k4", "org-a", "u3") +
                 db_key("sk-u4", "k5", "org-a", "u4") + "[[virtual_keys]]\nkey = \"sk-file\"\n" +
                 server("s1", "org-a", "tools", url, "streamable_http", "[\"read\", \"write\"]") +
                 server("s2", "org-a", "ws", url, "websocket") + server("s3", "org-b", "theirs", url) +
                 session("o1", "s2", "u1", "t") +
                 // u1 on tools: the later session wins, and it has expired.
                 session("o2", "s1", "u1", "t", "2999-01-01T00:00:00Z", "[\"read\", \"write\"]") +
                 session("o3", "s1", "u1", "t", "2000-01-01T00:00:00Z", "[\"read\", \"write\"]") +
                 session("o4", "s1", "u2", "t", "2999-01-01T00:00:00Z", "[\"read\"]") +
                 session("o5", "s1", "u3", "t", "2999-01-01T00:00:00Z", "[\"Read\", \"write\"]"));
    struct Case {
        const char* key;
        const char* slug;
        unsigned status;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"", "tools", 401, ""},  // the ordinary "missing api key" of the key check
        {"sk-wrong", "tools", 401, ""},
        {"sk-file", "tools", 403, "mcp_owner_required"},
        {"sk-nouser", "tools", 403, "mcp_owner_required"},
        {"sk-u1", "theirs", 404, "mcp_server_not_found"},  // another organisation's server
        {"sk-u1", "ws", 400, "mcp_transport_unsupported"},  // even with a valid session
        {"sk-u4", "tools", 403, "mcp_session_unauthorized"},
        {"sk-u1", "tools", 403, "mcp_session_expired"},
        {"sk-u2", "tools", 403, "mcp_scope_denied"},
        {"sk-u3", "tools", 403, "mcp_scope_denied"},  // scopes compare case-sensitively
    };
    for (const auto& c : cases) {
        const Answer a = f.call(c.key, c.slug);
        EXPECT_EQ(a.status, c.status) << c.key << " " << c.slug << " " << a.body;
        EXPECT_EQ(error_code_of(a.body), c.code) << c.key << " " << c.slug << " " << a.body;
    }
    const Answer ws = f.call("sk-u1", "ws");
    EXPECT_NE(ws.body.find("MCP server 'ws' uses transport 'websocket', which is not available on the HTTP proxy path"),
              std::string::npos);
    EXPECT_EQ(f.call("", "tools").body,
              "{\"error\":{\"code\":null,\"message\":\"missing api key\",\"param\":null,\"type\":\"authentication_error\"}}");
}

TEST(McpProxy, NoVirtualKeysMeansKeyRequired) {
    boost::asio::io_context io;
    McpFixture f(io, "");
    const Answer a = f.call("anything", "tools");
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.body,
              "{\"error\":{\"code\":\"mcp_key_required\",\"message\":\"MCP proxy requires a virtual key\",\"param\":null,"
              "\"type\":\"authentication_error\"}}");
}

// One user's key on one server with a live session; the server's URL is set per test.
std::string owned_server(const std::string& url) {
    return db_key("sk-u1", "k1", "org-a", "u1") + server("s1", "org-a", "tools", url, "streamable_http", "[\"read\"]") +
           session("o1", "s1", "u1", "tok-123", "2999-01-01T00:00:00Z", "[\"write\", \"read\", \"admin\"]");
}

TEST(McpProxy, ForwardsWithTheSessionTokenAndStripsClientCredentials) {
    boost::asio::io_context io;
    ScriptedProvider mcp(io);
    ProviderScript script;
    script.pieces = {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"};
    script.headers = {{"mcp-session-id", "m-1"}, {"set-cookie", "a=b"}};
    mcp.set_script(script);
    McpFixture f(io, owned_server(mcp.base("/base/?x=2")));
    const Answer a = f.call("sk-u1", "tools", "messages/", "a=1", "POST", "{\"jsonrpc\":\"2.0\"}",
                            {{"x-api-key", "sk-u1"}, {"api-key", "k"}, {"cookie", "c=1"}, {"accept", "text/event-stream"},
                             {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                             {"mcp-session-id", "m-1"}, {"connection", "x-drop"}});
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
    EXPECT_EQ(a.headers["mcp-session-id"], "m-1");
    EXPECT_EQ(a.headers.count("content-length"), 0u);
    ASSERT_EQ(mcp.seen().size(), 1u);
    const auto& seen = mcp.seen().front();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/base/messages/?x=2&a=1");  // the configured query first, the trailing slash kept
    EXPECT_EQ(seen.body, "{\"jsonrpc\":\"2.0\"}");
    EXPECT_EQ(seen_header(seen, "authorization"), std::optional<std::string>("Bearer tok-123"));
    for (const char* gone : {"x-api-key", "api-key", "cookie", "connection"})
        EXPECT_FALSE(seen_header(seen, gone)) << gone;
    EXPECT_EQ(seen_header(seen, "accept"), std::optional<std::string>("text/event-stream"));
    EXPECT_TRUE(seen_header(seen, "traceparent"));
    EXPECT_EQ(seen_header(seen, "mcp-session-id"), std::optional<std::string>("m-1"));
}

TEST(McpProxy, EventStreamsArriveEventByEvent) {
    boost::asio::io_context io;
    ScriptedProvider mcp(io);
    ProviderScript script;
    script.act = ProviderScript::Act::stream;
    script.content_type = "text/event-stream";
    script.pieces = {"event: message\ndata: {\"id\":1}\n\n", "event: message\ndata: {\"id\":2}\n\n"};
    script.gap = std::chrono::milliseconds(50);
    mcp.set_script(script);
    McpFixture f(io, owned_server(mcp.base("/sse")));
    const Answer a = f.call("sk-u1", "tools", std::nullopt, std::nullopt, "GET", "");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers["content-type"], "text/event-stream");
    EXPECT_EQ(a.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(a.pieces, script.pieces);
    EXPECT_EQ(mcp.seen().front().target, "/sse");
}

// A server that writes each event (its chunk's size line and data apart) only once the
// client has the one before: each arrives while the server still holds back the next.
TEST(McpProxy, EachEventArrivesBeforeTheServerWritesTheNext) {
    boost::asio::io_context io;
    ScriptedProvider mcp(io);
    const std::vector<std::string> events = {"event: message\ndata: {\"id\":1}\n\n",
                                             "event: message\ndata: {\"id\":2}\n\n",
                                             "event: message\ndata: {\"id\":3}\n\n"};
    mcp.set_script(zarvex::test::lockstep_stream(events));
    McpFixture f(io, owned_server(mcp.base("/sse")));
    f.on_piece = [&] { mcp.release(); };
    const Answer a = f.call("sk-u1", "tools", std::nullopt, std::nullopt, "GET", "");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.pieces, events);
}

TEST(McpProxy, ServerErrorsAreRelayedAndMissingTypeIsJson) {
    boost::asio::io_context io;
    zarvex::test::HttpServer plain(io, [](const zarvex::test::Request&) -> boost::asio::awaitable<zarvex::test::Reply> {
        zarvex::test::Reply r;
        r.result(500);
        r.body() = "broken";
        r.prepare_payload();
        co_return r;
    });
    McpFixture f(io, owned_server(plain.url("/")));
    const Answer a = f.call("sk-u1", "tools");
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(a.body, "broken");
    EXPECT_EQ(a.headers["content-type"], "application/json");
}

// Nothing the client writes in the path leaves the server's base path, and its "%" stays
// a literal percent (no second decoding on the server).
TEST(McpProxy, PathsStayBelowTheBase) {
    struct Case {
        const char* decoded;  // as the router hands it over
        const char* target;
    };
    const std::vector<Case> cases = {
        {"../../other", "https://h/base/other"},
        {"a/../../b", "https://h/base/b"},
        {"..\\..\\etc", "https://h/base/etc"},
        {"%2e%2e/%2e%2e/x", "https://h/base/%252e%252e/%252e%252e/x"},
        {"a?b#c", "https://h/base/a%3Fb%23c"},
        {"//lead", "https://h/base/lead"},
        {"..", "https://h/base/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(join_mcp_url("https://h/base/", std::string_view(c.decoded), std::nullopt), c.target) << c.decoded;
    EXPECT_EQ(join_mcp_url("https://host/mcp/", std::string_view("messages"), std::nullopt), "https://host/mcp/messages");
    EXPECT_EQ(join_mcp_url("https://host", std::string_view("v1/tools"), std::nullopt), "https://host/v1/tools");
    EXPECT_EQ(join_mcp_url("https://host/p?x=2", std::nullopt, std::string_view("a=1")), "https://host/p?x=2&a=1");
    EXPECT_EQ(join_mcp_url("https://host/p", std::nullopt, std::string_view("")), "https://host/p");
    EXPECT_FALSE(join_mcp_url("not a url", std::nullopt, std::nullopt));
}

TEST(McpProxy, RedirectsAreNotFollowedWithTheToken) {
    boost::asio::io_context io;
    ScriptedProvider elsewhere(io);
    ScriptedProvider mcp(io);
    ProviderScript redirect;
    redirect.status = 307;
    redirect.headers = {{"location", elsewhere.base("/steal")}};
    mcp.set_script(redirect);
    McpFixture f(io, owned_server(mcp.base("/mcp")));
    const Answer a = f.call("sk-u1", "tools");
    EXPECT_EQ(a.status, 307u);
    EXPECT_TRUE(elsewhere.seen().empty());
}

TEST(McpProxy, UpstreamFailuresShowNoCredentials) {
    boost::asio::io_context io;
    std::uint16_t closed = 0;
    {
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed = a.local_endpoint().port();
    }
    McpFixture f(io, owned_server("http://user:secret@127.0.0.1:" + std::to_string(closed) + "/mcp?key=hidden"));
    const Answer a = f.call("sk-u1", "tools");
    EXPECT_EQ(a.status, 502u);
    EXPECT_EQ(error_code_of(a.body), "mcp_upstream_error");
    EXPECT_NE(a.body.find("MCP upstream request failed: upstream error: "), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("hidden"), std::string::npos) << a.body;

    McpFixture bad(io, owned_server("::not a url"));
    const Answer b = bad.call("sk-u1", "tools");
    EXPECT_EQ(b.status, 502u);
    EXPECT_EQ(error_code_of(b.body), "mcp_server_invalid");
}

}  // namespace
