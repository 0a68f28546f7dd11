// `/gw/*` forwarded to a gateway scripted as a real HTTP server on loopback: targets, the
// headers that pass and those that do not, bodies at and over the limit, a body that breaks
// off, replies relayed with their own status, and an SSE answer streamed as it is produced
// (each event passed on before the gateway writes the next).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "control/control_fixture.hpp"
#include "control/forward/gateway_forward.hpp"
#include "support/provider_answers.hpp"
#include "support/scripted_provider.hpp"

namespace {

using namespace zarvex;
using test::loopback_args;
using test::raw_request;
using test::RunningControl;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a signed char holds for bytes above 0x7f.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A scripted gateway on its own thread and a control plane that forwards to it.
class Forwarding : public ::testing::Test {
protected:
    // The gateway is already running on its own thread when this is called, so its address is
    // known. A failed assertion here skips the test body, but gtest still calls TearDown, so the
    // thread is joined either way.
    void SetUp() override {
        auto args = loopback_args();
        args.gateway_url = gateway.base("//");
        control = std::make_unique<RunningControl>(args);
        ASSERT_TRUE(control->ok()) << control->error();
    }
    // The control plane goes first, while the gateway can still serve whatever is open between
    // them. Only then is the loop stopped and its thread joined; destroying a std::thread that is
    // still joinable would terminate the process.
    void TearDown() override {
        control.reset();
        work.reset();
        io.stop();
        runner.join();
    }
    std::vector<test::SeenRequest> seen() {
        // The recording happens on the gateway's thread; read it there.
        std::promise<std::vector<test::SeenRequest>> p;
        // One thread runs the loop, so this handler cannot overlap the gateway's own handlers.
        // Capturing by reference is fine because the caller blocks on the future until the value
        // is set.
        boost::asio::post(io, [&] { p.set_value(gateway.seen()); });
        return p.get_future().get();
    }
    // Swaps the script and empties the record in a single handler, then waits for it. A request
    // sent after this returns meets the new script, and seen() holds nothing from earlier
    // requests.
    void script(test::ProviderScript s) {
        std::promise<void> p;
        boost::asio::post(io, [&] {
            gateway.set_script(std::move(s));
            gateway.clear_seen();
            p.set_value();
        });
        p.get_future().get();
    }

    // Declaration order matters from here on: the gateway and the guard refer to io, and the
    // thread starts running the loop as soon as it is constructed, so it has to come after all
    // three.
    boost::asio::io_context io;
    // Keeps run() from returning when the loop has nothing pending, which would leave later posts
    // from seen() and script() unanswered.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    test::ScriptedProvider gateway{io};
    std::thread runner{[this] { io.run(); }};
    std::unique_ptr<RunningControl> control;
};

// The target must lose the /gw prefix and nothing else: a bare `?` stays, %20 and %2F are not
// decoded, and the double slash is not collapsed.
TEST_F(Forwarding, TargetsKeepTheRawPathAndQuery) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/gw/", "/"},
        {"/gw/v1/models", "/v1/models"},
        {"/gw/v1/models?", "/v1/models?"},
        {"/gw/v1/chat/completions?x=1&y=%20a", "/v1/chat/completions?x=1&y=%20a"},
        {"/gw/a//b%2Fc", "/a//b%2Fc"},
    };
    for (const auto& [request, target] : cases) {
        SCOPED_TRACE(request);
        // Clearing the record for each case is what makes the count of one below refer to this
        // request alone.
        script({});
        auto r = raw_request(control->port(), "GET", request);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{}");
        auto s = seen();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].method, "GET");
        EXPECT_EQ(s[0].target, target);
    }
    // /gw itself is not forwarded: the dashboard fallback answers.
    script({});
    // The reply is ignored; what counts is that the gateway's record stays empty.
    raw_request(control->port(), "GET", "/gw");
    EXPECT_TRUE(seen().empty());
}

