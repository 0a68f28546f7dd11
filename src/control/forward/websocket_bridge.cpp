#include "control/forward/websocket_bridge.hpp"

#include <array>
#include <deque>
#include <memory>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/random.hpp"
#include "net/http_client/tls.hpp"

namespace zarvex::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using asio::ip::tcp;
using net::http::WebSocket;
using net::http::WsEvent;
using net::http::WsMessage;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The gateway socket's message limit, the same as the client socket's.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

enum Side : std::size_t { kClient = 0, kGateway = 1 };

// What each side has received and the relay has not yet taken; a side reads on only once
// its queue is empty, so at most one data message waits per side.
struct Lanes {
    explicit Lanes(const asio::any_io_executor& ex) : space{asio::steady_timer(ex), asio::steady_timer(ex)}, wake(ex) {}
    std::array<std::deque<WsEvent>, 2> queue;
    std::array<asio::steady_timer, 2> space;  // wakes a side's reader once its queue is empty
    asio::steady_timer wake;                  // wakes the relay when an event arrives
    bool over = false;

    void push(Side side, WsEvent ev) {
        queue[side].push_back(std::move(ev));
        wake.cancel();
    }
    asio::awaitable<void> wait_for_room(Side side) {
        while (!queue[side].empty() && !over) {
            space[side].expires_at(asio::steady_timer::time_point::max());
            co_await space[side].async_wait(tuple_awaitable);
        }
    }
    void stop() {
        over = true;
        for (auto& t : space) t.cancel();
        wake.cancel();
    }
};

WsEvent message_event(WsMessage m) { return {WsEvent::Kind::Message, std::move(m), {}}; }

asio::awaitable<void> read_client(std::shared_ptr<Lanes> lanes, std::shared_ptr<WebSocket> client) {
    for (;;) {
        co_await lanes->wait_for_room(kClient);
        if (lanes->over) co_return;
        WsEvent ev = co_await client->receive();
        const bool last = ev.kind != WsEvent::Kind::Message;
        lanes->push(kClient, std::move(ev));
        if (last) co_return;
    }
}

template <class Stream>
asio::awaitable<void> read_gateway(std::shared_ptr<Lanes> lanes, std::shared_ptr<ws::stream<Stream>> gateway) {
    for (;;) {
        co_await lanes->wait_for_room(kGateway);
        if (lanes->over) co_return;
        beast::flat_buffer buffer;
        auto [ec, n] = co_await gateway->async_read(buffer, tuple_awaitable);
        if (ec == ws::error::closed) {
            // The close handshake is answered by the stream; what is relayed has no frame.
            lanes->push(kGateway, message_event(WsMessage::close_frame()));
            co_return;
        }
        if (ec) {
            lanes->push(kGateway, {WsEvent::Kind::End, {}, {}});
            co_return;
        }
        std::string data = beast::buffers_to_string(buffer.data());
        lanes->push(kGateway, message_event(gateway->got_text() ? WsMessage::text(std::move(data))
                                                               : WsMessage::binary(std::move(data))));
    }
}

template <class Stream>
asio::awaitable<std::optional<std::string>> send_to_gateway(ws::stream<Stream>& gateway, const WsMessage& m) {
    beast::error_code ec;
    try {
        switch (m.kind) {
        case WsMessage::Kind::Text:
        case WsMessage::Kind::Binary:
            gateway.text(m.kind == WsMessage::Kind::Text);
            std::tie(ec, std::ignore) = co_await gateway.async_write(asio::buffer(m.data), tuple_awaitable);
            break;
        case WsMessage::Kind::Ping:
            std::tie(ec) = co_await gateway.async_ping(ws::ping_data(m.data.data(), m.data.size()), tuple_awaitable);
            break;
        case WsMessage::Kind::Pong:
            std::tie(ec) = co_await gateway.async_pong(ws::ping_data(m.data.data(), m.data.size()), tuple_awaitable);
            break;
        case WsMessage::Kind::Close:
            std::tie(ec) = co_await gateway.async_close(ws::close_reason{}, tuple_awaitable);
            break;
        }
    } catch (const std::exception& e) {
        // A control payload over 125 bytes.
        co_return std::string(e.what());
    }
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

// Both directions until one ends; one message in flight at a time.
template <class Stream>
asio::awaitable<void> relay(std::shared_ptr<WebSocket> client, std::shared_ptr<ws::stream<Stream>> gateway) {
    auto ex = co_await asio::this_coro::executor;
    auto lanes = std::make_shared<Lanes>(ex);
    std::weak_ptr<Lanes> weak = lanes;
    gateway->control_callback([weak](ws::frame_type kind, beast::string_view payload) {
        auto l = weak.lock();
        if (!l || kind == ws::frame_type::close) return;
        std::string data(payload);
        l->push(kGateway, message_event(kind == ws::frame_type::ping ? WsMessage::ping(std::move(data))
                                                                     : WsMessage::pong(std::move(data))));
    });
    asio::co_spawn(ex, read_client(lanes, client), asio::detached);
    asio::co_spawn(ex, read_gateway<Stream>(lanes, gateway), asio::detached);

    std::minstd_rand pick(static_cast<std::minstd_rand::result_type>(core::random_u64()));
    for (;;) {
        while (lanes->queue[kClient].empty() && lanes->queue[kGateway].empty()) {
            lanes->wake.expires_at(asio::steady_timer::time_point::max());
            co_await lanes->wake.async_wait(tuple_awaitable);
        }
        Side from = kClient;
        if (lanes->queue[kClient].empty()) {
            from = kGateway;
        } else if (!lanes->queue[kGateway].empty()) {
            from = (pick() & 1) ? kGateway : kClient;
        }
        WsEvent ev = std::move(lanes->queue[from].front());
        lanes->queue[from].pop_front();
        if (lanes->queue[from].empty()) lanes->space[from].cancel();
        if (ev.kind != WsEvent::Kind::Message) break;

        const bool close = ev.message.kind == WsMessage::Kind::Close;
        WsMessage out = relay_message(std::move(ev.message));
        std::optional<std::string> failed;
        if (from == kClient) {
            failed = co_await send_to_gateway(*gateway, out);
        } else {
            auto sending = client->send(std::move(out));
            failed = co_await std::move(sending);
        }
        if (failed || close) break;
    }
    lanes->stop();
    gateway->control_callback();
    client->abort();
    beast::error_code ignored;
    beast::get_lowest_layer(*gateway).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*gateway).socket().close(ignored);
}

