// The client against scripted loopback servers: headers, pooling, deadlines, streaming.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cctype>
#include <thread>

#include "net/http_client/connection.hpp"
#include "net/http_client/response_stream.hpp"
#include "support/peers.hpp"
#include "support/provider_answers.hpp"

namespace zarvex::test {
namespace {

using namespace std::chrono_literals;
using net::HttpClient;
using net::HttpClientError;
using net::HttpRequest;
using Kind = HttpClientError::Kind;


HttpClient make_client(net::HttpClientOptions o = test_options()) {
    auto c = HttpClient::create(std::move(o));
    EXPECT_TRUE(c.ok());
    return std::move(*c);
}

TEST(HttpClient, SendsHeadersExactlyAsGivenAndReadsTheWholeBody) {
    asio::io_context ctx;
    HttpServer server(ctx, echo_handler());
    auto client = make_client();
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.method = "POST";
        req.url = server.url("/v1/echo?x=1");
        req.headers = {{"X-Trace", "one"}, {"x-trace", "two"}, {"Content-Type", "application/json"},
                       {"X-Empty", ""}};
        req.body = std::make_shared<const std::string>("{\"a\":1}");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(res->status(), 200u);
        auto body = co_await res->read_all();
        CO_ASSERT(body.ok());
        EXPECT_EQ(*body, "POST /v1/echo?x=1 {\"a\":1}");
    });
    ASSERT_EQ(server.requests().size(), 1u);
    const auto& got = server.requests()[0];
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : got) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"X-Trace", "one"},
        {"x-trace", "two"},
        {"Content-Type", "application/json"},
        {"X-Empty", ""},
        {"Content-Length", "7"},
    };
    EXPECT_EQ(fields, want);
}

// A content type given as a view goes out right behind Host, ahead of the headers, and is
// checked as they are.
TEST(HttpClient, SendsAContentTypeViewAheadOfTheHeaders) {
    asio::io_context ctx;
    HttpServer server(ctx, echo_handler());
    auto client = make_client();
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.method = "POST";
        req.url = server.url("/v1/echo");
        req.content_type = "application/json";
        req.headers = {{"X-Trace", "one"}};
        req.body = std::make_shared<const std::string>("{}");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        EXPECT_EQ(*(co_await res->read_all()), "POST /v1/echo {}");

        req.content_type = "text/plain\r\nX-Smuggled: 1";
        res = co_await client.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_EQ(res.error().kind, Kind::InvalidRequest);
        EXPECT_EQ(res.error().message,
                  "invalid request: invalid value for header 'content-type': it contains CR, LF or NUL");
    });
    ASSERT_EQ(server.requests().size(), 1u);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : server.requests()[0]) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"content-type", "application/json"},
        {"X-Trace", "one"},
        {"Content-Length", "2"},
    };
    EXPECT_EQ(fields, want);
}

// The request is written at once as far as the socket takes it; a body larger than the
// send buffer goes on asynchronously from the first byte not taken.
TEST(HttpClient, SendsABodyLargerThanTheSocketTakesAtOnce) {
    asio::io_context ctx;
    std::string big(24 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    std::vector<std::string> received;
    HttpServer server(ctx, HttpServer::RawHandler([&](tcp::socket& s) -> awaitable<void> {
        beast::flat_buffer buffer;
        for (;;) {
            // Nothing is read for a while, so the socket's buffers fill before the server reads.
            co_await sleep_for(100ms);
            http::request_parser<http::string_body> parser;
            parser.body_limit(boost::none);
            auto [ec, n] = co_await http::async_read(s, buffer, parser, tuple_awaitable);
            if (ec) co_return;
            received.push_back(parser.get().body());
            auto reply = text_reply(200, "ok");
            auto [wec, w] = co_await http::async_write(s, reply, tuple_awaitable);
            if (wec) co_return;
        }
    }));
    auto client = make_client();
    run(ctx, [&]() -> awaitable<void> {
        for (std::size_t size : {std::size_t{1}, big.size()}) {
            HttpRequest req;
            req.method = "PUT";
            req.url = server.url("/up");
            req.body = std::make_shared<const std::string>(big.substr(0, size));
            auto res = co_await client.request(req);
            CO_ASSERT(res.ok());
            auto body = co_await res->read_all();
            CO_ASSERT(body.ok());
            EXPECT_EQ(*body, "ok");
        }
    });
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], big.substr(0, 1));
    EXPECT_TRUE(received[1] == big) << received[1].size();
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, RefusesBadHeadersBeforeConnecting) {
    asio::io_context ctx;
    HttpServer server(ctx, echo_handler());
    auto client = make_client();
    struct Case {
        std::string name, value, message;
    };
    const Case cases[] = {
        {"X-Key", "abc\r\nInjected: 1", "invalid request: invalid value for header 'X-Key': it contains CR, LF or NUL"},
        {"X-Key", "abc\ndef", "invalid request: invalid value for header 'X-Key': it contains CR, LF or NUL"},
        {"X-Key", std::string("a\0b", 3), "invalid request: invalid value for header 'X-Key': it contains CR, LF or NUL"},
        {"Bad Name", "v", "invalid request: invalid header name"},
        {"Bad:Name", "v", "invalid request: invalid header name"},
        {"", "v", "invalid request: invalid header name"},
        {"Content-Length", "5", "invalid request: header 'Content-Length' is set by the client from the body"},
        {"transfer-encoding", "chunked", "invalid request: header 'transfer-encoding' is set by the client from the body"},
    };
    run(ctx, [&]() -> awaitable<void> {
        for (const auto& c : cases) {
            HttpRequest req;
            req.url = server.url("/");
            req.headers = {{"X-Fine", "ok"}, {c.name, c.value}};
            auto res = co_await client.request(req);
            CO_ASSERT(!res.ok());
            EXPECT_EQ(res.error().kind, Kind::InvalidRequest);
            EXPECT_EQ(res.error().message, c.message);
        }
        HttpRequest bad_method;
        bad_method.method = "GE T";
        bad_method.url = server.url("/");
        auto res = co_await client.request(bad_method);
        CO_ASSERT(!res.ok());
        EXPECT_EQ(res.error().kind, Kind::InvalidRequest);
        HttpRequest bad_url;
        bad_url.url = "ftp://user:secret@127.0.0.1/";
        res = co_await client.request(bad_url);
        CO_ASSERT(!res.ok());
        EXPECT_EQ(res.error().message, "invalid request URL: unsupported scheme 'ftp'");
        co_await sleep_for(50ms);
    });
    EXPECT_EQ(server.connections(), 0);
}

