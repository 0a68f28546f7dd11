// Hostile and malformed input on raw sockets: each case sends bytes and expects an
// answer, a close, or both, and the server must go on serving afterwards.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http/harness.hpp"

namespace zarvex::net::http::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Two routes with distinguishable answers: /plain gives a fixed "hello" and /echo gives back the
// posted body, so the status and body together show which request was answered and whether its
// body was framed correctly.
Router echo_router() {
    Router r;
    r.get("/plain", [](Request&) { return ready(Response::text(Status::ok, "hello")); });
    r.route("/echo", MethodRouter().post(echo_body));
    return r;
}

// Bounds a blocking read that asio does with recv (not one it waits for with poll).
void receive_timeout(tcp::socket& s, int seconds) {
    struct timeval tv {seconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// What a raw exchange ended in: the status of the first answer ("closed" when none came),
// and whether the connection was closed after it. Cases that keep the connection send a
// second request after the first, so that the check for a close sees its answer.
struct Outcome {
    // Equality is tested against this string, so its form matters: a 200 carries its body ("200
    // hello"), any other status stands alone ("400").
    std::string first;
    bool closed_after = false;
};

// Sends the bytes in one go, reads one answer and then probes for a close. Errors are taken
// through `ec` rather than thrown, because a refused request may legitimately end in a broken
// connection.
Outcome exchange(unsigned short port, const std::string& bytes) {
    Client c(port);
    receive_timeout(c.socket(), 10);
    boost::system::error_code ec;
    asio::write(c.socket(), asio::buffer(bytes), ec);
    Outcome out;
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    // Runs even if the write failed, and replaces its error: a server that refuses a 100000-byte
    // line may close before taking all of it, while its answer can still be read. Bytes past this
    // answer stay in the client's buffer for the next check.
    bhttp::read(c.socket(), c.buffer(), p, ec);
    if (ec) {
        out.first = "closed";
        out.closed_after = true;
        return out;
    }
    out.first = std::to_string(p.get().result_int());
    if (p.get().result_int() == 200) out.first += " " + p.get().body();
    // Leftover buffered bytes count as "not closed"; otherwise this blocks for one byte or the end
    // of the stream. Where a close is expected, an answer to a request appended after the refused
    // one therefore fails the case.
    out.closed_after = c.closed_by_peer();
    return out;
}

// Opens a new connection, so it works even when the case before had its own connection closed.
// Connecting, sending and reading throw on error, which fails the test as well.
void expect_still_serving(unsigned short port) {
    Client c(port);
    receive_timeout(c.socket(), 10);
    auto res = c.request(get("/plain"));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "hello");
}

// Ends with the empty line of the head, so a case appends only the body: a chunk size in hex, the
// data, the zero chunk, any trailers and a last CRLF.
const std::string chunked_head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(HttpServerHardening, MalformedAndHostileRequests) {
    TestServer srv(echo_router());
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> first;  // accepted outcomes of the first answer
        // Must be true where "closed" is an accepted outcome, since `exchange` reports a missing
        // answer as closed.
        bool closed_after;
    };
    // Listing both "400" and "closed" accepts a refusal whose answer did not get through; "400"
    // alone insists on the answer. The cases share one server and run in order.
    const std::vector<Case> cases = {
        // Framing of chunked bodies.
        {"small trailer accepted and dropped", chunked_head + "5\r\nhello\r\n0\r\nX-T: v\r\n\r\n" + get("/plain"),
         {"200 hello"}, false},
        {"trailer value over the field limit", chunked_head + "5\r\nhello\r\n0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n",
         {"400", "closed"}, true},
        {"many small trailers", chunked_head + "5\r\nhello\r\n0\r\n" + [] {
             std::string t;
             // 600 lines of 9 to 11 bytes make 6490 bytes in all, far less than the 70000 of the
             // case above, so this one exercises the number of trailers rather than the length of
             // one.
             for (int i = 0; i < 600; ++i) t += "X-T" + std::to_string(i) + ": v\r\n";
             return t;
         }() + "\r\n",
         {"400", "closed"}, true},
        {"long chunk extension", chunked_head + "5;" + std::string(100000, 'e') + "\r\nhello\r\n0\r\n\r\n",
         {"400", "closed"}, true},
        {"chunk extension over the small bound", chunked_head + "5;" + std::string(300, 'e') + "\r\nhello\r\n0\r\n\r\n",
         {"400", "closed"}, true},
        {"short chunk extension", chunked_head + "5;a=b\r\nhello\r\n0\r\n\r\n" + get("/plain"), {"200 hello"}, false},
        {"long chunk-size line", chunked_head + std::string(100000, '0') + "5\r\nhello\r\n0\r\n\r\n", {"400", "closed"}, true},
        // A transfer coding list that does not end in chunked: its body would be read as
        // a second request.
        {"coding gzip", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + get("/plain"), {"400"}, true},
        {"coding xchunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + get("/plain"), {"400"},
         true},
        {"chunked then identity",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + get("/plain"), {"400"}, true},
        {"two codings headers ending in gzip",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + get("/plain"),
         {"400"}, true},
        {"coding chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + get("/plain"),
         {"200 hello"}, false},
        // Request line and head.
        {"no Host", "GET /plain HTTP/1.1\r\n\r\n", {"400"}, true},
        {"two Host", "GET /plain HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {"400"}, true},
        {"two Host in HTTP/1.0", "GET /plain HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", {"400"}, true},
        {"one leading empty line", "\r\n" + get("/plain") + get("/plain"), {"200 hello"}, false},
        {"asterisk target with GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", {"400"}, true},
        {"target without a leading slash", "GET plain HTTP/1.1\r\nHost: x\r\n\r\n", {"400"}, true},
        {"absolute-form target", "GET http://x/plain HTTP/1.1\r\nHost: x\r\n\r\n" + get("/plain"), {"200 hello"}, false},
        {"target of another scheme", "GET ftp://x/plain HTTP/1.1\r\nHost: x\r\n\r\n", {"400"}, true},
        {"folded field", "GET /plain HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", {"400"}, true},
        {"folded content length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 5\r\n\r\nhello", {"400"}, true},
        {"field folded with a tab", "GET /plain HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", {"400"}, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto out = exchange(srv.port(), tc.bytes);
        EXPECT_NE(std::find(tc.first.begin(), tc.first.end(), out.first), tc.first.end()) << out.first;
        EXPECT_EQ(out.closed_after, tc.closed_after);
        // Checked after each case rather than once at the end, so the trace names the input that
        // hurt the server.
        expect_still_serving(srv.port());
    }
}

TEST(HttpServerHardening, SmuggledBodyIsNeverServedAsARequest) {
    TestServer srv(echo_router());
    Client c(srv.port());
    receive_timeout(c.socket(), 10);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + get("/plain"));
    EXPECT_EQ(c.read().result_int(), 400);
    // False if anything followed the 400 in the buffer or on the socket, so an answer to the GET
    // placed after the head would show up here. A reset counts as a close too.
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(HttpServerHardening, FieldLongerThanAFieldMapHoldsWithARaisedHeadLimit) {
    ServerOptions so;
    // 262144 bytes leave room for every head below, so a 431 for a field of 70000 cannot come from
    // the limit on the whole head.
    so.header_limit = 256 * 1024;
    TestServer srv(echo_router(), TestServer::small_runtime(), so);
    auto out = exchange(srv.port(), get("/plain", "X-Big: " + std::string(70000, 'a') + "\r\n"));
    EXPECT_EQ(out.first, "431");
    // The same length in the field's name instead of its value.
    out = exchange(srv.port(), get("/plain", "X-" + std::string(70000, 'n') + ": v\r\n"));
    EXPECT_EQ(out.first, "431");
    // Long heads within the raised limit still pass.
    out = exchange(srv.port(), get("/plain", "X-Big: " + std::string(60000, 'a') + "\r\nX-Big2: " + std::string(60000, 'b') + "\r\n") +
                                   get("/plain"));
    EXPECT_EQ(out.first, "200 hello");
    expect_still_serving(srv.port());
}

// The first two numbers in statm are the total and the resident size, counted in pages, hence the
// multiplication. The test server runs in this process, so its memory is included.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(HttpServerHardening, AnnouncedLengthCostsNoMemoryBeforeTheBytesArrive) {
    auto reading = std::make_shared<std::atomic<int>>(0);
    Router r;
    r.route("/echo", MethodRouter().post([reading](Request& req) -> asio::awaitable<Response> {
        // Counted before the body is awaited, so reaching `n` shows that the handlers have
        // started, not that they are already waiting for bytes; the sleep further down gives them
        // time to get there.
        reading->fetch_add(1);
        auto body = co_await req.read_body();
        if (!body) co_return body_error_response(body.error());
        co_return Response::text(Status::ok, std::to_string((*body).size()));
    }));
    r.get("/plain", [](Request&) { return ready(Response::text(Status::ok, "hello")); });
    // Set above the 32 MiB each client announces, so that the requests are not turned away for
    // their length.
    r.layer(body_limit(64 * 1024 * 1024));
    TestServer srv(std::move(r));
    constexpr int n = 8;
    constexpr std::size_t announced = 32 * 1024 * 1024;
    const std::size_t before = resident_bytes();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<Client>(srv.port()));
        clients.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(announced) +
                             "\r\n\r\n0123456789");
    }
    ASSERT_TRUE(eventually([&] { return reading->load() == n; }));
    std::this_thread::sleep_for(200ms);
    const std::size_t after = resident_bytes();
    // Allocating up front would take 8 x 32 MiB = 256 MiB, four times this bound. Subtracting the
    // smaller value gives 0 if memory shrank, where `after - before` would wrap around.
    EXPECT_LT(after - std::min(after, before), std::size_t(64) * 1024 * 1024)
        << "announced lengths were allocated up front";
    // Closes the connections with 10 bytes of each body sent, so the handlers also face bodies cut
    // short.
    clients.clear();
    expect_still_serving(srv.port());
}

