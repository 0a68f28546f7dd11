#include <mutex>

#include <boost/beast/websocket.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "net/http/websocket.hpp"
#include "net/http/harness.hpp"

namespace zarvex::net::http::testing {
namespace {

namespace ws = boost::beast::websocket;

struct Log {
    std::mutex m;
    std::vector<std::string> lines;
    void add(std::string s) {
        std::lock_guard l(m);
        lines.push_back(std::move(s));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard l(m);
        return lines;
    }
};

boost::asio::awaitable<void> session(WebSocket sock, std::shared_ptr<Log> log) {
    for (;;) {
        WsEvent ev = co_await sock.receive();
        if (ev.kind == WsEvent::Kind::End) {
            log->add("end");
            break;
        }
        if (ev.kind == WsEvent::Kind::Error) {
            log->add("error " + ev.error);
            break;
        }
        auto& m = ev.message;
        switch (m.kind) {
        case WsMessage::Kind::Text:
            log->add("text " + m.data);
            if (m.data == "close-me") {
                co_await sock.send(WsMessage::close_frame());
            } else {
                co_await sock.send(WsMessage::text("echo:" + m.data));
            }
            break;
        case WsMessage::Kind::Binary:
            log->add("binary " + std::to_string(m.data.size()));
            break;
        case WsMessage::Kind::Ping:
            log->add("ping " + m.data);
            co_await sock.send(WsMessage::text("saw ping " + m.data));
            break;
        case WsMessage::Kind::Pong:
            log->add("pong " + m.data);
            break;
        case WsMessage::Kind::Close:
            log->add(m.close ? "close " + std::to_string(m.close->code) + " " + m.close->reason : "close none");
            break;
        }
    }
}

Router ws_router(std::shared_ptr<Log> log, std::size_t max_frame = 256, std::size_t max_message = 1024) {
    Router r;
    r.any("/ws", [log, max_frame, max_message](Request& req) -> boost::asio::awaitable<Response> {
        auto up = WebSocketUpgrade::from_request(req);
        if (auto* refusal = std::get_if<Response>(&up)) co_return std::move(*refusal);
        auto& u = std::get<WebSocketUpgrade>(up);
        WebSocketSettings s;
        s.max_message = max_message;
        s.max_frame = max_frame;
        u.settings(s);
        co_return u.accept([log](WebSocket sock) { return session(std::move(sock), log); });
    });
    r.layer(make_layer([](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
        Response res = co_await next(req);
        res.set_header("x-request-id", "rid-1");
        co_return res;
    }));
    return r;
}

TEST(HttpWebSocket, HandshakeRefusalsInOrder) {
    auto log = std::make_shared<Log>();
    TestServer srv(ws_router(log));
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string full = "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n" + key + "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string request;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + full + "\r\n", 405, "Request method must be `GET`"},
        {get("/ws", "Upgrade: websocket\r\n" + key), 400, "Connection header did not include 'upgrade'"},
        {get("/ws", "Connection: keep-alive\r\nUpgrade: websocket\r\n" + key), 400,
         "Connection header did not include 'upgrade'"},
        {get("/ws", "Connection: upgrade\r\n" + key), 400, "`Upgrade` header did not include 'websocket'"},
        {get("/ws", "Connection: upgrade\r\nUpgrade: h2c\r\n" + key), 400, "`Upgrade` header did not include 'websocket'"},
        {get("/ws", "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"), 400,
         "`Sec-WebSocket-Key` header missing"},
        {get("/ws", "Connection: upgrade\r\nUpgrade: websocket\r\n" + key), 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {get("/ws", "Connection: upgrade\r\nUpgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 8\r\n"), 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET /ws HTTP/1.0\r\nHost: x\r\n" + full + "\r\n", 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        Client c(srv.port());
        auto res = c.request(tc.request);
        EXPECT_EQ(res.result_int(), tc.status);
        EXPECT_EQ(res.body(), tc.body);
        EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(log->snapshot().empty());
}

struct WsClient {
    boost::asio::io_context ctx;
    ws::stream<tcp::socket> sock{ctx};
    ws::response_type answer;
    std::vector<std::string> control;

    explicit WsClient(unsigned short port) {
        sock.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        sock.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.set("Sec-WebSocket-Protocol", "chat"); }));
        sock.control_callback([this](ws::frame_type k, boost::beast::string_view p) {
            control.push_back(std::string(k == ws::frame_type::pong ? "pong " : "other ") + std::string(p));
        });
        sock.handshake(answer, "127.0.0.1", "/ws");
    }
    std::string read_text() {
        boost::beast::flat_buffer b;
        sock.read(b);
        return boost::beast::buffers_to_string(b.data());
    }
};

TEST(HttpWebSocket, SessionRelaysEveryFrameKind) {
    auto log = std::make_shared<Log>();
    TestServer srv(ws_router(log));
    {
        WsClient c(srv.port());
        EXPECT_EQ(c.answer.result_int(), 101);
        EXPECT_EQ(c.answer.count("Sec-WebSocket-Protocol"), 0u);
        EXPECT_EQ(c.answer["x-request-id"], "rid-1");
        c.sock.write(boost::asio::buffer(std::string("hi")));
        EXPECT_EQ(c.read_text(), "echo:hi");
        c.sock.ping("p1");
        EXPECT_EQ(c.read_text(), "saw ping p1");  // the socket answered with a pong meanwhile
        ASSERT_FALSE(c.control.empty());
        EXPECT_EQ(c.control.front(), "pong p1");
        c.sock.close(ws::close_reason(ws::close_code::normal, "bye"));
    }
    ASSERT_TRUE(eventually([&] { return log->snapshot().size() >= 4; }));
    auto lines = log->snapshot();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "text hi");
    EXPECT_EQ(lines[1], "ping p1");
    EXPECT_EQ(lines[2], "close 1000 bye");
    EXPECT_EQ(lines[3], "end");
}

