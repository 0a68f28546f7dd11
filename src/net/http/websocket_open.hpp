/*
 * Runs the client opening as one coroutine template for both stream types: resolve, connect, TLS
 * where the stream has it, then the WebSocket handshake. A single timer spans all these steps and
 * ends the one under way by cancelling the resolver and closing the socket. Each step therefore
 * turns its error into a `WsConnectError` through one helper that knows whether the timer fired.
 * The session starts watching frames only after the handshake has succeeded, and is then handed
 * over as a `WebSocket`.
 */
#pragma once
// Internal: the opening of a client WebSocket over either stream type. Plain TCP is
// instantiated in websocket_client.cpp; over TLS, the opening (websocket_client_tls.cpp)
// and the session (websocket_tls_session.cpp) each in a file of its own, since each
// alone is a long compile.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/http/websocket_client.hpp"
#include "net/http/websocket_session.hpp"
#include "net/http_client/tls.hpp"

namespace zarvex::net::http::detail {

namespace ws_open {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using asio::ip::tcp;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so every step can name itself in the error.
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using PlainStream = ws::stream<FrameWatch<beast::tcp_stream>>;
using TlsStream = ws::stream<FrameWatch<beast::ssl_stream<beast::tcp_stream>>>;

inline WsConnectError connect_error(std::string message, std::optional<unsigned> status = std::nullopt) {
    WsConnectError e;
    e.message = std::move(message);
    e.status = status;
    return e;
}

// Whole seconds are shortened: 30000 gives "30s", while 1500 stays "1500ms".
inline std::string ms_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + "s";
    return std::to_string(ms.count()) + "ms";
}

// Closes the socket when the bound passes, which fails whatever step is under way.
struct Watchdog {
    std::shared_ptr<asio::steady_timer> timer;
    // Shared with the timer's handler, which may still run after the `Watchdog` itself is gone.
    std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);

    template <class Session>
    void arm(std::chrono::milliseconds bound, const std::shared_ptr<Session>& session,
             const std::shared_ptr<tcp::resolver>& resolver) {
        // Without a bound no timer exists; `disarm` then does nothing and `expired` stays false.
        if (bound.count() <= 0) return;
        timer = std::make_shared<asio::steady_timer>(session->stream.get_executor());
        timer->expires_after(bound);
        // Weak references, so a pending timer does not keep a failed or dropped session alive.
        std::weak_ptr<Session> weak = session;
        std::weak_ptr<tcp::resolver> weak_resolver = resolver;
        timer->async_wait([weak, weak_resolver, fired = fired](boost::system::error_code ec) {
            // Cancelling or destroying the timer also runs this handler, with an error; the
            // connection must then be left alone.
            if (ec) return;
            // Set before the cancel and close below, so that the step they break finds `expired()`
            // true and reports a timeout.
            fired->store(true);
            // Closing the socket does not stop a name lookup, so the resolver is cancelled
            // separately.
            if (auto r = weak_resolver.lock()) r->cancel();
            if (auto s = weak.lock()) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(s->stream).socket().close(ignored);
            }
        });
    }
    void disarm() {
        if (timer) timer->cancel();
    }
    bool expired() const { return fired->load(); }
};

