// The admin pass-through on a real listener against a control plane scripted over HTTP:
// what is forwarded (method, path below /api/v1/, query, two headers, body), what comes
// back (status, content type, body), and that no path climbs out of /api/v1/.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "gateway/server/admin_passthrough.hpp"
#include "net/http/server.hpp"
#include "net/runtime/runtime.hpp"
#include "support/raw_http.hpp"
#include "support/scripted_provider.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::server;
namespace http = zarvex::net::http;
using zarvex::test::ProviderScript;
using zarvex::test::raw_request;
using zarvex::test::RawReply;
using zarvex::test::ScriptedProvider;

namespace {

// The scripted control plane on a thread of its own.
struct ControlPlane {
    boost::asio::io_context io;
    // Keeps io.run() from returning while no connection or timer is pending; without it the thread
    // could end before the first request arrives.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    ScriptedProvider cp{io};
    // Declared last because members are built in order: the thread runs io at once, so the
    // context, the work guard and the provider must already exist.
    std::thread thread{[this] { io.run(); }};
    // The join has to come before the members go, since the thread still uses them and destroying
    // a joinable std::thread terminates the process. stop() makes run() return even if connections
    // are still open.
    ~ControlPlane() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// The admin router alone on loopback (none of the data plane's layers).
struct AdminListener {
    // Declared before the server, which is built on it, so the server is destroyed first.
    zarvex::net::Runtime runtime;
    std::unique_ptr<http::Server> server;