// Every byte value at every place of a value long enough for the sixteen-byte steps, and in
// the tail after them: only bytes up to 0x1F but a tab, and 0x7F, count as control bytes;
// those and bytes from 0x80 on as not visible.
TEST(HttpClient, FindsControlBytesAnywhereInAValue) {
    // Every byte at every place of values of every length up to past two blocks of sixteen,
    // beside tabs, which are no control byte here.
    for (int b = 0; b < 256; ++b) {
        const bool control = (b < 0x20 && b != '\t') || b == 0x7F;
        for (std::size_t n = 1; n <= 40; ++n) {
            for (std::size_t at = 0; at < n; ++at) {
                std::string value(n, (at + n) % 3 == 0 ? '\t' : 'v');
                value[at] = static_cast<char>(b);
                if (net::has_control_bytes(value) != control || net::has_non_visible_bytes(value) != (control || b >= 0x80)) {
                    ADD_FAILURE() << "byte " << b << " at " << at << " of " << n;
                }
            }
        }
    }
    EXPECT_FALSE(net::has_control_bytes(""));
    EXPECT_FALSE(net::has_non_visible_bytes(""));
    EXPECT_FALSE(net::has_control_bytes(std::string(64, '\t') + "\xC3\xA9 visible ~"));
    EXPECT_TRUE(net::has_non_visible_bytes(std::string(64, '\t') + "\xC3\xA9 visible ~"));
    EXPECT_FALSE(net::has_non_visible_bytes(std::string(64, '\t') + " visible ~"));
}

// Names are checked in blocks of the bytes most names hold, then byte by byte: every byte
// value at every place of names of every length up to past two blocks of sixteen must get
// the verdict of the token characters.
TEST(HttpClient, ChecksEveryByteOfAHeaderName) {
    const std::string_view marks = "!#$%&'*+-.^_`|~";
    for (int b = 0; b < 256; ++b) {
        const bool token = std::isalnum(b) != 0 || (b != 0 && marks.find(static_cast<char>(b)) != std::string_view::npos);
        for (std::size_t n = 1; n <= 40; ++n) {
            for (std::size_t at = 0; at < n; ++at) {
                std::string name(n, "aZ9-_"[(at + n) % 5]);
                name[at] = static_cast<char>(b);
                if (net::check_header(name, "v").has_value() == token) {
                    ADD_FAILURE() << "byte " << b << " at " << at << " of " << n;
                }
            }
        }
    }
    EXPECT_EQ(net::check_header("", "v"), "invalid header name");
}