template <class Stream>
asio::awaitable<core::Result<WebSocket, WsConnectError>> open(std::shared_ptr<detail::WsSessionImpl<Stream>> session,
                                                           const WsClientRequest& request,
                                                           std::chrono::milliseconds bound) {
    const Url& url = request.url;
    auto ex = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(ex);
    Watchdog dog;
    dog.arm(bound, session, resolver);
    // Once the timer has fired, the step's own error is only a side effect of the closing, so the
    // bound is reported instead: "timed out after 1500ms (TLS handshake)" for a bound of 1500.
    auto fail = [&](std::string step, const boost::system::error_code& ec) -> WsConnectError {
        if (dog.expired()) return connect_error("timed out after " + ms_text(bound) + " (" + step + ")");
        return connect_error(step + ": " + ec.message());
    };

    const std::uint16_t port = url.port ? *url.port : (url.scheme == "wss" ? 443 : 80);
    auto [rec, endpoints] =
        co_await resolver->async_resolve(url.host, std::to_string(port), tuple_awaitable);
    if (rec) co_return core::make_err(fail("resolving " + url.host_for_authority(), rec));
    // There is no error code to describe in this case, so it gets its own text.
    if (endpoints.empty()) co_return core::make_err(connect_error("resolving " + url.host_for_authority() + ": no address"));

    auto& tcp_layer = beast::get_lowest_layer(session->stream);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, tuple_awaitable);
    if (cec) co_return core::make_err(fail("connecting to " + url.host_header(), cec));

    // Must be decided at compile time: a plain stream has no TLS layer, and the code below would
    // not compile for it. The first `next_layer` gives the `FrameWatch`, the second the TLS
    // stream.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        auto& tls = session->stream.next_layer().next_layer();
        // Has to come before the handshake, whose first message already carries the server name.
        if (!configure_tls_peer(tls.native_handle(), url.host, url.host_is_ip())) {
            co_return core::make_err(connect_error("TLS set-up failed for " + url.host_for_authority()));
        }
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
        if (hec) co_return core::make_err(fail("TLS handshake", hec));
    }

    // Copied because the stream keeps the decorator, while `request` is only borrowed.
    auto headers = request.headers;
    // The handshake carries the caller's headers and no library banner.
    session->stream.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
        // Erased before the caller's headers go in, so a user agent among those survives. `insert`
        // adds a field even when the name is already present, so repeated names are all sent.
        req.erase(beast::http::field::user_agent);
        for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    ws::response_type answer;
    std::string target = url.path_and_query.empty() ? "/" : url.path_and_query;
    auto [wec] = co_await session->stream.async_handshake(answer, url.host_header(), target, tuple_awaitable);
    // Without this the timer would later close the socket of a session already in use.
    dog.disarm();
    if (wec) {
        // Tested before the answer is looked at, so a timeout is reported as one.
        if (dog.expired()) co_return core::make_err(fail("WebSocket handshake", wec));
        if (answer.result_int() != 0 && answer.result_int() != 101) {
            WsConnectError declined = connect_error(
                "WebSocket handshake declined with status " + std::to_string(answer.result_int()),
                answer.result_int());
            for (const auto& f : answer) declined.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            declined.body = std::move(answer.body());
            co_return core::make_err(std::move(declined));
        }
        // A 101 answer that fails the handshake's other checks, such as a wrong accept key, ends
        // here and carries no status.
        co_return core::make_err(fail("WebSocket handshake", wec));
    }
    // The timer can fire just as the handshake succeeds; the socket is then already closed and
    // must not be handed out as open.
    if (dog.expired()) co_return core::make_err(connect_error("timed out after " + ms_text(bound)));
    // Not earlier: the frame watch reads every written byte as part of a frame and would misread
    // the handshake request. Not later: the control callback must be in place before the user can
    // call `receive`.
    session->start();
    co_return WebSocket(std::move(session));
}

}  // namespace ws_open

// A session over a client TLS stream, made (and its reading and writing coroutines
// instantiated) in websocket_tls_session.cpp, apart from the TLS opening.
std::shared_ptr<WsSessionImpl<ws_open::TlsStream>> make_tls_session(const WebSocketSettings& settings,
                                                                    const boost::asio::any_io_executor& ex,
                                                                    boost::asio::ssl::context& tls);

// Opens a ws:// or a wss:// connection (`tls` holds the roots).
boost::asio::awaitable<core::Result<WebSocket, WsConnectError>> open_plain_websocket(const WsClientRequest& request,
                                                                                    const WsClientOptions& options);
// `request` and `options` are held by reference until the opening ends, so the caller must keep
// them alive while awaiting.
boost::asio::awaitable<core::Result<WebSocket, WsConnectError>> open_tls_websocket(const WsClientRequest& request,
                                                                                  const WsClientOptions& options,
                                                                                  boost::asio::ssl::context& tls);

}  // namespace zarvex::net::http::detail