    explicit AdminListener(const std::string& admin_url) : runtime(options()) {
        server = std::make_unique<http::Server>(runtime, build_admin_router(admin_url));
        // Port 0 lets the system pick a free port, so listeners don't collide; port() reads the
        // chosen one back.
        auto ok = server->listen({boost::asio::ip::make_address("127.0.0.1"), 0});
        if (!ok) throw std::runtime_error("listen failed");
        server->start();
        runtime.start();
    }
    ~AdminListener() {
        runtime.request_stop();
        runtime.wait();
    }
    static zarvex::net::RuntimeOptions options() {
        zarvex::net::RuntimeOptions o;
        o.workers = 1;
        o.blocking_threads = 1;
        o.shutdown_grace = std::chrono::milliseconds(300);
        return o;
    }
    std::uint16_t port() const { return server->local_endpoint().port(); }
};

// Names are compared without regard to case and the first match wins. An absent header gives
// nullopt, which keeps it apart from one sent with an empty value.
std::optional<std::string> seen_header(const zarvex::test::SeenRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (boost::beast::iequals(n, name)) return v;
    return std::nullopt;
}

TEST(AdminPassthrough, ForwardsBelowApiV1WithTwoHeaders) {
    ControlPlane cp;
    ProviderScript script;
    script.status = 201;
    script.content_type = "application/json; charset=utf-8";
    // Neither of these two headers may reach the client: of the control plane's answer, the
    // status, the content type and the body are relayed.
    script.headers = {{"cache-control", "no-store"}, {"access-control-allow-origin", "*"}};
    script.pieces = {"{\"ok\":true}"};
    cp.cp.set_script(script);
    AdminListener admin(cp.cp.base() + "//");  // trailing slashes make no difference
    const RawReply r = raw_request(admin.port(), "PATCH", "/admin/config/problems?x=1",
                                   {"Authorization: Bearer admin-tok", "X-Api-Key: sk-1", "Cookie: c=1",
                                    "Accept: text/html", "Content-Type: application/json"},
                                   "{\"a\":1}");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/json; charset=utf-8"));
    EXPECT_FALSE(r.header("cache-control"));
    EXPECT_FALSE(r.header("access-control-allow-origin"));
    EXPECT_FALSE(r.header("x-request-id"));  // no data-plane layers
    // An ASSERT, not an EXPECT, because front() on an empty list would be undefined.
    ASSERT_EQ(cp.cp.seen().size(), 1u);
    const auto& seen = cp.cp.seen().front();
    EXPECT_EQ(seen.method, "PATCH");
    EXPECT_EQ(seen.target, "/api/v1/config/problems?x=1");
    EXPECT_EQ(seen.body, "{\"a\":1}");
    EXPECT_EQ(seen_header(seen, "authorization"), std::optional<std::string>("Bearer admin-tok"));
    EXPECT_EQ(seen_header(seen, "content-type"), std::optional<std::string>("application/json"));
    // The client did send all three, so finding them missing shows that they were dropped on the
    // way.
    for (const char* gone : {"x-api-key", "cookie", "accept"}) EXPECT_FALSE(seen_header(seen, gone)) << gone;
}

TEST(AdminPassthrough, PathsNeverClimbAboveApiV1) {
    ControlPlane cp;
    AdminListener admin(cp.cp.base());
    struct Case {
        const char* request;
        const char* reaches;
    };
    // The path is decoded once, split at slashes and backslashes, then its dot segments are
    // resolved. In "a/../../../internal/snapshot" the first ".." removes "a" and the other two
    // find nothing left to remove, which leaves "internal/snapshot". "%252e" decodes to a literal
    // "%2e" and is encoded again, "%3F" stays encoded so that it starts no query, and a bare "?"
    // survives as an empty query.
    const std::vector<Case> cases = {
        {"/admin/health%2Fuptime", "/api/v1/health/uptime"},
        {"/admin/a/../../../internal/snapshot", "/api/v1/internal/snapshot"},
        {"/admin/%2e%2e/%2e%2e/internal/snapshot", "/api/v1/internal/snapshot"},
        {"/admin/..%2F..%2Finternal", "/api/v1/internal"},
        {"/admin/..%5C..%5Cinternal", "/api/v1/internal"},
        {"/admin/%252e%252e/x", "/api/v1/%252e%252e/x"},  // a literal "%2e%2e" segment
        {"/admin/a%3Fb", "/api/v1/a%3Fb"},
        {"/admin/config?", "/api/v1/config?"},
        {"/admin/config", "/api/v1/config"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the count of one and front() below belong to this request.
        cp.cp.clear_seen();
        const RawReply r = raw_request(admin.port(), "GET", c.request);
        EXPECT_EQ(r.status, 200) << c.request;
        ASSERT_EQ(cp.cp.seen().size(), 1u) << c.request;
        EXPECT_EQ(cp.cp.seen().front().target, c.reaches) << c.request;
    }
}

TEST(AdminPassthrough, ContentTypeAndStatusesOfTheControlPlane) {
    ControlPlane cp;
    AdminListener admin(cp.cp.base());
    ProviderScript odd;
    odd.status = 404;
    // The content type holds bytes outside ASCII. It is replaced by application/json, while the
    // 404 and the body pass through unchanged.
    odd.content_type = "text/pl\xC3\xA4in";
    odd.pieces = {"nope"};
    cp.cp.set_script(odd);
    const RawReply r = raw_request(admin.port(), "GET", "/admin/missing");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(r.body, "nope");

    // A second control plane serves as the redirect's target: had the pass-through followed the
    // 302, the request would show up in its seen list.
    ControlPlane elsewhere;
    ProviderScript redirect;
    redirect.status = 302;
    redirect.headers = {{"location", elsewhere.cp.base("/steal")}};
    cp.cp.set_script(redirect);
    const RawReply moved = raw_request(admin.port(), "GET", "/admin/config", {"Authorization: Bearer t"});
    EXPECT_EQ(moved.status, 302);  // relayed, not followed with the caller's credentials
    EXPECT_TRUE(elsewhere.cp.seen().empty());
}

TEST(AdminPassthrough, BodyLimitAndUnreachableControlPlane) {
    // Binding to port 0 and closing the acceptor at the end of the block yields a port number on
    // which nothing listens, so connecting to it fails.
    std::uint16_t closed = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed = a.local_endpoint().port();
    }
    AdminListener admin("http://127.0.0.1:" + std::to_string(closed));
    // Three MiB is over the body limit. The answer is 413 and not the 502 of the dead control
    // plane, so the size is judged before the failed connection can decide the answer.
    const RawReply big = raw_request(admin.port(), "POST", "/admin/config", {}, std::string(3 * 1024 * 1024, 'x'));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(big.body, R"({"error":{"message":"request body too large"}})");
    const RawReply down = raw_request(admin.port(), "GET", "/admin/config");
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.header("content-type"), std::optional<std::string>("application/json"));
    // rfind with position 0 tests for a prefix; the rest of the message is left open because it
    // depends on the connection error.
    EXPECT_EQ(down.body.rfind("{\"error\":{\"message\":\"control plane unreachable: ", 0), 0u) << down.body;

    // A URL that can't be parsed doesn't stop the router from being built or from listening; it
    // surfaces as a 502 on the request.
    AdminListener invalid("not a url");
    EXPECT_EQ(raw_request(invalid.port(), "GET", "/admin/config").status, 502);
}

TEST(AdminPassthrough, TargetUrls) {
    // The optional query tells no query from an empty one: nullopt adds nothing, while "" still
    // adds a bare "?". Climbing segments such as "../.." shrink to the bare prefix, and a trailing
    // slash as in "a/" is kept.
    EXPECT_EQ(admin_target_url("http://cp:8081", "config/problems", std::string_view("x=1")),
              "http://cp:8081/api/v1/config/problems?x=1");
    EXPECT_EQ(admin_target_url("http://cp", "../..", std::nullopt), "http://cp/api/v1/");
    EXPECT_EQ(admin_target_url("http://cp", "a/", std::string_view("")), "http://cp/api/v1/a/?");
}

}  // namespace