TEST(HttpClient, ReusesPooledConnectionsAndClosesIdleOnes) {
    asio::io_context ctx;
    HttpServer server(ctx, echo_handler());
    auto options = test_options();
    options.idle_timeout = 300ms;
    auto client = make_client(options);
    run(ctx, [&]() -> awaitable<void> {
        auto handle = client.handle(co_await asio::this_coro::executor);
        for (int i = 0; i < 3; ++i) {
            HttpRequest req;
            req.url = server.url("/" + std::to_string(i));
            auto res = co_await handle.request(req);
            CO_ASSERT(res.ok());
            CO_ASSERT((co_await res->read_all()).ok());
        }
        EXPECT_EQ(server.connections(), 1);
        EXPECT_EQ(handle.idle_connections(), 1u);
        // An unread body keeps the connection out of the pool; dropping it closes it.
        {
            HttpRequest req;
            req.url = server.url("/held");
            auto res = co_await handle.request(req);
            CO_ASSERT(res.ok());
            EXPECT_EQ(handle.idle_connections(), 0u);
        }
        co_await sleep_for(200ms);
        EXPECT_EQ(server.closed_by_peer(), 1);
        HttpRequest req;
        req.url = server.url("/again");
        auto res = co_await handle.request(req);
        CO_ASSERT(res.ok());
        CO_ASSERT((co_await res->read_all()).ok());
        EXPECT_EQ(server.connections(), 2);
        EXPECT_EQ(handle.idle_connections(), 1u);
        // Past the idle time the pool closes the connection by itself.
        co_await sleep_for(600ms);
        EXPECT_EQ(handle.idle_connections(), 0u);
        EXPECT_EQ(server.closed_by_peer(), 2);
        res = co_await handle.request(req);
        CO_ASSERT(res.ok());
        CO_ASSERT((co_await res->read_all()).ok());
        EXPECT_EQ(server.connections(), 3);
    });
}

TEST(HttpClient, KeepsAtMostTheIdleLimitPerHost) {
    asio::io_context ctx;
    HttpServer server(ctx, echo_handler());
    auto options = test_options();
    options.max_idle_per_host = 2;
    auto client = make_client(options);
    run(ctx, [&]() -> awaitable<void> {
        auto handle = client.handle(co_await asio::this_coro::executor);
        std::vector<net::HttpResponse> open;
        for (int i = 0; i < 4; ++i) {
            HttpRequest req;
            req.url = server.url("/");
            auto res = co_await handle.request(req);
            CO_ASSERT(res.ok());
            open.push_back(std::move(*res));
        }
        EXPECT_EQ(server.connections(), 4);
        for (auto& r : open) CO_ASSERT((co_await r.read_all()).ok());
        EXPECT_EQ(handle.idle_connections(), 2u);
        co_await sleep_for(200ms);
        EXPECT_EQ(server.closed_by_peer(), 2);
    });
}

TEST(HttpClient, RetriesAStalePooledConnectionOnAFreshOne) {
    asio::io_context ctx;
    HttpServer server(ctx, echo_handler());
    server.set_close_after_reply(true);  // closes while claiming keep-alive
    auto client = make_client();
    run(ctx, [&]() -> awaitable<void> {
        auto handle = client.handle(co_await asio::this_coro::executor);
        for (int i = 0; i < 3; ++i) {
            HttpRequest req;
            req.method = "POST";
            req.url = server.url("/n" + std::to_string(i));
            req.body = std::make_shared<const std::string>("b");
            auto res = co_await handle.request(req);
            CO_ASSERT(res.ok());
            auto body = co_await res->read_all();
            CO_ASSERT(body.ok());
            EXPECT_EQ(*body, "POST /n" + std::to_string(i) + " b");
            co_await sleep_for(200ms);  // let the server's close arrive
        }
    });
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(server.requests().size(), 3u);  // each request sent exactly once
}

TEST(HttpClient, ResponseHeadDeadlineButNoBodyDeadline) {
    asio::io_context ctx;
    // "/stall" never answers in time; "/slow-body" answers at once and trickles its body.
    HttpServer server(ctx, [](tcp::socket& sock) -> awaitable<void> {
        beast::flat_buffer buffer;
        Request req;
        auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
        if (ec) co_return;
        if (req.target() == "/stall") {
            co_await sleep_for(3s);
            co_return;
        }
        std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(head), tuple_awaitable);
        for (int i = 0; i < 4; ++i) {
            co_await sleep_for(150ms);
            std::string chunk = "5\r\npart" + std::to_string(i) + "\r\n";
            co_await asio::async_write(sock, asio::buffer(chunk), tuple_awaitable);
        }
        std::string end = "0\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(end), tuple_awaitable);
        co_await sleep_for(1s);
    });
    auto options = test_options();
    options.response_head_timeout = 250ms;
    auto client = make_client(options);
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = server.url("/stall");
        auto res = co_await client.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_EQ(res.error().kind, Kind::ResponseTimeout);
        EXPECT_TRUE(res.error().is_timeout());
        EXPECT_EQ(res.error().message, "no response head from " + server.url("/stall") + " within 250ms");

        req.url = server.url("/slow-body");
        res = co_await client.request(req);
        CO_ASSERT(res.ok());
        auto body = co_await res->read_all();
        CO_ASSERT(body.ok());
        EXPECT_EQ(*body, "part0part1part2part3");

        // A per-request setting overrides the client's.
        req.url = server.url("/stall");
        req.response_head_timeout = 100ms;
        res = co_await client.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_EQ(res.error().message, "no response head from " + server.url("/stall") + " within 100ms");

        // One too far ahead to represent bounds nothing: the exchange ends when the peer
        // closes, not at once.
        req.response_head_timeout = std::chrono::milliseconds::max();
        res = co_await client.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_EQ(res.error().kind, Kind::Io) << res.error().message;
    });
}

