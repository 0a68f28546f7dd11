#pragma once
// Real peers of the realtime tests: a provider scripted as a real WebSocket server on
// loopback (its behaviour chosen by the `model` of the upstream URL), a provider and a
// client that speak WebSocket by hand and never answer a close frame, a TCP listener that
// accepts and never answers, and the gateway's own router served on loopback, with the
// project's WebSocket client to drive it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <sstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/config/loading.hpp"
#include "gateway/server/router.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http/query.hpp"
#include "net/http/server.hpp"
#include "net/http/websocket.hpp"
#include "net/http/websocket_client.hpp"
#include "net/runtime/runtime.hpp"
#include "support/peers.hpp"
#include "support/raw_http.hpp"
#include "telemetry/metrics.hpp"

namespace zarvex::test::realtime {

namespace http = net::http;
using boost::asio::awaitable;

inline net::RuntimeOptions small_runtime() {
    net::RuntimeOptions o;
    o.workers = 1;
    o.blocking_threads = 1;
    o.shutdown_grace = std::chrono::milliseconds(2000);
    return o;
}

// What the provider saw, in order: "open <model> auth=<authorization> beta=<openai-beta>",
// then one line per frame ("text x", "binary <n>", "ping x", "pong x", "close <code>",
// "close none") and "end" or "error".
class ProviderLog {
public:
    void add(std::string line) {
        {
            std::lock_guard l(m_);
            lines_.push_back(std::move(line));
        }
        added_.notify_all();
    }
    // Waits until `line` has been logged; false when it has not been within `limit`.
    bool wait_for(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(10)) const {
        std::unique_lock l(m_);
        return added_.wait_for(l, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }
    std::vector<std::string> lines() const {
        std::lock_guard l(m_);
        return lines_;
    }
    bool has(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::size_t opens() const {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.rfind("open ", 0) == 0) ++n;
        return n;
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable added_;
    std::vector<std::string> lines_;
};

inline constexpr std::array<http::QueryField, 1> kModelField = {{{"model", http::QueryKind::String, false}}};

inline http::WsMessage close_with_code() { return http::WsMessage::close_frame(http::CloseFrame{4000, "bye"}); }

inline std::string describe(const http::WsMessage& m) {
    switch (m.kind) {
    case http::WsMessage::Kind::Text: return "text " + m.data;
    case http::WsMessage::Kind::Binary: return "binary " + std::to_string(m.data.size());
    case http::WsMessage::Kind::Ping: return "ping " + m.data;
    case http::WsMessage::Kind::Pong: return "pong " + m.data;
    case http::WsMessage::Kind::Close:
        return m.close ? "close " + std::to_string(m.close->code) + " " + m.close->reason : "close none";
    }
    return "?";
}

// Behaviours by model: "echo" (every text and binary message back), "close-code" (answers
// the first message with close 4000 "bye"), "close-none" (a close without frame), "drop"
// (cuts TCP on the first message), "big" (answers with 5 MiB of binary), "slow" (answers
// each message after 300 ms), "refuse-<status>" (declines the handshake with that status).
class RealtimeProvider {
public:
    RealtimeProvider() : runtime_(small_runtime()) {
        http::Router router;
        auto log = log_;
        router.any("/v1/realtime", [log](http::Request& req) -> awaitable<http::Response> {
            auto q = http::extract_query(req.query(), kModelField);
            std::string model = q && q->string("model") ? std::string(*q->string("model")) : "";
            if (model.rfind("refuse-", 0) == 0) {
                log->add("refused " + model);
                co_return http::Response::text(static_cast<http::Status>(std::stoi(model.substr(7))), "no");
            }
            log->add("open " + model + " auth=" + std::string(req.header("authorization").value_or("-")) +
                     " beta=" + std::string(req.header("openai-beta").value_or("-")));
            auto up = http::WebSocketUpgrade::from_request(req);
            if (auto* refusal = std::get_if<http::Response>(&up)) co_return std::move(*refusal);
            http::WebSocketHandler on_open = [log, model](http::WebSocket ws) {
                return session(std::move(ws), log, model);
            };
            co_return std::get<http::WebSocketUpgrade>(up).accept(std::move(on_open));
        });
        server_ = std::make_unique<http::Server>(runtime_, std::move(router));
        auto ok = server_->listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        if (!ok) throw std::runtime_error("provider listen failed");
        server_->start();
        runtime_.start();
    }
    ~RealtimeProvider() {
        runtime_.request_stop();
        runtime_.wait();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port()); }
    const ProviderLog& log() const { return *log_; }

private:
    static awaitable<void> session(http::WebSocket ws, std::shared_ptr<ProviderLog> log, std::string model) {
        for (;;) {
            http::WsEvent ev = co_await ws.receive();
            if (ev.kind == http::WsEvent::Kind::End) {
                log->add("end");
                co_return;
            }
            if (ev.kind == http::WsEvent::Kind::Error) {
                log->add("error");
                co_return;
            }
            log->add(describe(ev.message));
            const auto kind = ev.message.kind;
            if (kind != http::WsMessage::Kind::Text && kind != http::WsMessage::Kind::Binary) continue;
            if (model == "close-code") {
                co_await ws.send(close_with_code());
            } else if (model == "close-none") {
                co_await ws.send(http::WsMessage::close_frame());
            } else if (model == "drop") {
                ws.abort();
                log->add("dropped");
                co_return;
            } else if (model == "big") {
                co_await ws.send(http::WsMessage::binary(std::string(5 * 1024 * 1024, 'b')));
            } else {
                if (model == "slow") co_await sleep_for(std::chrono::milliseconds(300));
                co_await ws.send(std::move(ev.message));
            }
        }
    }

    net::Runtime runtime_;
    std::unique_ptr<http::Server> server_;
    std::shared_ptr<ProviderLog> log_ = std::make_shared<ProviderLog>();
};

// ---- WebSocket by hand, over blocking sockets ----

struct RawFrame {
    unsigned opcode = 0;
    std::string payload;
};

inline constexpr unsigned kTextOpcode = 0x1;
inline constexpr unsigned kCloseOpcode = 0x8;

// One final frame; a client's frames are masked.
inline std::string raw_frame(unsigned opcode, const std::string& payload, bool masked) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(mask_bit | static_cast<char>(payload.size())));
    } else {
        f.push_back(static_cast<char>(mask_bit | 126));
        f.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
        f.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    if (!masked) return f + payload;
    const std::array<char, 4> key = {0x11, 0x22, 0x33, 0x44};
    f.append(key.data(), key.size());
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
}

