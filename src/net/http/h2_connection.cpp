/*
 * Serves HTTP/2 on one socket by driving an nghttp2 session from coroutines. `serve_loop` feeds
 * socket bytes to the session, whose callbacks fill an `H2Stream` for a request and start a task
 * once its head is complete. That task runs the router, then `respond` queues body bytes which
 * `read_data` passes to nghttp2 as the client's window allows, and `flush_now` writes the
 * resulting frames. Tasks and callbacks share the stream's flags and buffers without locks, so
 * they must all run on the worker's thread. `on_sweep` applies the timeouts, and `close_now` ends
 * the whole connection.
 */
#include "net/http/h2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>

#include "core/logging.hpp"
#include "net/http/request_parser.hpp"
#include "net/http/server_state.hpp"

namespace zarvex::net::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Frames gathered from the session for one write, and the size of one read.
constexpr std::size_t out_batch = 64 * 1024;
constexpr std::size_t read_size = 32 * 1024;
// Header fields that belong to one HTTP/1.1 hop and may not appear in HTTP/2.
bool connection_specific(beast_http::field f) {
    switch (f) {
    case beast_http::field::connection:
    case beast_http::field::keep_alive:
    case beast_http::field::proxy_connection:
    case beast_http::field::transfer_encoding:
    case beast_http::field::upgrade:
    // Legal in HTTP/2, yet listed here because `respond` works out the length itself and a
    // handler's own field would repeat or contradict it.
    case beast_http::field::content_length:
        return true;
    default:
        return false;
    }
}

// The entry only points at the given bytes, which must live until they are submitted. With no
// flags set nghttp2 makes its own copy at submission, so they may go afterwards, and the casts
// never lead to a write.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
    nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
    nv.namelen = name.size();
    nv.valuelen = value.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    return nv;
}

}  // namespace

// One request stream. nghttp2 holds a pointer to it (stream user data and the response's
// data source) until it closes the stream; the stream's task holds it as long as it runs.
struct H2Stream final : BodySource {
    H2Stream(H2Connection* c, std::int32_t stream_id, std::uint64_t tick)
        : conn(c), id(stream_id), opened(tick), wake(c->sock_.get_executor()) {}

    asio::awaitable<BodyResult> read_body(std::size_t limit) override;

    // Waits for `notify` (or the stream's cancellation); callers re-check their condition.
    asio::awaitable<void> wait() {
        waiting = true;
        wake.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await wake.async_wait(tuple_awaitable);
        (void)ec;
        waiting = false;
    }
    // A call while nobody waits has no effect; the state it announces is changed first and is
    // tested before the next wait.
    void notify() {
        if (waiting) wake.cancel();
    }
    std::size_t out_pending() const { return out.size() - out_pos; }

    H2Connection* conn;  // valid while the stream's task runs (the task holds the connection)
    std::int32_t id;
    std::uint64_t opened;
    // Request head.
    std::string method;
    std::string path;
    std::string authority;
    bool has_path = false;
    Fields fields;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    // Life cycle.
    bool started = false;        // head complete, task spawned
    bool closed = false;         // nghttp2 closed the stream (finished, reset, or the connection went)
    bool request_ended = false;  // the client ended its side
    // Request body: bytes buffered before the handler reads are bounded by the stream window,
    // which only reopens while the handler reads.
    std::shared_ptr<std::string> body;
    bool reading = false;
    bool body_over = false;
    bool body_failed = false;
    std::size_t limit = 0;
    std::uint64_t body_since = 0;
    // Response body waiting for the client's window.
    bool responded = false;
    std::string out;
    std::size_t out_pos = 0;
    bool out_end = false;
    bool out_error = false;
    bool deferred = false;  // nghttp2 waits for `resume_data`
    std::uint64_t out_since = 0;
    bool waiting = false;
    asio::steady_timer wake;
    asio::cancellation_signal cancel;
};