TEST(HttpServerHardening, StalledBodyTimesOut) {
    ServerOptions so;
    so.body_timeout = std::chrono::seconds(1);
    TestServer srv(echo_router(), TestServer::small_runtime(), so);
    // One body per framing: 10 of 100 announced bytes, and 3 bytes of a 5-byte chunk. The client
    // keeps the connection open and sends nothing more, so it is the one-second body timeout that
    // has to end the wait.
    for (const std::string& partial : {std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten b"),
                                       chunked_head + "5\r\nhel"}) {
        SCOPED_TRACE(partial);
        Client c(srv.port());
        receive_timeout(c.socket(), 10);
        c.send(partial);
        auto res = c.read();
        EXPECT_EQ(res.result_int(), 400);
        // `rfind` with position 0 matches at the start alone, making this a prefix test that
        // leaves the reason after the colon open.
        EXPECT_EQ(res.body().rfind("Failed to buffer the request body: ", 0), 0u) << res.body();
        EXPECT_TRUE(c.closed_by_peer());
    }
}

TEST(HttpServerHardening, StreamToAClientThatStoppedReadingTimesOut) {
    auto released = std::make_shared<std::atomic<int>>(0);
    Router r;
    r.get("/stream", [released](Request&) {
        // Held through a shared pointer, so copies of the producer share one guard and the count
        // rises once, when the last copy is gone.
        auto guard = std::make_shared<Guard>(released.get());
        auto produced = std::make_shared<int>(0);
        auto next = [guard, produced]() -> asio::awaitable<StreamItem> {
            if (++*produced > 100000) co_return StreamItem::end();  // bounded: about 6 GiB
            co_return StreamItem::data(std::string(64 * 1024, 'x'));
        };
        return ready(Response::stream(Status::ok, make_body_stream(next)));
    });
    ServerOptions so;
    so.write_timeout = std::chrono::seconds(1);
    TestServer srv(std::move(r), TestServer::small_runtime(), so);
    asio::io_context ctx;
    tcp::socket s(ctx);
    s.open(tcp::v4());
    // Set between open and connect, because TCP settles its window scaling during the handshake;
    // `Client` connects in its constructor and leaves no room for this. A small buffer makes the
    // server's writes stall sooner.
    s.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
    asio::write(s, asio::buffer(get("/stream")));
    // Never read: the producer must be released once writes stop making progress.
    EXPECT_TRUE(eventually([&] { return released->load() == 1; }, 10s));
    EXPECT_TRUE(eventually([&] { return srv.server().connection_count() == 0; }));
}