// A close frame's payload: the code in network order, then the reason.
inline std::string close_payload(std::uint16_t code, const std::string& reason) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// One end of a connection that has finished its opening handshake: `pending` holds the
// bytes read past the handshake.
class RawConnection {
public:
    RawConnection() = default;
    explicit RawConnection(int fd, std::string pending = {}) : fd_(fd), pending_(std::move(pending)) {}
    RawConnection(RawConnection&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)), ended_(o.ended_) {}
    RawConnection& operator=(RawConnection&& o) noexcept {
        std::swap(fd_, o.fd_);
        std::swap(pending_, o.pending_);
        std::swap(ended_, o.ended_);
        return *this;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd() const { return fd_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The peer ended the connection (an end of stream or a reset was read).
    bool ended() const { return ended_; }
    // The next frame, unmasked; nothing when the peer ended the connection or the
    // socket's receive bound passed.
    std::optional<RawFrame> read_frame() {
        if (!fill(2)) return std::nullopt;
        const auto b1 = static_cast<unsigned char>(pending_[1]);
        std::size_t at = 2;
        std::uint64_t len = b1 & 0x7F;
        if (len >= 126) {
            const std::size_t ext = len == 126 ? 2 : 8;
            if (!fill(at + ext)) return std::nullopt;
            len = 0;
            for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(pending_[at + i]);
            at += ext;
        }
        std::array<char, 4> key{};
        const bool masked = (b1 & 0x80) != 0;
        if (masked) {
            if (!fill(at + 4)) return std::nullopt;
            std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(at), 4, key.begin());
            at += 4;
        }
        if (!fill(at + len)) return std::nullopt;
        RawFrame f;
        f.opcode = static_cast<unsigned char>(pending_[0]) & 0x0F;
        f.payload = pending_.substr(at, len);
        if (masked)
            for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
        pending_.erase(0, at + len);
        return f;
    }
    // Reads the request or answer head of the opening handshake.
    std::optional<std::string> read_head() {
        for (;;) {
            const auto end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = pending_.substr(0, end);
                pending_.erase(0, end + 4);
                return head;
            }
            if (!read_more()) return std::nullopt;
        }
    }

