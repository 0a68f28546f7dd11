/*
 * Opens a client WebSocket by scheme: "ws" builds a session over plain TCP, "wss" first settles on
 * a TLS context and goes through the TLS opening, and both end in the shared `ws_open::open`.
 * Failures come back as values, so a caller tests the result.
 */
#include "net/http/websocket_client.hpp"

#include "net/http/websocket_open.hpp"

namespace zarvex::net::http {

namespace asio = boost::asio;

namespace detail {

// `request` and `options` are borrowed across every suspension. That holds because
// `connect_websocket` keeps both by value in its own coroutine frame while it awaits this.
asio::awaitable<core::Result<WebSocket, WsConnectError>> open_plain_websocket(const WsClientRequest& request,
                                                                             const WsClientOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    auto session = std::make_shared<WsSessionImpl<ws_open::PlainStream>>(options.settings, ex);
    co_return co_await ws_open::open(std::move(session), request, options.timeout);
}

}  // namespace detail

namespace {

// The context is built on the first call and its result, success or error, is reused by later
// calls, so connections without their own context share one.
core::Result<std::shared_ptr<asio::ssl::context>, std::string> public_roots() {
    static const auto built = make_client_tls_context({});
    if (!built) return core::make_err(built.error().display());
    return *built;
}

}  // namespace

core::Result<Url, std::string> parse_websocket_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return core::make_err(url.error().message);
    // A text can parse and still name no host, so this is checked apart from the parse error.
    if (url->host.empty()) return core::make_err(std::string("URL has no host"));
    return std::move(*url);
}

asio::awaitable<core::Result<WebSocket, WsConnectError>> connect_websocket(WsClientRequest request,
                                                                      WsClientOptions options) {
    const std::string& scheme = request.url.scheme;
    if (scheme == "ws") co_return co_await detail::open_plain_websocket(request, options);
    if (scheme == "wss") {
        // This copy keeps the context alive for the whole awaited opening, which takes it only by
        // reference.
        std::shared_ptr<asio::ssl::context> tls = options.tls;
        if (!tls) {
            auto roots = public_roots();
            if (!roots) co_return core::make_err(detail::ws_open::connect_error(std::move(roots).error()));
            tls = *roots;
        }
        co_return co_await detail::open_tls_websocket(request, options, *tls);
    }
    // Only the scheme is quoted, as in "unsupported URL scheme 'http'", because the rest of the
    // URL may hold credentials.
    co_return core::make_err(detail::ws_open::connect_error("unsupported URL scheme '" + scheme + "'"));
}

}  // namespace zarvex::net::http
