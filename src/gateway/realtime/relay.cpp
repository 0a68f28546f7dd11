/*
 * Carries frames both ways between a client WebSocket and a provider WebSocket. Two detached pumps
 * each read one socket and pass its events through a shared channel to a single loop, which sends
 * each message to the opposite socket. The same loop waits on a timer set to the nearer of the
 * session and idle deadlines. Once the loop ends, the outcome is recorded, the slots go back, and
 * closing the channel and aborting the sockets lets the pumps finish.
 */
#include "gateway/realtime/relay.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/admission/target_slots.hpp"
#include "gateway/metrics/gateway_metrics.hpp"

namespace zarvex::gateway::realtime {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

// Errors come back as values in a tuple instead of being thrown, so a wait cancelled by the other
// side of a race ends quietly.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

enum class Side { client, upstream };

struct RelayItem {
    Side side = Side::client;
    http::WsEvent event;
};

using RelayChannel = asio::experimental::channel<void(boost::system::error_code, RelayItem)>;

http::WsMessage without_close_frame(http::WsMessage m) {
    if (m.kind == http::WsMessage::Kind::Close) return http::WsMessage::close_frame();
    return m;
}

RelayItem make_item(Side side, http::WsEvent event) {
    RelayItem item;
    item.side = side;
    item.event = std::move(event);
    return item;
}

// Hands one side's frames to the relay loop, one at a time: the next is read only once
// the loop has taken the last, so a slow receiver holds the sender back.
asio::awaitable<void> pump(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<RelayChannel> channel, Side side) {
    // An event that is not a message is still handed over before the pump ends, because the loop
    // learns from it that this side is gone. A send error means the channel was closed, so nobody
    // is left to take frames.
    for (;;) {
        http::WsEvent ev = co_await socket->receive();
        const bool last = ev.kind != http::WsEvent::Kind::Message;
        auto [ec] = co_await channel->async_send(boost::system::error_code{}, make_item(side, std::move(ev)),
                                                 tuple_awaitable);
        if (ec || last) co_return;
    }
}

Clock::time_point deadline_after(Clock::time_point now, std::uint64_t secs) {
    // Compares with the whole seconds left on the clock before adding, because a huge configured
    // value would overflow the time point. 600 gives now plus ten minutes; the largest 64-bit
    // value gives the clock's maximum, which acts as no deadline.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(secs);
}

}  // namespace

http::WsMessage convert_client_message(http::WsMessage message) { return without_close_frame(std::move(message)); }
http::WsMessage convert_upstream_message(http::WsMessage message) { return without_close_frame(std::move(message)); }

asio::awaitable<void> relay_realtime_frames(http::WebSocket client, RealtimeUpstream upstream) {
    using namespace asio::experimental::awaitable_operators;
    const Clock::time_point start = Clock::now();
    auto ex = co_await asio::this_coro::executor;
    // The sockets and the channel are shared because the detached pumps may still be using them
    // when this coroutine has returned.
    auto client_ws = std::make_shared<http::WebSocket>(std::move(client));
    auto upstream_ws = std::make_shared<http::WebSocket>(std::move(upstream.socket));
    // Capacity 0 means a pump's send completes only when the loop receives the item, so no frames
    // pile up here.
    auto channel = std::make_shared<RelayChannel>(ex, 0);

    // A copy, so the limits stay fixed for this session even if the current runtime is replaced.
    const auto limits = upstream.state.current_runtime()->realtime;
    const std::uint64_t idle_secs = limits.idle_timeout_secs;
    // A limit of 0 seconds means none. With a session limit of 600 and an idle limit of 60, a
    // frame relayed at second 590 moves the idle deadline to 650, but the timer still fires at
    // 600.
    const Clock::time_point session_deadline =
        limits.max_session_secs > 0 ? deadline_after(start, limits.max_session_secs) : Clock::time_point::max();
    Clock::time_point idle_deadline = idle_secs > 0 ? deadline_after(start, idle_secs) : Clock::time_point::max();

    asio::co_spawn(ex, pump(client_ws, channel, Side::client), asio::detached);
    asio::co_spawn(ex, pump(upstream_ws, channel, Side::upstream), asio::detached);

    bool session_ok = true;
    asio::steady_timer limit(ex);
    for (;;) {
        limit.expires_at(std::min(session_deadline, idle_deadline));
        // Index 0 is a received item and index 1 the timer. Running out of time leaves
        // `session_ok` true, so it is recorded as a success.
        auto woke = co_await (channel->async_receive(tuple_awaitable) || limit.async_wait(tuple_awaitable));
        if (woke.index() == 1) break;  // a limit ran out
        auto [ec, item] = std::move(std::get<0>(woke));
        if (ec) break;
        if (item.event.kind != http::WsEvent::Kind::Message) {
            // The client leaving is no failure; the provider leaving without a close is.
            if (item.side == Side::upstream) session_ok = false;
            break;
        }
        // Read before the message is moved into the send below.
        const bool is_close = item.event.message.kind == http::WsMessage::Kind::Close;
        std::optional<std::string> failed;
        if (item.side == Side::client) {
            failed = co_await upstream_ws->send(convert_client_message(std::move(item.event.message)));
        } else {
            failed = co_await client_ws->send(convert_upstream_message(std::move(item.event.message)));
        }
        if (failed) {
            session_ok = false;
            break;
        }
        // Counted from the end of the send, and a frame from either side renews it, pings and
        // pongs included.
        if (idle_secs > 0) idle_deadline = deadline_after(Clock::now(), idle_secs);
        // The close has already been passed to the other side at this point; ending this way
        // counts as a success.
        if (is_close) break;
    }

    if (upstream.state.metrics) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        metrics::record_keyed_outcome(*upstream.state.metrics, upstream.provider, upstream.target, session_ok);
        metrics::record_keyed_histograms(*upstream.state.metrics, upstream.provider, upstream.model,
                                static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed)), 0, 0);
    }
    upstream.inflight.release();
    upstream.session_guard.release();
    // Fails a pump's pending or later send, while the aborts below are for a pump still waiting in
    // `receive()`.
    channel->close();
    client_ws->abort();
    upstream_ws->abort();
}

}  // namespace zarvex::gateway::realtime
