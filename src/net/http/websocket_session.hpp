#pragma once
// Internal: the session behind a `WebSocket`, over any Beast WebSocket stream (the
// server's upgraded socket, a client's TCP or TLS connection). A reader task reads ahead
// of `receive` (at most one data message queued) so that pings, pongs and close frames
// are delivered as they arrive; the stream itself answers pings and close frames.
// Every stream has a `FrameWatch` as its next layer, which tells `send` when a close
// frame has been written.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "net/http/websocket.hpp"

namespace zarvex::net::http::detail {

// Follows the frame headers of a byte stream of WebSocket frames: bounds the payload of
// one frame (the WebSocket layer itself bounds only whole messages) and reports the
// opcode of every frame once its last byte has passed.
class FrameScanner {
public:
    explicit FrameScanner(std::uint64_t max_frame = ~std::uint64_t{0}) : max_(max_frame) {}

    // False once a frame announces a payload above the bound.
    template <class OnFrame>
    bool feed(const unsigned char* p, std::size_t n, OnFrame&& on_frame) {
        while (n > 0) {
            if (remaining_ > 0) {
                std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n));
                remaining_ -= k;
                p += k;
                n -= k;
                if (remaining_ == 0) on_frame(opcode_);
                continue;
            }
            hdr_[len_++] = *p++;
            --n;
            if (len_ < 2) continue;
            unsigned len7 = hdr_[1] & 0x7F;
            std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
            if (len_ < need) continue;
            std::uint64_t payload = len7;
            if (len7 == 126) payload = (std::uint64_t(hdr_[2]) << 8) | hdr_[3];
            if (len7 == 127) {
                payload = 0;
                for (int i = 0; i < 8; ++i) payload = (payload << 8) | hdr_[2 + i];
            }
            if (payload > max_) return false;
            opcode_ = hdr_[0] & 0x0F;
            remaining_ = payload;
            len_ = 0;
            if (payload == 0) on_frame(opcode_);
        }
        return true;
    }
    bool feed(const unsigned char* p, std::size_t n) {
        return feed(p, n, [](unsigned) {});
    }

private:
    std::uint64_t max_;
    std::uint64_t remaining_ = 0;
    unsigned opcode_ = 0;
    unsigned char hdr_[14]{};
    std::size_t len_ = 0;
};

// The layer between a Beast WebSocket stream and its transport: passes reads and writes
// through and, once `watch` has been called (the handshake is over, so every byte written
// is part of a frame), notes when a whole close frame has been written.
template <class Inner>
class FrameWatch {
public:
    using executor_type = typename Inner::executor_type;
    static constexpr unsigned kCloseOpcode = 0x8;

    template <class... Args>
    explicit FrameWatch(Args&&... args) : inner_(std::forward<Args>(args)...) {}

    Inner& next_layer() noexcept { return inner_; }
    const Inner& next_layer() const noexcept { return inner_; }
    executor_type get_executor() noexcept { return inner_.get_executor(); }

    // `on_close_written` runs once, when the last byte of a close frame has been written.
    void watch(std::function<void()> on_close_written) {
        watching_ = true;
        on_close_written_ = std::move(on_close_written);
    }
    bool close_written() const noexcept { return close_written_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return inner_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    inner_.async_write_some(buffers, std::move(self));
                    return;
                }
                if (!ec && watching_) written(buffers, n);
                self.complete(ec, n);
            },
            token, inner_);
    }

private:
    template <class Buffers>
    void written(const Buffers& buffers, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers) && n > 0;
             ++it) {
            boost::asio::const_buffer b = *it;
            std::size_t k = std::min(n, b.size());
            scanner_.feed(static_cast<const unsigned char*>(b.data()), k, [this](unsigned opcode) {
                if (opcode != kCloseOpcode || close_written_) return;
                close_written_ = true;
                if (on_close_written_) on_close_written_();
            });
            n -= k;
        }
    }

    Inner inner_;
    FrameScanner scanner_;
    bool watching_ = false;
    bool close_written_ = false;
    std::function<void()> on_close_written_;
};

