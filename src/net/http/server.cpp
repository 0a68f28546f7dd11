#include "net/http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cstring>
#include <list>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/core/error.hpp>

#include "core/logging.hpp"
#include "core/text/join.hpp"
#include "net/async/worker_local.hpp"
#include "net/http/h2_connection.hpp"
#include "net/http/owned_fd.hpp"
#include "net/http/server_state.hpp"

namespace zarvex::net::http {

namespace asio = boost::asio;
using namespace std::string_view_literals;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

void append_number(std::string& out, std::uint64_t v, int base = 10) {
    char tmp[24];
    auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, v, base);
    (void)ec;
    out.append(tmp, p);
}

boost::asio::awaitable<bool> cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

// The "date" text of one second.
struct DateText {
    char text[40];
    std::size_t size = 0;
};
// Each worker keeps the text of the last second it dated.
struct DateTexts : WorkerCache<std::time_t, DateText> {};

}  // namespace

namespace detail {

std::string_view http_date() {
    auto& dates = worker_local<DateTexts>();
    const std::time_t now = std::time(nullptr);
    const DateText* date = dates.find([&](std::time_t second) { return second == now; });
    if (!date) {
        DateText made;
        std::tm tm{};
        gmtime_r(&now, &tm);
        made.size = std::strftime(made.text, sizeof made.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        date = &dates.keep(now, made);
    }
    return {date->text, date->size};
}

// Room kept past the head limit in the connection buffer, and the size of one read.
constexpr std::size_t read_chunk = 16 * 1024;
// The watch for a vanished client stops reading ahead once this much is buffered.
constexpr std::size_t watch_buffer_limit = 64 * 1024;
// A body buffer up to this size is kept by the connection for its next request.
constexpr std::size_t max_spare_body = 64 * 1024;

class Connection final : public BodySource, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<ServerState> server, std::shared_ptr<WorkerState> worker, tcp::socket socket)
        : server_(std::move(server)),
          worker_(std::move(worker)),
          sock_(std::move(socket)),
          buf_(std::max<std::size_t>(server_->options.header_limit, watch_buffer_limit) + read_chunk),
          body_timer_(sock_.get_executor()),
          preface_check_(server_->options.http2.enabled) {
        error_code ec;
        remote_ = sock_.remote_endpoint(ec);
        // Writes are tried at once and only wait when the socket is full.
        sock_.non_blocking(true, ec);
        self_ = worker_->connections.insert(worker_->connections.end(), this);
        server_->connections.fetch_add(1, std::memory_order_relaxed);
    }
    ~Connection() override {
        worker_->connections.erase(self_);
        worker_->load.fetch_sub(1, std::memory_order_relaxed);
        server_->connections.fetch_sub(1, std::memory_order_relaxed);
    }

    static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
        // Whatever a connection's operations throw ends that connection, never the worker.
        try {
            co_await self->serve();
        } catch (const std::exception& e) {
            core::log_error("zarvex_net::http", "connection closed after an internal error", {{"error", e.what()}});
            // Closing also ends a pending watch read that still holds the connection.
            error_code ec;
            self->sock_.close(ec);
        }
    }

    // Cancels the exchange (bound to the connection's coroutine when it is spawned).
    std::shared_ptr<asio::cancellation_signal> cancel_ = std::make_shared<asio::cancellation_signal>();

    // Called once a second on the worker's thread: applies the idle timeouts, and arms
    // the watch for a vanished client once an exchange has lasted past one tick.
    void on_sweep(std::uint64_t tick) {
        if (h2_) {
            h2_->on_sweep(tick);
            return;
        }
        const ServerOptions& o = server_->options;
        std::uint64_t limit = 0;
        switch (activity_) {
        case Activity::Head:
            limit = static_cast<std::uint64_t>(o.header_timeout.count());
            break;
        case Activity::Body:
            limit = static_cast<std::uint64_t>(o.body_timeout.count());
            break;
        case Activity::Write:
            limit = static_cast<std::uint64_t>(o.write_timeout.count());
            break;
        case Activity::Busy:
            if (watch_wanted_ && body_done_ && !watch_pending_ && !client_gone_ && tick > exchange_since_) {
                start_watch_read();
            }
            return;
        }
        if (limit > 0 && tick - since_ >= limit) {
            timed_out_ = true;
            error_code ec;
            sock_.cancel(ec);
        }
    }

    // Called on the worker's thread when the server stops.
    void on_stop() {
        if (h2_) {
            h2_->on_stop();
            return;
        }
        if (activity_ == Activity::Head) {
            error_code ec;
            sock_.cancel(ec);
        }
    }

    asio::awaitable<BodyResult> read_body(std::size_t limit) override;
    std::optional<BodyResult> read_body_now(std::size_t limit) override;

