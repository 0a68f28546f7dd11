/*
 * Drives a running HTTP server over loopback sockets and checks what comes back, in places byte
 * for byte on the wire. A test builds a Router, moves it into a TestServer, then sends requests
 * through a Client or H2Client on the server's port and compares the replies. Handlers run on the
 * server's worker threads while the test body runs on its own, so the two meet through atomics, a
 * mutex or a gate, and a test waits for such a signal before its next step. State a handler
 * reaches by reference or raw pointer is declared ahead of the server, so that it is destroyed
 * after it.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "net/http/h2_client.hpp"
#include "net/http/harness.hpp"

namespace zarvex::net::http::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// "/path" answers with the request target, query included, so "/path?n=3" comes back whole and
// tells one pipelined answer from another. "/echo" is registered for POST alone, and "/missing" is
// left unregistered because tests use it to get a 404.
Router basic_router() {
    Router r;
    r.get("/plain", [](Request&) { return ready(Response::text(Status::ok, "hello")); });
    r.get("/path", [](Request& req) { return ready(Response::text(Status::ok, std::string(req.target()))); });
    r.route("/echo", MethodRouter().post(echo_body));
    return r;
}

// Kept-alive connections end up spread evenly over the workers, whichever acceptor the
// kernel gives each one to.
TEST(HttpServer, ConnectionsAreSpreadEvenlyOverTheWorkers) {
    // The mutex and the map come before the server, since the handler keeps references to both and
    // may run until the server is gone.
    std::mutex m;
    std::map<std::thread::id, int> served;
    Router r;
    r.get("/who", [&](Request&) {
        std::lock_guard lock(m);
        // Counts by the thread running the handler. Each client sends one request, so the number
        // is also how many connections that worker got.
        ++served[std::this_thread::get_id()];
        return ready(Response::text(Status::ok, "ok"));
    });
    RuntimeOptions opts = TestServer::small_runtime();
    opts.workers = 4;
    TestServer srv(std::move(r), opts);
    std::vector<std::unique_ptr<Client>> clients;
    // The clients stay in the vector so that all 64 connections are open together. Spread
    // perfectly over 4 workers, that is 16 each.
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<Client>(srv.port()));
        EXPECT_EQ(clients.back()->request(get("/who")).result_int(), 200);
    }
    std::lock_guard lock(m);
    // A worker that served nothing has no entry at all rather than a zero, so the size has to be
    // checked before the counts mean anything.
    ASSERT_EQ(served.size(), 4u);
    // The start values lie at the two ends, 64 requests in all and none, so the first entry
    // replaces both unless it sits at an end itself.
    int fewest = 64, most = 0;
    for (const auto& [thread, count] : served) {
        fewest = std::min(fewest, count);
        most = std::max(most, count);
    }
    // A gap of 2 still passes, as with 15, 17, 16 and 16; counts of 14 and 17 side by side would
    // not.
    EXPECT_LE(most - fewest, 2) << "fewest " << fewest << ", most " << most;
}

TEST(HttpServer, KeepAliveReusesTheConnection) {
    TestServer srv(basic_router());
    Client c(srv.port());
    for (int i = 0; i < 3; ++i) {
        auto res = c.request(get("/plain"));
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "hello");
        EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
        EXPECT_TRUE(res.keep_alive());
    }
    // Three requests through one client leave a single connection on the server; a reconnect along
    // the way could show up here as another one.
    EXPECT_EQ(srv.server().connection_count(), 1u);

    // "Connection: close" is honoured and said back.
    auto res = c.request(get("/plain", "Connection: close\r\n"));
    EXPECT_EQ(res[bhttp::field::connection], "close");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    TestServer srv(basic_router());
    Client c(srv.port());
    // The five requests go out as one string, so the server finds the next head directly behind
    // the previous message. It has to take exactly 5 body bytes for the POST, or "/path?n=3" would
    // not start where a head is expected.
    std::string batch = get("/path?n=1") + "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde" +
                        get("/path?n=3") + get("/missing") + get("/path?n=5");
    c.send(batch);
    EXPECT_EQ(c.read().body(), "/path?n=1");
    EXPECT_EQ(c.read().body(), "abcde");
    EXPECT_EQ(c.read().body(), "/path?n=3");
    // The 404 stands in the middle on purpose: an error status must not end the connection, as the
    // fifth request still gets its answer.
    EXPECT_EQ(c.read().result_int(), 404);
    EXPECT_EQ(c.read().body(), "/path?n=5");
}

// Heads the quick path reads and heads it leaves to Beast's parser, one after another on one
// connection: each is read as on a connection of its own, whichever path read the one before.
TEST(HttpServer, EachHeadIsReadAloneWhicheverWayTheOneBeforeWasRead) {
    TestServer srv(basic_router());
    Client c(srv.port());
    struct Case {
        std::string request;
        std::string body;
    };
    // The order is what is tested. A body of 5 follows a chunked one, a body of 2 follows the body
    // of 5, and an HTTP/1.0 head comes between two HTTP/1.1 messages, so a length, a chunked flag
    // or a version left over from the head before would spoil the next answer.
    const Case cases[] = {
        {get("/path?n=1"), "/path?n=1"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", "abcde"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nxy", "xy"},
        {get("/path?n=4", "Connection: x-custom\r\n"), "/path?n=4"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", "z"},
        {"GET /path?n=6 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "/path?n=6"},
        {get("/path?n=7"), "/path?n=7"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        auto res = c.request(tc.request);
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), tc.body);
        // The HTTP/1.0 case has to pass this too, which it can because its head asks for
        // keep-alive.
        EXPECT_TRUE(res.keep_alive());
    }
    // Together with the loop this shows that all the cases went over the same connection, without
    // which nothing could carry over from one head to the next.
    EXPECT_EQ(srv.server().connection_count(), 1u);
}

// A connection reuses its last body buffer only once nobody holds it: a body a handler kept
// stays as it was while later requests on the connection are read.
TEST(HttpServer, AKeptBodyStaysIntactWhileTheConnectionReadsMore) {
    // Filled on a worker thread and read here without a lock. That works because the handler
    // pushes before it answers, and the test has read both "kept" replies before it looks.
    std::vector<BodyBytes> kept;
    Router r;
    r.route("/echo", MethodRouter().post(echo_body));
    std::vector<BodyBytes>* keep = &kept;
    // The lambda is a coroutine, and captures stay in the closure object instead of being copied
    // into the coroutine frame. The pointer is used after the co_await, so the stored handler has
    // to outlive the request.
    r.route("/keep", MethodRouter().post([keep](Request& req) -> asio::awaitable<Response> {
        auto body = co_await req.read_body();
        if (!body) co_return body_error_response(body.error());
        // Storing the bytes keeps hold of the buffer past the end of the request, which is the
        // condition under which the connection must not reuse it.
        keep->push_back(body.bytes());
        co_return Response::text(Status::ok, "kept");
    }));
    TestServer srv(std::move(r));
    Client c(srv.port());
    auto post = [](std::string_view target, const std::string& body) {
        return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // Each body has its own letter and length, so an overwrite shows at once. The 200 b's are held
    // while 400 c's are read, and the 100 d's while 350 e's are read; if a buffer were reused,
    // kept[0] would hold c's instead of b's.
    const std::string first(300, 'a');
    const std::string second(200, 'b');
    const std::string third(400, 'c');
    const std::string fourth(100, 'd');
    const std::string fifth(350, 'e');
    c.send(post("/echo", first));
    EXPECT_EQ(c.read().body(), first);
    c.send(post("/keep", second));
    EXPECT_EQ(c.read().body(), "kept");
    c.send(post("/echo", third));
    EXPECT_EQ(c.read().body(), third);
    c.send(post("/keep", fourth));
    EXPECT_EQ(c.read().body(), "kept");
    c.send(post("/echo", fifth));
    EXPECT_EQ(c.read().body(), fifth);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(*kept[0], second);
    EXPECT_EQ(*kept[1], fourth);
    EXPECT_EQ(srv.server().connection_count(), 1u);
}

// A handler may take a body that came with its head at once; one that has not all arrived,
// a chunked one and one over the limit are left to `read_body`, which reads them as ever.
TEST(HttpServer, ABodyThatCameWithItsHeadIsTakenAtOnce) {
    auto tried = std::make_shared<std::atomic<int>>(0);
    Router r;
    r.route("/now", MethodRouter().post([tried](Request& req) -> asio::awaitable<Response> {
        // There are three outcomes: an empty optional means the body cannot be taken yet, a filled
        // one holds either the bytes or an error.
        std::optional<BodyResult> now = req.read_body_now();
        tried->fetch_add(1);
        // Has to be worked out before the next line, which fills the optional in any case and so
        // wipes out the difference between "now" and "later".
        const std::string how = now ? "now:" : "later:";
        if (!now) now.emplace(co_await req.read_body());
        if (!*now) co_return body_error_response(now->error());
        // The first star opens the optional and the second the result inside it, which is known to
        // hold bytes since the error case has returned above.
        co_return Response::text(Status::ok, how + **now);
    }));
    // Sixteen is exactly the length of "0123456789abcdef" below, so that body tests the limit
    // itself and still passes.
    r.layer(body_limit(16));
    TestServer srv(std::move(r));
    auto post = [](const std::string& body) {
        return "POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    Client c(srv.port());
    // Heads in the plain form and one Beast's parser reads (a Connection of another token),
    // each with the next request after its body.
    c.send(post("abc") + post("0123456789abcdef") +
           "POST /now HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n" + post("z") +
           "POST /now HTTP/1.1\r\nHost: x\r\nConnection: te\r\nContent-Length: 3\r\n\r\nqrs" + post("") + post("y"));
    EXPECT_EQ(c.read().body(), "now:abc");
    EXPECT_EQ(c.read().body(), "now:0123456789abcdef");
    EXPECT_EQ(c.read().body(), "later:xyz");
    EXPECT_EQ(c.read().body(), "now:z");
    EXPECT_EQ(c.read().body(), "now:qrs");
    // A declared length of zero gives nothing to take at once, so the handler goes through
    // `read_body` and ends up with an empty body, not an error.
    EXPECT_EQ(c.read().body(), "later:");
    EXPECT_EQ(c.read().body(), "now:y");

    Client split(srv.port());
    split.send("POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwx");
    // The rest is sent once the handler has looked with half the body there.
    ASSERT_TRUE(eventually([&] { return tried->load() == 8; }));
    // Eight is the seven requests of the first connection plus this one. The counter goes up after
    // `read_body_now` has returned, so by now the handler has made its attempt with "wx" alone and
    // must report "later:".
    split.send("yz");
    EXPECT_EQ(split.read().body(), "later:wxyz");

    Client over(srv.port());
    // Seventeen bytes is one over the limit. It gets a connection of its own, so the check does
    // not depend on what happens to a connection after a 413.
    over.send(post(std::string(17, 'x')));
    EXPECT_EQ(over.read().result_int(), 413);
}

// The body limit is the same over HTTP/1.1 and HTTP/2: bodies below it, at it and one byte
// over, with a declared length or without (chunked, or DATA frames alone), each in two
// pieces (two chunks, two DATA frames), there whole when the handler reads or with only the
// first piece there and the rest arriving while it reads.
TEST(HttpServer, BodyLimitAtExactlyTheLimitAndOneByteOverBothProtocols) {
    auto entered = std::make_shared<std::atomic<int>>(0);
    Router r;
    // The handler reads after one turn of the loop, so that what came with the head is there
    // (over HTTP/2 a stream's task starts as soon as its HEADERS frame is read), and counts
    // itself just before it reads.
    r.route("/echo", MethodRouter().post([entered](Request& req) -> asio::awaitable<Response> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        entered->fetch_add(1);
        co_return co_await echo_body(req);
    }));
    r.layer(body_limit(16));
    TestServer srv(std::move(r));
    struct Case {
        std::string name;
        std::string body;
        // True sends a Content-Length in either protocol. False leaves the server to learn the
        // size as the data comes, from chunks over HTTP/1.1 or from DATA frames over HTTP/2, so it
        // can notice the limit only while reading.
        bool declared;
        unsigned status;
        std::string answer;
    };
    const std::string refused = "Failed to buffer the request body: length limit exceeded";
    // Each string extends the one before by a single character, giving 15, 16 and 17 bytes around
    // the limit of 16.
    const std::string fifteen = "0123456789abcde", sixteen = fifteen + "f", seventeen = sixteen + "g";
    const Case cases[] = {
        {"empty, declared", "", true, 200, ""},
        {"empty, undeclared", "", false, 200, ""},
        {"below, declared", fifteen, true, 200, fifteen},
        {"below, undeclared", fifteen, false, 200, fifteen},
        {"at, declared", sixteen, true, 200, sixteen},
        {"at, undeclared", sixteen, false, 200, sixteen},
        {"one over, declared", seventeen, true, 413, refused},
        {"one over, undeclared", seventeen, false, 413, refused},
    };
    // Frames a piece as one chunk with its size in hexadecimal, so 9 bytes become "9", a line
    // break, the bytes and a line break. An empty piece gives no bytes at all, because a chunk of
    // size zero would end the body too early.
    auto chunk = [](std::string_view piece) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return piece.empty() ? std::string() : size + std::string(piece) + "\r\n";
    };
    for (const auto& tc : cases) {
        // The split falls after 8 bytes at the latest: 15 gives 8 and 7, 16 gives 8 and 8, 17
        // gives 8 and 9, and an empty body gives two empty pieces. The first piece alone is thus
        // within the limit, and the excess is in the rest.
        const std::string first = tc.body.substr(0, std::min<std::size_t>(8, tc.body.size()));
        const std::string rest = tc.body.substr(first.size());
        for (const bool rest_later : {false, true}) {
            SCOPED_TRACE(tc.name + (rest_later ? ", the rest while the handler reads" : ", whole with the head"));
            {
                SCOPED_TRACE("HTTP/1.1");
                // The counter goes on growing through all the rounds, so a wait has to compare
                // with its value at the start of this exchange and not with a fixed number.
                const int before = entered->load();
                Client c(srv.port());
                std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n";
                head += tc.declared ? "Content-Length: " + std::to_string(tc.body.size()) + "\r\n\r\n"
                                    : std::string("Transfer-Encoding: chunked\r\n\r\n");
                const std::string first_bytes = tc.declared ? first : chunk(first);
                // The last chunk belongs to the rest, so an undeclared body stays open until the
                // second send, even when both pieces are empty.
                const std::string rest_bytes = tc.declared ? rest : chunk(rest) + "0\r\n\r\n";
                if (rest_later) {
                    c.send(head + first_bytes);
                    // The handler counts itself just before it reads, so once this holds it is
                    // about to read, or already reading, with just the first piece sent.
                    ASSERT_TRUE(eventually([&] { return entered->load() == before + 1; }));
                    c.send(rest_bytes);
                } else {
                    c.send(head + first_bytes + rest_bytes);
                }
                auto res = c.read();
                EXPECT_EQ(res.result_int(), tc.status);
                EXPECT_EQ(res.body(), tc.answer);
            }
            {
                SCOPED_TRACE("HTTP/2");
                const int before = entered->load();
                H2Client::Options two_frames;
                // Matches the split used over HTTP/1.1: a body of 16 sent whole goes out as two
                // frames of 8.
                two_frames.data_frame = 8;
                H2Client c(srv.port(), two_frames);
                HeaderList fields;
                if (tc.declared) fields.emplace_back("content-length", std::to_string(tc.body.size()));
                std::int32_t id = 0;
                if (rest_later) {
                    // The final false keeps the request open for `send_data` below; the branch for
                    // a whole body passes no flag and sends nothing afterwards.
                    id = c.submit("POST", "/echo", fields, first, false);
                    ASSERT_TRUE(c.run_until([&] { return entered->load() == before + 1; }));
                    c.send_data(id, rest);
                } else {
                    id = c.submit("POST", "/echo", fields, tc.body);
                }
                ASSERT_TRUE(c.run_until([&] { return c.finished(id); }));
                EXPECT_EQ(c.reply(id).status, static_cast<int>(tc.status));
                EXPECT_EQ(c.reply(id).body, tc.answer);
            }
        }
    }
}

TEST(HttpServer, ChunkedUploadIsReadWhole) {
    TestServer srv(basic_router());
    Client c(srv.port());
    // The head goes out alone and the chunks follow in sends of their own, so the body reaches the
    // server in many pieces.
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        // Parts grow from 1000 to 1049 bytes, 51225 in all, and the letter changes with each one,
        // so a lost, doubled or swapped part makes the comparison fail.
        std::string part(1000 + i, static_cast<char>('a' + i % 26));
        expected += part;
        char head[16];
        std::snprintf(head, sizeof head, "%zx\r\n", part.size());
        c.send(std::string(head) + part + "\r\n");
    }
    c.send("0\r\n\r\n");
    auto res = c.read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), expected);
    // The connection stays usable.
    EXPECT_EQ(c.request(get("/plain")).body(), "hello");
}

TEST(HttpServer, BrokenOffBodyIsRefusedWith400) {
    TestServer srv(basic_router());
    Client c(srv.port());
    // Ten bytes of the hundred promised, so the server is still waiting for ninety when the
    // sending side ends.
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten b");
    // Closes the sending half alone. The server sees the end of the input, while the client can
    // still read the answer; a full close would leave nothing to read it from.
    c.socket().shutdown(tcp::socket::shutdown_send);
    auto res = c.read();
    EXPECT_EQ(res.result_int(), 400);
    // `rfind` with position 0 can match at the very start and nowhere else, so this is a test for
    // the prefix. The reason after it is not compared, but the next check requires that there is
    // one.
    EXPECT_EQ(res.body().rfind("Failed to buffer the request body: ", 0), 0u) << res.body();
    EXPECT_GT(res.body().size(), std::string("Failed to buffer the request body: ").size());
}

TEST(HttpServer, UnreadBodyIsSkippedBeforeTheNextRequest) {
    Router r;
    r.route("/ignore", MethodRouter().post([](Request&) { return ready(Response::text(Status::ok, "ignored")); }));
    r.get("/plain", [](Request&) { return ready(Response::text(Status::ok, "hello")); });
    TestServer srv(std::move(r));
    Client c(srv.port());
    // The handler never touches its body, and the next request follows directly. Were the ten
    // digits left in the buffer, the next head would begin with "0123456789GET".
    c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789" + get("/plain"));
    EXPECT_EQ(c.read().body(), "ignored");
    EXPECT_EQ(c.read().body(), "hello");
}

TEST(HttpServer, StreamedBodyFollowsASlowReader) {
    constexpr int chunks = 512;  // 32 MiB: more than the socket buffers hold
    auto produced = std::make_shared<std::atomic<int>>(0);
    Router r;
    r.get("/stream", [produced](Request&) {
        auto next = [produced]() -> asio::awaitable<StreamItem> {
            // Loading and adding are separate steps, which is fine while items are asked for one
            // at a time and the test sends a single request to this route.
            int i = produced->load();
            if (i == chunks) co_return StreamItem::end();
            produced->fetch_add(1);
            co_return StreamItem::data(std::string(64 * 1024, static_cast<char>('a' + i % 26)));
        };
        return ready(Response::stream(Status::ok, make_body_stream(next)));
    });
    TestServer srv(std::move(r));
    Client c(srv.port());
    c.send(get("/stream"));
    // Nothing has been read from the socket so far, so the counter can come to rest only if the
    // server stops asking for items once its writes no longer go through. This has to be seen
    // before the reading below lets it go on.
    ASSERT_TRUE(stops_growing(*produced));
    EXPECT_LT(produced->load(), chunks) << "the producer ran ahead of the reader";

    bhttp::response_parser<bhttp::string_body> p;
    // Beast limits a response body to 8 MB by default, which the 32 MiB here would exceed.
    p.body_limit(boost::none);
    bhttp::read(c.socket(), c.buffer(), p);
    auto res = p.release();
    EXPECT_EQ(res[bhttp::field::transfer_encoding], "chunked");
    ASSERT_EQ(res.body().size(), std::size_t(chunks) * 64 * 1024);
    // Looks at the first byte of each 64 KiB block. Block 27 must start with 'b', since 27 % 26 is
    // 1, so blocks that are missing or out of order are found without building a second copy of 32
    // MiB.
    for (int i = 0; i < chunks; ++i) {
        ASSERT_EQ(res.body()[std::size_t(i) * 64 * 1024], static_cast<char>('a' + i % 26)) << i;
    }
}

TEST(HttpServer, ProducerErrorCutsTheConnection) {
    Router r;
    r.get("/broken", [](Request&) {
        // The counter sits behind a shared pointer, so it keeps its value from one call to the
        // next and a copy of the lambda goes on with the same count.
        auto step = std::make_shared<int>(0);
        return ready(Response::stream(Status::ok, make_body_stream([step]() -> asio::awaitable<StreamItem> {
            if ((*step)++ == 0) co_return StreamItem::data("first");
            co_return StreamItem::error("upstream failed");
        })));
    });
    TestServer srv(std::move(r));
    Client c(srv.port());
    c.send(get("/broken"));
    bhttp::response_parser<bhttp::string_body> p;
    boost::system::error_code ec;
    bhttp::read(c.socket(), c.buffer(), p, ec);
    // The response is chunked, so its end is marked by the zero chunk. After a producer error that
    // chunk must be missing, and the parser then reports the closed connection as an error.
    EXPECT_TRUE(ec) << "an incomplete body must not look complete";
}

TEST(HttpServer, DisconnectCancelsTheWaitingHandlerOnce) {
    auto guards = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<std::atomic<int>>(0);
    Router r;
    r.get("/wait", [=](Request&) -> asio::awaitable<Response> {
        // The guard lives in the coroutine frame, so its count shows when the frame was destroyed,
        // even though the handler never gets past its sleep.
        Guard g(guards.get());
        started->fetch_add(1);
        co_await sleep_for(10s);
        finished->fetch_add(1);
        co_return Response::text(Status::ok, "late");
    });
    TestServer srv(std::move(r));
    {
        Client c(srv.port());
        c.send(get("/wait"));
        // Without this wait the client could be gone before the handler had started, and there
        // would be nothing to cancel.
        ASSERT_TRUE(eventually([&] { return started->load() == 1; }));
        c.close();
    }
    EXPECT_TRUE(eventually([&] { return guards->load() == 1; }));
    // The count has reached one by now; the pause gives a wrong second destruction time to show
    // before the count is checked again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(guards->load(), 1);
    // The sleep is 10 seconds, far longer than the test needs, so a handler that was cancelled can
    // never have reached the line after it.
    EXPECT_EQ(finished->load(), 0);
    EXPECT_TRUE(eventually([&] { return srv.server().connection_count() == 0; }));
}

TEST(HttpServer, DisconnectMidStreamDestroysTheProducerOnce) {
    auto guards = std::make_shared<std::atomic<int>>(0);
    auto sent = std::make_shared<std::atomic<int>>(0);
    Router r;
    r.get("/events", [=](Request&) {
        // The producer lambda may be copied on its way into the stream, and the copies share this
        // one guard. It goes when the last copy does, so the count stands for the producer as a
        // whole.
        auto guard = std::make_shared<Guard>(guards.get());
        auto next = [guard, sent]() -> asio::awaitable<StreamItem> {
            if (sent->fetch_add(1) == 0) co_return StreamItem::data("data: one\n\n");
            co_await sleep_for(10s);
            co_return StreamItem::data("data: never\n\n");
        };
        return ready(Response::stream(Status::ok, make_body_stream(next)));
    });
    TestServer srv(std::move(r));
    {
        Client c(srv.port());
        c.send(get("/events"));
        bhttp::response_parser<bhttp::string_body> p;
        bhttp::read_header(c.socket(), c.buffer(), p);
        // Wait for the first event, then go away.
        std::string got = boost::beast::buffers_to_string(c.buffer().data());
        // The header read may already have taken in part of the body, so the search starts with
        // what is in the buffer. Raw bytes are collected across reads because the event can arrive
        // split. A closed connection makes `read_some` throw, so the loop cannot spin on it.
        while (got.find("data: one") == std::string::npos) {
            char buf[256];
            std::size_t n = c.socket().read_some(asio::buffer(buf));
            got.append(buf, n);
        }
        c.close();
    }
    EXPECT_TRUE(eventually([&] { return guards->load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(guards->load(), 1);
}

TEST(HttpServer, ThrowingHandlerAnswers500) {
    Router r;
    r.get("/throw", [](Request&) -> asio::awaitable<Response> {
        throw std::runtime_error("boom");
        // Never reached, but the co_return is what makes this lambda a coroutine. Without it the
        // exception would leave the plain call, not the awaiting of the result, and a different
        // path would be tested.
        co_return Response();
    });
    TestServer srv(std::move(r));
    Client c(srv.port());
    EXPECT_EQ(c.request(get("/throw")).result_int(), 500);
}

TEST(HttpServer, GracefulShutdownFinishesTheRequestInFlight) {
    auto started = std::make_shared<std::atomic<int>>(0);
    auto stopped = std::make_shared<Gate>();
    Router r;
    r.get("/slow", [=](Request&) -> asio::awaitable<Response> {
        started->fetch_add(1);
        co_await stopped->pass();
        co_return Response::text(Status::ok, "done");
    });
    TestServer srv(std::move(r));
    Client busy(srv.port());
    Client idle(srv.port());
    // One full exchange makes sure that this connection has been accepted and is waiting for its
    // next request when the stop comes.
    EXPECT_EQ(idle.request(get("/missing")).result_int(), 404);
    busy.send(get("/slow"));
    // The stop may be asked for only once the slow handler is running, otherwise its request would
    // not count as in flight.
    ASSERT_TRUE(eventually([&] { return started->load() == 1; }));
    srv.runtime().request_stop();
    EXPECT_TRUE(idle.closed_by_peer());
    // The handler goes on only after its worker took the stop (posted there first).
    stopped->open();

    auto res = busy.read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "done");
    EXPECT_EQ(res[bhttp::field::connection], "close");
    EXPECT_TRUE(busy.closed_by_peer());
    srv.shutdown();  // returns: nothing is left running

    // A bare socket is used here because the connection is expected to fail, and this way the
    // failure arrives as an error code.
    boost::asio::io_context ctx;
    tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()), ec);
    EXPECT_TRUE(ec) << "the listener must be closed";
}

TEST(HttpServer, MalformedRequestGets400AndOversizedHeadGets431) {
    TestServer srv(basic_router());
    {
        Client c(srv.port());
        // The header line has no colon, which makes the head malformed although its request line
        // is fine.
        EXPECT_EQ(c.request("GET /plain HTTP/1.1\r\nHost x\r\n\r\n").result_int(), 400);
    }
    {
        Client c(srv.port());
        // Each request has its own connection, so neither check depends on how the server leaves a
        // connection after an error.
        EXPECT_EQ(c.request(get("/plain", "X-Big: " + std::string(70000, 'a') + "\r\n")).result_int(), 431);
    }
}

TEST(HttpServer, HeadersKeepRawBytesAndFirstValues) {
    Router r;
    r.get("/h", [](Request& req) {
        std::string out;
        // Asked for in lower case although the client sends "X-Multi" twice; the lookup ignores
        // case and gives the first of the two values.
        auto v = req.header("x-multi");
        out += v ? std::string(*v) : "-";
        out += "|";
        auto raw = req.header("x-raw");
        // The value is 'a', 'b', 0xC3 and 0xA9, so its size is 4 and its last byte 169. Without
        // the cast a signed char would print as -87.
        out += raw ? std::to_string(raw->size()) + ":" + std::to_string(static_cast<unsigned char>(raw->back())) : "-";
        return ready(Response::text(Status::ok, out));
    });
    TestServer srv(std::move(r));
    Client c(srv.port());
    auto res = c.request(get("/h", "X-Multi: first\r\nX-Multi: second\r\nX-Raw: ab\xC3\xA9\r\n"));
    EXPECT_EQ(res.body(), "first|4:169");
}

// The answer's head, byte for byte (its own date line left out), for header maps whose lines
// lie one after another (copied in one piece when none is a field the head looks at) and
// for the same fields with a gap between their lines (written field by field).
TEST(HttpServer, ResponseHeadIsTheSameWhetherItsFieldsLieTogetherOrNot) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string head;
    };
    // The body is always "hi", hence the length of 2. A Content-Length of 99 or a
    // Transfer-Encoding set by the handler must give way to it, while a Connection or Date field
    // set by the handler is written in its place among the others and is not added a second time.
    const std::vector<Case> cases = {
        {"none", {}, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\n"},
        {"own fields",
         {{"content-type", "application/json"}, {"x-zarvex-cache", "MISS"}, {"X-Request-Id", "r1"}},
         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nx-zarvex-cache: MISS\r\nX-Request-Id: r1\r\n"
         "content-length: 2\r\nconnection: close\r\n\r\n"},
        {"a date of its own",
         {{"content-type", "text/plain"}, {"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}},
         "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
         "content-length: 2\r\nconnection: close\r\n\r\n"},
        {"framing fields dropped",
         {{"x-a", "1"}, {"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"x-b", "2"}},
         "HTTP/1.1 200 OK\r\nx-a: 1\r\nx-b: 2\r\ncontent-length: 2\r\nconnection: close\r\n\r\n"},
        {"a connection of its own",
         {{"x-a", "1"}, {"Connection", "close"}},
         "HTTP/1.1 200 OK\r\nx-a: 1\r\nConnection: close\r\ncontent-length: 2\r\n\r\n"},
    };
    for (const auto& tc : cases) {
        for (const bool gap : {false, true}) {
            SCOPED_TRACE(tc.name + (gap ? ", with a gap" : ", together"));
            Router r;
            // The case is captured by reference, which holds because the server is destroyed at
            // the end of each round, before the loop moves on.
            r.get("/h", [&tc, gap](Request&) {
                Response res = Response::bytes(Status::ok, "hi");
                auto& h = res.headers();
                for (std::size_t i = 0; i < tc.fields.size(); ++i) {
                    h.insert(tc.fields[i].first, tc.fields[i].second);
                    // Puts an extra field behind the first one, to be erased after the loop, so
                    // the first and second fields no longer lie next to each other. The case
                    // without fields never gets here, and its two rounds are the same.
                    if (gap && i == 0) h.insert("x-gap", "g");
                }
                h.erase("x-gap");
                return ready(std::move(res));
            });
            TestServer srv(std::move(r));
            Client c(srv.port());
            // Asking for a close lets the client read until the end of the stream, with no parser
            // between the test and the bytes.
            c.send(get("/h", "Connection: close\r\n"));
            std::string wire;
            boost::system::error_code ec;
            char buf[4096];
            while (!ec) wire.append(buf, c.socket().read_some(boost::asio::buffer(buf), ec));
            const auto date = wire.find("\r\ndate: ");
            // Cuts from the line break before the date up to the one that ends it. The search
            // starts at date + 2 to step over the first break; in "A\r\ndate: D\r\nB" it finds the
            // break at 10, removes 9 characters from 1 and leaves "A\r\nB". The match is
            // case-sensitive, so a handler's own "Date" is kept.
            if (date != std::string::npos) wire.erase(date, wire.find("\r\n", date + 2) - date);
            EXPECT_EQ(wire, tc.head + "hi");
        }
    }
}

}  // namespace
}  // namespace zarvex::net::http::testing

namespace zarvex::net::http::testing {
namespace {

TEST(HttpServer, A413FromBehindALayerCanBeReplaced) {
    Router r;
    r.route("/v1/chat/completions", MethodRouter().post(echo_body));
    // Answers 413 itself without reading the body, so the replacement is shown to depend on the
    // status alone and not on where it came from.
    r.route("/other", MethodRouter().post([](Request&) { return ready(Response::text(Status::payload_too_large, "x")); }));
    r.layer(body_limit(8));
    // Acts after `next` has returned, so it sees the finished response of whatever lies further in
    // and can swap it before it is written. Responses with another status pass through unchanged.
    r.layer(make_layer([](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
        Response res = co_await next(req);
        if (res.status() == Status::payload_too_large) {
            res = Response::json(Status::payload_too_large, R"({"error":"request_too_large"})");
        }
        co_return res;
    }));
    TestServer srv(std::move(r));
    for (const char* path : {"/v1/chat/completions", "/other"}) {
        SCOPED_TRACE(path);
        Client c(srv.port());
        // Nine bytes against a limit of eight, so "/echo"-style reading on the first path fails by
        // a single byte.
        auto res = c.request(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789");
        EXPECT_EQ(res.result_int(), 413);
        EXPECT_EQ(res.body(), R"({"error":"request_too_large"})");
        EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    }
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    TestServer srv(basic_router());
    Client c(srv.port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer is read as a message of its own, and the body is sent only after it. A
    // server that waited for the body before saying 100 would leave both sides waiting.
    auto interim = c.read();
    EXPECT_EQ(interim.result_int(), 100);
    c.send("body");
    auto res = c.read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "body");
}

TEST(HttpServer, Http10ClosesUnlessAskedToKeepAlive) {
    TestServer srv(basic_router());
    {
        Client c(srv.port());
        // No Connection field is sent, so the rule for HTTP/1.0 applies: the connection closes
        // after one answer.
        auto res = c.request("GET /plain HTTP/1.0\r\n\r\n");
        EXPECT_EQ(res.body(), "hello");
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        Client c(srv.port());
        auto res = c.request("GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_EQ(res[bhttp::field::connection], "keep-alive");
        // The same client asks again, so the keep-alive promised in the first answer is tried out
        // and not just read from the header.
        EXPECT_EQ(c.request("GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").body(), "hello");
    }
}

}  // namespace
}  // namespace zarvex::net::http::testing

namespace zarvex::net::http::testing {
namespace {

TEST(HttpServer, StalledRequestHeadIsClosed) {
    ServerOptions so;
    so.header_timeout = std::chrono::seconds(1);
    TestServer srv(basic_router(), TestServer::small_runtime(), so);
    Client c(srv.port());
    EXPECT_EQ(c.request(get("/plain")).body(), "hello");  // a served request does not count
    c.send("GET /plain HTTP/1.1\r\nHost: x\r\n");          // never finished
    // Five seconds lies well above the header timeout of one second, so a close that comes on time
    // is seen first.
    struct timeval tv {5, 0};
    ::setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace
}  // namespace zarvex::net::http::testing

namespace zarvex::net::http::testing {
namespace {

// A producer holding its items in memory: `next` and `try_next` hand them out in order.
class ListStream final : public BodyStream {
public:
    explicit ListStream(std::vector<StreamItem> items) : items_(std::move(items)) {}
    // Gives the end item again on any call after the list has run out, so asking once too often
    // does no harm.
    asio::awaitable<StreamItem> next() override { co_return take(); }
    std::optional<StreamItem> try_next() override {
        // An empty optional says that nothing is at hand, not that the stream is over; the end
        // itself is an item, either from the list or from `next`.
        if (pos_ == items_.size()) return std::nullopt;
        return take();
    }

private:
    // Items are moved out, so each can be handed out once and a second pass needs a new stream.
    // The position stops at the size of the list.
    StreamItem take() { return pos_ < items_.size() ? std::move(items_[pos_++]) : StreamItem::end(); }
    std::vector<StreamItem> items_;
    std::size_t pos_ = 0;
};

// The same items with only the first `ready` of them at hand: the rest come through `next`.
class PartlyReadyStream final : public BodyStream {
public:
    PartlyReadyStream(std::vector<StreamItem> items, std::size_t ready) : items_(std::move(items)), ready_(ready) {}
    asio::awaitable<StreamItem> next() override { co_return take(); }
    std::optional<StreamItem> try_next() override {
        // Both ways of asking advance the same position. With `ready` at 1 the first item can be
        // taken here, and from then on this returns nothing and `next` has to supply the rest;
        // with 0 it never gives an item.
        if (pos_ >= ready_ || pos_ == items_.size()) return std::nullopt;
        return take();
    }

private:
    StreamItem take() { return pos_ < items_.size() ? std::move(items_[pos_++]) : StreamItem::end(); }
    std::vector<StreamItem> items_;
    std::size_t ready_;
    std::size_t pos_ = 0;
};

TEST(HttpServer, ReadyStreamItemsAreGatheredInOrder) {
    std::string expected;
    std::vector<StreamItem> items;
    for (int i = 0; i < 40; ++i) {
        // The padding varies from nothing to almost 5000 characters without a steady pattern: item
        // 5 gets 4985, item 6 gets 982. Small and large items are thus gathered together, and the
        // number in front shows their order.
        std::string part = "event " + std::to_string(i) + std::string(std::size_t(i) * 997 % 5000, 'x') + "\n";
        expected += part;
        items.push_back(StreamItem::data(part));
        // An empty item follows items 0, 7, 14 and so on. Written as a chunk it would have size
        // zero and end the body there, so the rest of the text would be missing.
        if (i % 7 == 0) items.push_back(StreamItem::data(""));  // empty items are skipped
    }
    items.push_back(StreamItem::end());
    struct Case {
        std::string name;
        std::vector<StreamItem> items;
        std::optional<std::uint64_t> length;
    };
    const std::vector<Case> cases = {
        {"chunked", items, std::nullopt},
        {"known length", items, expected.size()},
        {"empty body", {StreamItem::end()}, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Router r;
        r.get("/s", [&tc](Request&) {
            // The list is copied for each request, because the stream moves its items out and the
            // route is asked twice.
            return ready(Response::stream(Status::ok, std::make_unique<ListStream>(tc.items), tc.length));
        });
        TestServer srv(std::move(r));
        Client c(srv.port());
        for (int round = 0; round < 2; ++round) {  // the connection stays usable
            auto res = c.request(get("/s"));
            EXPECT_EQ(res.result_int(), 200);
            // A list of one holds just the end item, which is how the empty case is told from the
            // other two.
            EXPECT_EQ(res.body(), tc.items.size() == 1 ? "" : expected);
            EXPECT_EQ(res.has_content_length(), tc.length.has_value());
        }
    }
}

// The chunk framing on the wire, byte for byte, for items written together: each chunk's
// line break, the last chunk, and none of it after an error. The same whether the producer
// has every item at hand (written without a wait), only the first, or none (each waited for).
TEST(HttpServer, GatheredChunksAreFramedExactly) {
    struct Case {
        std::string name;
        std::vector<StreamItem> items;
        std::string body;
    };
    // Sizes are hexadecimal, so 20 bytes are announced as "14". The item's own "\n" counts towards
    // its 4 bytes, while the line break after the chunk does not. The error case stops after its
    // second chunk, without the zero chunk that would mark the body as complete.
    const std::vector<Case> cases = {
        {"three items", {StreamItem::data("one\n"), StreamItem::data("two\n"), StreamItem::data(std::string(20, 'x')), StreamItem::end()},
         "4\r\none\n\r\n4\r\ntwo\n\r\n14\r\n" + std::string(20, 'x') + "\r\n0\r\n\r\n"},
        {"one item", {StreamItem::data("one\n"), StreamItem::end()}, "4\r\none\n\r\n0\r\n\r\n"},
        // Sizes of one to four hexadecimal digits, at each width's ends.
        {"sizes", {StreamItem::data(std::string(15, 'a')), StreamItem::data(std::string(16, 'b')),
                   StreamItem::data(std::string(255, 'c')), StreamItem::data(std::string(256, 'd')),
                   StreamItem::data(std::string(4096, 'e')), StreamItem::end()},
         "f\r\n" + std::string(15, 'a') + "\r\n10\r\n" + std::string(16, 'b') + "\r\nff\r\n" + std::string(255, 'c') +
             "\r\n100\r\n" + std::string(256, 'd') + "\r\n1000\r\n" + std::string(4096, 'e') + "\r\n0\r\n\r\n"},
        {"no item", {StreamItem::end()}, "0\r\n\r\n"},
        {"error after two", {StreamItem::data("one\n"), StreamItem::data("two\n"), StreamItem::error("upstream failed")},
         "4\r\none\n\r\n4\r\ntwo\n\r\n"},
    };
    for (const auto& tc : cases) {
        // For the list that holds nothing but the end item the first two values are both 1, so
        // that round simply runs twice.
        for (const std::size_t at_hand : {tc.items.size(), std::size_t{1}, std::size_t{0}}) {
            SCOPED_TRACE(tc.name + ", " + std::to_string(at_hand) + " at hand");
            Router r;
            r.get("/s", [&tc, at_hand](Request&) {
                return ready(Response::stream(Status::ok, std::make_unique<PartlyReadyStream>(tc.items, at_hand)));
            });
            TestServer srv(std::move(r));
            Client c(srv.port());
            c.send(get("/s", "Connection: close\r\n"));
            std::string wire;
            boost::system::error_code ec;
            char buf[4096];
            while (!ec) wire.append(buf, c.socket().read_some(boost::asio::buffer(buf), ec));
            const auto head_end = wire.find("\r\n\r\n");
            // Stops the test here because the next line adds 4 to the position; with npos that
            // would wrap round to 3 and compare the wrong text.
            ASSERT_NE(head_end, std::string::npos);
            EXPECT_EQ(wire.substr(head_end + 4), tc.body);
        }
    }
}

// An error carrying the answer to give instead: taken while nothing was sent (the
// connection then stays usable), ignored once the body began (the connection is cut).
TEST(HttpServer, ProducerFailingBeforeItsFirstItemAnswersWithItsReplacement) {
    // Builds a new Response on each call, so the four replacements asked for below do not share
    // one.
    auto instead = [] {
        auto res = std::make_shared<Response>(Response::json(Status::bad_gateway, R"({"error":{"message":"broken"}})"));
        return StreamItem::error("broken", std::move(res));
    };
    Router r;
    r.get("/first", [&](Request&) {
        // The inner lambda takes its own copy of `instead`, as it runs after the handler has
        // returned.
        return ready(Response::stream(Status::ok, make_body_stream([instead]() -> asio::awaitable<StreamItem> {
            co_return instead();
        })));
    });
    r.get("/later", [&](Request&) {
        auto step = std::make_shared<int>(0);
        return ready(Response::stream(Status::ok, make_body_stream([step, instead]() -> asio::awaitable<StreamItem> {
            if ((*step)++ == 0) co_return StreamItem::data("first");
            co_return instead();
        })));
    });
    // The same replacement at hand at once.
    r.get("/ready", [&](Request&) {
        std::vector<StreamItem> items;
        items.push_back(instead());
        return ready(Response::stream(Status::ok, std::make_unique<ListStream>(std::move(items))));
    });
    TestServer srv(std::move(r));
    Client c(srv.port());
    for (int round = 0; round < 2; ++round) {  // the connection stays usable
        for (const char* path : {"/first", "/ready"}) {
            SCOPED_TRACE(path);
            auto res = c.request(get(path));
            // The handler offered a stream with status 200, and the 502 comes from the
            // replacement, so the head cannot have been sent before the first item was known.
            EXPECT_EQ(res.result_int(), 502);
            EXPECT_EQ(res[bhttp::field::content_type], "application/json");
            EXPECT_EQ(res.body(), R"({"error":{"message":"broken"}})");
        }
    }
    // Comes last because it cuts the connection that the rounds above share.
    c.send(get("/later"));
    bhttp::response_parser<bhttp::string_body> p;
    boost::system::error_code ec;
    bhttp::read(c.socket(), c.buffer(), p, ec);
    EXPECT_TRUE(ec) << "an incomplete body must not look complete";
    // The head went out with the first item, so the status stays 200 and the 502 of the
    // replacement can no longer take its place.
    EXPECT_EQ(p.get().result_int(), 200);
}

TEST(HttpServer, ErrorAmongReadyItemsCutsTheBodyAfterWhatCameBefore) {
    Router r;
    r.get("/s", [](Request&) {
        // The items after the error are there to be left out: "never" must not be sent, and
        // reaching the end item would close the body properly and hide the failure.
        std::vector<StreamItem> items{StreamItem::data("one\n"), StreamItem::data("two\n"), StreamItem::error("upstream failed"),
                                      StreamItem::data("never\n"), StreamItem::end()};
        return ready(Response::stream(Status::ok, std::make_unique<ListStream>(std::move(items))));
    });
    TestServer srv(std::move(r));
    Client c(srv.port());
    c.send(get("/s"));
    bhttp::response_parser<bhttp::string_body> p;
    boost::system::error_code ec;
    bhttp::read(c.socket(), c.buffer(), p, ec);
    EXPECT_TRUE(ec) << "an incomplete body must not look complete";
    // What came before the error still arrives whole and in order, although it was ready together
    // with the error and could have been gathered with it.
    EXPECT_EQ(p.get().body(), "one\ntwo\n");
}

}  // namespace
}  // namespace zarvex::net::http::testing
