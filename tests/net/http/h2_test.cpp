// HTTP/2 with prior knowledge on the server's listener: real clients (the nghttp2-based
// test client, curl, nghttp) and raw frames on loopback sockets.

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http/h2_client.hpp"
#include "net/http/harness.hpp"
#include "net/http/websocket.hpp"

namespace zarvex::net::http::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Describes the request as the handler saw it.
asio::awaitable<Response> describe(Request& req) {
    std::string out = std::string(req.method_name()) + " " + std::string(req.path()) + " ?" +
                      std::string(req.query().value_or("")) + " v" + std::to_string(req.version()) +
                      " host=" + std::string(req.header("host").value_or("-")) +
                      " cookie=" + std::string(req.header("cookie").value_or("-")) +
                      " x=" + std::string(req.header("x-thing").value_or("-"));
    Response res = Response::text(Status::ok, out);
    res.set_header("X-Mixed-Case", "kept");
    res.set_header("Connection", "keep-alive");  // an HTTP/1.1 hop header never reaches HTTP/2
    co_return res;
}

std::string curl(const std::string& args) {
    std::string cmd = "curl -sS --max-time 10 " + args + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

Router basic_router() {
    Router r;
    r.get("/plain", [](Request&) { return ready(Response::text(Status::ok, "hello")); });
    r.route("/echo", MethodRouter().post(echo_body));
    r.route("/describe", MethodRouter().get(describe).post(describe));
    r.get("/throw", [](Request&) -> asio::awaitable<Response> {
        throw std::runtime_error("handler failed");
        co_return Response::text(Status::ok, "never");
    });
    return r;
}

TEST(Http2, PriorKnowledgeAndHttp11ShareOnePort) {
    TestServer server(basic_router());
    {
        Client h1(server.port());
        auto res = h1.request(get("/plain"));
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "hello");
    }
    H2Client h2(server.port());
    auto r = h2.get("/plain");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.header("content-length"), "5");
    EXPECT_TRUE(r.header("date").has_value());
    // The HTTP/1.1 connection type keeps working beside it, on the same acceptors.
    Client h1(server.port());
    EXPECT_EQ(h1.request(get("/plain")).body(), "hello");
}