private:
    enum class Activity { Head, Busy, Body, Write };

    asio::awaitable<void> serve();
    asio::awaitable<void> serve_h2();
    bool take_head(bool& line_start, error_code& ec);
    asio::awaitable<error_code> read_body_part(char* data, std::size_t size);
    // The buffer for the next body: the last one when nobody else holds it, else a new one.
    std::shared_ptr<std::string> body_buffer();
    // Takes the body `out` (its first `got` bytes) for the request, keeping the buffer.
    BodyBytes finish_body(std::shared_ptr<std::string> out, std::size_t got);
    void start_watch_read();
    void on_watch(error_code ec, std::size_t n);
    asio::awaitable<void> stop_watch();
    asio::awaitable<bool> write_all(std::span<asio::const_buffer> bufs);
    // The answer written: `write_response_now` does what needs no wait and gives the outcome
    // when that was all (a streamed body the producer has whole and the socket takes at once:
    // no frame is made for the write); else `write_response_rest` is awaited for the rest.
    std::optional<bool> write_response_now(Request& req, Response& res);
    asio::awaitable<bool> write_response_rest(Response& res);
    // A streamed body goes out in batches: what the producer has ready, framed and written.
    enum class StreamStep {
        Next,     // take the next batch
        Wait,     // the producer has nothing ready: wait for its next item
        Written,  // the batch went out whole
        Partial,  // the socket took part of the batch: the rest waits for room
        Instead,  // the producer failed before any data, with an answer to send in place
        Done,
        Failed,
    };
    void begin_stream(Response& res);
    // Runs the write on while it needs no wait; where it stopped.
    StreamStep stream_on(StreamStep step);
    // Gathers the item in the first slot and what follows it ready, frames them and writes
    // what the socket takes.
    StreamStep stream_batch();
    // Fills the slot with the producer's item when it has one at once; false when not.
    [[gnu::always_inline]] bool take_ready(std::optional<StreamItem>& slot);
    StreamStep finish_batch();
    asio::awaitable<bool> write_stream_rest(StreamStep step);
    // Drops the items and the producer of the streamed write (when it ends, whichever way).
    void end_stream();
    asio::awaitable<bool> write_stream_head(Response& res);
    asio::awaitable<bool> write_whole(Response& res, bool head_only);
    asio::awaitable<void> write_simple(unsigned code, std::string_view reason);
    asio::awaitable<bool> drain_body();
    void serialize_head(const Response& res, std::optional<std::uint64_t> length, bool chunked);
    void set_activity(Activity a) {
        activity_ = a;
        since_ = worker_->tick;
    }
    void body_finished(bool failed) {
        body_done_ = true;
        body_failed_ = failed;
    }
    // Where the next read goes: `want` bytes or what the buffer already holds room for,
    // within its maximum (empty when full).
    asio::mutable_buffer read_space(std::size_t want);
    // Writes what the socket takes at once and drops it from `bufs`; false on a failure.
    bool write_now(std::span<asio::const_buffer>& bufs);
    // `write_now` for buffers none of which is empty, `total` bytes in all.
    bool write_framed(std::span<asio::const_buffer>& bufs, std::size_t total);

    std::shared_ptr<ServerState> server_;
    std::shared_ptr<WorkerState> worker_;
    std::list<Connection*>::iterator self_;
    tcp::socket sock_;
    tcp::endpoint remote_;
    boost::beast::flat_buffer buf_;
    Fields head_fields_;  // the request head's fields, the storage kept from one request to the next
    std::optional<RequestParser> parser_;
    asio::steady_timer body_timer_;
    std::string head_;
    std::string target_;  // the target of the request being read or served (capacity kept)
    BodyBytes body_spare_;  // the last body buffer, reused once nobody else holds it
    Activity activity_ = Activity::Head;
    std::uint64_t since_ = 0;           // tick of the last progress of the current activity
    std::uint64_t exchange_since_ = 0;  // tick the current exchange started
    bool timed_out_ = false;
    bool keep_alive_ = true;
    unsigned version_ = 11;
    bool body_done_ = true;
    bool body_failed_ = false;
    bool client_gone_ = false;
    bool watch_wanted_ = false;
    bool watch_pending_ = false;
    // The answer being written goes without its body (a HEAD request, or a status that has
    // none): set by `write_response_now` for `write_response_rest`.
    bool head_only_ = false;
    bool streamed_ = false;  // and its body is streamed (taken from it once the write begins)
    asio::cancellation_signal watch_cancel_;
    std::shared_ptr<UpgradeAction> upgrade_;
    Fields upgrade_headers_;
    // Until the first bytes rule it out, the connection may open with the HTTP/2 preface.
    bool preface_check_ = false;
    bool h2_preface_ = false;
    std::shared_ptr<H2Connection> h2_;  // set once the connection speaks HTTP/2
    // Room for a streamed write's items and buffers, made on the first streamed response and
    // kept for the next ones: a response then neither builds it nor carries it in its frame.
    struct StreamGather {
        // One write carries at most this many items or (past the first) this many bytes; its
        // buffers (the head, two a chunk, the end) then fit the 64 of one gathered send.
        static constexpr std::size_t max_items = 31;
        static constexpr std::size_t max_gather = 256 * 1024;
        // Each slot is filled straight by the producer's answer (no move between) and emptied
        // once its bytes are written.
        std::array<std::optional<StreamItem>, max_items> items;
        // A chunk's size line, after the end of the chunk before it.
        std::array<std::array<char, 24>, max_items> prefixes;
        std::array<asio::const_buffer, 2 + 2 * max_items> bufs;
        // The write in progress: its producer, the items it holds (until written), what is
        // framed and not written yet.
        std::unique_ptr<BodyStream> producer;
        std::optional<std::uint64_t> length;
        std::uint64_t sent = 0;
        std::size_t held = 0;
        std::span<asio::const_buffer> rest;
        std::shared_ptr<Response> instead;
        StreamStep pending = StreamStep::Done;  // where `write_response_rest` goes on
        bool chunked = false;
        bool head_pending = true;
        bool ended = false;
        bool failed = false;
    };
    std::unique_ptr<StreamGather> gather_;
};

asio::mutable_buffer Connection::read_space(std::size_t want) {
    std::size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return {};
    return buf_.prepare(std::min(room, std::max(want, buf_.capacity() - buf_.size())));
}

// Reads what the buffer holds of the head into the parser: true with `ec` set when that
// settles it (no error: a complete head), false when more bytes are needed. One empty line
// before the request line is skipped; a head that folds a field over several lines is
// refused. Not a coroutine: `serve` reads between the calls, in its own frame.
bool Connection::take_head(bool& line_start, error_code& ec) {
    auto& p = *parser_;
    for (;;) {
        std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
        bool need_read = data.empty();
        if (preface_check_) {
            // HTTP/2 with prior knowledge: the first bytes are the client preface.
            std::size_t n = std::min(data.size(), h2_client_preface.size());
            if (data.substr(0, n) != h2_client_preface.substr(0, n)) {
                preface_check_ = false;
            } else if (n == h2_client_preface.size()) {
                h2_preface_ = true;
                ec = asio::error::operation_aborted;
                return true;
            } else {
                need_read = true;
            }
        }
        if (line_start && !data.empty() && data.front() == '\r') {
            if (data.size() < 2) {
                need_read = true;
            } else if (data[1] == '\n') {
                buf_.consume(2);
                line_start = false;
                continue;
            }
        }
        if (need_read) return false;
        line_start = false;
        if (const std::size_t n = p.put_head_fast(data, server_->options.header_limit)) {
            buf_.consume(n);
            ec = {};
            return true;
        }
        std::size_t n = p.put(buf_.data(), ec);
        bool folded = n > 0 && has_obs_fold(data.substr(0, n));
        buf_.consume(n);
        if (folded) {
            ec = beast_http::error::bad_value;
            return true;
        }
        if (ec == beast_http::error::need_more) return false;
        return true;
    }
}