// A peer that sends its head and part of the body, then nothing: with a body idle bound the
// read fails naming the upstream and the connection is closed, whether the body is pulled
// piece by piece or read whole. A body that keeps coming, a byte at a time more slowly than
// the bound in total, is never cut; nor is one whose reader pauses longer than the bound.
TEST(HttpClient, BodyIdleBoundEndsASilentBodyOnly) {
    asio::io_context ctx;
    Lockstep steps(ctx);
    Lockstep closed(ctx);  // released by the peer when the client has closed a silent exchange
    HttpServer server(ctx, HttpServer::RawHandler([&](tcp::socket& sock) -> awaitable<void> {
        beast::flat_buffer buffer;
        Request req;
        auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
        if (ec) co_return;
        const auto write = [&sock](std::string text) -> awaitable<void> {
            co_await asio::async_write(sock, asio::buffer(text), tuple_awaitable);
        };
        if (req.target() == "/trickle") {
            co_await write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 12\r\n\r\n");
            for (char c : std::string("abcdefghijkl")) {
                co_await sleep_for(50ms);
                co_await write(std::string(1, c));
            }
        } else if (req.target() == "/paused-reader") {
            co_await write("HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
            if (!co_await steps.allowed(1)) co_return;
            co_await write("2\r\nab\r\n");
            if (!co_await steps.allowed(2)) co_return;
            co_await write("2\r\ncd\r\n0\r\n\r\n");
        } else {
            co_await write(req.target() == "/silent-chunked"
                               ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
                               : "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
            // Silent from here on, until the client goes away.
            char byte;
            auto [rec, got] = co_await sock.async_read_some(asio::buffer(&byte, 1), tuple_awaitable);
            if (rec) closed.release();
        }
        co_await sleep_for(1s);
    }));
    auto options = test_options();
    options.body_idle_timeout = 200ms;
    auto client = make_client(options);
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        const auto silence = [&](const std::string& path) {
            return "no body byte from " + server.url(path) + " for 200ms";
        };

        req.url = server.url("/silent-chunked");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        auto piece = co_await res->next_chunk();
        CO_ASSERT(piece.ok() && piece->has_value());
        EXPECT_EQ(**piece, "hello");
        piece = co_await res->next_chunk();
        CO_ASSERT(!piece.ok());
        EXPECT_EQ(piece.error().kind, Kind::Io);
        EXPECT_EQ(piece.error().message, silence("/silent-chunked"));
        EXPECT_TRUE(co_await closed.allowed(1));

        req.url = server.url("/silent-length");
        res = co_await client.request(req);
        CO_ASSERT(res.ok());
        auto whole = co_await res->read_all();
        CO_ASSERT(!whole.ok());
        EXPECT_EQ(whole.error().kind, Kind::Io);
        EXPECT_EQ(whole.error().message, silence("/silent-length"));
        EXPECT_TRUE(co_await closed.allowed(2));

        req.url = server.url("/trickle");
        res = co_await client.request(req);
        CO_ASSERT(res.ok());
        whole = co_await res->read_all();
        CO_ASSERT(whole.ok());
        EXPECT_EQ(*whole, "abcdefghijkl");

        req.url = server.url("/paused-reader");
        res = co_await client.request(req);
        CO_ASSERT(res.ok());
        steps.release();
        piece = co_await res->next_chunk();
        CO_ASSERT(piece.ok() && piece->has_value());
        EXPECT_EQ(**piece, "ab");
        co_await sleep_for(300ms);  // the reader, not the peer, is slow
        steps.release();
        whole = co_await res->read_all();
        CO_ASSERT(whole.ok());
        EXPECT_EQ(*whole, "cd");

        // A per-request setting overrides the client's; 0 switches the bound off.
        req.url = server.url("/silent-chunked");
        req.body_idle_timeout = 100ms;
        res = co_await client.request(req);
        CO_ASSERT(res.ok());
        whole = co_await res->read_all();
        CO_ASSERT(!whole.ok());
        EXPECT_EQ(whole.error().message, "no body byte from " + server.url("/silent-chunked") + " for 100ms");
    });
}

TEST(HttpClient, StreamsALargeBodyWithBackPressure) {
    asio::io_context ctx;
    constexpr std::size_t total = 64u << 20;
    auto written = std::make_shared<std::size_t>(0);
    HttpServer server(ctx, [written](tcp::socket& sock) -> awaitable<void> {
        beast::flat_buffer buffer;
        Request req;
        auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
        if (ec) co_return;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(head), tuple_awaitable);
        std::string block(64 * 1024, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
        while (*written < total) {
            auto [wec, w] = co_await asio::async_write(sock, asio::buffer(block), tuple_awaitable);
            if (wec) co_return;
            *written += w;
        }
    });
    auto client = make_client();
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = server.url("/big");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        auto first = co_await res->next_chunk();
        CO_ASSERT(first.ok() && first->has_value());
        std::size_t got = (*first)->size();
        co_await sleep_for(300ms);  // a slow reader: the sender must stall
        EXPECT_LT(*written, total / 2) << "the client read ahead without being asked";
        bool pattern_ok = true;
        for (;;) {
            auto chunk = co_await res->next_chunk();
            CO_ASSERT(chunk.ok());
            if (!*chunk) break;
            for (std::size_t i = 0; i < (*chunk)->size(); i += 4099) {
                if ((**chunk)[i] != static_cast<char>('a' + (got + i) % (64 * 1024) % 26)) pattern_ok = false;
            }
            got += (*chunk)->size();
        }
        EXPECT_EQ(got, total);
        EXPECT_TRUE(pattern_ok);
    }, 60s);
}

