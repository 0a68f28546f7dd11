/*
 * Opens a WebSocket to the gateway and relays messages between it and the client's socket. The
 * handshake is parsed and opened by the caller first; bridge_websocket then takes over both open
 * sockets and runs relay. Two reader coroutines put received events into the shared Lanes queues,
 * and the relay loop takes one event at a time and sends it to the opposite side. Timers that
 * never expire serve as wake-up signals between them. Lanes has no lock, so these coroutines must
 * not run in parallel on their executor.
 */
#include "control/forward/websocket_bridge.hpp"

#include <array>
#include <deque>
#include <memory>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/random.hpp"

namespace zarvex::control {

namespace asio = boost::asio;
using net::http::WebSocket;
using net::http::WsEvent;
using net::http::WsMessage;

namespace {

// Makes a cancelled timer wait return an error code instead of throwing. Cancelling is the normal
// wake-up signal here, so the code is ignored and the condition checked again.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The gateway socket's message limit, the same as the client socket's.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

// The values index the two-element arrays in Lanes.
enum Side : std::size_t { kClient = 0, kGateway = 1 };

// What each side has received and the relay has not yet taken; a side reads on only once
// its queue is empty, so at most one data message waits per side.
struct Lanes {
    explicit Lanes(const asio::any_io_executor& ex) : space{asio::steady_timer(ex), asio::steady_timer(ex)}, wake(ex) {}
    std::array<std::deque<WsEvent>, 2> queue;
    std::array<asio::steady_timer, 2> space;  // wakes a side's reader once its queue is empty
    asio::steady_timer wake;                  // wakes the relay when an event arrives
    bool over = false;

    // The event is queued before the cancel, so the woken relay finds it. If the relay is busy
    // sending, the cancel wakes nobody, but nothing is lost: the relay looks at the queues before
    // it waits again.
    void push(Side side, WsEvent ev) {
        queue[side].push_back(std::move(ev));
        wake.cancel();
    }
    asio::awaitable<void> wait_for_room(Side side) {
        // The condition is tested again after each wake-up, because a wait may end through
        // cancellation by the relay or by stop().
        while (!queue[side].empty() && !over) {
            space[side].expires_at(asio::steady_timer::time_point::max());
            co_await space[side].async_wait(tuple_awaitable);
        }
    }
    // `over` is set before the timers are cancelled, so a reader woken by the cancel sees it and
    // leaves instead of waiting again.
    void stop() {
        over = true;
        for (auto& t : space) t.cancel();
        wake.cancel();
    }
};

// Runs detached and may outlive relay, so it holds its own shared pointers to the lanes and the
// socket. An event that is not a message is pushed too, as that is how the relay learns this side
// has ended; nothing is received after it.
asio::awaitable<void> read_side(std::shared_ptr<Lanes> lanes, Side side, std::shared_ptr<WebSocket> socket) {
    for (;;) {
        co_await lanes->wait_for_room(side);
        if (lanes->over) co_return;
        WsEvent ev = co_await socket->receive();
        const bool last = ev.kind != WsEvent::Kind::Message;
        lanes->push(side, std::move(ev));
        if (last) co_return;
    }
}

// Both directions until one ends; one message in flight at a time.
asio::awaitable<void> relay(std::shared_ptr<WebSocket> client, std::shared_ptr<WebSocket> gateway) {
    auto ex = co_await asio::this_coro::executor;
    auto lanes = std::make_shared<Lanes>(ex);
    asio::co_spawn(ex, read_side(lanes, kClient, client), asio::detached);
    asio::co_spawn(ex, read_side(lanes, kGateway, gateway), asio::detached);

    // Used only to break ties between the sides, so keeping just the low bits of the 64-bit seed
    // is enough.
    std::minstd_rand pick(static_cast<std::minstd_rand::result_type>(core::random_u64()));
    for (;;) {
        while (lanes->queue[kClient].empty() && lanes->queue[kGateway].empty()) {
            lanes->wake.expires_at(asio::steady_timer::time_point::max());
            co_await lanes->wake.async_wait(tuple_awaitable);
        }
        // With one queue filled, that side is taken; with both filled, the low bit of a random
        // number decides, so a busy side cannot hold the other back on each turn.
        Side from = kClient;
        if (lanes->queue[kClient].empty()) {
            from = kGateway;
        } else if (!lanes->queue[kGateway].empty()) {
            from = (pick() & 1) ? kGateway : kClient;
        }
        WsEvent ev = std::move(lanes->queue[from].front());
        lanes->queue[from].pop_front();
        // Waking the reader before the send lets it receive the next message meanwhile, so a side
        // can have one message being sent and one queued.
        if (lanes->queue[from].empty()) lanes->space[from].cancel();
        if (ev.kind != WsEvent::Kind::Message) break;

        // Read before the message is moved into relay_message, since the loop must still know
        // after the send whether to end.
        const bool close = ev.message.kind == WsMessage::Kind::Close;
        auto& to = from == kClient ? gateway : client;
        auto sending = to->send(relay_message(std::move(ev.message)));
        std::optional<std::string> failed = co_await std::move(sending);
        if (failed || close) break;
    }
    // stop() releases a reader waiting for room, but not one inside receive(); aborting both
    // sockets follows for that.
    lanes->stop();
    client->abort();
    gateway->abort();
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

asio::awaitable<core::Result<WebSocket, net::http::WsConnectError>> open_gateway_socket(GatewayHandshake handshake,
                                                                                        std::chrono::milliseconds bound) {
    net::http::WsClientRequest request{std::move(handshake.url), {}};
    // The client's authorization is the only header of its request that is passed on.
    if (handshake.authorization) request.headers.emplace_back("authorization", *handshake.authorization);
    // `bound` limits the opening of the socket, while the message limit applies to the session
    // that follows.
    net::http::WsClientOptions options;
    options.timeout = bound;
    options.settings.max_message = kMaxMessage;
    co_return co_await net::http::connect_websocket(std::move(request), std::move(options));
}

// The sockets move into shared pointers because relay and its detached readers use them at the
// same time and finish in no fixed order.
asio::awaitable<void> bridge_websocket(WebSocket client_socket, WebSocket gateway_socket) {
    auto client = std::make_shared<WebSocket>(std::move(client_socket));
    auto gateway = std::make_shared<WebSocket>(std::move(gateway_socket));
    auto session = relay(client, gateway);
    co_await std::move(session);
}

}  // namespace zarvex::control