// Parses body bytes into [data, data + size) until that is full or the body ends.
asio::awaitable<error_code> Connection::read_body_part(char* data, std::size_t size) {
    auto& p = *parser_;
    p.set_body_buffer(data, size);
    set_activity(Activity::Body);
    error_code ec;
    while (!p.is_done() && p.body_space() > 0) {
        if (buf_.size() > 0) {
            std::size_t n = p.put(buf_.data(), ec);
            buf_.consume(n);
            if (ec == beast_http::error::need_buffer) {
                ec = {};
                continue;
            }
            if (ec == beast_http::error::need_more) {
                ec = {};
                // A chunk-size line or trailer section this long is not a real one.
                if (buf_.size() >= max_body_framing) {
                    ec = beast_http::error::bad_chunk;
                    break;
                }
            } else if (ec) {
                break;
            } else if (n > 0) {
                continue;
            }
        }
        auto space = read_space(64 * 1024);
        if (space.size() == 0) {
            ec = beast_http::error::buffer_overflow;
            break;
        }
        std::size_t n = 0;
        std::tie(ec, n) = co_await sock_.async_read_some(space, tuple_awaitable);
        buf_.commit(n);
        if (timed_out_) ec = boost::beast::error::timeout;
        if (ec && ec == asio::error::eof) ec = beast_http::error::partial_message;
        if (ec) break;
        since_ = worker_->tick;
    }
    set_activity(Activity::Busy);
    co_return ec;
}

asio::awaitable<void> Connection::serve() {
    const ServerOptions& opts = server_->options;
    for (;;) {
        head_fields_.clear();
        // A parser that read the last head quickly serves again; any other is made anew.
        if (parser_ && parser_->read_quickly()) {
            parser_->reuse();
        } else {
            parser_.emplace(head_fields_);
        }
        parser_->target_into(&target_);
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.header_limit, UINT32_MAX)));
        parser_->body_limit(boost::none);
        set_activity(Activity::Head);
        if (worker_->stopping) break;
        // The head: read here rather than in a coroutine of its own, which would cost a
        // frame per request.
        error_code ec;
        for (bool line_start = true; !take_head(line_start, ec);) {
            auto space = read_space(read_chunk);
            if (space.size() == 0) {
                ec = beast_http::error::buffer_overflow;
                break;
            }
            auto [rec, n] = co_await sock_.async_read_some(space, tuple_awaitable);
            buf_.commit(n);
            if (timed_out_) {
                ec = boost::beast::error::timeout;
                break;
            }
            if (rec && rec == asio::error::eof) {
                ec = buf_.size() == 0 && line_start ? error_code(beast_http::error::end_of_stream)
                                                    : error_code(beast_http::error::partial_message);
                break;
            }
            if (rec) {
                ec = rec;
                break;
            }
        }
        set_activity(Activity::Busy);
        if (ec) {
            if (h2_preface_) {
                co_await serve_h2();
                co_return;
            }
            if (ec == beast_http::error::header_limit) {
                co_await write_simple(431, "Request Header Fields Too Large");
            } else if (ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
                       ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message) {
                co_await write_simple(400, "Bad Request");
            }
            break;
        }
        parser_->eager(true);
        version_ = parser_->version();
        keep_alive_ = parser_->keep_alive() && !worker_->stopping;
        body_done_ = parser_->is_done();
        body_failed_ = false;

        // A known method's name is its code's, looked up when asked.
        const Verb method = parser_->method();
        Request req = method != Verb::unknown
                          ? Request::make(method, version_, std::move(target_), &head_fields_, this, remote_, version_ >= 11)
                          : Request::make(Request::Head{method, std::string(parser_->method_string()), version_,
                                                        std::move(target_)},
                                          &head_fields_, this, remote_, version_ >= 11);

        exchange_since_ = worker_->tick;
        // The exchange: the router's answer, written (in this coroutine, not one of its own).
        {
            std::optional<Response> res;
            // The watch may run while the handler and a streamed body wait, not during plain writes.
            watch_wanted_ = true;
            try {
                res.emplace(co_await server_->router.handle(req));
                watch_wanted_ = false;
            } catch (...) {
                // A handler that throws answers 500; a cancelled one (the client went away) ends here.
                watch_wanted_ = false;
                if (!client_gone_) res.emplace(Status::internal_server_error);
            }
            if (!client_gone_) {
                try {
                    if (res->upgrade() && res->status() == Status::switching_protocols) {
                        upgrade_ = res->upgrade();
                        upgrade_headers_ = std::move(res->headers());
                    } else if (const auto now = write_response_now(req, *res)) {
                        if (!*now) keep_alive_ = false;
                    } else if (!co_await write_response_rest(*res)) {
                        keep_alive_ = false;
                    }
                } catch (...) {
                    keep_alive_ = false;
                }
            }
        }
        target_ = req.release_target();
        watch_wanted_ = false;
        if (watch_pending_ && !client_gone_) co_await stop_watch();

        if (client_gone_ || timed_out_) break;
        if (upgrade_) {
            auto action = std::move(upgrade_);
            auto head_msg = parser_->upgrade_head(target_);
            error_code nec;
            sock_.non_blocking(false, nec);
            action->start(std::move(sock_), std::move(buf_), std::move(head_msg), std::move(upgrade_headers_));
            co_return;
        }
        if (!keep_alive_ || worker_->stopping) break;
        if (!body_done_ && !(co_await drain_body())) break;
        if (body_failed_) break;
    }
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    sock_.close(ec);
}