TEST(HttpClient, ReadAllLimitAndTruncatedBodies) {
    asio::io_context ctx;
    HttpServer server(ctx, [](tcp::socket& sock) -> awaitable<void> {
        beast::flat_buffer buffer;
        Request req;
        auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
        if (ec) co_return;
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x');
        co_await asio::async_write(sock, asio::buffer(reply), tuple_awaitable);
    });
    auto client = make_client();
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = server.url("/short?key=secret");  // a query never reaches error texts
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        auto body = co_await res->read_all();
        CO_ASSERT(!body.ok());
        EXPECT_EQ(body.error().kind, Kind::Io);
        EXPECT_EQ(body.error().message,
                  "connection to " + server.url("/short") + " closed before the body was complete");
        res = co_await client.request(req);
        CO_ASSERT(res.ok());
        body = co_await res->read_all(10);
        CO_ASSERT(!body.ok());
        EXPECT_EQ(body.error().message, "the response body from " + server.url("/short") + " exceeds 10 bytes");
    });
}

TEST(HttpClient, HandsOutAStreamedPieceAsSoonAsItArrives) {
    asio::io_context ctx;
    // The server sends one chunk and sends the rest only once the client has shown it got
    // the first: a client that waits to fill a larger buffer never gets there.
    auto got_first = std::make_shared<asio::steady_timer>(ctx, asio::steady_timer::time_point::max());
    HttpServer server(ctx, [got_first](tcp::socket& sock) -> awaitable<void> {
        beast::flat_buffer buffer;
        Request req;
        auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
        if (ec) co_return;
        std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nevent 1\r\n";
        co_await asio::async_write(sock, asio::buffer(first), tuple_awaitable);
        got_first->expires_after(5s);
        co_await got_first->async_wait(tuple_awaitable);
        std::string rest = "7\r\nevent 2\r\n0\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(rest), tuple_awaitable);
        co_await sleep_for(1s);
    });
    auto client = make_client();
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = server.url("/events");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        auto first = co_await res->next_chunk();
        CO_ASSERT(first.ok() && first->has_value());
        EXPECT_EQ(**first, "event 1");
        got_first->cancel();
        auto second = co_await res->next_chunk();
        CO_ASSERT(second.ok() && second->has_value());
        EXPECT_EQ(**second, "event 2");
        auto end = co_await res->next_chunk();
        CO_ASSERT(end.ok());
        EXPECT_FALSE(end->has_value());
    });
}

// Takes the pieces in turn, letting the peer write its next step after each, then the end.
awaitable<void> take_in_lockstep(net::HttpResponse& res, const std::vector<std::string>& pieces,
                                 const std::function<void()>& release) {
    for (const auto& piece : pieces) {
        auto chunk = co_await res.next_chunk();
        CO_ASSERT(chunk.ok() && chunk->has_value());
        EXPECT_EQ(**chunk, piece);
        release();
    }
    auto end = co_await res.next_chunk();
    CO_ASSERT(end.ok());
    EXPECT_FALSE(end->has_value());
}

// A provider that writes each chunk (its size line and its data apart) only once the client
// has handed out the one before: a chunk goes on as soon as its data is in, without waiting
// for the next chunk's size line. Twice, the second time on the pooled connection.
TEST(HttpClient, HandsOutEachChunkBeforeTheNextOneIsWritten) {
    asio::io_context ctx;
    ScriptedProvider provider(ctx);
    const std::vector<std::string> pieces = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: {\"n\":3}\n\n",
                                             "data: [DONE]\n\n"};
    provider.set_script(lockstep_stream(pieces));
    auto client = make_client();
    run(ctx, [&]() -> awaitable<void> {
        auto handle = client.handle(co_await asio::this_coro::executor);
        for (int round = 0; round < 2; ++round) {
            HttpRequest req;
            req.url = provider.base("/v1/chat/completions");
            auto res = co_await handle.request(req);
            CO_ASSERT(res.ok());
            co_await take_in_lockstep(*res, pieces, [&] { provider.release(); });
        }
        EXPECT_EQ(handle.idle_connections(), 1u);
    });
}