// nghttp2's callbacks, on the worker's thread inside `mem_recv` and `mem_send`.
struct H2Callbacks {
    static H2Connection& conn(void* user_data) { return *static_cast<H2Connection*>(user_data); }
    static H2Stream* stream(nghttp2_session* session, std::int32_t id) {
        return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    // Charges PING, SETTINGS and RST_STREAM frames against budgets that `on_sweep` refills; PING
    // and SETTINGS acknowledgements are free. A `burst` of 0 turns a budget off. When one is
    // spent, the failure code makes `mem_recv` fail, `feed` returns false and `serve_loop` sends
    // the queued GOAWAY before it closes.
    static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
        H2Connection& c = conn(user_data);
        const Http2Options& o = c.server_->options.http2;
        bool ok = true;
        if (hd->type == NGHTTP2_PING && !(hd->flags & NGHTTP2_FLAG_ACK)) {
            ok = o.ping.burst == 0 || c.spend(c.ping_tokens_);
        } else if (hd->type == NGHTTP2_SETTINGS && !(hd->flags & NGHTTP2_FLAG_ACK)) {
            ok = o.settings.burst == 0 || c.spend(c.settings_tokens_);
        } else if (hd->type == NGHTTP2_RST_STREAM) {
            ok = o.reset.burst == 0 || c.spend(c.reset_tokens_);
        }
        if (ok) return 0;
        c.too_many_frames();
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        H2Connection& c = conn(user_data);
        const std::int32_t id = frame->hd.stream_id;
        // Tasks of reset streams still unwinding count too, so resets cannot pile them up.
        if (c.live_tasks_ >= 2 * static_cast<std::size_t>(c.server_->options.http2.max_concurrent_streams)) {
            // The stream gets no `H2Stream`, so later callbacks find null and ignore its headers
            // and data. With a limit of 100 streams this starts at 200 live tasks.
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        try {
            auto s = std::make_shared<H2Stream>(&c, id, c.worker_->tick);
            // The map owns the stream, while nghttp2 keeps a plain pointer. `on_stream_close`
            // drops the entry when nghttp2 is done with it.
            c.streams_.emplace(id, s);
            nghttp2_session_set_stream_user_data(session, id, s.get());
        } catch (const std::exception&) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                         void* user_data) {
        H2Stream* s = stream(session, frame->hd.stream_id);
        if (!s || s->started || s->headers_too_large) return 0;  // trailers are accepted and dropped
        H2Connection& c = conn(user_data);
        // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32 per field.
        s->header_bytes += namelen + valuelen + 32;
        // ":method" with "GET" counts 7 + 3 + 32 = 42. Crossing the limit does not end the
        // connection: further fields of this stream are ignored and `serve_stream` answers 431.
        if (s->header_bytes > c.server_->options.header_limit || valuelen > max_field_size || namelen > max_field_size) {
            s->headers_too_large = true;
            return 0;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        try {
            // Names starting with a colon are HTTP/2 pseudo-fields. They are kept apart from the
            // handler's fields, and one that is not listed here, such as ":scheme", is dropped.
            if (!n.empty() && n.front() == ':') {
                if (n == ":method") {
                    s->method = v;
                } else if (n == ":path") {
                    s->path = v;
                    s->has_path = true;
                } else if (n == ":authority") {
                    s->authority = v;
                }
            } else if (n == "cookie") {
                // HTTP/2 may split cookies over several fields; handlers see one, as in HTTP/1.1.
                auto it = s->fields.find(beast_http::field::cookie);
                if (it == s->fields.end()) {
                    s->fields.insert(beast_http::field::cookie, v);
                } else {
                    // "a=1" followed by "b=2" becomes "a=1; b=2". The text is joined in a string
                    // of its own, and `set` then puts the single field after the others.
                    std::string joined(it->value());
                    joined += "; ";
                    joined += v;
                    s->fields.set(beast_http::field::cookie, joined);
                }
            } else {
                s->fields.insert(n, v);
            }
        } catch (const std::exception&) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        H2Connection& c = conn(user_data);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        H2Stream* s = stream(session, frame->hd.stream_id);
        if (!s) return 0;
        // Set before the task starts, so a request without a body is seen as complete at its first
        // read.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->request_ended = true;
        // nghttp2 reports the frame after its whole header block, so the head is complete here.
        // The map is searched for the shared pointer because the task must own the stream.
        if (frame->hd.type == NGHTTP2_HEADERS && !s->started) {
            auto it = c.streams_.find(s->id);
            if (it == c.streams_.end()) return 0;
            try {
                c.start_stream(it->second);
            } catch (const std::exception&) {
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
            return 0;
        }
        s->notify();
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                  std::size_t len, void* user_data) {
        H2Connection& c = conn(user_data);
        // The connection window reopens at once; each stream's own window bounds what it buffers.
        nghttp2_session_consume_connection(session, len);
        H2Stream* s = stream(session, id);
        if (!s || s->closed) {
            nghttp2_session_consume_stream(session, id, len);
            return 0;
        }
        // After the answer, or past the limit, the rest of the body is dropped (the stream is
        // reset once the answer is out).
        if (s->responded || s->body_over || s->body_failed) return 0;
        try {
            if (!s->body) s->body = std::make_shared<std::string>();
            s->body->append(reinterpret_cast<const char*>(data), len);
        } catch (const std::exception&) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        // Before the handler reads, the bytes stay charged to the stream window, and `read_body`
        // gives them back in one sum later. While it reads, they are given back as they come.
        if (s->reading) {
            // A body of exactly `limit` bytes passes. Beyond it the stream window is not reopened,
            // so the client can send at most what is left of it.
            if (s->body->size() > s->limit) {
                s->body_over = true;
            } else {
                nghttp2_session_consume_stream(session, id, len);
            }
            s->body_since = c.worker_->tick;
            s->notify();
        }
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        H2Stream* s = stream(session, frame->hd.stream_id);
        // Answered before the client finished its body: tell it to stop sending.
        if (s && !s->request_ended) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
        H2Connection& c = conn(user_data);
        auto it = c.streams_.find(id);
        if (it == c.streams_.end()) return 0;
        // Taken over before the entry is erased, because `s` may be the last owner and is used
        // below.
        std::shared_ptr<H2Stream> s = std::move(it->second);
        c.streams_.erase(it);
        s->closed = true;
        // A handler still running (the client reset the stream) is cancelled where it waits.
        if (s->started) s->cancel.emit(asio::cancellation_type::terminal);
        s->notify();
        if (c.streams_.empty()) c.idle_since_ = c.worker_->tick;
        return 0;
    }

    // Fills one DATA frame from `out`, with one of four results: bytes when there are any, the end
    // of the stream, an error that resets it, or a deferral until `respond` has more.
    static ssize_t read_data(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
        H2Connection& c = conn(user_data);
        auto* s = static_cast<H2Stream*>(source->ptr);
        std::size_t avail = s->out_pending();
        if (avail > 0) {
            std::size_t n = std::min(avail, length);
            std::memcpy(buf, s->out.data() + s->out_pos, n);
            s->out_pos += n;
            s->out_since = c.worker_->tick;
            if (s->out_pos == s->out.size()) {
                s->out.clear();
                s->out_pos = 0;
                // The end mark travels with the last bytes, which saves an empty DATA frame. With
                // `out_end` still unset, the next call decides.
                if (s->out_end) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            }
            if (s->out_pending() < c.server_->options.http2.stream_buffer) s->notify();
            return static_cast<ssize_t>(n);
        }
        if (s->out_end) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        // The producer failed: the stream is reset once what it gave is out.
        if (s->out_error) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        // nghttp2 will not ask again for this stream until `resume_data`. Without the flag
        // `respond` could not tell that new bytes need that call.
        s->deferred = true;
        s->notify();
        return NGHTTP2_ERR_DEFERRED;
    }
};

// ---------------------------------------------------------------- connection

H2Connection::H2Connection(std::shared_ptr<ServerState> server, std::shared_ptr<WorkerState> worker, tcp::socket socket,
                           tcp::endpoint remote)
    : server_(std::move(server)),
      worker_(std::move(worker)),
      sock_(std::move(socket)),
      remote_(remote),
      closed_(sock_.get_executor()) {
    const ServerOptions& opts = server_->options;
    const Http2Options& o = opts.http2;
    settings_tokens_ = o.settings.burst;
    ping_tokens_ = o.ping.burst;
    reset_tokens_ = o.reset.burst;
    idle_since_ = worker_->tick;

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &H2Callbacks::on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Callbacks::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Callbacks::on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Request-body windows reopen only as handlers read (`consume`).
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_no_closed_streams(opt, 1);
    if (o.reset.burst > 0) nghttp2_option_set_stream_reset_rate_limit(opt, o.reset.burst, o.reset.per_second);
    // The session keeps `this` as its user data, so the connection must stay at one address. The
    // callbacks and options are copied by nghttp2 and can be deleted right after.
    nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);

    // SETTINGS is queued first because a server's first frame must be one; nothing is sent until
    // the first flush. The header limit is clamped to what a 32-bit setting can hold.
    std::array<nghttp2_settings_entry, 3> iv{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(opts.header_limit, UINT32_MAX))},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    // The setting above covers stream windows only, and the connection's own starts at 65535
    // bytes, so a larger one needs this separate call. A smaller configured value leaves the
    // protocol's default in place.
    if (o.connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                              static_cast<std::int32_t>(std::min<std::uint32_t>(o.connection_window, INT32_MAX)));
    }
}