// Hands the socket and the bytes read so far to an HTTP/2 connection, which serves it from
// here on; this object stays registered so that the sweep and a stop reach it.
asio::awaitable<void> Connection::serve_h2() {
    std::string received(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    h2_ = std::make_shared<H2Connection>(server_, worker_, std::move(sock_), remote_);
    std::shared_ptr<H2Connection> h2 = h2_;
    co_await h2->run(received);
    h2_.reset();
}

// While an exchange lasts (once the request body is consumed), a read may be kept open
// on the socket: a closed or failed read means the client went away, and the exchange is
// cancelled at its current suspension point. Bytes that arrive meanwhile (pipelined
// requests) stay in the buffer. The sweep starts the read only for an exchange that has
// lasted past a tick, so a quick exchange costs no system call for it.
void Connection::start_watch_read() {
    // Enough buffered: stop watching until the exchange ends.
    if (buf_.size() >= watch_buffer_limit || buf_.max_size() - buf_.size() < 4096) return;
    watch_pending_ = true;
    sock_.async_read_some(buf_.prepare(4096),
                          asio::bind_cancellation_slot(watch_cancel_.slot(), [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->on_watch(ec, n);
                          }));
}

void Connection::on_watch(error_code ec, std::size_t n) {
    watch_pending_ = false;
    if (!ec) {
        buf_.commit(n);
        if (watch_wanted_) {
            start_watch_read();
        } else {
            body_timer_.cancel();
        }
        return;
    }
    if (ec == asio::error::operation_aborted || !watch_wanted_) {
        body_timer_.cancel();
        return;
    }
    client_gone_ = true;
    cancel_->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Connection::stop_watch() {
    watch_cancel_.emit(asio::cancellation_type::terminal);
    while (watch_pending_) {
        body_timer_.expires_at(asio::steady_timer::time_point::max());
        co_await body_timer_.async_wait(tuple_awaitable);
    }
}

asio::awaitable<BodyResult> Connection::read_body(std::size_t limit) {
    static const BodyBytes empty = std::make_shared<const std::string>();
    auto& p = *parser_;
    if (body_done_ && !body_failed_) co_return empty;
    if (body_failed_) co_return BodyError{BodyError::Kind::Broken, "body already consumed"};
    auto cl = p.content_length();
    if (cl && *cl > limit) {
        body_finished(true);
        co_return BodyError{BodyError::Kind::TooLarge, "length limit exceeded"};
    }
    if (version_ >= 11) {
        auto it = head_fields_.find(beast_http::field::expect);
        if (it != head_fields_.end() && boost::beast::iequals(it->value(), "100-continue")) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            std::array<asio::const_buffer, 1> bufs{asio::buffer(cont)};
            if (!co_await write_all(bufs)) {
                body_finished(true);
                co_return BodyError{BodyError::Kind::Broken, "the client went away"};
            }
        }
    }
    std::shared_ptr<std::string> out = body_buffer();
    std::size_t got = 0;
    const std::size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;  // one byte over proves the excess
    // The buffer grows with the bytes that arrive, whatever length was announced.
    const std::size_t first = cl ? static_cast<std::size_t>(std::min<std::uint64_t>(*cl, 64 * 1024)) : 16 * 1024;
    while (!p.is_done()) {
        if (out->size() == got) {
            std::size_t grow = std::max(first, got);
            if (cl && *cl > got) grow = std::min<std::size_t>(grow, static_cast<std::size_t>(*cl - got));
            out->resize(std::min(cap, got + grow));
        }
        std::size_t space = out->size() - got;
        if (space == 0) {
            body_finished(true);
            co_return BodyError{BodyError::Kind::TooLarge, "length limit exceeded"};
        }
        auto ec = co_await read_body_part(out->data() + got, space);
        got += space - p.body_space();
        if (ec) {
            body_finished(true);
            if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
            co_return BodyError{BodyError::Kind::Broken, ec.message()};
        }
        if (got > limit) {
            body_finished(true);
            co_return BodyError{BodyError::Kind::TooLarge, "length limit exceeded"};
        }
    }
    co_return finish_body(std::move(out), got);
}

std::shared_ptr<std::string> Connection::body_buffer() {
    // The previous body's buffer serves again when the request, the handler and whoever
    // the body was handed to have all let go of it; else a new one is made.
    if (body_spare_ && body_spare_.use_count() == 1) {
        auto out = std::const_pointer_cast<std::string>(std::move(body_spare_));
        out->clear();
        return out;
    }
    body_spare_.reset();
    return std::make_shared<std::string>();
}

BodyBytes Connection::finish_body(std::shared_ptr<std::string> out, std::size_t got) {
    out->resize(got);
    body_finished(false);
    if (out->capacity() <= max_spare_body) body_spare_ = out;
    return BodyBytes(std::move(out));
}

// A body of a known length within the limit whose every byte is already buffered, with no
// "100 Continue" owed, is parsed here at once; anything else is left to `read_body`.
std::optional<BodyResult> Connection::read_body_now(std::size_t limit) {
    if (body_done_ || body_failed_) return std::nullopt;
    auto& p = *parser_;
    const auto cl = p.content_length();
    if (!cl || *cl == 0 || *cl > limit || *cl > buf_.size() || p.is_done()) return std::nullopt;
    if (version_ >= 11) {
        // Most heads hold no field whose name has Expect's bit: no lookup of its name then.
        static constexpr std::uint64_t expect_bit = Fields::name_bit("expect", 6);
        if (head_fields_.may_hold(expect_bit) && head_fields_.find(beast_http::field::expect) != head_fields_.end()) {
            return std::nullopt;
        }
    }
    std::shared_ptr<std::string> out = body_buffer();
    if (p.read_quickly()) {
        // After a quick head the body is the next bytes buffered, copied as they stand (no
        // zeroed buffer to copy them into).
        const auto n = static_cast<std::size_t>(*cl);
        out->assign(static_cast<const char*>(buf_.data().data()), n);
        p.take_body_fast(n);
        buf_.consume(n);
        return BodyResult(finish_body(std::move(out), n));
    }
    out->resize(static_cast<std::size_t>(*cl));
    p.set_body_buffer(out->data(), out->size());
    error_code ec;
    const std::size_t n = p.put(buf_.data(), ec);
    buf_.consume(n);
    if (ec || !p.is_done()) {
        // Every byte was there: a parser that wants more or fails has refused the body.
        body_finished(true);
        return BodyResult(BodyError{BodyError::Kind::Broken, ec ? ec.message() : std::string("body incomplete")});
    }
    const std::size_t got = out->size() - p.body_space();
    return BodyResult(finish_body(std::move(out), got));
}

// Discards a body the handler left unread, up to the drain limit.
asio::awaitable<bool> Connection::drain_body() {
    auto& p = *parser_;
    std::array<char, 8192> scratch;
    std::size_t total = 0;
    while (!p.is_done()) {
        auto ec = co_await read_body_part(scratch.data(), scratch.size());
        total += scratch.size() - p.body_space();
        if (ec || total > server_->options.max_drain) co_return false;
    }
    body_done_ = true;
    co_return true;
}

namespace {
// Drops the first `n` bytes (and then any empty buffers) from `bufs`.
void consume_buffers(std::span<asio::const_buffer>& bufs, std::size_t n) {
    while (!bufs.empty() && n >= bufs.front().size()) {
        n -= bufs.front().size();
        bufs = bufs.subspan(1);
    }
    if (n > 0) bufs.front() += n;
    while (!bufs.empty() && bufs.front().size() == 0) bufs = bufs.subspan(1);
}
}  // namespace

bool Connection::write_now(std::span<asio::const_buffer>& bufs) {
    consume_buffers(bufs, 0);
    if (bufs.empty()) return true;
    error_code ec;
    std::size_t n = sock_.write_some(bufs, ec);
    if (ec) return ec == asio::error::would_block || ec == asio::error::try_again;
    consume_buffers(bufs, n);
    return true;
}

bool Connection::write_framed(std::span<asio::const_buffer>& bufs, std::size_t total) {
    // One gathered send on the socket (which never blocks), as asio's would make it, without
    // its wrapper: the buffers, at most as many as a batch frames, fit one message.
    std::array<iovec, std::tuple_size_v<decltype(StreamGather::bufs)>> iov;
    for (std::size_t i = 0; i < bufs.size(); ++i) iov[i] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = bufs.size();
    const ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (static_cast<std::size_t>(n) == total) bufs = {};
    else consume_buffers(bufs, static_cast<std::size_t>(n));
    return true;
}

// Writes every byte, with the write idle clock restarted at each progress. Callers try
// `write_now` first, so an answer the socket takes at once costs no wait.
asio::awaitable<bool> Connection::write_all(std::span<asio::const_buffer> bufs) {
    if (!write_now(bufs)) co_return false;
    if (bufs.empty()) co_return true;
    set_activity(Activity::Write);
    while (!bufs.empty()) {
        auto [wec, wn] = co_await sock_.async_write_some(bufs, tuple_awaitable);
        if (wec || timed_out_) {
            set_activity(Activity::Busy);
            co_return false;
        }
        since_ = worker_->tick;
        consume_buffers(bufs, wn);
    }
    set_activity(Activity::Busy);
    co_return true;
}

// The head is written into room made for its longest form at once, then cut to what was
// written: one pass over the fields, no growth.
void Connection::serialize_head(const Response& res, std::optional<std::uint64_t> length, bool chunked) {
    static constexpr std::string_view date_name = "date: ";
    static constexpr std::string_view te_line = "transfer-encoding: chunked\r\n";
    static constexpr std::string_view cl_name = "content-length: ";
    static constexpr std::string_view close_line = "connection: close\r\n";
    static constexpr std::string_view keep_line = "connection: keep-alive\r\n";
    const unsigned code = res.status_code();
    auto reason = beast_http::obsolete_reason(res.status());
    if (!reason.empty() && reason.front() == '<') reason = {};
    const std::string_view date = http_date();
    const Fields& fields = res.headers();
    // Fields none of which is looked at below, whose lines lie one after another (those
    // added in one batch, mostly), are copied as one piece.
    static constexpr auto bit = [](std::string_view name) { return Fields::name_bit(name.data(), name.size()); };
    static constexpr std::uint64_t looked_at = bit("content-length") | bit("transfer-encoding") | bit("date") | bit("connection");
    std::string_view run;
    if (!fields.may_hold(looked_at)) {
        const auto lines = fields.contiguous_lines();
        run = std::string_view(lines.data(), lines.size());
    }
    const bool whole = !run.empty() || fields.empty();
    std::size_t room = 9 + 10 + 1 + reason.size() + 2 + run.size();
    if (!whole) {
        for (const auto& f : fields) room += f.line().size();
    }
    room += date_name.size() + date.size() + 2 + cl_name.size() + 20 + 2 + keep_line.size() + 2;
    head_.resize(room);
    char* const start = head_.data();
    char* p = start;
    const auto put = [&p](std::string_view v) __attribute__((always_inline)) { p = core::text::put_bytes(p, v); };
    put("HTTP/1.1 "sv);
    p = std::to_chars(p, p + 10, code).ptr;
    *p++ = ' ';
    put(std::string_view(reason.data(), reason.size()));
    put("\r\n"sv);
    bool has_date = false;
    bool has_connection = false;
    if (whole) {
        put(run);
    } else {
        for (auto& f : fields) {
            // The names looked for differ in length: most fields are settled by theirs.
            switch (f.name_string().size()) {
                case 14:
                    if (f.is(beast_http::field::content_length, "content-length"sv)) continue;
                    break;
                case 17:
                    if (f.is(beast_http::field::transfer_encoding, "transfer-encoding"sv)) continue;
                    break;
                case 4:
                    if (f.is(beast_http::field::date, "date"sv)) has_date = true;
                    break;
                case 10:
                    if (f.is(beast_http::field::connection, "connection"sv)) {
                        has_connection = true;
                        if (boost::beast::iequals(f.value(), "close")) keep_alive_ = false;
                    }
                    break;
                default: break;
            }
            const auto line = f.line();
            put(std::string_view(line.data(), line.size()));
        }
    }
    if (!has_date) {
        put(date_name);
        put(date);
        put("\r\n"sv);
    }
    if (chunked) {
        put(te_line);
    } else if (length) {
        put(cl_name);
        p = std::to_chars(p, p + 20, *length).ptr;
        put("\r\n"sv);
    }
    if (worker_->stopping) keep_alive_ = false;
    if (!keep_alive_ && version_ >= 11 && !has_connection) {
        put(close_line);
    } else if (keep_alive_ && version_ < 11) {
        put(keep_line);
    }
    put("\r\n"sv);
    head_.resize(static_cast<std::size_t>(p - start));
}

std::optional<bool> Connection::write_response_now(Request& req, Response& res) {
    const bool head_only = req.method() == Verb::head || status_has_no_body(res.status_code());
    // A body left unread whose length is unknown or too long to drain closes the connection.
    if (!body_done_) {
        auto cl = parser_->content_length();
        if (!cl || *cl > server_->options.max_drain) keep_alive_ = false;
        // A client waiting for "100 Continue" that never came may not send its body at all.
        auto ex = req.header(beast_http::field::expect);
        if (ex && boost::beast::iequals(*ex, "100-continue")) keep_alive_ = false;
    }
    if (body_failed_) keep_alive_ = false;
    head_only_ = head_only;
    // Written by a coroutine: a whole body, or a streamed one's head alone.
    streamed_ = res.is_streamed();
    if (!streamed_ || head_only) return std::nullopt;
    if (!gather_) gather_ = std::make_unique<StreamGather>();
    auto& g = *gather_;
    // Whatever way this ends (a producer throwing too), the write holds nothing after it
    // unless the coroutine goes on with it.
    struct Ending {
        Connection& c;
        bool handed = false;
        ~Ending() {
            if (!handed) c.end_stream();
        }
    } ending{*this};
    begin_stream(res);
    const StreamStep step = stream_on(StreamStep::Next);
    if (step == StreamStep::Done) return true;
    if (step == StreamStep::Failed) return false;
    g.pending = step;
    ending.handed = true;
    return std::nullopt;
}

asio::awaitable<bool> Connection::write_response_rest(Response& res) {
    // Not a coroutine itself: the writer it picks is what the caller awaits.
    if (!streamed_) return write_whole(res, head_only_);
    if (head_only_) return write_stream_head(res);
    return write_stream_rest(gather_->pending);
}

asio::awaitable<bool> Connection::write_whole(Response& res, bool head_only) {
    const std::string& body = res.body();
    std::optional<std::uint64_t> length;
    if (!status_has_no_body(res.status_code())) length = body.size();
    serialize_head(res, length, false);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), head_only ? asio::const_buffer() : asio::buffer(body)};
    std::span<asio::const_buffer> rest(bufs);
    if (!write_now(rest)) co_return false;
    if (rest.empty()) co_return true;
    co_return co_await write_all(rest);
}

