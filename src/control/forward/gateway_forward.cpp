/*
 * Forwards requests under "/gw" to the gateway and turns what comes back into the client's
 * response. proxy_to_gateway first splits off the path and query suffixes, then tries the request
 * as a WebSocket upgrade; a match goes to proxy_websocket_upgrade and its body is not read here.
 * Other requests are buffered, sent through the state's HTTP client and answered with a streamed
 * body. Failures on either path become a JSON error from proxy_error_reply, while an answer the
 * gateway did give is passed through with its own status. Both paths dereference the state's
 * gateway_url, so it must be set before they run.
 */
#include "control/forward/gateway_forward.hpp"

#include <array>

#include <boost/beast/core/string.hpp>

#include "control/forward/websocket_bridge.hpp"
#include "control/internal_token.hpp"
#include "net/http_client/response_stream.hpp"

namespace zarvex::control {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 8> kHopByHop = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailers",   "transfer-encoding",  "upgrade",
};

}  // namespace

// Header names compare without regard to case, so "Connection" and "connection" both match. The
// same list filters headers going to the gateway and headers coming back.
bool is_hop_by_hop(std::string_view name) {
    for (std::string_view h : kHopByHop)
        if (boost::beast::iequals(name, h)) return true;
    return false;
}

http::Response proxy_error_reply(http::Status status, std::string_view message) {
    return error_response(status, message);
}

// "/gw/v1/models" gives "/v1/models" and plain "/gw" gives "", so the result can be appended
// directly to the gateway's base URL.
std::string gateway_path_suffix(const http::Request& req) {
    std::string_view path = req.path();
    if (path.substr(0, 3) != "/gw") return {};
    return std::string(path.substr(3));
}

std::string gateway_query_suffix(const http::Request& req) {
    auto q = req.query();
    if (!q) return {};
    std::string out = "?";
    out += *q;
    return out;
}

std::string gateway_websocket_base(std::string_view gateway_url) {
    while (!gateway_url.empty() && gateway_url.back() == '/') gateway_url.remove_suffix(1);
    if (gateway_url.substr(0, 8) == "https://") return "wss://" + std::string(gateway_url.substr(8));
    if (gateway_url.substr(0, 7) == "http://") return "ws://" + std::string(gateway_url.substr(7));
    return std::string(gateway_url);
}

// `declined.status` is dereferenced unchecked, so call this only for a failure that carries a
// status, as proxy_websocket_upgrade does.
http::Response gateway_answer_reply(const net::http::WsConnectError& declined) {
    http::Response reply = http::Response::bytes(static_cast<http::Status>(*declined.status), declined.body);
    for (const auto& [name, value] : declined.headers) {
        if (is_hop_by_hop(name) || boost::beast::iequals(name, "content-length")) continue;
        reply.add_header(name, value);
    }
    return reply;
}

asio::awaitable<http::Response> proxy_websocket_upgrade(const http::WebSocketUpgrade& upgrade,
                                                        const ControlState& state, const http::Fields& headers,
                                                        std::string_view path_suffix, std::string_view query_suffix) {
    std::string target = gateway_websocket_base(*state.gateway_url);
    target += path_suffix;
    target += query_suffix;
    auto handshake = gateway_handshake_request(target);
    if (!handshake)
        co_return proxy_error_reply(http::Status::bad_gateway, "invalid realtime url: " + handshake.error());
    // The find result is the first Authorization field; without one the handshake goes out with no
    // authorization at all.
    if (auto auth = headers.find(http::beast_http::field::authorization); auth != headers.end())
        handshake->authorization = std::string(auth->value());
    // The gateway decides first (it authenticates the session and may refuse it), so the
    // client gets its answer and an upgrade only towards a socket that is already open. A
    // client that leaves meanwhile cancels the attempt.
    auto opened = co_await open_gateway_socket(std::move(*handshake), state.gateway_ws_open_bound);
    if (!opened) {
        const net::http::WsConnectError& failure = opened.error();
        // A status means the gateway answered and declined, so its own answer is relayed. Without
        // one there is no HTTP answer to pass on and the client gets a 502.
        if (failure.status) co_return gateway_answer_reply(failure);
        co_return proxy_error_reply(http::Status::bad_gateway, "gateway unreachable: " + failure.message);
    }
    // Shared ownership keeps the open gateway socket alive between this return and the moment the
    // callback runs, and leaves the callback copyable. The callback moves the socket out, so it
    // can serve one session only.
    auto gateway = std::make_shared<http::WebSocket>(std::move(*opened));
    co_return upgrade.accept([gateway](http::WebSocket socket) -> asio::awaitable<void> {
        auto session = bridge_websocket(std::move(socket), std::move(*gateway));
        co_await std::move(session);
    });
}

asio::awaitable<http::Response> proxy_to_gateway(const ControlState& state, http::Request& req) {
    // Owned strings in this coroutine's frame, because proxy_websocket_upgrade receives views of
    // them and they must stay valid until it has been awaited.
    const std::string path_suffix = gateway_path_suffix(req);
    const std::string query_suffix = gateway_query_suffix(req);

    auto upgrade = http::WebSocketUpgrade::from_request(req);
    if (auto* u = std::get_if<http::WebSocketUpgrade>(&upgrade)) {
        auto upgraded = proxy_websocket_upgrade(*u, state, req.headers(), path_suffix, query_suffix);
        co_return co_await std::move(upgraded);
    }

    std::string url = *state.gateway_url;
    url += path_suffix;
    url += query_suffix;

    // Reading completes before the gateway is contacted, so a body over the limit is answered 413
    // and an unreadable one 400 without any outgoing request.
    auto body = co_await req.read_body(kGatewayBodyLimit);
    if (!body) {
        if (body.error().kind == http::BodyError::Kind::TooLarge)
            co_return proxy_error_reply(http::Status::payload_too_large, "request body too large");
        co_return proxy_error_reply(http::Status::bad_request, "request body could not be read");
    }

    net::HttpRequest out;
    out.method = std::string(req.method_name());
    out.url = std::move(url);
    for (const auto& f : req.headers()) {
        const auto name = f.name_string();
        // "host" names the server the client addressed rather than the gateway, and the outgoing
        // request carries its own URL and body, so neither header is copied.
        if (is_hop_by_hop(name) || boost::beast::iequals(name, "host") || boost::beast::iequals(name, "content-length"))
            continue;
        out.headers.emplace_back(std::string(name), std::string(f.value()));
    }
    out.body = body.bytes();

    auto sending = state.gateway_http->request(std::move(out));
    auto response = co_await std::move(sending);
    if (!response) co_return proxy_error_reply(http::Status::bad_gateway, "gateway unreachable: " + response.error().message);

    // This first response only collects status and headers. They have to be copied out before
    // `response` is moved into the body stream below, after which it must not be read.
    http::Response reply(static_cast<http::Status>(response->status()));
    for (const auto& f : response->headers()) {
        const auto name = f.name_string();
        if (is_hop_by_hop(name) || boost::beast::iequals(name, "content-length")) continue;
        reply.add_header(name, f.value());
    }
    http::Response streamed = http::Response::stream(reply.status(), net::response_body_stream(std::move(*response)));
    // Replaces the whole header set of the streamed response, so the client sees the filtered
    // gateway headers and nothing that stream() may have set itself.
    streamed.headers() = std::move(reply.headers());
    co_return streamed;
}

}  // namespace zarvex::control