H2Connection::~H2Connection() {
    // Runs no callback.
    nghttp2_session_del(session_);
}

asio::awaitable<void> H2Connection::run(const std::string& received) {
    // A failure inside the connection's own operations ends that connection, never the worker.
    try {
        co_await serve_loop(received);
    } catch (const std::exception& e) {
        core::log_error("zarvex_net::http", "connection closed after an internal error", {{"error", e.what()}});
        close_now();
    }
}

asio::awaitable<void> H2Connection::serve_loop(const std::string& received) {
    std::shared_ptr<H2Connection> self = shared_from_this();
    if (worker_->stopping) on_stop();
    bool ok = feed(received.data(), received.size());
    std::unique_ptr<char[]> rbuf(new char[read_size]);
    while (ok && !dead_) {
        // Flushed before each read: frames caused by what was just fed, such as a SETTINGS
        // acknowledgement or a window update, would otherwise wait for more input.
        flush_now();
        if (dead_ || !nghttp2_session_want_read(session_)) break;
        auto [ec, n] = co_await sock_.async_read_some(asio::buffer(rbuf.get(), read_size), tuple_awaitable);
        if (dead_) break;
        if (ec) {
            close_now();  // the client went away (or a timeout closed the socket)
            break;
        }
        ok = feed(rbuf.get(), n);
    }
    // Nothing more is read: what the session still has to send goes out, then the
    // connection closes (the write timeout bounds the wait).
    finishing_ = true;
    flush_now();
    // `close_now` sets `dead_` and cancels this timer; a wake-up for another reason goes back to
    // waiting. Returning only then leaves a pending write the time to finish.
    while (!dead_) {
        closed_.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await closed_.async_wait(tuple_awaitable);
        (void)ec;
    }
}