// The closing handshake's end of the connection is the transport's.
template <class Inner>
void teardown(boost::beast::role_type role, FrameWatch<Inner>& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Inner, class Handler>
void async_teardown(boost::beast::role_type role, FrameWatch<Inner>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// What `WebSocket` calls; one implementation per stream type.
struct WsSession {
    virtual ~WsSession() = default;
    virtual boost::asio::awaitable<WsEvent> receive() = 0;
    virtual boost::asio::awaitable<std::optional<std::string>> send(WsMessage message) = 0;
    virtual void abort() = 0;
};

// `Stream`: a Beast WebSocket stream whose next layer is a `FrameWatch`.
template <class Stream>
struct WsSessionImpl final : WsSession, std::enable_shared_from_this<WsSessionImpl<Stream>> {
    template <class... Args>
    explicit WsSessionImpl(const WebSocketSettings& settings, Args&&... args)
        : stream(std::forward<Args>(args)...),
          wake(stream.get_executor()),
          space(stream.get_executor()),
          closing(stream.get_executor()) {
        stream.read_message_max(settings.max_message);
        stream.write_buffer_bytes(std::max<std::size_t>(8, settings.write_buffer));
        stream.auto_fragment(false);
    }

    Stream stream;
    std::deque<WsEvent> events;
    std::size_t queued_messages = 0;
    boost::asio::steady_timer wake;   // wakes a waiting receive
    boost::asio::steady_timer space;  // wakes the reader once the queue has room
    boost::asio::steady_timer closing;  // wakes a `send` of a close frame
    bool reader_started = false;
    bool reader_done = false;
    bool close_delivered = false;  // the peer's close frame is in `events`
    bool close_started = false;    // a close frame was sent, or is being sent
    std::optional<boost::system::error_code> close_ended;  // how the closing handshake ended

    static bool is_data(const WsEvent& ev) {
        return ev.kind == WsEvent::Kind::Message &&
               (ev.message.kind == WsMessage::Kind::Text || ev.message.kind == WsMessage::Kind::Binary);
    }

    void push(WsEvent ev) {
        if (is_data(ev)) ++queued_messages;
        events.push_back(std::move(ev));
        wake.cancel();
    }

    std::optional<CloseFrame> received_close_frame() const {
        const auto& r = stream.reason();
        if (r.code == boost::beast::websocket::close_code::none) return std::nullopt;
        return CloseFrame{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
    }

    // Called once the handshake is over. Pings, pongs and close frames are delivered as
    // events when they arrive; the stream answers pings and closes itself. A close is
    // delivered at once, not after the stream's closing handshake, which waits for the
    // peer to end its connection.
    void start() {
        std::weak_ptr<WsSessionImpl> weak = this->weak_from_this();
        stream.next_layer().watch([weak] {
            if (auto self = weak.lock()) self->closing.cancel();
        });
        stream.control_callback([weak](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
            auto self = weak.lock();
            if (!self) return;
            if (kind == boost::beast::websocket::frame_type::ping) {
                self->push({WsEvent::Kind::Message, WsMessage::ping(std::string(payload)), {}});
            } else if (kind == boost::beast::websocket::frame_type::pong) {
                self->push({WsEvent::Kind::Message, WsMessage::pong(std::string(payload)), {}});
            } else if (!self->close_delivered) {
                self->close_delivered = true;
                self->push({WsEvent::Kind::Message, WsMessage::close_frame(self->received_close_frame()), {}});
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
                // The close was delivered on arrival, unless the stream's own closing
                // handshake read it.
                if (!self->close_delivered) {
                    self->close_delivered = true;
                    self->push({WsEvent::Kind::Message, WsMessage::close_frame(self->received_close_frame()), {}});
                }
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
            co_return co_await send_close(reason);
        }
        }
        if (ec) co_return ec.message();
        co_return std::nullopt;
    }

    // The stream's closing handshake writes the close frame, then waits for the peer's
    // close and for the peer to end its connection. Only the writing is awaited: the rest
    // goes on in the background until it ends or the connection is aborted. After the
    // peer's close the stream has answered it already, and a second close sends nothing.
    boost::asio::awaitable<std::optional<std::string>> send_close(boost::beast::websocket::close_reason reason) {
        constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
        if (close_started || close_delivered) co_return std::nullopt;
        close_started = true;
        auto keep = this->shared_from_this();
        stream.async_close(reason, [keep](boost::system::error_code ec) {
            keep->close_ended = ec;
            keep->closing.cancel();
        });
        while (!stream.next_layer().close_written() && !close_ended) {
            closing.expires_at(boost::asio::steady_timer::time_point::max());
            co_await closing.async_wait(tuple_awaitable);
        }
        if (stream.next_layer().close_written() || !*close_ended) co_return std::nullopt;
        co_return close_ended->message();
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