private:
    bool read_more() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            ended_ = n == 0 || errno == ECONNRESET;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    bool fill(std::size_t n) {
        while (pending_.size() < n)
            if (!read_more()) return false;
        return true;
    }

    int fd_ = -1;
    std::string pending_;
    bool ended_ = false;
};

inline std::string describe(const RawFrame& f) {
    if (f.opcode == kTextOpcode) return "text " + f.payload;
    if (f.opcode != kCloseOpcode) return "opcode " + std::to_string(f.opcode);
    if (f.payload.size() < 2) return "close none";
    const auto code = static_cast<unsigned>((static_cast<unsigned char>(f.payload[0]) << 8) |
                                            static_cast<unsigned char>(f.payload[1]));
    return "close " + std::to_string(code) + " " + f.payload.substr(2);
}

// A provider that speaks WebSocket by hand and never answers a close frame nor ends the
// connection itself. It logs "open", every frame ("text x", "close <code> <reason>",
// "close none") and "end" once the gateway has ended the connection; the text "close-me"
// is answered with a close frame of code 4000. One connection at a time.
class ManualProvider {
public:
    ManualProvider() : listener_(loopback_listener(port_)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ManualProvider() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (const int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const ProviderLog& log() const { return log_; }

private:
    void serve() {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            current_ = fd;
            {
                RawConnection conn(fd);
                session(conn);
                current_ = -1;
            }
            log_.add("end");
        }
    }

    void session(RawConnection& conn) {
        auto head = conn.read_head();
        const auto at = head ? head->find("Sec-WebSocket-Key: ") : std::string::npos;
        if (at == std::string::npos) return;
        const std::string key = head->substr(at + 19, head->find("\r\n", at) - at - 19);
        conn.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + http::websocket_accept_key(key) + "\r\n\r\n");
        log_.add("open");
        while (auto frame = conn.read_frame()) {
            log_.add(describe(*frame));
            if (frame->opcode == kTextOpcode && frame->payload == "close-me")
                conn.send(raw_frame(kCloseOpcode, close_payload(4000, "bye"), false));
        }
    }

    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<int> current_{-1};
    std::atomic<bool> stopping_{false};
    ProviderLog log_;
    std::thread thread_;
};

// A realtime client that speaks WebSocket by hand: it opens a session, sends and reads
// frames, and keeps its connection open until it is destroyed, whatever frames it gets.
class ManualClient {
public:
    ManualClient(std::uint16_t port, const std::string& model) {
        const int fd = loopback_socket(port, std::chrono::seconds(10));
        if (fd < 0) return;
        conn_ = RawConnection(fd);
        conn_.send("GET /v1/realtime?model=" + model +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        auto head = conn_.read_head();
        if (head && head->size() >= 12) status_ = std::stoi(head->substr(9, 3));
    }

    int status() const { return status_; }
    bool send(unsigned opcode, const std::string& payload) { return conn_.send(raw_frame(opcode, payload, true)); }
    std::optional<RawFrame> read_frame() { return conn_.read_frame(); }
    bool ended() const { return conn_.ended(); }

private:
    RawConnection conn_;
    int status_ = 0;
};

// Accepts TCP connections and never says a word.
class SilentListener {
public:
    SilentListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SilentListener() {
        io_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
            if (ec) return;
            held_.push_back(std::move(s));
            accept();
        });
    }
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<boost::asio::ip::tcp::socket> held_;
    std::thread thread_;
};

