#pragma once
// WebSocket sessions on the server: the upgrade checks (with their refusal answers), the
// 101 answer, and a session object that delivers every frame kind (text, binary, ping,
// pong, close) to its user and sends any of them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "net/http/request.hpp"
#include "net/http/response.hpp"

namespace zarvex::net::http {

struct WebSocketSettings {
    std::size_t max_message = 64 * 1024 * 1024;  // a longer message fails the read
    std::size_t max_frame = 16 * 1024 * 1024;    // a longer frame fails the read
    std::size_t write_buffer = 128 * 1024;
};

struct CloseFrame {
    std::uint16_t code = 1000;
    std::string reason;
};

struct WsMessage {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string data;                 // payload of text, binary, ping and pong
    std::optional<CloseFrame> close;  // a close without a frame has none

    static WsMessage text(std::string s) { return {Kind::Text, std::move(s), {}}; }
    static WsMessage binary(std::string s) { return {Kind::Binary, std::move(s), {}}; }
    static WsMessage ping(std::string s) { return {Kind::Ping, std::move(s), {}}; }
    static WsMessage pong(std::string s) { return {Kind::Pong, std::move(s), {}}; }
    static WsMessage close_frame(std::optional<CloseFrame> frame = std::nullopt) {
        return {Kind::Close, {}, std::move(frame)};
    }
};

// What `WebSocket::receive` yields.
struct WsEvent {
    enum class Kind { Message, End, Error };
    Kind kind = Kind::End;
    WsMessage message;  // for Message
    std::string error;  // for Error
};

namespace detail {
struct WsSession;
}

// The server side of an open WebSocket. Pings are answered with pongs and a close frame
// with a close frame by the socket itself; both are still delivered by `receive`.
// One `receive` and one `send` may be outstanding at a time.
class WebSocket {
public:
    explicit WebSocket(std::shared_ptr<detail::WsSession> session);
    WebSocket(WebSocket&&) noexcept;
    ~WebSocket();

    // The next frame or message in arrival order (a close as soon as it arrives); End
    // once the closing handshake is over or the peer went away without one; Error on a
    // protocol or limit failure.
    boost::asio::awaitable<WsEvent> receive();
    // Writes and flushes one message. A close without a frame is sent with an empty
    // payload (no code, no reason); it returns once written, without waiting for the
    // peer's answer, and after the peer's own close it sends nothing (the socket has
    // answered it). Returns the error text on failure.
    boost::asio::awaitable<std::optional<std::string>> send(WsMessage message);
    // Closes the connection at once, without a close frame.
    void abort();

private:
    std::shared_ptr<detail::WsSession> s_;
};

using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocket)>;

// An upgrade request that passed the handshake checks.
class WebSocketUpgrade {
public:
    // The checks, in order: GET (405 "Request method must be `GET`"), a `Connection`
    // header containing "upgrade", an `Upgrade` header equal to "websocket" ignoring
    // case, a `Sec-WebSocket-Key`, `Sec-WebSocket-Version` 13, an upgradable connection
    // (426). A failed check gives its plain-text refusal. An HTTP/2 request needs CONNECT
    // (405 "Request method must be `CONNECT`") and version 13, and is then refused with the
    // 426: a stream is never taken over.
    static std::variant<WebSocketUpgrade, Response> from_request(const Request& req);

    WebSocketUpgrade& settings(WebSocketSettings s) {
        settings_ = s;
        return *this;
    }

    // The 101 answer (no subprotocol is selected). Once the server has sent it, `on_open`
    // runs in a task of its own with the session; when the hand-over fails, `on_open` is
    // destroyed without being called.
    Response accept(WebSocketHandler on_open) const;

private:
    std::string key_;
    WebSocketSettings settings_;
};

// The value of Sec-WebSocket-Accept for a client key.
std::string websocket_accept_key(std::string_view client_key);

}  // namespace zarvex::net::http