TEST(HttpWebSocket, AcceptKeyOfTheRfcExample) {
    EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HttpWebSocket, CloseWithoutCodeHasAnEmptyPayload) {
    auto log = std::make_shared<Log>();
    TestServer srv(ws_router(log));
    WsClient c(srv.port());
    c.sock.write(boost::asio::buffer(std::string("close-me")));
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    c.sock.read(b, ec);
    EXPECT_EQ(ec, ws::error::closed);
    EXPECT_EQ(c.sock.reason().code, ws::close_code::none);
}

TEST(HttpWebSocket, FrameAndMessageLimits) {
    struct Case {
        std::string name;
        std::size_t size;
        std::size_t frame;  // the client's fragment size
        std::string outcome;
    };
    const Case cases[] = {
        {"frame at limit", 256, 256, "binary 256"},
        {"frame over limit", 257, 1000, "error frame too big"},
        {"message at limit in small frames", 1024, 200, "binary 1024"},
        {"message over limit in small frames", 1025, 200, "error"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto log = std::make_shared<Log>();
        TestServer srv(ws_router(log));
        WsClient c(srv.port());
        c.sock.binary(true);
        c.sock.auto_fragment(true);
        c.sock.write_buffer_bytes(tc.frame);
        boost::system::error_code ec;
        c.sock.write(boost::asio::buffer(std::string(tc.size, 'z')), ec);
        if (tc.outcome == "error") {
            // The socket fails an over-long message with a close handshake: answer it.
            boost::beast::flat_buffer b;
            c.sock.read(b, ec);
            EXPECT_TRUE(ec);
        }
        ASSERT_TRUE(eventually([&] { return !log->snapshot().empty(); }));
        auto first = log->snapshot().front();
        EXPECT_EQ(first.rfind(tc.outcome, 0), 0u) << first;
    }
}

// Frames whose length needs the 8-byte form (over 65,535 bytes).
TEST(HttpWebSocket, FrameLimitWithLongLengthForm) {
    struct Case {
        std::string name;
        std::size_t size;
        std::string outcome;
    };
    const Case cases[] = {
        {"frame at limit", 70000, "binary 70000"},
        {"frame one byte over limit", 70001, "error frame too big"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto log = std::make_shared<Log>();
        TestServer srv(ws_router(log, 70000, 1 << 20));
        WsClient c(srv.port());
        c.sock.binary(true);
        c.sock.auto_fragment(false);
        boost::system::error_code ec;
        c.sock.write(boost::asio::buffer(std::string(tc.size, 'z')), ec);
        ASSERT_TRUE(eventually([&] { return !log->snapshot().empty(); }));
        auto first = log->snapshot().front();
        EXPECT_EQ(first, tc.outcome);
    }
}

// A frame header announcing more than 2^32 bytes, sent by hand: refused from the header
// alone, before any payload.
TEST(HttpWebSocket, FrameLengthAbove4GiBIsRefused) {
    for (std::uint64_t announced : {(std::uint64_t(1) << 32) + 1, std::uint64_t(1) << 62, ~std::uint64_t(0) >> 1}) {
        SCOPED_TRACE(announced);
        auto log = std::make_shared<Log>();
        TestServer srv(ws_router(log, 70000, 1 << 20));
        Client c(srv.port());
        c.send(get("/ws", "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n"));
        auto answer = c.read(true);
        ASSERT_EQ(answer.result_int(), 101);
        std::string frame = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((announced >> (8 * i)) & 0xFF);
        frame += std::string("\x01\x02\x03\x04", 4);  // mask
        frame += std::string(16, 'p');
        c.send(frame);
        ASSERT_TRUE(eventually([&] { return !log->snapshot().empty(); }));
        EXPECT_EQ(log->snapshot().front(), "error frame too big");
    }
}

}  // namespace
}  // namespace zarvex::net::http::testing
