/*
 * Turns an HTTP/1.1 request into a WebSocket session. WebSocketUpgrade::from_request checks the
 * request and keeps the client's key, and accept builds the 101 response with a WsUpgradeAction
 * attached. Once that action is started with the raw socket, it writes the 101 itself, replays the
 * handshake into Beast with Beast's own answer discarded, starts the session and gives the handler
 * a WebSocket. Underneath, WsTransport delivers the bytes that were read too early and checks
 * frame sizes before Beast sees the data.
 */
#include "net/http/websocket.hpp"

#include <openssl/sha.h>

#include <deque>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include "net/http/server.hpp"
#include "net/http/websocket_session.hpp"

namespace zarvex::net::http {

namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
// Delivers the error code as part of the awaited result instead of throwing it, so callers must
// test it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Starts at 1 because an error_code with value 0 counts as success.
enum class FrameError { too_big = 1 };
struct FrameErrorCategory : boost::system::error_category {
    const char* name() const noexcept override { return "websocket.frame"; }
    std::string message(int) const override { return "frame too big"; }
};
// Categories are compared by address, so there has to be a single instance.
const FrameErrorCategory& frame_category() {
    static FrameErrorCategory c;
    return c;
}
}  // namespace

// The byte stream under the WebSocket layer: the TCP socket, with the bytes that were
// read past the upgrade request served first, incoming frame sizes checked, and (while
// the handshake is replayed) writes discarded because the 101 answer was already sent.
class WsTransport {
public:
    using executor_type = tcp::socket::executor_type;

    WsTransport(tcp::socket sock, boost::beast::flat_buffer pending, std::uint64_t max_frame)
        : sock_(std::move(sock)), pending_(std::move(pending)), scanner_(max_frame) {}

    executor_type get_executor() { return sock_.get_executor(); }
    tcp::socket& socket() { return sock_; }
    // The flag is read when a write begins; changing it does not affect a write already under way.
    void swallow_writes(bool on) { swallow_ = on; }

    // The composed lambda runs twice: the first call starts the read, the second receives its
    // result and checks it. It captures `this` and only the buffer descriptors, so the transport
    // must not move, and the caller's memory must stay valid, until completion.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    if (pending_.size() > 0) {
                        // Copies as much as fits and keeps the rest: with 10 pending bytes and
                        // room for 4, this read returns 4 and leaves 6 for later reads. The socket
                        // is not touched until pending_ is empty, which preserves the byte order.
                        std::size_t k = asio::buffer_copy(buffers, pending_.data());
                        pending_.consume(k);
                        // Posted because an asynchronous operation must not call its handler from
                        // inside the initiating function. It re-enters this lambda, so leftover
                        // bytes pass through the same scan as socket bytes.
                        asio::post(sock_.get_executor(), asio::append(std::move(self), error_code{}, k));
                        return;
                    }
                    sock_.async_read_some(buffers, std::move(self));
                    return;
                }
                if (!ec && !scan(buffers, n)) {
                    // Reports zero bytes, so the layer above does not take the offending data as
                    // received.
                    self.complete(error_code(static_cast<int>(FrameError::too_big), frame_category()), 0);
                    return;
                }
                self.complete(ec, n);
            },
            token, sock_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        if (swallow_) {
            // Claims the full size as written, so a composed write above finishes after one step.
            // Here too the completion is posted, not called inline.
            return asio::async_compose<Token, void(error_code, std::size_t)>(
                [this, size = asio::buffer_size(buffers), started = false](auto& self, error_code = {},
                                                                           std::size_t = 0) mutable {
                    if (!started) {
                        started = true;
                        asio::post(sock_.get_executor(), asio::append(std::move(self), error_code{}, size));
                        return;
                    }
                    self.complete(error_code{}, size);
                },
                token, sock_);
        }
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    sock_.async_write_some(buffers, std::move(self));
                    return;
                }
                self.complete(ec, n);
            },
            token, sock_);
    }