// Chunks that one read brings go out together as one piece, and the piece does not wait for
// more: the end is written only once the client has it.
TEST(HttpClient, HandsOutTheChunksOfOneReadTogether) {
    asio::io_context ctx;
    Lockstep steps(ctx);
    HttpServer server(ctx, [&steps](tcp::socket& sock) -> awaitable<void> {
        beast::flat_buffer buffer;
        Request req;
        auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
        if (ec) co_return;
        const std::string parts[] = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n",
                                     "1\r\nb\r\n2\r\ncd\r\n3\r\nefg\r\n", "0\r\n\r\n"};
        for (std::size_t i = 0; i < std::size(parts); ++i) {
            if (i > 0) {
                if (!co_await steps.allowed(i)) co_return;
            }
            co_await asio::async_write(sock, asio::buffer(parts[i]), tuple_awaitable);
        }
    });
    auto client = make_client();
    const std::vector<std::string> pieces = {"a", "bcdefg"};
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = server.url("/events");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        co_await take_in_lockstep(*res, pieces, [&] { steps.release(); });
    });
}

TEST(HttpClient, ReadAllLimitIsInclusive) {
    asio::io_context ctx;
    // Both framings, each with a body of exactly 12 bytes.
    HttpServer server(ctx, [](tcp::socket& sock) -> awaitable<void> {
        beast::flat_buffer buffer;
        for (;;) {
            Request req;
            auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
            if (ec) co_return;
            std::string reply = req.target() == "/chunked"
                                    ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n"
                                    : "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello, world";
            auto [wec, w] = co_await asio::async_write(sock, asio::buffer(reply), tuple_awaitable);
            if (wec) co_return;
        }
    });
    auto client = make_client();
    struct Case {
        const char* path;
        std::size_t limit;
        bool ok;
    };
    const Case cases[] = {{"/length", 12, true}, {"/length", 11, false}, {"/length", 0, false},
                          {"/chunked", 12, true}, {"/chunked", 11, false}, {"/chunked", 5, false}};
    run(ctx, [&]() -> awaitable<void> {
        auto handle = client.handle(co_await asio::this_coro::executor);
        for (const auto& c : cases) {
            HttpRequest req;
            req.url = server.url(c.path);
            auto res = co_await handle.request(req);
            CO_ASSERT(res.ok());
            auto body = co_await res->read_all(c.limit);
            EXPECT_EQ(body.ok(), c.ok) << c.path << " limit " << c.limit;
            if (c.ok && body.ok()) {
                EXPECT_EQ(*body, "hello, world");
            }
            if (!c.ok && !body.ok()) {
                EXPECT_EQ(body.error().message, "the response body from " + server.url(c.path) + " exceeds " +
                                                    std::to_string(c.limit) + " bytes");
            }
        }
    });
}

TEST(HttpClient, PreparedUrlsServeManyRequests) {
    asio::io_context ctx;
    HttpServer server(ctx, echo_handler());
    auto client = make_client();
    auto other = make_client();
    auto prepared = client.prepare(server.url("/v1/chat?x=1"));
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ((*prepared)->request_target, "/v1/chat?x=1");
    EXPECT_EQ((*prepared)->host_header, "127.0.0.1:" + std::to_string(server.port()));
    run(ctx, [&]() -> awaitable<void> {
        auto handle = client.handle(co_await asio::this_coro::executor);
        for (int i = 0; i < 3; ++i) {
            HttpRequest req;
            req.method = "POST";
            req.prepared = *prepared;
            req.body = std::make_shared<const std::string>("n" + std::to_string(i));
            auto res = co_await handle.request(req);
            CO_ASSERT(res.ok());
            EXPECT_EQ(res->url(), server.url("/v1/chat?x=1"));
            auto body = co_await res->read_all();
            CO_ASSERT(body.ok());
            EXPECT_EQ(*body, "POST /v1/chat?x=1 n" + std::to_string(i));
        }
        EXPECT_EQ(server.connections(), 1);
        // Prepared by another client: prepared anew, so the connections stay apart.
        HttpRequest req;
        req.prepared = *prepared;
        auto res = co_await other.request(req);
        CO_ASSERT(res.ok());
        CO_ASSERT((co_await res->read_all()).ok());
        EXPECT_EQ(server.connections(), 2);
    });

    // The refusals of `request`, before anything is sent.
    struct Case {
        const char* url;
        const char* message;
    };
    const Case refused[] = {
        {"ftp://h/x", "invalid request URL: unsupported scheme 'ftp'"},
        {"http://", nullptr},
    };
    for (const auto& c : refused) {
        auto p = client.prepare(c.url);
        ASSERT_FALSE(p.ok()) << c.url;
        EXPECT_EQ(p.error().kind, Kind::InvalidRequest);
        if (c.message) {
            EXPECT_EQ(p.error().message, c.message);
        }
    }
}