// X-Foo is expected to pass although Connection names it, because the filter goes by a fixed list
// of names and does not read Connection's value. Trailer passes too, since that list has
// `trailers` and not `trailer`.
TEST_F(Forwarding, HopByHopHeadersStayBehindEverythingElsePasses) {
    script({});
    auto r = raw_request(control->port(), "POST", "/gw/v1/chat/completions",
                         {"Connection: keep-alive, x-foo", "X-Foo: kept", "TE: trailers", "Trailer: x-sum",
                          "Keep-Alive: timeout=5", "Proxy-Authorization: Basic cHg=", "Upgrade: h2c",
                          "Authorization: Bearer vk-1", "X-Api-Key: key-2", "Cookie: a=b", "Cookie: c=d",
                          "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
                         R"({"model":"m"})");
    EXPECT_EQ(r.status, 200);
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].method, "POST");
    EXPECT_EQ(s[0].body, R"({"model":"m"})");
    std::vector<std::pair<std::string, std::string>> got;
    // Only names are folded to lower case; values are compared as they arrived.
    for (const auto& [k, v] : s[0].headers) got.emplace_back(lower(k), v);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"x-foo", "kept"},
        {"trailer", "x-sum"},
        {"authorization", "Bearer vk-1"},
        {"x-api-key", "key-2"},
        {"cookie", "a=b"},
        {"cookie", "c=d"},
        {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
    };
    // Comparing whole vectors checks order, the two separate Cookie lines and the absence of any
    // other recorded header in one step.
    EXPECT_EQ(got, want);
}

// Covers a streamed reply first and a whole one after it. Repeated Set-Cookie lines have to stay
// separate, the gateway's Keep-Alive has to be dropped, and the pieces `not ` and `here` have to
// join into one body.
TEST_F(Forwarding, RepliesKeepTheirStatusHeadersAndBody) {
    test::ProviderScript s;
    s.act = test::ProviderScript::Act::stream;
    s.status = 404;
    s.content_type = "text/plain";
    s.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Keep-Alive", "timeout=5"}, {"X-Gw", "yes"}};
    s.pieces = {"not ", "here"};
    script(s);
    auto r = raw_request(control->port(), "GET", "/gw/v1/nothing");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not here");
    EXPECT_EQ(r.header("content-type"), "text/plain");
    EXPECT_EQ(r.header("x-gw"), "yes");
    std::vector<std::string> cookies;
    // Counted rather than just looked for, so that a second transfer-encoding line copied from the
    // gateway would fail the test.
    int framing = 0;
    for (const auto& [k, v] : r.headers) {
        if (k == "set-cookie") cookies.push_back(v);
        if (k == "transfer-encoding") ++framing;
        EXPECT_NE(k, "keep-alive");
        EXPECT_NE(k, "content-length");
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(framing, 1);  // the control plane's own chunked framing

    test::ProviderScript whole;
    whole.status = 500;
    whole.pieces = {R"({"error":"boom"})"};
    script(whole);
    r = raw_request(control->port(), "DELETE", "/gw/v1/responses/r1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"boom"})");
    // A relayed reply announces no length even when the gateway's answer is short and complete.
    EXPECT_FALSE(r.header("content-length").has_value());
    EXPECT_EQ(seen().at(0).method, "DELETE");
}

TEST(ForwardingBodies, UpToTheLimitPassLargerOnesAre413) {
    // A gateway that takes bodies of any size and answers with the size it read.
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    // Both counters are written on the gateway's thread and read on the test's, hence atomics.
    std::atomic<std::size_t> received{0};
    std::atomic<int> requests{0};
    test::HttpServer gateway(io, [&](test::tcp::socket& sock) -> test::awaitable<void> {
        boost::beast::flat_buffer buffer;
        test::http::request_parser<test::http::string_body> parser;
        // Beast's request parser stops at 1 MiB by default, which would reject the large body here
        // before the control plane's own limit came into play.
        parser.body_limit(boost::none);
        auto [ec, n] = co_await test::http::async_read(sock, buffer, parser, test::tuple_awaitable);
        // A request that breaks off is not counted, so `requests` is the number of bodies read to
        // their end.
        if (ec) co_return;
        ++requests;
        received = parser.get().body().size();
        auto reply = test::text_reply(200, std::to_string(received.load()));
        co_await test::http::async_write(sock, reply, test::tuple_awaitable);
    });
    std::thread runner([&] { io.run(); });
    {
        // The inner scope destroys the control plane before the gateway's loop is stopped below.
        auto args = loopback_args();
        args.gateway_url = gateway.url("");
        RunningControl control(args);
        ASSERT_TRUE(control.ok()) << control.error();
        // The limit is 32 MiB: 32 * 1024 * 1024 = 33554432, the number the gateway sends back as
        // text for a body of exactly this size.
        const std::string exact(control::kGatewayBodyLimit, 'x');
        auto r = raw_request(control.port(), "POST", "/gw/v1/embeddings", {}, exact, std::chrono::seconds(30));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "33554432");
        EXPECT_EQ(received.load(), control::kGatewayBodyLimit);

        // One byte more, 33554433 in all, is enough for the refusal.
        r = raw_request(control.port(), "POST", "/gw/v1/embeddings", {}, exact + "y", std::chrono::seconds(30));
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, R"({"error":{"message":"request body too large"}})");
        EXPECT_EQ(r.header("content-type"), "application/json");
        // Still the one from the first request: the gateway never read the larger body to its end.
        EXPECT_EQ(requests.load(), 1);
    }
    work.reset();
    io.stop();
    runner.join();
}