private:
    // Feeds the scanner just the n bytes received, which may end partway through the buffer
    // sequence: n = 10 over buffers of 6 and 8 bytes feeds 6, then 4. Bytes must arrive in stream
    // order and once each, since the same scanner follows the whole connection.
    template <class Buffers>
    bool scan(const Buffers& buffers, std::size_t n) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n > 0; ++it) {
            asio::mutable_buffer b = *it;
            std::size_t k = std::min(n, b.size());
            if (!scanner_.feed(static_cast<const unsigned char*>(b.data()), k)) return false;
            n -= k;
        }
        return true;
    }

    tcp::socket sock_;
    boost::beast::flat_buffer pending_;
    detail::FrameScanner scanner_;
    bool swallow_ = false;
};

// Beast needs teardown overloads for a stream type it does not know and finds them by
// argument-dependent lookup, so they must stay in the namespace of WsTransport. They hand the
// shutdown to Beast's own TCP version.
void teardown(boost::beast::role_type role, WsTransport& t, error_code& ec) { ws::teardown(role, t.socket(), ec); }

template <class Handler>
void async_teardown(boost::beast::role_type role, WsTransport& t, Handler&& handler) {
    ws::async_teardown(role, t.socket(), std::forward<Handler>(handler));
}

// Also found by Beast through argument-dependent lookup. The error_code overload keeps a failed
// close from throwing.
void beast_close_socket(WsTransport& t) {
    error_code ec;
    t.socket().close(ec);
}

namespace detail {

using WsStream = ws::stream<FrameWatch<WsTransport>>;
using ServerSession = WsSessionImpl<WsStream>;

// Carries the settings and handler from accept to the moment the connection is handed over. It can
// be started once, because start moves the handler out.
class WsUpgradeAction final : public UpgradeAction {
public:
    WsUpgradeAction(WebSocketSettings settings, WebSocketHandler on_open)
        : settings_(settings), on_open_(std::move(on_open)) {}

    void start(tcp::socket socket, boost::beast::flat_buffer buffered, UpgradeHead head, Fields answer) override {
        // Copied first, since the socket is moved from in the same call that needs its executor.
        auto ex = socket.get_executor();
        asio::co_spawn(ex, run(std::move(socket), std::move(buffered), std::move(head), std::move(answer), settings_,
                               std::move(on_open_)),
                       asio::detached);
    }

private:
    // Static, with its parameters taken by value, so the coroutine frame owns everything it uses
    // and the action may be destroyed while it runs. An early return destroys the socket or the
    // session holding it, and the handler is then not called.
    static asio::awaitable<void> run(tcp::socket socket, boost::beast::flat_buffer buffered, UpgradeHead head, Fields answer,
                                     WebSocketSettings settings, WebSocketHandler on_open) {
        // The 101 answer with the headers the layers left on it.
        std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
        for (auto& f : answer) {
            auto n = f.name_string();
            out.append(n.data(), n.size());
            out += ": ";
            out.append(f.value().data(), f.value().size());
            out += "\r\n";
        }
        out += "\r\n";
        // The answer must be on the wire before the session exists, because Beast's copy is thrown
        // away below. `out` lives in the coroutine frame and so outlasts the write.
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), tuple_awaitable);
        if (wec) co_return;
        auto session = std::make_shared<ServerSession>(settings, WsTransport(std::move(socket), std::move(buffered), settings.max_frame));
        // Let the WebSocket layer take the request as a completed handshake; its own copy
        // of the answer goes nowhere.
        WsTransport& transport = session->stream.next_layer().next_layer();
        transport.swallow_writes(true);
        auto [aec] = co_await session->stream.async_accept(head, tuple_awaitable);
        // Must be switched off before the session starts, or its outgoing frames would be dropped
        // while being reported as sent.
        transport.swallow_writes(false);
        if (aec) co_return;
        session->start();
        // Moves the last local reference into the WebSocket, whose destructor aborts the session
        // if the handler lets go of it.
        co_await on_open(WebSocket(std::move(session)));
    }

    WebSocketSettings settings_;
    WebSocketHandler on_open_;
};

}  // namespace detail