// A streamed answer's head alone (HEAD, or a status without a body).
asio::awaitable<bool> Connection::write_stream_head(Response& res) {
    std::unique_ptr<BodyStream> producer = res.take_stream();
    auto length = res.stream_length();
    serialize_head(res, status_has_no_body(res.status_code()) ? std::nullopt : length, false);
    std::array<asio::const_buffer, 1> bufs{asio::buffer(head_)};
    co_return co_await write_all(bufs);
}

// The head goes out with the first item (or with the terminator of an empty body); items
// the producer has ready at once go out in the same write, each with its chunk framing.
void Connection::begin_stream(Response& res) {
    auto& g = *gather_;
    g.producer = res.take_stream();
    g.length = res.stream_length();
    g.chunked = !g.length && version_ >= 11;
    if (!g.length && !g.chunked) keep_alive_ = false;  // the end of the body is the end of the connection
    serialize_head(res, status_has_no_body(res.status_code()) ? std::nullopt : g.length, g.chunked);
    watch_wanted_ = true;
    g.sent = 0;
    g.held = 0;
    g.rest = {};
    g.head_pending = true;
    g.ended = false;
    g.failed = false;
}

inline bool Connection::take_ready(std::optional<StreamItem>& slot) {
    slot.reset();
    // The producer's answer is made in the slot itself; a producer that throws leaves it empty.
    try {
        ::new (static_cast<void*>(&slot)) std::optional<StreamItem>(gather_->producer->try_next());
    } catch (...) {
        ::new (static_cast<void*>(&slot)) std::optional<StreamItem>();
        throw;
    }
    return slot.has_value();
}