// False means the session can take no more input, as after a callback returned its failure code.
// Empty input is no error and does not reach nghttp2.
bool H2Connection::feed(const char* data, std::size_t size) {
    if (size == 0) return true;
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    return rv >= 0;
}

// Posts a single flush however many callers ask before it runs, so their frames can share a write.
// Posting also keeps `mem_send` and its callbacks from running inside the caller.
void H2Connection::schedule_flush() {
    if (flush_posted_ || dead_) return;
    flush_posted_ = true;
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush_now();
    });
}

// Takes frames from the session (a batch at a time) and writes them at once on the
// non-blocking socket; a full socket is waited for, and nothing more is taken from the
// session meanwhile, so a client that does not read holds at most one batch here.
void H2Connection::flush_now() {
    if (dead_ || writing_) return;
    for (;;) {
        // Written bytes are cut off only once they make up at least half of the buffer, so the
        // rest is moved rarely: with 64 KiB gathered and 40 KiB written, 24 KiB move to the front.
        if (out_pos_ > 0 && out_pos_ * 2 >= out_.size()) {
            out_.erase(0, out_pos_);
            out_pos_ = 0;
        }
        // The test comes before each call, so the last piece may take the buffer past 64 KiB.
        while (out_.size() - out_pos_ < out_batch) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                close_now();
                return;
            }
            if (n == 0) break;
            // nghttp2's buffer is valid only until the next call, so the bytes are copied.
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (out_pos_ == out_.size()) {
            out_.clear();
            out_pos_ = 0;
            // Everything is out. The connection ends if reading is over, or if the session itself
            // expects nothing more in either direction, as after a GOAWAY with no streams left.
            if (finishing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
                close_now();
            }
            return;
        }
        error_code ec;
        std::size_t n = sock_.write_some(asio::buffer(out_.data() + out_pos_, out_.size() - out_pos_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            writing_ = true;
            write_since_ = worker_->tick;
            sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code wec) {
                self->writing_ = false;
                if (wec || self->dead_) {
                    self->close_now();
                    return;
                }
                self->flush_now();
            });
            return;
        }
        if (ec) {
            close_now();
            return;
        }
        out_pos_ += n;
    }
}