WebSocket::WebSocket(std::shared_ptr<detail::WsSession> session) : s_(std::move(session)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
// A moved-from WebSocket has a null s_, so destroying it leaves the session alone; only the
// current owner aborts.
WebSocket::~WebSocket() {
    if (s_) abort();
}

void WebSocket::abort() {
    if (s_) s_->abort();
}

// Like send, dereferences s_ unchecked, so it must not be called on a moved-from object.
asio::awaitable<WsEvent> WebSocket::receive() { return s_->receive(); }

asio::awaitable<std::optional<std::string>> WebSocket::send(WsMessage m) { return s_->send(std::move(m)); }

// ---------------------------------------------------------------- upgrade

std::string websocket_accept_key(std::string_view client_key) {
    // The constant RFC 6455 defines for this hash; any change makes clients reject the handshake.
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string in(client_key);
    in += guid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    // The 20-byte digest encodes to 28 characters. The buffer is sized first, then cut to the
    // length the encoder reports.
    std::string out(boost::beast::detail::base64::encoded_size(sizeof digest), '\0');
    out.resize(boost::beast::detail::base64::encode(out.data(), digest, sizeof digest));
    return out;
}

namespace {
// The lead byte sets the sequence length, and each following byte must have the form 10xxxxxx. C3
// A9 passes as two bytes; a lone C3 fails because its sequence runs past the end, and a leading 80
// fails with length 0.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

// Changes just A to Z, independent of locale, so multi-byte characters pass through intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}
}  // namespace

std::variant<WebSocketUpgrade, Response> WebSocketUpgrade::from_request(const Request& req) {
    // HTTP/2 opens a WebSocket with CONNECT on a stream, which this server never takes over:
    // such a request passes the method and version checks and is then refused.
    const bool h2 = req.version() >= 20;
    std::optional<std::string_view> key;
    if (h2) {
        if (req.method() != Verb::connect) {
            return Response::text(Status::method_not_allowed, "Request method must be `CONNECT`");
        }
    } else {
        if (req.method() != Verb::get) return Response::text(Status::method_not_allowed, "Request method must be `GET`");
        auto conn = req.header(beast_http::field::connection);
        // A substring search, because Connection may be a list such as "keep-alive, Upgrade". The
        // Upgrade header below must match as a whole, ignoring case.
        if (!conn || !valid_utf8(*conn) || ascii_lower(*conn).find("upgrade") == std::string::npos) {
            return Response::text(Status::bad_request, "Connection header did not include 'upgrade'");
        }
        auto up = req.header(beast_http::field::upgrade);
        if (!up || !boost::beast::iequals(*up, "websocket")) {
            return Response::text(Status::bad_request, "`Upgrade` header did not include 'websocket'");
        }
        key = req.header(beast_http::field::sec_websocket_key);
        if (!key) return Response::text(Status::bad_request, "`Sec-WebSocket-Key` header missing");
    }
    auto version = req.header(beast_http::field::sec_websocket_version);
    if (!version || *version != "13") {
        return Response::text(Status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
    }
    // Also protects the dereference of key below: it is unset only for HTTP/2, which returns here.
    if (h2 || !req.upgradable()) {
        return Response::text(Status::upgrade_required,
                              "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    WebSocketUpgrade u;
    // Copied because the header value is a view, while the upgrade object may outlive the request.
    u.key_ = std::string(*key);
    return u;
}

// Nothing is sent here. The headers set now reach the client when the attached action writes the
// 101, including whatever later layers changed on them.
Response WebSocketUpgrade::accept(WebSocketHandler on_open) const {
    Response r(Status::switching_protocols);
    r.set_header("connection", "upgrade");
    r.set_header("upgrade", "websocket");
    r.set_header("sec-websocket-accept", websocket_accept_key(key_));
    r.set_upgrade(std::make_shared<detail::WsUpgradeAction>(settings_, std::move(on_open)));
    return r;
}

}  // namespace zarvex::net::http