Connection::StreamStep Connection::stream_on(StreamStep step) {
    for (;;) {
        if (step == StreamStep::Written) {
            step = finish_batch();
        } else if (step == StreamStep::Next) {
            // An item the producer holds already is taken without a wait.
            if (!take_ready(gather_->items[0])) return StreamStep::Wait;
            step = stream_batch();
        } else {
            return step;
        }
    }
}

namespace {
// Writes `n` (not 0) in small hexadecimal digits at `p`; returns the end.
[[gnu::always_inline]] inline char* put_hex(char* p, std::uint64_t n) {
    // The digits of each byte's two, the last one alone when the width is odd.
    static constexpr auto pairs = [] {
        constexpr char digits[] = "0123456789abcdef";
        std::array<char, 512> t{};
        for (int i = 0; i < 256; ++i) {
            t[2 * i] = digits[i >> 4];
            t[2 * i + 1] = digits[i & 15];
        }
        return t;
    }();
    const int width = (std::bit_width(n) + 3) / 4;
    char* const end = p + width;
    char* q = end;
    for (; q - p >= 2; n >>= 8) {
        q -= 2;
        std::memcpy(q, &pairs[2 * (n & 0xFF)], 2);
    }
    if (q != p) *p = pairs[2 * n + 1];
    return end;
}
}  // namespace