void H2Connection::close_now() {
    if (dead_) return;
    // Set before anything is cancelled, so code resumed by it sees a dead connection and stays
    // away from the session.
    dead_ = true;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    sock_.close(ec);
    closed_.cancel();
    // Every handler still running is cancelled; nghttp2 is not called again.
    auto streams = streams_;
    // The loop runs over a copy, which holds every stream and stays as it is even if a cancelled
    // handler leads to changes in `streams_`.
    for (auto& [id, s] : streams) {
        s->closed = true;
        if (s->started) s->cancel.emit(asio::cancellation_type::terminal);
        s->notify();
    }
}

bool H2Connection::spend(std::uint32_t& tokens) {
    if (tokens == 0) return false;
    --tokens;
    return true;
}

void H2Connection::too_many_frames() { nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM); }

void H2Connection::on_sweep(std::uint64_t tick) {
    if (dead_) return;
    const ServerOptions& o = server_->options;
    const Http2Options& h = o.http2;
    auto refill = [](std::uint32_t& tokens, const FrameBudget& b) {
        // With a burst of 10 and 4 per second, 8 tokens become 10, not 12. The sum is made in 64
        // bits so it cannot wrap.
        tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(b.burst, std::uint64_t(tokens) + b.per_second));
    };
    refill(settings_tokens_, h.settings);
    refill(ping_tokens_, h.ping);
    refill(reset_tokens_, h.reset);

    // The counts are compared with ticks as they are, so one unit of a timeout is one tick; 0
    // turns a timeout off.
    const auto header_timeout = static_cast<std::uint64_t>(o.header_timeout.count());
    const auto body_timeout = static_cast<std::uint64_t>(o.body_timeout.count());
    const auto write_timeout = static_cast<std::uint64_t>(o.write_timeout.count());
    if (writing_ && write_timeout > 0 && tick - write_since_ >= write_timeout) {
        close_now();
        return;
    }
    // With no streams only the idle timeout applies, and it borrows the header timeout. The GOAWAY
    // is queued and flushed, after which the session wants nothing more and `flush_now` closes.
    if (streams_.empty()) {
        if (header_timeout > 0 && tick - idle_since_ >= header_timeout && !finishing_) {
            nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            flush_now();
        }
        return;
    }
    // Resets are only queued inside the loop. Flushing there could close a stream, and
    // `on_stream_close` would erase its entry from `streams_` while the loop walks it.
    bool changed = false;
    for (auto& [id, s] : streams_) {
        if (!s->started) {
            // A header block is never left open for long: nothing else can use the connection meanwhile.
            if (header_timeout > 0 && tick - s->opened >= header_timeout) {
                close_now();
                return;
            }
            continue;
        }
        // The time runs from the last body bytes or the start of reading, so it bounds a pause and
        // not the whole upload. The woken `read_body` reports the failure.
        if (s->reading && body_timeout > 0 && tick - s->body_since >= body_timeout) {
            s->body_failed = true;
            s->notify();
        }
        if (s->responded && s->out_pending() > 0 && write_timeout > 0 && tick - s->out_since >= write_timeout) {
            // The client stopped taking this stream's data (its window stays shut).
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
            changed = true;
        }
    }
    if (changed) schedule_flush();
}