// The gateway's router over a configuration, served on loopback.
class GatewayUnderTest {
public:
    explicit GatewayUnderTest(const std::string& toml) : runtime_(small_runtime()) {
        auto cfg = core::config::parse_config(toml);
        if (!cfg) throw std::runtime_error("bad test config: " + cfg.error().debug());
        gateway::state::GatewayStateOptions options;
        options.background = runtime_.background().get_executor();
        state_ = gateway::state::build_gateway_state(*cfg, std::nullopt, options);
        server_ = std::make_unique<http::Server>(runtime_, gateway::server::build_router(state_, cfg->server));
        auto ok = server_->listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        if (!ok) throw std::runtime_error("gateway listen failed");
        server_->start();
        runtime_.start();
    }
    ~GatewayUnderTest() {
        runtime_.request_stop();
        runtime_.wait();
    }

    std::uint16_t port() const { return server_->local_endpoint().port(); }
    gateway::state::GatewayState& state() { return state_; }
    std::uint64_t sessions() const { return state_.realtime_sessions->load(); }
    std::string metrics() const { return telemetry::render_metrics_page(*state_.metrics_registry); }

private:
    net::Runtime runtime_;
    gateway::state::GatewayState state_;
    std::unique_ptr<http::Server> server_;
};

// Opens a realtime session through the gateway from the test's own io_context.
inline awaitable<core::Result<http::WebSocket, http::WsConnectError>> open_session(
    std::uint16_t port, const std::string& model, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::WsClientRequest req;
    req.url = *http::parse_websocket_url("ws://127.0.0.1:" + std::to_string(port) + "/v1/realtime?model=" + model);
    req.headers = std::move(headers);
    http::WsClientOptions options;
    options.timeout = std::chrono::seconds(10);
    co_return co_await http::connect_websocket(std::move(req), options);
}

// One request sent as given (no Connection header of its own, so upgrade requests stay
// upgrade requests); the answer's head and, by its content-length, its body. A 101 answer
// is returned after its head, the connection then dropped. Status 0: nothing answered.
struct UpgradeReply {
    int status = 0;
    std::string head;  // lower-cased
    std::string body;
};
inline UpgradeReply send_upgrade(std::uint16_t port, const std::string& method, const std::string& target,
                                 const std::vector<std::string>& headers,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    UpgradeReply out;
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return out;
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    asio::write(sock, asio::buffer(req), ec);
    std::string raw;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) return out;
        raw.append(buf, static_cast<std::size_t>(n));
        head_end = raw.find("\r\n\r\n");
    }
    out.head = raw.substr(0, head_end);
    for (char& c : out.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.status = std::stoi(raw.substr(9, 3));
    std::string rest = raw.substr(head_end + 4);
    if (out.status == 101) return out;
    std::size_t length = 0;
    const auto at = out.head.find("content-length: ");
    if (at != std::string::npos) length = std::stoul(out.head.substr(at + 16));
    while (rest.size() < length) {
        const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        rest.append(buf, static_cast<std::size_t>(n));
    }
    out.body = rest.substr(0, length);
    return out;
}

// Waits until `pred` holds, polling every 20 ms, at most `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// The count of a labelled sample whose line holds every text of `parts`; 0 when absent.
inline double sample_with(const std::string& page, const std::vector<std::string>& parts) {
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return std::stod(line.substr(line.rfind(' ') + 1));
    }
    return 0;
}

}  // namespace zarvex::test::realtime