// Decorates the handshake: the client's authorization and nothing else of the program's own.
template <class Stream>
void decorate_handshake(ws::stream<Stream>& gateway, const std::optional<std::string>& authorization) {
    gateway.set_option(ws::stream_base::decorator([authorization](ws::request_type& req) {
        req.erase(beast::http::field::user_agent);
        if (authorization) req.set(beast::http::field::authorization, *authorization);
    }));
    gateway.read_message_max(kMaxMessage);
    gateway.auto_fragment(false);
}

const std::shared_ptr<asio::ssl::context>* tls_context() {
    static const auto ctx = net::make_client_tls_context({});
    return ctx ? &*ctx : nullptr;
}

}  // namespace

core::Result<GatewayHandshake, std::string> gateway_handshake_request(std::string_view target) {
    auto url = net::parse_url(target);
    if (!url) return core::make_err(url.error().message);
    if (url->scheme != "ws" && url->scheme != "wss") return core::make_err(std::string("URL scheme not supported"));
    if (url->host.empty()) return core::make_err(std::string("no host name in the URL"));
    return GatewayHandshake{std::move(*url), std::nullopt};
}

WsMessage relay_message(WsMessage message) {
    if (message.kind == WsMessage::Kind::Close) return WsMessage::close_frame();
    return message;
}

asio::awaitable<void> bridge_websocket(WebSocket client_socket, GatewayHandshake handshake) {
    auto client = std::make_shared<WebSocket>(std::move(client_socket));
    auto ex = co_await asio::this_coro::executor;
    const net::Url& url = handshake.url;
    const bool tls = url.scheme == "wss";
    const std::uint16_t port = url.port.value_or(tls ? 443 : 80);

    const std::string service = std::to_string(port);
    const std::string host_header = url.host_header();
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, service, tuple_awaitable);
    if (rec) co_return;

    if (!tls) {
        auto gateway = std::make_shared<ws::stream<beast::tcp_stream>>(ex);
        auto [cec, ep] = co_await beast::get_lowest_layer(*gateway).async_connect(endpoints, tuple_awaitable);
        if (cec) co_return;
        decorate_handshake(*gateway, handshake.authorization);
        auto [hec] = co_await gateway->async_handshake(host_header, url.path_and_query, tuple_awaitable);
        if (hec) co_return;
        auto session = relay<beast::tcp_stream>(client, gateway);
        co_await std::move(session);
        co_return;
    }

    const auto* ctx = tls_context();
    if (!ctx) co_return;
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    auto gateway = std::make_shared<ws::stream<TlsStream>>(ex, **ctx);
    if (!net::configure_tls_peer(gateway->next_layer().native_handle(), url.host, url.host_is_ip())) co_return;
    auto [cec, ep] = co_await beast::get_lowest_layer(*gateway).async_connect(endpoints, tuple_awaitable);
    if (cec) co_return;
    auto [tec] = co_await gateway->next_layer().async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (tec) co_return;
    decorate_handshake(*gateway, handshake.authorization);
    auto [hec] = co_await gateway->async_handshake(host_header, url.path_and_query, tuple_awaitable);
    if (hec) co_return;
    auto session = relay<TlsStream>(client, gateway);
    co_await std::move(session);
}

}  // namespace zarvex::control