void H2Connection::on_stop() {
    if (dead_ || finishing_) return;
    // The last stream id tells the client which requests were taken on; those streams run to their
    // end, and later ones are not accepted.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    flush_now();
}

// `started` makes later header blocks count as trailers and tells the closing code that a task
// must be cancelled. `live_tasks_` rises here and not in the task, so one spawned but not yet run
// is counted too.
void H2Connection::start_stream(const std::shared_ptr<H2Stream>& s) {
    s->started = true;
    ++live_tasks_;
    asio::co_spawn(sock_.get_executor(), serve_stream(shared_from_this(), s),
                   asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr) {}));
}

// ---------------------------------------------------------------- streams

namespace {
struct LiveTask {
    explicit LiveTask(std::size_t& n) : count(n) {}
    ~LiveTask() { --count; }
    std::size_t& count;
};
}  // namespace

// Takes shared pointers by value, so the connection and the stream outlive all the request refers
// to. A refusal, the router's result and a 500 all leave through `respond`.
asio::awaitable<void> H2Connection::serve_stream(std::shared_ptr<H2Connection> self, std::shared_ptr<H2Stream> s) {
    LiveTask live(self->live_tasks_);
    // The client may have reset the stream before this task first ran.
    if (s->closed) co_return;
    std::optional<Request> req;
    Response res;
    bool head_request = false;
    auto host = s->fields.find(beast_http::field::host);
    // A Host of "a" with an :authority of "b" is a conflict; a difference in case alone is not,
    // nor is one of the two missing.
    const bool host_conflict =
        host != s->fields.end() && !s->authority.empty() && !boost::beast::iequals(host->value(), s->authority);
    if (s->headers_too_large) {
        res = Response(Status::request_header_fields_too_large);
    } else if (!s->has_path || host_conflict) {
        // A CONNECT tunnel (no path) is refused as in HTTP/1.1, as is an :authority that
        // names another host than the Host header.
        res = Response(Status::bad_request);
    } else {
        if (host == s->fields.end() && !s->authority.empty()) s->fields.insert(beast_http::field::host, s->authority);
        Request::Head head;
        // The verb is read before the method text is moved into the head.
        head.method = beast_http::string_to_verb(s->method);
        head.method_name = std::move(s->method);
        // Beast's notation for HTTP/2.0, as 11 is for HTTP/1.1.
        head.version = 20;
        head.target = std::move(s->path);
        head_request = head.method == Verb::head;
        req.emplace(Request::make(std::move(head), &s->fields, s.get(), self->remote_, false));
        try {
            res = co_await self->server_->router.handle(*req);
        } catch (...) {
            // A handler that throws answers 500; a cancelled one (the stream went away) ends here.
            if (s->closed) co_return;
            res = Response(Status::internal_server_error);
        }
    }
    // A stream closed during the handler has nobody left to answer, and after `close_now` the
    // session must not be called.
    if (s->closed || self->dead_) co_return;
    try {
        co_await self->respond(*s, head_request, res);
    } catch (const std::exception& e) {
        if (s->closed || self->dead_) co_return;
        core::log_error("zarvex_net::http", "stream reset after an internal error", {{"error", e.what()}});
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        self->schedule_flush();
    }
}