TEST(HttpClient, InterimAnswersAndLargeHeads) {
    asio::io_context ctx;
    // Interim answers come first; the final head's header map ranges from none to far more
    // than the room kept for a typical one.
    HttpServer server(ctx, [](tcp::socket& sock) -> awaitable<void> {
        beast::flat_buffer buffer;
        for (;;) {
            Request req;
            auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
            if (ec) co_return;
            int count = std::stoi(std::string(req.target().substr(1)));
            std::string reply = "HTTP/1.1 100 Continue\r\nX-Interim: " + std::string(300, 'i') +
                                "\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n";
            for (int i = 0; i < count; ++i) {
                reply += "X-H" + std::to_string(i) + ": " + std::string(100, static_cast<char>('a' + i % 26)) + "\r\n";
            }
            reply += "Content-Length: 4\r\n\r\nbody";
            auto [wec, w] = co_await asio::async_write(sock, asio::buffer(reply), tuple_awaitable);
            if (wec) co_return;
        }
    });
    auto client = make_client();
    run(ctx, [&]() -> awaitable<void> {
        auto handle = client.handle(co_await asio::this_coro::executor);
        for (int count : {0, 3, 200}) {
            HttpRequest req;
            req.url = server.url("/" + std::to_string(count));
            auto res = co_await handle.request(req);
            CO_ASSERT(res.ok());
            EXPECT_EQ(res->status(), 200u);
            const auto& headers = res->headers();
            EXPECT_EQ(headers.find("x-interim"), headers.end());
            int seen = 0;
            for (int i = 0; i < count; ++i) {
                auto it = headers.find("X-H" + std::to_string(i));
                if (it != headers.end() && it->value() == std::string(100, static_cast<char>('a' + i % 26))) ++seen;
            }
            EXPECT_EQ(seen, count);
            auto body = co_await res->read_all();
            CO_ASSERT(body.ok());
            EXPECT_EQ(*body, "body");
        }
        EXPECT_EQ(server.connections(), 1);
    });
}

TEST(HttpClient, ConnectFailuresAreTypedAndHideCredentials) {
    asio::io_context ctx;
    // A port that was free a moment ago: nothing listens there.
    std::uint16_t dead_port;
    {
        tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        dead_port = a.local_endpoint().port();
    }
    auto client = make_client();
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = "http://user:hunter2@127.0.0.1:" + std::to_string(dead_port) + "/v1/x?key=hunter3";
        auto res = co_await client.request(req);
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(res.error().is_connect());
        EXPECT_EQ(res.error().message, "error connecting to http://***@127.0.0.1:" + std::to_string(dead_port) +
                                           "/v1/x: TCP connect to host failed: Connection refused");
    });
}

}  // namespace
}  // namespace zarvex::test

namespace zarvex::test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(HttpClient, ACancelledRequestEndsAtOnce) {
    asio::io_context ctx;
    HttpServer server(ctx, [](const Request&) -> awaitable<Reply> {
        co_await sleep_for(5s);
        co_return text_reply(200, "late");
    });
    auto client = net::HttpClient::create(test_options());
    ASSERT_TRUE(client.ok());
    run(ctx, [&]() -> awaitable<void> {
        net::HttpRequest req;
        req.url = server.url("/slow");
        auto started = std::chrono::steady_clock::now();
        auto outcome = co_await (client->request(req) || sleep_for(100ms));
        EXPECT_EQ(outcome.index(), 1u);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }, 10s);
}

}  // namespace
}  // namespace zarvex::test

