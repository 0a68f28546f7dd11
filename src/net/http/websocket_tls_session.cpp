// The session over a client TLS stream: its reading and writing coroutines.
#include "net/http/websocket_open.hpp"

namespace zarvex::net::http::detail {

std::shared_ptr<WsSessionImpl<ws_open::TlsStream>> make_tls_session(const WebSocketSettings& settings,
                                                                    const boost::asio::any_io_executor& ex,
                                                                    boost::asio::ssl::context& tls) {
    return std::make_shared<WsSessionImpl<ws_open::TlsStream>>(settings, ex, tls);
}

}  // namespace zarvex::net::http::detail