asio::awaitable<void> H2Connection::respond(H2Stream& s, bool head_request, Response& res) {
    // A connection cannot be taken over from inside a stream.
    if (res.upgrade()) res = Response(Status::internal_server_error);
    // The head of a body that may answer its failure waits for the first item, as on
    // HTTP/1.1: failing before any data, it gives the answer to send instead.
    std::optional<StreamItem> first;
    if (res.is_streamed() && res.stream()->may_answer_instead() && !head_request && !status_has_no_body(res.status_code())) {
        if (auto ready = res.stream()->try_next()) {
            first = std::move(*ready);
        } else {
            first = co_await res.stream()->next();
        }
        // The stream or the connection may have gone while this task was suspended, so both are
        // tested before going on.
        if (s.closed || dead_) co_return;
        if (first->kind == StreamItem::Kind::Error && first->instead && !first->instead->is_streamed()) {
            const std::shared_ptr<Response> instead = std::move(first->instead);
            first.reset();
            res = std::move(*instead);
        }
    }
    const unsigned code = res.status_code();
    const bool no_body = status_has_no_body(code);
    // A HEAD answer still carries the length, when known, of the body it leaves out, whereas a
    // status without a body gets no length.
    const bool head_only = head_request || no_body;

    std::optional<std::uint64_t> length;
    if (!no_body) {
        if (res.is_streamed()) {
            length = res.stream_length();
        } else {
            length = res.body().size();
        }
    }
    char status[4];
    auto sr = std::to_chars(status, status + sizeof status, code);
    char length_text[24];
    auto lr = std::to_chars(length_text, length_text + sizeof length_text, length.value_or(0));

    const Fields& fields = res.headers();
    std::vector<std::string> names;
    // Reserved in full because `nva` points into these strings: growth of the vector would move
    // them and leave the pointers dangling.
    names.reserve(static_cast<std::size_t>(std::distance(fields.begin(), fields.end())));
    std::vector<nghttp2_nv> nva;
    nva.reserve(names.capacity() + 3);
    nva.push_back(make_nv(":status", std::string_view(status, static_cast<std::size_t>(sr.ptr - status))));
    bool has_date = false;
    for (auto& f : fields) {
        if (connection_specific(f.name())) continue;
        if (f.name() == beast_http::field::date) has_date = true;
        auto ns = f.name_string();
        std::string& lower = names.emplace_back(ns.data(), ns.size());
        for (char& ch : lower) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        nva.push_back(make_nv(lower, std::string_view(f.value().data(), f.value().size())));
    }
    if (!has_date) nva.push_back(make_nv("date", http_date()));
    if (length) nva.push_back(make_nv("content-length", std::string_view(length_text, static_cast<std::size_t>(lr.ptr - length_text))));

    std::unique_ptr<BodyStream> producer;
    if (res.is_streamed()) {
        producer = res.take_stream();
    } else if (!head_only) {
        s.out = res.take_body();
    }
    // A fixed body is complete from the start; a streamed one ends when its producer says so.
    s.out_end = !producer;
    const bool has_data = !head_only && (producer || !s.out.empty());
    if (head_only) producer.reset();
    nghttp2_data_provider provider;
    provider.source.ptr = &s;
    provider.read_callback = &H2Callbacks::read_data;
    s.responded = true;
    s.out_since = worker_->tick;
    // Without a provider nghttp2 puts END_STREAM on the headers, which is how HEAD answers and
    // empty fixed bodies end.
    int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), has_data ? &provider : nullptr);
    if (rv != 0) throw std::runtime_error(nghttp2_strerror(rv));
    schedule_flush();
    if (!producer) co_return;

    // The producer is asked for more only while less than a stream buffer waits for the
    // client's window, so a slow reader slows the producer.
    const std::size_t buffer_limit = server_->options.http2.stream_buffer;
    std::uint64_t sent = 0;
    for (;;) {
        if (s.closed || dead_) co_return;
        // Waits until `read_data` has brought the backlog below the limit or the stream closes.
        // The condition is tested again because `notify` has several callers.
        if (s.out_pending() >= buffer_limit) {
            co_await s.wait();
            continue;
        }
        StreamItem item;
        std::optional<StreamItem> ready = first ? std::exchange(first, std::nullopt) : producer->try_next();
        if (ready) {
            item = std::move(*ready);
        } else {
            item = co_await producer->next();
        }
        if (s.closed || dead_) co_return;
        bool done = false;
        if (item.kind == StreamItem::Kind::Data) {
            sent += item.bytes.size();
            // The surplus is never queued: with a length of 10 and 8 bytes sent, an item of 3
            // makes 11 and the stream is reset.
            if (length && sent > *length) {
                s.out_error = true;
                done = true;
            } else if (!item.bytes.empty()) {
                // The client's waiting time starts now, so a pause caused by a slow producer does
                // not count towards the write timeout.
                if (s.out_pending() == 0) {
                    s.out.clear();
                    s.out_pos = 0;
                    s.out_since = worker_->tick;
                }
                if (s.out.empty()) {
                    s.out = std::move(item.bytes);
                } else {
                    s.out.append(item.bytes);
                }
            }
        } else if (item.kind == StreamItem::Kind::End) {
            // Ending short would contradict the announced length, so it is an error too.
            if (length && sent != *length) {
                s.out_error = true;
            } else {
                s.out_end = true;
            }
            done = true;
        } else {
            s.out_error = true;
            done = true;
        }
        // Only a stream nghttp2 has put aside needs resuming. This runs after an end or an error
        // as well, since `read_data` must be called once more to report either.
        if (s.deferred) {
            s.deferred = false;
            nghttp2_session_resume_data(session_, s.id);
        }
        schedule_flush();
        if (done) co_return;
    }
}