namespace zarvex::test {
namespace {

TEST(HttpClient, ClientsDoNotShareConnections) {
    asio::io_context ctx;
    HttpServer server(ctx, echo_handler());
    auto a = make_client();
    auto b = make_client();
    run(ctx, [&]() -> awaitable<void> {
        for (auto* client : {&a, &b, &a, &b}) {
            net::HttpRequest req;
            req.url = server.url("/");
            auto res = co_await client->request(req);
            CO_ASSERT(res.ok());
            CO_ASSERT((co_await res->read_all()).ok());
        }
    });
    EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace zarvex::test

namespace zarvex::test {
namespace {

// One client shared by two workers: each worker has its own pool, so each keeps its own
// connection, and neither sees the other's.
TEST(HttpClient, EachWorkerHasItsOwnPool) {
    asio::io_context server_ctx;
    HttpServer server(server_ctx, echo_handler());
    auto guard = asio::make_work_guard(server_ctx);
    std::thread server_thread([&] { server_ctx.run(); });
    auto client = make_client();
    auto url = server.url("/w");

    auto worker = [&](std::size_t& idle_after) {
        asio::io_context ctx;
        run(ctx, [&]() -> awaitable<void> {
            auto handle = client.handle(co_await asio::this_coro::executor);
            for (int i = 0; i < 5; ++i) {
                net::HttpRequest req;
                req.url = url;
                auto res = co_await handle.request(req);
                CO_ASSERT(res.ok());
                CO_ASSERT((co_await res->read_all()).ok());
            }
            idle_after = handle.idle_connections();
        });
    };
    std::size_t idle_a = 0, idle_b = 0;
    std::thread a([&] { worker(idle_a); });
    std::thread b([&] { worker(idle_b); });
    a.join();
    b.join();
    guard.reset();
    server_ctx.stop();
    server_thread.join();
    EXPECT_EQ(idle_a, 1u);
    EXPECT_EQ(idle_b, 1u);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.requests().size(), 10u);
}

}  // namespace
}  // namespace zarvex::test

namespace zarvex::test {
namespace {

// A context that goes takes its pool with it, even when a new context then takes its place
// in memory: the next context on the same thread gets a pool of its own, open.
TEST(HttpClient, ANewContextGetsANewPool) {
    // The pool goes before its context: its timer belongs to the context's services.
    for (int round = 0; round < 4; ++round) {
        auto ctx = std::make_unique<asio::io_context>();
        auto pool = net::pool_for_executor(ctx->get_executor());
        EXPECT_FALSE(pool->closed());
        EXPECT_EQ(net::pool_for_executor(ctx->get_executor()), pool);
        pool.reset();
        ctx.reset();
    }
}

}  // namespace
}  // namespace zarvex::test

namespace zarvex::test {
namespace {

// A response's body stream hands out, without a wait, the piece that came with the head, and
// nothing while the next piece is still to come; then the end once the body is in.
TEST(HttpClient, ABodyStreamHandsOutWhatIsBufferedWithoutAWait) {
    asio::io_context ctx;
    Lockstep steps(ctx);
    HttpServer server(ctx, [&steps](tcp::socket& sock) -> awaitable<void> {
        beast::flat_buffer buffer;
        Request req;
        auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
        if (ec) co_return;
        const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n";
        co_await asio::async_write(sock, asio::buffer(head), tuple_awaitable);
        if (!co_await steps.allowed(1)) co_return;
        const std::string rest = "1\r\nb\r\n0\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(rest), tuple_awaitable);
    });
    auto client = make_client();
    run(ctx, [&]() -> awaitable<void> {
        HttpRequest req;
        req.url = server.url("/events");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        auto body = net::response_body_stream(std::move(*res));
        auto first = body->try_next();
        CO_ASSERT(first.has_value() && first->kind == net::http::StreamItem::Kind::Data);
        EXPECT_EQ(first->bytes, "a");
        EXPECT_FALSE(body->try_next().has_value());
        steps.release();
        auto second = co_await body->next();
        CO_ASSERT(second.kind == net::http::StreamItem::Kind::Data);
        EXPECT_EQ(second.bytes, "b");
        auto end = body->try_next();
        CO_ASSERT(end.has_value());
        EXPECT_EQ(end->kind, net::http::StreamItem::Kind::End);
    });
}

// A body of known length hands out the same pieces whether its head was read by the
// client's own quick path (a plain head) or by Beast's parser (a folded field line): each
// piece as it arrives, none longer than 16 KiB, then the end.
TEST(HttpClient, ABodyOfKnownLengthComesInTheSamePiecesAfterEitherHead) {
    const std::string heads[] = {"HTTP/1.1 200 OK\r\nContent-Length: %\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nContent-Length: %\r\nX-Fold: a\r\n b\r\n\r\n"};
    std::string big(40000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
    // The parts the peer writes, each after the client took the piece before.
    const std::vector<std::vector<std::string>> bodies = {{"abc", "defg", "h"}, {big}};
    for (const auto& head_form : heads) {
        for (const auto& parts : bodies) {
            std::string whole;
            for (const auto& part : parts) whole += part;
            std::string head = head_form;
            head.replace(head.find('%'), 1, std::to_string(whole.size()));
            SCOPED_TRACE(head.substr(0, 40) + " body of " + std::to_string(whole.size()));
            asio::io_context ctx;
            Lockstep steps(ctx);
            HttpServer server(ctx, [&](tcp::socket& sock) -> awaitable<void> {
                beast::flat_buffer buffer;
                Request req;
                auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
                if (ec) co_return;
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    if (i > 0 && !co_await steps.allowed(i)) co_return;
                    const std::string out = i == 0 ? head + parts[0] : parts[i];
                    co_await asio::async_write(sock, asio::buffer(out), tuple_awaitable);
                }
                co_await sleep_for(1s);
            });
            auto client = make_client();
            run(ctx, [&]() -> awaitable<void> {
                HttpRequest req;
                req.url = server.url("/answer");
                auto res = co_await client.request(req);
                CO_ASSERT(res.ok());
                auto body = net::response_body_stream(std::move(*res));
                std::vector<std::string> pieces;
                std::string got;
                for (;;) {
                    auto ready = body->try_next();
                    if (!ready) ready = co_await body->next();
                    net::http::StreamItem item = std::move(*ready);
                    if (item.kind == net::http::StreamItem::Kind::End) break;
                    CO_ASSERT(item.kind == net::http::StreamItem::Kind::Data);
                    EXPECT_LE(item.bytes.size(), 16384u);
                    got += item.bytes;
                    pieces.push_back(std::move(item.bytes));
                    if (parts.size() > 1) steps.release();
                }
                EXPECT_EQ(got, whole);
                if (parts.size() > 1) {
                    EXPECT_EQ(pieces, parts);
                }
            });
        }
    }
}

}  // namespace
}  // namespace zarvex::test