TEST(HttpServerHardening, StopWithRequestsStalledPastTheGrace) {
    auto started = std::make_shared<std::atomic<int>>(0);
    Router r;
    r.get("/stall", [started](Request&) -> asio::awaitable<Response> {
        // Counted before the hour-long wait, so the test can tell that all 16 handlers are in
        // flight before it stops the server.
        started->fetch_add(1);
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return Response::text(Status::ok, "never");
    });
    RuntimeOptions ro = TestServer::small_runtime();
    ro.workers = 3;
    ro.shutdown_grace = 100ms;
    auto srv = std::make_unique<TestServer>(std::move(r), ro);
    std::vector<std::unique_ptr<Client>> clients;
    constexpr int n = 16;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<Client>(srv->port()));
        clients.back()->send(get("/stall"));
    }
    ASSERT_TRUE(eventually([&] { return started->load() == n; }));
    // Done while the clients are still connected and their handlers still waiting, which is why
    // the server is held by a pointer.
    srv.reset();  // stops, waits out the grace, destroys server and runtime
    // There is no value to compare: the test passes if the teardown returns without a crash or a
    // hang.
    SUCCEED();
}

TEST(HttpServerHardening, APortServedElsewhereIsRefused) {
    TestServer first(echo_router());
    Runtime rt(TestServer::small_runtime());
    Server second(rt, echo_router());
    // Asks for the exact port the first server was given, on the same address. The second server
    // is not started, so the refusal has to come from `listen` itself.
    auto r = second.listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), first.port()));
    EXPECT_FALSE(r) << "the port was shared with another server";
    expect_still_serving(first.port());
}

}  // namespace
}  // namespace zarvex::net::http::testing