TEST(Http2, RequestReachesHandlersAsOverHttp11) {
    TestServer server(basic_router());
    H2Client c(server.port());
    auto r = c.request("GET", "/describe?a=1&b=%20", {{"cookie", "a=1"}, {"cookie", "b=2"}, {"x-thing", "v"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /describe ?a=1&b=%20 v20 host=localhost cookie=a=1; b=2 x=v");
    EXPECT_EQ(r.header("x-mixed-case"), "kept");
    EXPECT_FALSE(r.header("connection").has_value());
    // HEAD is served by the GET handler without a body.
    auto h = c.request("HEAD", "/plain");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.header("content-length"), "5");
    EXPECT_EQ(c.request("DELETE", "/plain").status, 405);
    EXPECT_EQ(c.get("/nowhere").status, 404);
    // A handler that throws answers 500 and the connection goes on.
    EXPECT_EQ(c.get("/throw").status, 500);
    EXPECT_EQ(c.get("/plain").body, "hello");
}

TEST(Http2, WholeBodiesPastTheWindowAndTheLimit) {
    TestServer server(basic_router());
    H2Client c(server.port());
    std::string big(1536 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    auto r = c.request("POST", "/echo", {}, big);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);
    // Counted past the 2 MiB limit, and announced past it.
    auto over = c.request("POST", "/echo", {}, std::string(default_body_limit + 1, 'x'));
    EXPECT_EQ(over.status, 413);
    auto announced = c.request("POST", "/echo", {{"content-length", std::to_string(default_body_limit + 1)}},
                               std::string(default_body_limit + 1, 'y'));
    EXPECT_EQ(announced.status, 413);
    // The connection still serves.
    EXPECT_EQ(c.request("POST", "/echo", {}, std::string("small")).body, "small");
}

TEST(Http2, CurlAndNghttpAsClients) {
    if (!have("curl")) GTEST_SKIP() << "curl missing";
    TestServer server(basic_router());
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(curl("--http2-prior-knowledge -w ' %{http_version}' " + base + "/plain"), "hello 2");
    EXPECT_EQ(curl("--http2-prior-knowledge --data-binary 'a body' " + base + "/echo"), "a body");
    EXPECT_EQ(curl("-w ' %{http_version}' " + base + "/plain"), "hello 1.1");
    if (!have("nghttp")) GTEST_SKIP() << "nghttp missing";
    FILE* p = ::popen(("nghttp " + base + "/plain 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    EXPECT_EQ(std::string(buf, n), "hello");
}

TEST(Http2, ManyConcurrentStreamsOnOneConnection) {
    constexpr int streams = 60;
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto all_running = std::make_shared<Gate>();
    Router r;
    // Each handler answers only once every stream's handler is running.
    r.get("/gate", [arrived, all_running](Request&) -> asio::awaitable<Response> {
        if (++*arrived == streams) all_running->open();
        co_await all_running->pass();
        co_return Response::text(Status::ok, std::to_string(arrived->load()));
    });
    TestServer server(std::move(r));
    H2Client c(server.port());
    std::vector<std::int32_t> ids;
    for (int i = 0; i < streams; ++i) ids.push_back(c.submit("GET", "/gate"));
    ASSERT_TRUE(c.run_until([&] {
        for (auto id : ids) {
            if (!c.finished(id)) return false;
        }
        return true;
    }));
    for (auto id : ids) {
        EXPECT_EQ(c.reply(id).status, 200);
        EXPECT_EQ(c.reply(id).body, std::to_string(streams));
    }
}

// A streamed body whose first item is an error carrying an answer: that answer goes out in
// its place; after data, the error resets the stream.
TEST(Http2, ProducerFailingBeforeItsFirstItemAnswersWithItsReplacement) {
    class Answering final : public BodyStream {
    public:
        explicit Answering(std::unique_ptr<BodyStream> inner) : inner_(std::move(inner)) {}
        asio::awaitable<StreamItem> next() override { return inner_->next(); }
        bool may_answer_instead() const override { return true; }

    private:
        std::unique_ptr<BodyStream> inner_;
    };
    auto instead = [] {
        auto res = std::make_shared<Response>(Response::json(Status::bad_gateway, R"({"error":{"message":"broken"}})"));
        return StreamItem::error("broken", std::move(res));
    };
    Router r;
    r.get("/first", [instead](Request&) {
        return ready(Response::stream(Status::ok, std::make_unique<Answering>(make_body_stream(
                                                      [instead]() -> asio::awaitable<StreamItem> { co_return instead(); }))));
    });
    r.get("/later", [instead](Request&) {
        auto step = std::make_shared<int>(0);
        return ready(Response::stream(Status::ok, std::make_unique<Answering>(make_body_stream(
                                                      [step, instead]() -> asio::awaitable<StreamItem> {
                                                          if ((*step)++ == 0) co_return StreamItem::data("first");
                                                          co_return instead();
                                                      }))));
    });
    TestServer server(std::move(r));
    H2Client c(server.port());
    H2Reply first = c.get("/first");
    EXPECT_EQ(first.status, 502);
    EXPECT_EQ(first.header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(first.body, R"({"error":{"message":"broken"}})");
    EXPECT_TRUE(first.done);
    H2Reply later = c.get("/later");
    EXPECT_EQ(later.status, 200);
    EXPECT_TRUE(later.reset.has_value());
}

TEST(Http2, StreamsBeyondTheLimitAreRefused) {
    auto release = std::make_shared<Gate>();
    Router r;
    r.get("/", [release](Request&) -> asio::awaitable<Response> {
        co_await release->pass();
        co_return Response::text(Status::ok, "held");
    });
    ServerOptions o;
    o.http2.max_concurrent_streams = 4;
    TestServer server(std::move(r), TestServer::small_runtime(), o);
    // Raw frames: a client that ignores the advertised limit has the streams past it refused
    // (read until two resets came and the PING after the streams is answered).
    std::string frames;
    for (std::uint32_t id = 1; id <= 11; id += 2) frames += h2_get_root(id);
    frames += h2_ping("lastping");
    auto out = h2_raw_exchange(server.port(), frames, 5s, [](const RawOutcome& o) {
        return o.resets.size() >= 2 && o.last_ping_ack == "lastping";
    });
    EXPECT_FALSE(out.closed);
    EXPECT_EQ(out.last_ping_ack, "lastping");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> refused = {{9, NGHTTP2_REFUSED_STREAM}, {11, NGHTTP2_REFUSED_STREAM}};
    EXPECT_EQ(out.resets, refused);
    // A client that keeps to it (it has the server's settings before it sends) gets every
    // stream answered.
    release->open();
    H2Client c(server.port());
    ASSERT_TRUE(c.run_until([&] { return c.remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 4; }));
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(c.submit("GET", "/"));
    ASSERT_TRUE(c.run_until([&] {
        for (auto id : ids) {
            if (!c.finished(id)) return false;
        }
        return true;
    }));
    for (auto id : ids) EXPECT_EQ(c.reply(id).body, "held");
}

// A producer of endless 64 KiB items that counts what it produced.
struct Endless final : BodyStream {
    Endless(std::shared_ptr<std::atomic<std::size_t>> produced, std::atomic<int>& destroyed)
        : produced_(std::move(produced)), guard_(&destroyed) {}
    asio::awaitable<StreamItem> next() override {
        *produced_ += 64 * 1024;
        co_return StreamItem::data(std::string(64 * 1024, 'z'));
    }
    std::shared_ptr<std::atomic<std::size_t>> produced_;
    Guard guard_;
};

TEST(Http2, SlowReaderKeepsTheServerBounded) {
    struct Case {
        const char* name;
        H2Client::Options client;
        std::size_t bound;
    };
    // A closed stream window (64 KiB), and a wide-open window with a client that does not
    // read its socket, where only the socket buffers stop the server.
    std::array<Case, 2> cases{{
        {"stream window", {65535, false, 0}, 1024 * 1024},
        {"socket", {0x7fffffff, true, 64 * 1024}, 24 * 1024 * 1024},
    }};
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto produced = std::make_shared<std::atomic<std::size_t>>(0);
        std::atomic<int> destroyed{0};
        Router r;
        r.get("/endless", [produced, &destroyed](Request&) {
            return ready(Response::stream(Status::ok, std::make_unique<Endless>(produced, destroyed)));
        });
        ServerOptions o;
        o.write_timeout = 2s;
        TestServer server(std::move(r), TestServer::small_runtime(), o);
        H2Client c(server.port(), tc.client);
        auto id = c.submit("GET", "/endless");
        bool stopped = false;
        if (tc.client.consume) {
            // Take the head, then stop reading the socket.
            ASSERT_TRUE(c.run_until([&] { return c.reply(id).status == 200; }));
            stopped = stops_growing(*produced);
        } else {
            stopped = stops_growing(*produced, [&c](std::chrono::milliseconds d) { c.run_for(d); });
        }
        // The producer waits for the reader, with a bounded amount produced.
        ASSERT_TRUE(stopped) << produced->load() << " bytes and growing";
        EXPECT_LT(produced->load(), tc.bound);
        // No progress for the write timeout: the stream (or the connection) is ended and the
        // producer released exactly once.
        EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; }, 6s));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(destroyed.load(), 1);
    }
}

TEST(Http2, ResetStreamCancelsItsHandlerOnce) {
    std::atomic<int> guards{0};
    std::atomic<int> started{0};
    std::atomic<int> producers{0};
    Router r;
    r.get("/wait", [&](Request&) -> asio::awaitable<Response> {
        Guard g(&guards);
        ++started;
        co_await sleep_for(30s);
        co_return Response::text(Status::ok, "late");
    });
    r.get("/stream", [&](Request&) {
        auto guard = std::make_shared<Guard>(&producers);
        return ready(Response::stream(Status::ok, make_body_stream([guard]() -> asio::awaitable<StreamItem> {
            co_await sleep_for(30s);
            co_return StreamItem::end();
        })));
    });
    TestServer server(std::move(r));
    H2Client c(server.port());
    auto a = c.submit("GET", "/wait");
    ASSERT_TRUE(c.run_until([&] { return started.load() == 1; }));
    c.reset(a);
    EXPECT_TRUE(eventually([&] { return guards.load() == 1; }));
    auto b = c.submit("GET", "/stream");
    ASSERT_TRUE(c.run_until([&] { return c.reply(b).status == 200; }));
    c.reset(b);
    EXPECT_TRUE(eventually([&] { return producers.load() == 1; }));
    // The connection goes on serving; a vanished client cancels what it left running.
    EXPECT_EQ(c.get("/nowhere").status, 404);
    c.submit("GET", "/wait");
    ASSERT_TRUE(c.run_until([&] { return started.load() == 2; }));
    ::shutdown(c.fd(), SHUT_RDWR);
    EXPECT_TRUE(eventually([&] { return guards.load() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(guards.load(), 2);
    EXPECT_EQ(producers.load(), 1);
}

// A Host field must name what :authority names (letter case aside); one that names another
// host is refused as a malformed request is, with an empty 400, and the connection goes on.
TEST(Http2, AHostThatContradictsTheAuthorityIsRefused) {
    TestServer server(basic_router());
    H2Client c(server.port());  // its requests carry ":authority: localhost"
    struct Case {
        std::string name;
        HeaderList fields;
        int status;
        std::string body;
        std::optional<std::uint32_t> reset;
    };
    const std::string seen = "GET /describe ? v20 host=";
    const std::vector<Case> cases = {
        {"no Host", {}, 200, seen + "localhost cookie=- x=-", std::nullopt},
        {"the same host", {{"host", "localhost"}}, 200, seen + "localhost cookie=- x=-", std::nullopt},
        {"the same host in other letters", {{"host", "LocalHost"}}, 200, seen + "LocalHost cookie=- x=-", std::nullopt},
        {"another host", {{"host", "elsewhere"}}, 400, "", std::nullopt},
        {"the host with a port", {{"host", "localhost:8080"}}, 400, "", std::nullopt},
        // A second Host never gets past the session: the stream is reset as malformed.
        {"the same host, then another", {{"host", "localhost"}, {"host", "elsewhere"}}, 0, "", NGHTTP2_PROTOCOL_ERROR},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = c.request("GET", "/describe", tc.fields);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.body, tc.body);
        EXPECT_EQ(r.reset, tc.reset);
        if (tc.status == 400) {
            EXPECT_EQ(r.header("content-length"), "0");
        }
    }
    EXPECT_EQ(c.get("/plain").body, "hello");
}

TEST(Http2, HeaderListPastTheLimitIs431) {
    ServerOptions o;
    o.header_limit = 4096;
    TestServer server(basic_router(), TestServer::small_runtime(), o);
    H2Client c(server.port());
    auto r = c.request("GET", "/plain", {{"x-big", std::string(5000, 'a')}});
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(c.get("/plain").body, "hello");
}

TEST(Http2, BodyAndIdleTimeouts) {
    ServerOptions o;
    o.body_timeout = 1s;
    o.header_timeout = 1s;
    TestServer server(basic_router(), TestServer::small_runtime(), o);
    H2Client c(server.port());
    // A body that never ends fails the read; the connection stays.
    auto id = c.submit("POST", "/echo", {}, std::string("part"), false);
    ASSERT_TRUE(c.run_until([&] { return c.finished(id); }, 6s));
    EXPECT_EQ(c.reply(id).status, 400);
    EXPECT_EQ(c.get("/plain").body, "hello");
    // With no stream open, the connection is idle: GOAWAY, then closed.
    c.run_until([&] { return c.closed(); }, 5s);
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(c.goaway(), std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
}

TEST(Http2, GracefulStopAnswersStreamsInFlight) {
    std::atomic<int> started{0};
    Gate stopped;
    Router r;
    r.get("/slow", [&](Request&) -> asio::awaitable<Response> {
        ++started;
        co_await stopped.pass();
        co_return Response::text(Status::ok, "finished");
    });
    TestServer server(std::move(r));
    H2Client c(server.port());
    auto id = c.submit("GET", "/slow");
    ASSERT_TRUE(c.run_until([&] { return started.load() == 1; }));
    server.server().stop();
    // The stream is still running when the GOAWAY comes; it is let go only then.
    ASSERT_TRUE(c.run_until([&] { return c.goaway().has_value(); }));
    EXPECT_FALSE(c.finished(id));
    stopped.open();
    ASSERT_TRUE(c.run_until([&] { return c.finished(id); }));
    EXPECT_EQ(c.reply(id).status, 200);
    EXPECT_EQ(c.reply(id).body, "finished");
    EXPECT_EQ(c.goaway(), std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
    c.run_until([&] { return c.closed(); }, 5s);
    EXPECT_TRUE(c.closed());
}

TEST(Http2, FloodsCloseTheConnection) {
    Router r;
    r.get("/", [](Request&) -> asio::awaitable<Response> {
        co_await sleep_for(5s);
        co_return Response::text(Status::ok, "late");
    });
    ServerOptions o;
    o.http2.settings = {20, 1};
    o.http2.ping = {20, 1};
    o.http2.reset = {20, 1};
    TestServer server(std::move(r), TestServer::small_runtime(), o);
    auto pings = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += h2_frame(0x6, 0, 0, "12345678");
        return s;
    };
    auto settings = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += h2_frame(0x4, 0, 0, "");
        return s;
    };
    auto resets = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            auto id = static_cast<std::uint32_t>(2 * i + 1);
            s += h2_get_root(id) + h2_rst(id);
        }
        return s;
    };
    // A connection that is to stay open ends its frames with a PING and is read until its
    // answer, which comes only after every frame before it was taken; one that is to close is
    // read until it closes.
    struct Case {
        const char* name;
        std::string frames;
        bool closed;
    };
    std::vector<Case> cases = {
        {"a few pings", pings(10), false},
        {"ping flood", pings(200), true},
        {"a few settings", settings(10), false},
        {"settings flood", settings(200), true},
        {"a few resets", resets(10), false},
        {"reset flood", resets(200), true},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawOutcome out;
        if (tc.closed) {
            out = h2_raw_exchange(server.port(), tc.frames);
            EXPECT_EQ(out.goaway, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
        } else {
            out = h2_raw_exchange(server.port(), tc.frames + h2_ping("lastping"), 5s,
                                  [](const RawOutcome& o) { return o.last_ping_ack == "lastping"; });
            EXPECT_EQ(out.last_ping_ack, "lastping");
            EXPECT_FALSE(out.goaway.has_value());
        }
        EXPECT_EQ(out.closed, tc.closed);
    }
    // The server goes on serving.
    H2Client c(server.port());
    EXPECT_EQ(c.get("/nowhere").status, 404);
}

TEST(Http2, WebSocketRouteRefusesHttp2Requests) {
    Router r;
    r.get("/v1/realtime", [](Request& req) -> asio::awaitable<Response> {
        auto up = WebSocketUpgrade::from_request(req);
        if (auto* refusal = std::get_if<Response>(&up)) co_return std::move(*refusal);
        co_return std::get<WebSocketUpgrade>(up).accept([](WebSocket) -> asio::awaitable<void> { co_return; });
    });
    TestServer server(std::move(r));
    H2Client c(server.port());
    auto res = c.request("GET", "/v1/realtime?model=m",
                         {{"sec-websocket-version", "13"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.body, "Request method must be `CONNECT`");
    // The same route still upgrades over HTTP/1.1.
    Client h1(server.port());
    auto up = h1.request(get("/v1/realtime?model=m",
                             "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
                         true);
    EXPECT_EQ(up.result_int(), 101);
}

TEST(Http2, DisabledLeavesThePrefaceToHttp11) {
    ServerOptions o;
    o.http2.enabled = false;
    TestServer server(basic_router(), TestServer::small_runtime(), o);
    auto out = h2_raw_exchange(server.port(), "");
    EXPECT_TRUE(out.closed);
    EXPECT_FALSE(out.goaway.has_value());
}

}  // namespace
}  // namespace zarvex::net::http::testing