Connection::StreamStep Connection::stream_batch() {
    // A chunk's closing line break goes with what follows it (the next size line, the last
    // chunk, or alone), so each chunk takes two buffers: a write of many small frames then
    // fits the socket's gathered send at once.
    static constexpr std::string_view crlf = "\r\n";
    static constexpr std::string_view last_chunk = "\r\n0\r\n\r\n";
    constexpr std::size_t max_items = StreamGather::max_items;
    constexpr std::size_t max_gather = StreamGather::max_gather;
    auto& g = *gather_;
    auto& items = g.items;
    auto& prefixes = g.prefixes;
    auto& bufs = g.bufs;
    std::size_t count = 0;
    std::size_t bytes = 0;
    g.failed = false;
    g.held = 1;
    // The first item and whatever follows without waiting.
    for (;;) {
        StreamItem& item = *items[count];
        if (item.kind == StreamItem::Kind::Error) {
            g.failed = true;
            break;
        }
        if (item.kind == StreamItem::Kind::End) {
            g.ended = true;
            break;
        }
        if (!item.bytes.empty()) {
            g.sent += item.bytes.size();
            if (g.length && g.sent > *g.length) return StreamStep::Failed;
            bytes += item.bytes.size();
            ++count;
        }
        if (count == max_items || bytes >= max_gather) break;
        if (!take_ready(items[count])) break;
        g.held = count + 1;
    }
    if (g.ended && g.length && g.sent != *g.length) g.failed = true;
    // A producer failing before anything was sent may give the answer to send instead.
    if (g.failed && g.head_pending && count == 0 && items[0]->instead && !items[0]->instead->is_streamed()) {
        g.instead = std::move(items[0]->instead);
        return StreamStep::Instead;
    }
    // What was taken is written even when the producer failed after it. `total` counts the
    // bytes framed, so a write that takes them all needs no walk over the buffers.
    std::size_t k = 0;
    std::size_t total = bytes;
    if (g.head_pending && (count > 0 || g.ended)) {
        bufs[k++] = asio::buffer(head_);
        total += head_.size();
        g.head_pending = false;
    }
    if (g.chunked) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& data = items[i]->bytes;
            char* const pre = prefixes[i].data();
            pre[0] = '\r';
            pre[1] = '\n';
            char* const start = i > 0 ? pre : pre + 2;
            char* end = put_hex(pre + 2, data.size());
            *end++ = '\r';
            *end++ = '\n';
            const auto size = static_cast<std::size_t>(end - start);
            total += size;
            bufs[k++] = asio::const_buffer(start, size);
            bufs[k++] = asio::const_buffer(data.data(), data.size());
        }
        const bool last = g.ended && !g.failed;
        std::string_view tail;
        if (count > 0 && last) tail = last_chunk;
        else if (count > 0) tail = crlf;
        else if (last) tail = last_chunk.substr(2);
        if (!tail.empty()) {
            bufs[k++] = asio::buffer(tail);
            total += tail.size();
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& data = items[i]->bytes;
            bufs[k++] = asio::const_buffer(data.data(), data.size());
        }
    }
    if (k > 0) {
        g.rest = std::span<asio::const_buffer>(bufs.data(), k);
        if (!write_framed(g.rest, total)) return StreamStep::Failed;
        if (!g.rest.empty()) return StreamStep::Partial;
    }
    return StreamStep::Written;
}

Connection::StreamStep Connection::finish_batch() {
    auto& g = *gather_;
    if (g.failed) return StreamStep::Failed;
    for (std::size_t i = 0; i < g.held; ++i) g.items[i].reset();
    g.held = 0;
    return g.ended ? StreamStep::Done : StreamStep::Next;
}

void Connection::end_stream() {
    // The items taken hold the body's bytes until written; whatever way the write ends, none
    // stays held by the connection.
    auto& g = *gather_;
    for (std::size_t i = 0; i < g.held; ++i) g.items[i].reset();
    g.held = 0;
    g.rest = {};
    g.instead.reset();
    g.producer.reset();
}

// The streamed write from where `write_response_now` left it, waiting where it must.
asio::awaitable<bool> Connection::write_stream_rest(StreamStep step) {
    struct Ending {
        Connection& c;
        ~Ending() { c.end_stream(); }
    } ending{*this};
    auto& g = *gather_;
    for (;;) {
        switch (step) {
            case StreamStep::Wait: {
                g.items[0].emplace(co_await g.producer->next());
                g.held = 1;
                step = stream_on(stream_batch());
                break;
            }
            case StreamStep::Partial:
                if (!co_await write_all(g.rest)) co_return false;
                g.rest = {};
                step = stream_on(StreamStep::Written);
                break;
            case StreamStep::Instead: {
                const std::shared_ptr<Response> instead = std::move(g.instead);
                co_return co_await write_whole(*instead, false);
            }
            case StreamStep::Done: co_return true;
            case StreamStep::Failed: co_return false;
            default: step = stream_on(step); break;
        }
    }
}

asio::awaitable<void> Connection::write_simple(unsigned code, std::string_view reason) {
    head_.clear();
    head_ += "HTTP/1.1 ";
    append_number(head_, code);
    head_ += ' ';
    head_ += reason;
    head_ += "\r\ncontent-length: 0\r\nconnection: close\r\ndate: ";
    head_ += http_date();
    head_ += "\r\n\r\n";
    std::array<asio::const_buffer, 1> bufs{asio::buffer(head_)};
    co_await write_all(bufs);
}

}  // namespace detail

// ---------------------------------------------------------------- Server