// A blocking loopback connection whose reads give up after `seconds`; -1 when refused.
int connect_loopback(std::uint16_t port, int seconds) {
    // On success the descriptor belongs to the caller, who has to close it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // With this timeout a blocked recv returns -1, so read loops that run while the result is
    // positive end instead of hanging the test.
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes`, closes the sending side, and reads the reply.
test::RawReply send_and_half_close(std::uint16_t port, const std::string& bytes) {
    // Returned as constructed when the connection is refused or the answer does not start as
    // HTTP/1.1, so the caller's status check fails.
    test::RawReply r;
    int fd = connect_loopback(port, 5);
    if (fd < 0) return r;
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string raw;
    char buf[4096];
    // Ends at 0 when the peer closes and at -1 on an error or after five seconds of silence.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (raw.rfind("HTTP/1.1 ", 0) != 0) return r;
    // `HTTP/1.1 ` is nine characters long, so in `HTTP/1.1 400 Bad Request` the three characters
    // from index 9 are `400`.
    r.status = std::stoi(raw.substr(9, 3));
    // The body is everything after the blank line, as sent; chunked framing would not be removed.
    r.body = raw.substr(raw.find("\r\n\r\n") + 4);
    return r;
}

// Closing the sending side matters for the first case: ten of the announced 100 bytes arrive, and
// without the end of stream the server could go on waiting for the other 90. In the second, `zz`
// is not a hexadecimal chunk size.
TEST_F(Forwarding, ABodyThatCannotBeReadIs400) {
    script({});
    const std::vector<std::string> cases = {
        // Ends before its announced length.
        "POST /gw/v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten b",
        // Malformed chunked framing.
        "POST /gw/v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
    };
    for (const auto& bytes : cases) {
        auto r = send_and_half_close(control->port(), bytes);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":{"message":"request body could not be read"}})");
    }
    // Neither request may show up at the gateway, not even in part as a recorded request.
    EXPECT_TRUE(seen().empty());
}

// Without Sec-WebSocket-Key this is no valid WebSocket handshake, so the request takes the
// ordinary path, where Connection and Upgrade are removed like other hop-by-hop headers.
TEST_F(Forwarding, AnUpgradeWithoutAKeyIsForwardedAsPlainHttp) {
    script({});
    auto r = raw_request(control->port(), "GET", "/gw/v1/realtime",
                         {"Upgrade: WebSocket", "Sec-WebSocket-Version: 13", "Connection: Upgrade"});
    EXPECT_EQ(r.status, 200);
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    for (const auto& [k, v] : s[0].headers) {
        EXPECT_NE(lower(k), "connection");
        EXPECT_NE(lower(k), "upgrade");
    }
}

TEST_F(Forwarding, AnSseAnswerStreamsAsItIsProduced) {
    test::ProviderScript s;
    s.act = test::ProviderScript::Act::stream;
    s.content_type = "text/event-stream";
    s.pieces = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: [DONE]\n\n"};
    // The pause between pieces puts the last one about 800 ms behind the first, which gives the
    // test time to look at the stream while it is unfinished.
    s.gap = std::chrono::milliseconds(400);
    script(s);

    int fd = connect_loopback(control->port(), 10);
    ASSERT_GE(fd, 0);
    // `Connection: close` makes the server close after its reply, so the draining loop further
    // down ends at once and not at the ten-second timeout.
    const std::string req =
        "POST /gw/v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    // The first event arrives while the gateway is still producing the rest.
    while (raw.find("data: {\"n\":1}") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A close, an error or a timeout before the first event fails the test here instead of
        // looping forever.
        ASSERT_GT(n, 0);
        raw.append(buf, static_cast<std::size_t>(n));
    }
    // Had the relay collected the whole answer before sending it, the end marker would already be
    // in the buffer.
    EXPECT_EQ(raw.find("[DONE]"), std::string::npos);
    EXPECT_NE(raw.find("Content-Type: text/event-stream"), std::string::npos) << raw;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // A missing event gives npos, the largest value, which could still satisfy both comparisons if
    // it were `done`. The final check rules that out, and with it all three are known to be
    // present.
    const auto one = raw.find("data: {\"n\":1}"), two = raw.find("data: {\"n\":2}"), done = raw.find("data: [DONE]");
    EXPECT_LT(one, two);
    EXPECT_LT(two, done);
    EXPECT_NE(done, std::string::npos);
}

// A gateway that writes each event (its chunk's size line and data apart) only once the
// client has the one before: each reaches the client while the gateway holds back the next.
TEST_F(Forwarding, EachSseEventArrivesBeforeTheGatewayWritesTheNext) {
    const std::vector<std::string> events = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: {\"n\":3}\n\n",
                                             "data: [DONE]\n\n"};
    script(test::lockstep_stream(events));
    test::StreamedReply reply(control->port(), "POST", "/gw/v1/chat/completions", {}, "{}");
    std::string all;
    for (const auto& piece : events) {
        // If the control plane held an event back until more data came, the wait would fail here,
        // because the gateway gets its release only after the client has the event. Unlike the
        // timed test above, this does not depend on a pause being long enough.
        ASSERT_TRUE(reply.read_until(piece)) << piece << " never arrived; the client got:\n" << reply.bytes();
        gateway.release();
        all += piece;
    }
    const test::RawReply r = reply.finish();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    // Equality with the joined events shows that nothing was lost, repeated or reordered on the
    // way.
    EXPECT_EQ(r.body, all);
}

// Nothing is expected to listen on port 1, so connecting fails. The control plane still starts,
// which means the gateway need not be reachable at that point.
TEST(ForwardingWithoutGateway, EveryMethodIs502) {
    auto args = loopback_args();
    args.gateway_url = "http://127.0.0.1:1";
    RunningControl control(args);
    ASSERT_TRUE(control.ok()) << control.error();
    for (std::string method : {"GET", "POST", "PUT", "PURGE"}) {
        SCOPED_TRACE(method);
        auto r = raw_request(control.port(), method, "/gw/v1/models", {}, method == "GET" ? "" : "{}");
        EXPECT_EQ(r.status, 502);
        // rfind with position 0 tests for a prefix; the rest of the message is the connection
        // error, whose wording is not fixed here.
        EXPECT_EQ(r.body.rfind(R"({"error":{"message":"gateway unreachable: )", 0), 0u) << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
}

TEST(GatewayWebSocketBase, SchemesMapToTheirWebSocketForms) {
    EXPECT_EQ(control::gateway_websocket_base("http://127.0.0.1:4000"), "ws://127.0.0.1:4000");
    EXPECT_EQ(control::gateway_websocket_base("https://gw.example//"), "wss://gw.example");
    EXPECT_EQ(control::gateway_websocket_base("ws://gw:1"), "ws://gw:1");
    EXPECT_EQ(control::gateway_websocket_base("wss://gw"), "wss://gw");
    EXPECT_EQ(control::gateway_websocket_base("HTTP://gw"), "HTTP://gw");
}

// Names match in any letter case. `trailers` is on the list and `trailer` is not, which the header
// test above relies on.
TEST(HopByHop, TheFixedListOnly) {
    for (const char* name : {"Connection", "keep-alive", "Proxy-Authenticate", "proxy-authorization", "TE", "trailers",
                             "Transfer-Encoding", "upgrade"})
        EXPECT_TRUE(control::is_hop_by_hop(name)) << name;
    for (const char* name : {"trailer", "x-foo", "authorization", "host", "content-length"})
        EXPECT_FALSE(control::is_hop_by_hop(name)) << name;
}

}  // namespace