// Returns the whole body or an error, and throws if the stream closes before the body is complete.
// Bytes that came earlier are given back to the window in one step, then the rest is waited for.
asio::awaitable<BodyResult> H2Stream::read_body(std::size_t max) {
    static const BodyBytes empty = std::make_shared<const std::string>();
    H2Connection& c = *conn;
    if (auto cl = fields.find(beast_http::field::content_length); cl != fields.end()) {
        std::uint64_t announced = 0;
        auto v = cl->value();
        auto r = std::from_chars(v.data(), v.data() + v.size(), announced);
        // An announced size over the limit is refused before the window is reopened or an interim
        // 100 is sent.
        if (r.ec == std::errc() && announced > max) {
            body_over = true;
            co_return BodyError{BodyError::Kind::TooLarge, "length limit exceeded"};
        }
    }
    if (request_ended && (!body || body->empty())) co_return empty;
    if (!body) body = std::make_shared<std::string>();
    // The interim 100 is for a client still holding its body back; once bytes have come there is
    // nothing to ask for.
    if (!request_ended && body->empty() && !closed && !c.dead_) {
        auto ex = fields.find(beast_http::field::expect);
        if (ex != fields.end() && boost::beast::iequals(ex->value(), "100-continue")) {
            nghttp2_nv cont = make_nv(":status", "100");
            nghttp2_submit_headers(c.session_, NGHTTP2_FLAG_NONE, id, nullptr, &cont, 1, nullptr);
        }
    }
    limit = max;
    reading = true;
    body_since = c.worker_->tick;
    if (body->size() > max) {
        body_over = true;
    } else if (!body->empty() && !closed && !c.dead_) {
        nghttp2_session_consume_stream(c.session_, id, body->size());
    }
    // Sends the window update and the interim answer; without it the client could wait for them
    // while this task waits for the client.
    c.schedule_flush();
    while (!request_ended && !body_over && !body_failed && !closed) co_await wait();
    reading = false;
    // A body cut off by a reset is not returned as if complete. Unless the handler catches it, the
    // exception reaches `serve_stream`, which finds `closed` set and stops.
    if (closed && !request_ended) throw boost::system::system_error(asio::error::operation_aborted);
    if (body_over) co_return BodyError{BodyError::Kind::TooLarge, "length limit exceeded"};
    if (body_failed) {
        co_return BodyError{BodyError::Kind::Broken, error_code(boost::beast::error::timeout).message()};
    }
    co_return BodyBytes(body);
}

}  // namespace zarvex::net::http::detail