namespace {

// Serves an accepted socket on `worker`, whose load already counts it.
void start_connection(const std::shared_ptr<detail::ServerState>& server, const std::shared_ptr<detail::WorkerState>& worker,
                      tcp::socket sock) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<detail::Connection>(server, worker, std::move(sock));
    auto cancel = conn->cancel_;
    asio::co_spawn(*worker->ctx, detail::Connection::run(std::move(conn)),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
}

// The worker a new connection goes to: the one that accepted it, unless another serves at
// least two fewer. The kernel hands connections to the acceptors by a hash of their
// addresses, which leaves some workers with many more kept-alive connections than others.
std::shared_ptr<detail::WorkerState> worker_for_new_connection(const detail::ServerState& server,
                                                               const std::shared_ptr<detail::WorkerState>& accepting) {
    std::shared_ptr<detail::WorkerState> best = accepting;
    std::size_t fewest = accepting->load.load(std::memory_order_relaxed);
    const std::size_t own = fewest;
    for (const auto& w : server.workers) {
        const std::size_t load = w->load.load(std::memory_order_relaxed);
        if (load < fewest) {
            fewest = load;
            best = w;
        }
    }
    return own >= fewest + 2 ? best : accepting;
}

// Moves an accepted socket to `to`'s context, where it is served from then on. False, with
// the socket left as it was, when it cannot be taken off this worker's reactor.
bool hand_over(const std::shared_ptr<detail::ServerState>& server, const std::shared_ptr<detail::WorkerState>& to,
               tcp::socket& sock) {
    error_code ec;
    const int fd = sock.release(ec);
    if (ec) return false;
    to->load.fetch_add(1, std::memory_order_relaxed);
    // The descriptor is closed if it never gets there.
    asio::post(*to->ctx, [server, to, handed = detail::OwnedFd(fd)]() mutable {
        if (to->stopping) {
            to->load.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        tcp::socket moved(*to->ctx);
        error_code aec;
        moved.assign(server->local.protocol(), handed.fd, aec);
        if (aec) {
            to->load.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        handed.release();
        start_connection(server, to, std::move(moved));
    });
    return true;
}

asio::awaitable<void> accept_loop(std::shared_ptr<detail::ServerState> server, std::shared_ptr<detail::WorkerState> worker) {
    for (;;) {
        auto [ec, sock] = co_await worker->acceptor->async_accept(tuple_awaitable);
        if (worker->stopping) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            // Out of descriptors and the like: back off briefly instead of spinning.
            asio::steady_timer t(*worker->ctx, std::chrono::milliseconds(50));
            co_await t.async_wait(tuple_awaitable);
            continue;
        }
        if (auto to = worker_for_new_connection(*server, worker); to != worker && hand_over(server, to, sock)) continue;
        worker->load.fetch_add(1, std::memory_order_relaxed);
        start_connection(server, worker, std::move(sock));
    }
}

// Advances the worker's clock once a second and lets every connection apply its timeouts.
// `server` keeps the shared server state alive for as long as the loop runs.
asio::awaitable<void> sweep_loop([[maybe_unused]] std::shared_ptr<detail::ServerState> server,
                                 std::shared_ptr<detail::WorkerState> worker) {
    worker->sweep_timer = std::make_unique<asio::steady_timer>(*worker->ctx);
    asio::steady_timer& t = *worker->sweep_timer;
    while (!worker->stopping) {
        t.expires_after(std::chrono::seconds(1));
        co_await t.async_wait(tuple_awaitable);
        if (worker->stopping) break;
        ++worker->tick;
        for (auto* c : worker->connections) c->on_sweep(worker->tick);
    }
}

}  // namespace

Server::Server(Runtime& runtime, Router router, ServerOptions options)
    : runtime_(runtime), state_(std::make_shared<detail::ServerState>()) {
    state_->router = std::move(router);
    state_->options = options;
    state_->router.build();
    for (std::size_t i = 0; i < runtime_.worker_count(); ++i) {
        auto w = std::make_shared<detail::WorkerState>();
        w->ctx = &runtime_.worker(i);
        state_->workers.push_back(std::move(w));
    }
}

Server::~Server() = default;

core::Result<void> Server::listen(const tcp::endpoint& endpoint) {
    tcp::endpoint ep = endpoint;
    {
        // SO_REUSEPORT would let this process share a port another process already
        // serves; a probe bound without it fails instead (and picks the port for 0).
        asio::io_context probe_ctx;
        tcp::acceptor probe(probe_ctx);
        error_code ec;
        probe.open(ep.protocol(), ec);
        if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) probe.bind(ep, ec);
        if (!ec && ep.port() == 0) ep = probe.local_endpoint(ec);
        if (ec) return core::CoreError::io(core::IoError::from_error_code(ec));
    }
    for (auto& w : state_->workers) {
        auto acc = std::make_unique<tcp::acceptor>(*w->ctx);
        error_code ec;
        acc->open(ep.protocol(), ec);
        if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
        // A child process must not inherit the listener: it would keep the port served (and
        // take its share of the connections) after this server has stopped.
        if (!ec && ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
            return core::CoreError::io(core::IoError::from_errno(errno));
        }
        if (!ec) {
            int one = 1;
            if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
                return core::CoreError::io(core::IoError::from_errno(errno));
            }
        }
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(state_->options.backlog, ec);
        if (ec) return core::CoreError::io(core::IoError::from_error_code(ec));
        w->acceptor = std::move(acc);
    }
    state_->local = ep;
    return {};
}

tcp::endpoint Server::local_endpoint() const { return state_->local; }

void Server::start() {
    for (auto& w : state_->workers) {
        if (!w->acceptor) continue;
        asio::co_spawn(*w->ctx, accept_loop(state_, w), asio::detached);
        asio::co_spawn(*w->ctx, sweep_loop(state_, w), asio::detached);
    }
    std::weak_ptr<detail::ServerState> weak = state_;
    runtime_.stop_signal().on_stop([weak] {
        if (auto s = weak.lock()) {
            for (auto& w : s->workers) {
                asio::post(*w->ctx, [w] {
                    w->stop();
                    for (auto* c : w->connections) c->on_stop();
                });
            }
        }
    });
}

void Server::stop() {
    for (auto& w : state_->workers) {
        asio::post(*w->ctx, [w] {
            w->stop();
            for (auto* c : w->connections) c->on_stop();
        });
    }
}

std::size_t Server::connection_count() const { return state_->connections.load(std::memory_order_relaxed); }

}  // namespace zarvex::net::http
