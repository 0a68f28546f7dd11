// The opening of a wss:// connection.
#include "net/http/websocket_open.hpp"

namespace zarvex::net::http::detail {

boost::asio::awaitable<core::Result<WebSocket, WsConnectError>> open_tls_websocket(const WsClientRequest& request,
                                                                                  const WsClientOptions& options,
                                                                                  boost::asio::ssl::context& tls) {
    auto ex = co_await boost::asio::this_coro::executor;
    // The session is bound to the executor of the awaiting coroutine, so its timers and socket run
    // there. From here the steps match the plain opening, with the stream type switching on the
    // TLS part.
    auto session = make_tls_session(options.settings, ex, tls);
    co_return co_await ws_open::open(std::move(session), request, options.timeout);
}

}  // namespace zarvex::net::http::detail
