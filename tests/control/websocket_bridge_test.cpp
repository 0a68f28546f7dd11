// WebSocket sessions on `/gw/*` bridged to a gateway scripted as a real WebSocket server on
// loopback: every message kind both ways, closes relayed without code or reason, the
// handshake headers that reach the gateway, and a gateway that is down, refuses, or never
// answers.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "control/control_fixture.hpp"
#include "control/forward/gateway_forward.hpp"
#include "control/forward/websocket_bridge.hpp"
#include "net/http/server.hpp"

namespace {

using namespace zarvex;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using asio::ip::tcp;
using net::http::WsEvent;
using net::http::WsMessage;
using test::loopback_args;
using test::RunningControl;

// What the scripted gateway saw, in order: "hs <header>: <value>" for each handshake header,
// then "text:...", "binary:...", "ping:...", "pong:...", "close:<code or none>", "end".
class Journal {
public:
    void add(std::string line) {
        std::lock_guard lock(m_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
    }
    // Waits (5 s at most) until `line` is there.
    bool wait_for(const std::string& line) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(5),
                            [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

std::string describe(const WsMessage& m) {
    switch (m.kind) {
    case WsMessage::Kind::Text: return "text:" + m.data;
    case WsMessage::Kind::Binary: return "binary:" + m.data;
    case WsMessage::Kind::Ping: return "ping:" + m.data;
    case WsMessage::Kind::Pong: return "pong:" + m.data;
    case WsMessage::Kind::Close: return "close:" + (m.close ? std::to_string(m.close->code) : std::string("none"));
    }
    return "?";
}

// The gateway: /echo sends every text and binary message back; /close4000 closes at once
// with code 4000; /refuse answers 401 without upgrading.
class ScriptedGateway {
public:
    ScriptedGateway() {
        net::RuntimeOptions o;
        o.workers = 1;
        o.shutdown_grace = std::chrono::milliseconds(200);
        runtime_ = std::make_unique<net::Runtime>(o);
        net::http::Router router;
        Journal* journal = &journal_;
        for (std::string mode : {"/echo", "/close4000"}) {
            const bool echo = mode == "/echo";
            router.get(mode, [journal, echo](net::http::Request& req) -> asio::awaitable<net::http::Response> {
                for (const auto& f : req.headers())
                    journal->add("hs " + std::string(f.name_string()) + ": " + std::string(f.value()));
                journal->add("target " + std::string(req.target()));
                auto up = net::http::WebSocketUpgrade::from_request(req);
                if (auto* refusal = std::get_if<net::http::Response>(&up)) co_return std::move(*refusal);
                co_return std::get<net::http::WebSocketUpgrade>(up).accept(
                    [journal, echo](net::http::WebSocket socket) -> asio::awaitable<void> {
                        if (!echo) {
                            // Built outside the awaited expression (see net/http/README.md).
                            net::http::CloseFrame frame;
                            frame.code = 4000;
                            frame.reason = "bye";
                            auto sending = socket.send(WsMessage::close_frame(std::move(frame)));
                            auto sent = co_await std::move(sending);
                            (void)sent;
                        }
                        for (;;) {
                            WsEvent ev = co_await socket.receive();
                            if (ev.kind != WsEvent::Kind::Message) {
                                journal->add("end");
                                co_return;
                            }
                            journal->add(describe(ev.message));
                            auto kind = ev.message.kind;
                            if (echo && (kind == WsMessage::Kind::Text || kind == WsMessage::Kind::Binary)) {
                                auto sending = socket.send(std::move(ev.message));
                                auto failed = co_await std::move(sending);
                                if (failed) co_return;
                            }
                        }
                    });
            });
        }
        router.get("/refuse", [](net::http::Request&) -> asio::awaitable<net::http::Response> {
            co_return net::http::Response::text(net::http::Status::unauthorized, "no");
        });
        server_ = std::make_unique<net::http::Server>(*runtime_, std::move(router));
        auto ok = server_->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        EXPECT_TRUE(ok);
        server_->start();
        runtime_->start();
    }
    ~ScriptedGateway() {
        runtime_->request_stop();
        runtime_->wait();
        server_.reset();
        runtime_.reset();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port()); }
    Journal& journal() { return journal_; }

private:
    Journal journal_;
    std::unique_ptr<net::Runtime> runtime_;
    std::unique_ptr<net::http::Server> server_;
};

// A blocking WebSocket client of the control plane, reads bounded by a receive timeout.
struct Client {
    asio::io_context io;
    ws::stream<tcp::socket> socket{io};
    std::vector<std::string> control_frames;  // "ping:..", "pong:..", "close:<reason>"

    void open(std::uint16_t port, const std::string& target) {
        ws::response_type res = handshake(port, target);
        EXPECT_EQ(res.result_int(), 101);
    }
    // The answer to the opening handshake, whatever it is.
    ws::response_type handshake(std::uint16_t port, const std::string& target) {
        socket.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv{5, 0};
        ::setsockopt(socket.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        socket.set_option(ws::stream_base::decorator([](ws::request_type& req) {
            req.set(beast::http::field::authorization, "Bearer vk-1");
            req.set(beast::http::field::origin, "https://dash.example");
            req.set(beast::http::field::cookie, "session=s");
            req.set(beast::http::field::sec_websocket_protocol, "realtime");
            req.set("x-api-key", "key-2");
        }));
        socket.control_callback([this](ws::frame_type kind, beast::string_view payload) {
            if (kind == ws::frame_type::ping) control_frames.push_back("ping:" + std::string(payload));
            if (kind == ws::frame_type::pong) control_frames.push_back("pong:" + std::string(payload));
            if (kind == ws::frame_type::close) control_frames.push_back("close:" + std::string(payload));
        });
        ws::response_type res;
        beast::error_code ec;
        socket.handshake(res, "127.0.0.1", target, ec);
        return res;
    }
    // The next data message as "text:.." or "binary:.."; the error otherwise.
    std::string read(beast::error_code& ec) {
        beast::flat_buffer b;
        socket.read(b, ec);
        if (ec) return {};
        return (socket.got_text() ? "text:" : "binary:") + beast::buffers_to_string(b.data());
    }
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        auto args = loopback_args();
        args.gateway_url = gateway.url() + "/";
        control = std::make_unique<RunningControl>(args);
        ASSERT_TRUE(control->ok()) << control->error();
    }
    ScriptedGateway gateway;
    std::unique_ptr<RunningControl> control;
};

TEST_F(Bridge, MessagesOfEveryKindTravelBothWays) {
    Client c;
    c.open(control->port(), "/gw/echo?model=m");
    ASSERT_TRUE(gateway.journal().wait_for("target /echo?model=m"));
    beast::error_code ec;
    const std::vector<std::pair<bool, std::string>> messages = {
        {true, "h\xC3\xA9llo \xE2\x9C\x93"}, {true, ""}, {false, ""}, {false, std::string("\0\x01\xFF", 3)},
        {true, std::string(100000, 'a')}, {false, std::string(70000, '\x02')}};
    for (const auto& [text, data] : messages) {
        c.socket.text(text);
        c.socket.write(asio::buffer(data));
        EXPECT_EQ(c.read(ec), (text ? "text:" : "binary:") + data);
        ASSERT_FALSE(ec) << ec.message();
    }
    c.socket.ping(ws::ping_data("p"));
    ASSERT_TRUE(gateway.journal().wait_for("ping:p"));
    c.socket.pong(ws::ping_data("q"));
    ASSERT_TRUE(gateway.journal().wait_for("pong:q"));
    // The gateway's pong to the relayed ping comes back through the bridge.
    c.socket.text(true);
    c.socket.write(asio::buffer(std::string("after")));
    EXPECT_EQ(c.read(ec), "text:after");
    EXPECT_NE(std::find(c.control_frames.begin(), c.control_frames.end(), "pong:p"), c.control_frames.end());

    // A close with code and reason reaches the gateway without either.
    c.socket.close(ws::close_reason(ws::close_code::normal, "done"));
    ASSERT_TRUE(gateway.journal().wait_for("close:none"));
    EXPECT_TRUE(gateway.journal().wait_for("end"));
}

TEST_F(Bridge, OnlyTheAuthorizationHeaderOfTheClientReachesTheGateway) {
    Client c;
    c.open(control->port(), "/gw/echo");
    ASSERT_TRUE(gateway.journal().wait_for("target /echo"));
    std::map<std::string, std::string> hs;
    for (const auto& line : gateway.journal().lines()) {
        if (line.rfind("hs ", 0) != 0) continue;
        auto colon = line.find(": ");
        std::string name = line.substr(3, colon - 3);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        hs[name] = line.substr(colon + 2);
    }
    EXPECT_EQ(hs["authorization"], "Bearer vk-1");
    for (const char* absent : {"origin", "cookie", "sec-websocket-protocol", "x-api-key", "user-agent"})
        EXPECT_EQ(hs.count(absent), 0u) << absent;
    for (const char* present : {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"})
        EXPECT_EQ(hs.count(present), 1u) << present;
    EXPECT_EQ(hs["sec-websocket-version"], "13");
}

TEST_F(Bridge, AGatewayCloseReachesTheClientWithoutCodeOrReason) {
    Client c;
    c.open(control->port(), "/gw/close4000");
    beast::error_code ec;
    c.read(ec);
    // The bridge drops the connection once the close is sent, without waiting for the
    // client's answer: the read ends with the close or with the end of the connection.
    EXPECT_TRUE(ec);
    EXPECT_EQ(c.control_frames, std::vector<std::string>{"close:"});
    EXPECT_EQ(c.socket.reason().code, ws::close_code::none);
    EXPECT_EQ(std::string(c.socket.reason().reason.c_str()), "");
}

// A gateway port that accepts connections and reads them but never answers; it notes each
// connection that the other side ends.
class SilentGateway {
public:
    SilentGateway() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket socket(io_);
                beast::error_code ec;
                acceptor_.accept(socket, ec);
                if (ec || stopping_) return;
                current_ = socket.native_handle();
                add("accepted");
                char buf[4096];
                while (!ec) socket.read_some(asio::buffer(buf), ec);
                current_ = -1;
                add("ended");
            }
        });
    }
    ~SilentGateway() {
        stopping_ = true;
        if (const int fd = current_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    Journal& journal() { return journal_; }

private:
    void add(const char* line) { journal_.add(line); }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    Journal journal_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> current_{-1};
    std::thread thread_;
};

std::string body_of(const ws::response_type& res) { return res.body(); }

TEST(BridgeWithoutGateway, TheClientGetsTheGatewaysOwnAnswerAndNoUpgrade) {
    ScriptedGateway refusing;
    auto args = loopback_args();
    args.gateway_url = refusing.url();
    RunningControl control(args);
    ASSERT_TRUE(control.ok()) << control.error();
    Client c;
    const ws::response_type res = c.handshake(control.port(), "/gw/refuse");
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(body_of(res), "no");
    EXPECT_EQ(res[beast::http::field::content_type], "text/plain; charset=utf-8");
}

TEST(BridgeWithoutGateway, AGatewayThatCannotBeReachedGivesA502) {
    auto args = loopback_args();
    args.gateway_url = "http://127.0.0.1:1";
    RunningControl control(args);
    ASSERT_TRUE(control.ok()) << control.error();
    Client c;
    const ws::response_type res = c.handshake(control.port(), "/gw/v1/realtime");
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(res[beast::http::field::content_type], "application/json");
    EXPECT_EQ(body_of(res).rfind(R"({"error":{"message":"gateway unreachable: )", 0), 0u) << body_of(res);
}

// A control plane of its own, to give the gateway handshake a short bound.
TEST(BridgeWithoutGateway, AGatewayThatNeverAnswersIsGivenUpWithinTheBound) {
    SilentGateway silent;
    control::ControlState state;
    state.gateway_url = std::make_shared<const std::string>(silent.url());
    state.gateway_ws_open_bound = std::chrono::milliseconds(300);
    net::RuntimeOptions o;
    o.workers = 1;
    o.shutdown_grace = std::chrono::milliseconds(200);
    net::Runtime runtime(o);
    net::http::Router router;
    router.any("/gw/{*path}", [state](net::http::Request& req) { return control::proxy_to_gateway(state, req); });
    net::http::Server server(runtime, std::move(router));
    ASSERT_TRUE(server.listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    server.start();
    runtime.start();

    Client c;
    const ws::response_type res = c.handshake(server.local_endpoint().port(), "/gw/v1/realtime");
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(body_of(res), R"x({"error":{"message":"gateway unreachable: timed out after 300ms (WebSocket handshake)"}})x");
    EXPECT_TRUE(silent.journal().wait_for("ended")) << "the gateway connection is closed";
    runtime.request_stop();
    runtime.wait();
}

// The bound is far off (30 s): only the client's leaving can end the attempt this soon.
TEST(BridgeWithoutGateway, AClientThatLeavesDuringTheHandshakeEndsTheGatewayConnection) {
    SilentGateway silent;
    auto args = loopback_args();
    args.gateway_url = silent.url();
    RunningControl control(args);
    ASSERT_TRUE(control.ok()) << control.error();
    const int fd = test::loopback_socket(control.port(), std::chrono::milliseconds(5000));
    ASSERT_GE(fd, 0);
    const std::string upgrade =
        "GET /gw/v1/realtime HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
    ASSERT_TRUE(silent.journal().wait_for("accepted"));
    ::close(fd);
    EXPECT_TRUE(silent.journal().wait_for("ended")) << "the gateway connection outlived the client";
}

TEST(RelayMessage, ACloseLosesItsCodeAndReasonOtherKindsPassUnchanged) {
    auto closed = control::relay_message(WsMessage::close_frame(net::http::CloseFrame{1000, "bye"}));
    EXPECT_EQ(closed.kind, WsMessage::Kind::Close);
    EXPECT_FALSE(closed.close.has_value());
    for (auto m : {WsMessage::text("t"), WsMessage::binary("b"), WsMessage::ping("p"), WsMessage::pong("q")}) {
        auto out = control::relay_message(m);
        EXPECT_EQ(out.kind, m.kind);
        EXPECT_EQ(out.data, m.data);
    }
}

TEST(GatewayHandshake, OnlyWebSocketUrlsWithAHostBecomeHandshakes) {
    auto ok = control::gateway_handshake_request("wss://gw.example:8443/v1/realtime?model=m");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->url.scheme, "wss");
    EXPECT_EQ(ok->url.path_and_query, "/v1/realtime?model=m");
    for (const char* bad : {"http://gw/v1/realtime", "ftp://gw/x", "not a url", "ws://"})
        EXPECT_FALSE(control::gateway_handshake_request(bad)) << bad;
}

}  // namespace
