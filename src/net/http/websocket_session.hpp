#pragma once
// Internal: the session behind a `WebSocket`, over any Beast WebSocket stream (the
// server's upgraded socket, a client's TCP or TLS connection). A reader task reads ahead
// of `receive` (at most one data message queued) so that pings and pongs are delivered
// as they arrive; the stream itself answers pings and close frames.

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "net/http/websocket.hpp"

namespace zarvex::net::http::detail {

// What `WebSocket` calls; one implementation per stream type.
struct WsSession {
    virtual ~WsSession() = default;
    virtual boost::asio::awaitable<WsEvent> receive() = 0;
    virtual boost::asio::awaitable<std::optional<std::string>> send(WsMessage message) = 0;
    virtual void abort() = 0;
};

template <class Stream>
struct WsSessionImpl final : WsSession, std::enable_shared_from_this<WsSessionImpl<Stream>> {
    template <class... Args>
    explicit WsSessionImpl(const WebSocketSettings& settings, Args&&... args)
        : stream(std::forward<Args>(args)...), wake(stream.get_executor()), space(stream.get_executor()) {
        stream.read_message_max(settings.max_message);
        stream.write_buffer_bytes(std::max<std::size_t>(8, settings.write_buffer));
        stream.auto_fragment(false);
    }

    Stream stream;
    std::deque<WsEvent> events;
    std::size_t queued_messages = 0;
    boost::asio::steady_timer wake;   // wakes a waiting receive
    boost::asio::steady_timer space;  // wakes the reader once the queue has room
    bool reader_started = false;
    bool reader_done = false;

    static bool is_data(const WsEvent& ev) {
        return ev.kind == WsEvent::Kind::Message &&
               (ev.message.kind == WsMessage::Kind::Text || ev.message.kind == WsMessage::Kind::Binary);
    }

    void push(WsEvent ev) {
        if (is_data(ev)) ++queued_messages;
        events.push_back(std::move(ev));
        wake.cancel();
    }

    // Pings and pongs are delivered as events; the stream answers them itself.
    void install_control_callback() {
        std::weak_ptr<WsSessionImpl> weak = this->weak_from_this();
        stream.control_callback([weak](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
            auto self = weak.lock();
            if (!self) return;
            if (kind == boost::beast::websocket::frame_type::ping) {
                self->push({WsEvent::Kind::Message, WsMessage::ping(std::string(payload)), {}});
            } else if (kind == boost::beast::websocket::frame_type::pong) {
                self->push({WsEvent::Kind::Message, WsMessage::pong(std::string(payload)), {}});
            }
        });
    }

    static boost::asio::awaitable<void> reader(std::shared_ptr<WsSessionImpl> self) {
        namespace ws = boost::beast::websocket;
        constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
        for (;;) {
            while (self->queued_messages > 0) {
                self->space.expires_at(boost::asio::steady_timer::time_point::max());
                co_await self->space.async_wait(tuple_awaitable);
            }
            boost::beast::flat_buffer b;
            auto [ec, n] = co_await self->stream.async_read(b, tuple_awaitable);
            if (ec == ws::error::closed) {
                auto& r = self->stream.reason();
                std::optional<CloseFrame> frame;
                if (r.code != ws::close_code::none) {
                    frame = CloseFrame{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
                }
                self->push({WsEvent::Kind::Message, WsMessage::close_frame(std::move(frame)), {}});
                self->push({WsEvent::Kind::End, {}, {}});
                break;
            }
            if (ec) {
                bool eof = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
                           ec == boost::beast::error::timeout || ec == boost::asio::error::operation_aborted;
                if (eof) {
                    self->push({WsEvent::Kind::End, {}, {}});
                } else {
                    self->push({WsEvent::Kind::Error, {}, ec.message()});
                }
                break;
            }
            std::string data = boost::beast::buffers_to_string(b.data());
            self->push({WsEvent::Kind::Message,
                        self->stream.got_text() ? WsMessage::text(std::move(data)) : WsMessage::binary(std::move(data)),
                        {}});
        }
        self->reader_done = true;
    }

    boost::asio::awaitable<WsEvent> receive() override {
        constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
        if (!reader_started) {
            reader_started = true;
            boost::asio::co_spawn(stream.get_executor(), reader(this->shared_from_this()), boost::asio::detached);
        }
        // Holds the session while this receive waits, whoever drops the `WebSocket`.
        auto keep = this->shared_from_this();
        while (events.empty()) {
            if (reader_done) co_return WsEvent{WsEvent::Kind::End, {}, {}};
            wake.expires_at(boost::asio::steady_timer::time_point::max());
            co_await wake.async_wait(tuple_awaitable);
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none)
                throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        WsEvent ev = std::move(events.front());
        events.pop_front();
        if (is_data(ev)) {
            --queued_messages;
            space.cancel();
        }
        co_return ev;
    }

    boost::asio::awaitable<std::optional<std::string>> send(WsMessage m) override {
        namespace ws = boost::beast::websocket;
        constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
        auto keep = this->shared_from_this();
        boost::system::error_code ec;
        switch (m.kind) {
        case WsMessage::Kind::Text:
        case WsMessage::Kind::Binary: {
            stream.text(m.kind == WsMessage::Kind::Text);
            std::tie(ec, std::ignore) = co_await stream.async_write(boost::asio::buffer(m.data), tuple_awaitable);
            break;
        }
        case WsMessage::Kind::Ping:
            std::tie(ec) = co_await stream.async_ping(ws::ping_data(m.data.data(), m.data.size()), tuple_awaitable);
            break;
        case WsMessage::Kind::Pong:
            std::tie(ec) = co_await stream.async_pong(ws::ping_data(m.data.data(), m.data.size()), tuple_awaitable);
            break;
        case WsMessage::Kind::Close: {
            ws::close_reason reason;
            if (m.close) {
                reason.code = m.close->code;
                reason.reason = m.close->reason.c_str();
            }
            std::tie(ec) = co_await stream.async_close(reason, tuple_awaitable);
            break;
        }
        }
        if (ec) co_return ec.message();
        co_return std::nullopt;
    }

    void abort() override {
        boost::system::error_code ec;
        auto& sock = boost::beast::get_lowest_layer(stream).socket();
        sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
        space.cancel();
        wake.cancel();
    }
};

}  // namespace zarvex::net::http::detail
