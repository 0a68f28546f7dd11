// The real `zarvex gateway` serving its pass-through routes: a realtime session relayed to a
// provider scripted as a WebSocket server, an MCP call reaching a scripted MCP server with
// the stored session's token, and /admin/* reaching a scripted control plane under /api/v1/.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "gateway/auth/key_digest.hpp"
#include "gateway/realtime/realtime_peers.hpp"
#include "integration/gateway_fixture.hpp"
#include "support/raw_http.hpp"

using namespace std::chrono_literals;
namespace http = zarvex::net::http;
namespace zt = zarvex::test;
namespace realtime = zarvex::test::realtime;

namespace {

// Answers every request with 200 and "METHOD target auth=<authorization>".
class EchoPeer {
public:
    EchoPeer() : runtime_(realtime::small_runtime()) {
        http::Router router;
        auto answer = [](http::Request& req) -> boost::asio::awaitable<http::Response> {
            co_return http::Response::json(http::Status::ok,
                                           "{\"seen\":\"" + std::string(req.method_name()) + " " +
                                               std::string(req.target()) + " auth=" +
                                               std::string(req.header("authorization").value_or("-")) + "\"}");
        };
        // One catch-all route for every method, so a test can read back the exact path and
        // credentials the gateway forwarded.
        router.any("/{*rest}", answer);
        server_ = std::make_unique<http::Server>(runtime_, std::move(router));
        // Port 0 lets the system pick a free port, so two peers can run side by side. base() reads
        // the chosen port back from the listening socket.
        if (!server_->listen({boost::asio::ip::make_address("127.0.0.1"), 0})) throw std::runtime_error("listen");
        server_->start();
        runtime_.start();
    }
    ~EchoPeer() {
        // The runtime's work has ended once wait() returns, and only then are the members
        // destroyed.
        runtime_.request_stop();
        runtime_.wait();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port()); }

private:
    // Declared before server_, which is built on it, and therefore destroyed after it.
    zarvex::net::Runtime runtime_;
    std::unique_ptr<http::Server> server_;
};

TEST(PassthroughRun, RealtimeMcpAndAdminThroughTheBinary) {
    const auto dir = std::filesystem::temp_directory_path() / ("zarvex-pt-" + zarvex::core::random_hex(8));
    std::filesystem::create_directories(dir);
    // The three peers are declared before the gateway, so they outlive it and their addresses can
    // go into its configuration.
    realtime::RealtimeProvider provider;
    EchoPeer mcp;
    EchoPeer control;
    // The pepper must equal key_pepper in the configuration below, or the digest would not match
    // and sk-user would be an unknown key.
    const std::string digest = zarvex::gateway::auth::compute_key_digest("pep", "sk-user");
    // The records form a chain: sk-user resolves to k1, which carries org and u1. The server s1
    // belongs to org under the slug tools, and the session o1 joins s1 and u1, which leads to
    // tok-9.
    const std::string toml =
        "[server]\nkey_pepper = \"pep\"\n"
        "[[providers]]\nname = \"rt\"\nkind = \"openai\"\napi_base = \"" + provider.base() + "\"\napi_key = \"sk-up\"\n"
        "[[routes]]\nmodel = \"echo\"\ntargets = [{ provider = \"rt\" }]\n"
        "[[db_virtual_keys]]\nkey_hash = \"" + digest + "\"\nid = \"k1\"\norg_id = \"org\"\nuser_id = \"u1\"\n"
        "[[mcp_servers]]\nid = \"s1\"\norg_id = \"org\"\nslug = \"tools\"\nurl = \"" + mcp.base() + "/mcp\"\n"
        "transport = \"sse\"\n"
        "[[mcp_oauth_sessions]]\nid = \"o1\"\nserver_id = \"s1\"\nuser_id = \"u1\"\nexpires_at = 2999-01-01T00:00:00Z\n"
        "access_token = \"tok-9\"\n";
    const auto path = dir / "zarvex.toml";
    std::ofstream(path) << toml;
    const std::uint16_t port = zt::free_loopback_port();
    // The admin address is given with a trailing slash, and the path expected at the control peer
    // still has single slashes.
    zt::GatewayProcess gw(dir, {"--config", path.string(), "--host", "127.0.0.1", "--port", std::to_string(port),
                            "--admin-url", control.base() + "/"},
                      {});
    ASSERT_TRUE(zt::eventually([&] { return zt::http_get(port, "/healthz", 500ms).has_value(); })) << gw.log();
    EXPECT_TRUE(gw.log_has("admin api enabled: /admin/* proxies to the control plane"));

    boost::asio::io_context io;
    std::string echoed;
    zt::run(io, [&]() -> boost::asio::awaitable<void> {
        std::vector<std::pair<std::string, std::string>> headers;
        headers.emplace_back("authorization", "Bearer sk-user");
        auto opened = co_await realtime::open_session(port, "echo", headers);
        CO_ASSERT(opened.ok());
        http::WebSocket ws = std::move(*opened);
        co_await ws.send(http::WsMessage::text("hello"));
        auto ev = co_await ws.receive();
        // Any other event leaves echoed empty, so the comparison after the coroutine fails.
        if (ev.kind == http::WsEvent::Kind::Message) echoed = ev.message.data;
        co_await ws.send(http::WsMessage::close_frame());
    });
    EXPECT_EQ(echoed, "hello");
    // The provider handles the close on its own schedule, so its log is polled and not read once.
    EXPECT_TRUE(zt::eventually([&] { return provider.log().has("close none"); }));

    // The slug is replaced by the server's own URL: /mcp/tools/messages becomes /mcp/messages with
    // the query kept. The caller's key is swapped for the session's token, tok-9.
    const zt::RawReply m = zt::raw_request(port, "POST", "/mcp/tools/messages?session=1",
                                   {"Authorization: Bearer sk-user", "Content-Type: application/json"}, "{}");
    EXPECT_EQ(m.status, 200) << m.body;
    EXPECT_EQ(m.body, "{\"seen\":\"POST /mcp/messages?session=1 auth=Bearer tok-9\"}");

    // The first .. cancels config and the other two have nothing left to remove, so the path stays
    // under /api/v1/ and does not become /internal/snapshot. Unlike the MCP call, the caller's
    // Authorization header is passed on unchanged.
    const zt::RawReply a = zt::raw_request(port, "GET", "/admin/config/../../../internal/snapshot", {"Authorization: Bearer adm"});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"seen\":\"GET /api/v1/internal/snapshot auth=Bearer adm\"}");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
