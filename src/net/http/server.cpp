#include "net/http/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <list>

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
#include <boost/beast/http/read.hpp>

namespace zarvex::net::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// "date" value, formatted once per second per thread.
std::string_view http_date() {
    thread_local std::time_t last = 0;
    thread_local char buf[40];
    thread_local std::size_t len = 0;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        std::tm tm{};
        gmtime_r(&now, &tm);
        len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    }
    return {buf, len};
}

bool status_has_no_body(unsigned code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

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

}  // namespace

namespace detail {

class Connection;

struct WorkerState {
    asio::io_context* ctx = nullptr;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::list<Connection*> connections;
    bool stopping = false;
    std::uint64_t tick = 0;  // seconds since the server started, advanced by the sweep
    std::unique_ptr<asio::steady_timer> sweep_timer;

    void stop() {
        stopping = true;
        error_code ec;
        if (acceptor) acceptor->close(ec);
        if (sweep_timer) sweep_timer->cancel();
    }
};

struct ServerState {
    Router router;
    ServerOptions options;
    std::vector<std::shared_ptr<WorkerState>> workers;
    tcp::endpoint local;
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> stop_requested{false};
};

class Connection final : public BodySource, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<ServerState> server, std::shared_ptr<WorkerState> worker, tcp::socket socket)
        : server_(std::move(server)),
          worker_(std::move(worker)),
          sock_(std::move(socket)),
          body_timer_(sock_.get_executor()) {
        error_code ec;
        remote_ = sock_.remote_endpoint(ec);
        self_ = worker_->connections.insert(worker_->connections.end(), this);
        server_->connections.fetch_add(1, std::memory_order_relaxed);
    }
    ~Connection() override {
        worker_->connections.erase(self_);
        server_->connections.fetch_sub(1, std::memory_order_relaxed);
    }

    static asio::awaitable<void> run(std::shared_ptr<Connection> self) { co_await self->serve(); }

    // Cancels the exchange (bound to the connection's coroutine when it is spawned).
    std::shared_ptr<asio::cancellation_signal> cancel_ = std::make_shared<asio::cancellation_signal>();

    // Called once a second: closes a connection that waits too long for a request head.
    void on_sweep(std::uint64_t tick, std::uint64_t limit) {
        if (idle_ && limit > 0 && tick - header_since_ >= limit) {
            error_code ec;
            sock_.cancel(ec);
        }
    }

    // Called on the worker's thread when the server stops.
    void on_stop() {
        if (idle_) {
            error_code ec;
            sock_.cancel(ec);
        }
    }

    asio::awaitable<BodyResult> read_body(std::size_t limit) override;

private:
    asio::awaitable<void> serve();
    asio::awaitable<void> exchange(Request& req);
    void schedule_watch();
    void start_watch_read();
    void on_watch(error_code ec, std::size_t n);
    asio::awaitable<void> stop_watch();
    asio::awaitable<bool> write_response(Request& req, Response& res);
    asio::awaitable<bool> write_stream(Request& req, Response& res, bool head_only);
    asio::awaitable<void> write_simple(unsigned code, std::string_view reason);
    asio::awaitable<bool> drain_body();
    void serialize_head(const Response& res, std::optional<std::uint64_t> length, bool chunked);
    void body_finished(bool failed) {
        body_done_ = true;
        body_failed_ = failed;
        body_timer_.cancel();
        if (!failed) schedule_watch();
    }

    std::shared_ptr<ServerState> server_;
    std::shared_ptr<WorkerState> worker_;
    std::list<Connection*>::iterator self_;
    tcp::socket sock_;
    tcp::endpoint remote_;
    boost::beast::flat_buffer buf_;
    std::optional<beast_http::request_parser<beast_http::buffer_body>> parser_;
    asio::steady_timer body_timer_;
    std::string head_;
    bool idle_ = true;
    std::uint64_t header_since_ = 0;
    bool keep_alive_ = true;
    unsigned version_ = 11;
    bool body_done_ = true;
    bool body_failed_ = false;
    bool client_gone_ = false;
    bool watch_wanted_ = false;
    bool watch_scheduled_ = false;
    bool watch_pending_ = false;
    std::uint64_t generation_ = 0;
    asio::cancellation_signal watch_cancel_;
    std::shared_ptr<UpgradeAction> upgrade_;
    Fields upgrade_headers_;
};

asio::awaitable<void> Connection::serve() {
    const ServerOptions& opts = server_->options;
    for (;;) {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(opts.header_limit));
        parser_->body_limit(boost::none);
        idle_ = true;
        header_since_ = worker_->tick;
        if (worker_->stopping) break;
        auto [ec, n] = co_await beast_http::async_read_header(sock_, buf_, *parser_, tuple_awaitable);
        idle_ = false;
        if (ec) {
            if (ec == beast_http::error::header_limit) {
                co_await write_simple(431, "Request Header Fields Too Large");
            } else if (ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
                       ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message) {
                co_await write_simple(400, "Bad Request");
            }
            break;
        }
        auto& msg = parser_->get();
        version_ = msg.version();
        keep_alive_ = parser_->keep_alive() && !worker_->stopping;
        body_done_ = parser_->is_done();
        body_failed_ = false;

        Request::Head head{msg.method(), std::string(msg.method_string()), msg.version(), std::string(msg.target())};
        Request req = Request::make(std::move(head), &static_cast<Fields&>(msg.base()), this, remote_,
                                   msg.version() >= 11);

        watch_scheduled_ = false;
        co_await exchange(req);
        watch_wanted_ = false;
        ++generation_;
        if (watch_pending_ && !client_gone_) co_await stop_watch();

        if (client_gone_) break;
        if (upgrade_) {
            auto action = std::move(upgrade_);
            auto head_msg = parser_->release();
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

asio::awaitable<void> Connection::exchange(Request& req) {
    std::optional<Response> res;
    // The watch runs while the handler and a streamed body wait, not during plain writes.
    watch_wanted_ = true;
    if (body_done_) schedule_watch();
    try {
        res.emplace(co_await server_->router.handle(req));
        watch_wanted_ = false;
    } catch (...) {
        // A handler that throws answers 500; a cancelled one (the client went away) ends here.
        watch_wanted_ = false;
        if (client_gone_) co_return;
        res.emplace(Status::internal_server_error);
    }
    if (client_gone_) co_return;
    try {
        if (res->upgrade() && res->status() == Status::switching_protocols) {
            upgrade_ = res->upgrade();
            upgrade_headers_ = std::move(res->headers());
            co_return;
        }
        if (!co_await write_response(req, *res)) keep_alive_ = false;
    } catch (...) {
        keep_alive_ = false;
    }
}

// While a handler runs (once the request body is consumed), a read stays open on the
// socket: a closed or failed read means the client went away, and the exchange is
// cancelled at its current suspension point. Bytes that arrive meanwhile (pipelined
// requests) stay in the buffer. The read is only started once the exchange has yielded,
// so an exchange that completes at once costs no extra system call.
void Connection::schedule_watch() {
    if (watch_scheduled_ || !watch_wanted_) return;
    watch_scheduled_ = true;
    asio::post(sock_.get_executor(), [weak = weak_from_this(), gen = generation_] {
        auto self = weak.lock();
        if (self && self->generation_ == gen && self->watch_wanted_ && !self->watch_pending_) self->start_watch_read();
    });
}

void Connection::start_watch_read() {
    if (buf_.size() >= 64 * 1024) return;  // enough buffered: stop watching until the exchange ends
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
    auto& msg = p.get();
    if (version_ >= 11) {
        auto it = msg.find(beast_http::field::expect);
        if (it != msg.end() && boost::beast::iequals(it->value(), "100-continue")) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(cont), tuple_awaitable);
            if (wec) {
                body_finished(true);
                co_return BodyError{BodyError::Kind::Broken, wec.message()};
            }
        }
    }
    auto out = std::make_shared<std::string>();
    std::size_t got = 0;
    const std::size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;  // one byte over proves the excess
    if (cl) out->resize(static_cast<std::size_t>(*cl));
    while (!p.is_done()) {
        if (!cl && out->size() - got < 4096) {
            std::size_t grow = std::max<std::size_t>(16384, out->size());
            out->resize(std::min(cap, got + grow));
        }
        std::size_t space = out->size() - got;
        if (space == 0) {
            body_finished(true);
            co_return BodyError{BodyError::Kind::TooLarge, "length limit exceeded"};
        }
        msg.body().data = out->data() + got;
        msg.body().size = space;
        auto [ec, n] = co_await beast_http::async_read(sock_, buf_, p, tuple_awaitable);
        got += space - msg.body().size;
        if (ec == beast_http::error::need_buffer) ec = {};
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
    out->resize(got);
    body_finished(false);
    co_return BodyBytes(std::move(out));
}

// Discards a body the handler left unread, up to the drain limit.
asio::awaitable<bool> Connection::drain_body() {
    auto& p = *parser_;
    std::array<char, 8192> scratch;
    std::size_t total = 0;
    while (!p.is_done()) {
        auto& msg = p.get();
        msg.body().data = scratch.data();
        msg.body().size = scratch.size();
        auto [ec, n] = co_await beast_http::async_read(sock_, buf_, p, tuple_awaitable);
        total += scratch.size() - msg.body().size;
        if (ec == beast_http::error::need_buffer) ec = {};
        if (ec || total > server_->options.max_drain) co_return false;
    }
    body_done_ = true;
    co_return true;
}

void Connection::serialize_head(const Response& res, std::optional<std::uint64_t> length, bool chunked) {
    head_.clear();
    unsigned code = res.status_code();
    head_ += "HTTP/1.1 ";
    append_number(head_, code);
    head_ += ' ';
    auto reason = beast_http::obsolete_reason(res.status());
    if (!reason.empty() && reason.front() != '<') head_.append(reason.data(), reason.size());
    head_ += "\r\n";
    bool has_date = false;
    for (auto& f : res.headers()) {
        auto name = f.name();
        if (name == beast_http::field::content_length || name == beast_http::field::transfer_encoding) continue;
        if (name == beast_http::field::date) has_date = true;
        if (name == beast_http::field::connection && boost::beast::iequals(f.value(), "close")) keep_alive_ = false;
        auto ns = f.name_string();
        head_.append(ns.data(), ns.size());
        head_ += ": ";
        head_.append(f.value().data(), f.value().size());
        head_ += "\r\n";
    }
    if (!has_date) {
        head_ += "date: ";
        head_ += http_date();
        head_ += "\r\n";
    }
    if (chunked) {
        head_ += "transfer-encoding: chunked\r\n";
    } else if (length) {
        head_ += "content-length: ";
        append_number(head_, *length);
        head_ += "\r\n";
    }
    if (worker_->stopping) keep_alive_ = false;
    if (!keep_alive_ && version_ >= 11 && res.headers().find(beast_http::field::connection) == res.headers().end()) {
        head_ += "connection: close\r\n";
    } else if (keep_alive_ && version_ < 11) {
        head_ += "connection: keep-alive\r\n";
    }
    head_ += "\r\n";
}

asio::awaitable<bool> Connection::write_response(Request& req, Response& res) {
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
    if (res.is_streamed()) co_return co_await write_stream(req, res, head_only);

    const std::string& body = res.body();
    std::optional<std::uint64_t> length;
    if (!status_has_no_body(res.status_code())) length = body.size();
    serialize_head(res, length, false);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), head_only ? asio::const_buffer() : asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(sock_, bufs, tuple_awaitable);
    co_return !ec;
}

asio::awaitable<bool> Connection::write_stream(Request&, Response& res, bool head_only) {
    std::unique_ptr<BodyStream> producer = res.take_stream();
    auto length = res.stream_length();
    bool chunked = !length && !head_only && version_ >= 11;
    if (!length && !chunked && !head_only) keep_alive_ = false;  // the end of the body is the end of the connection
    serialize_head(res, status_has_no_body(res.status_code()) ? std::nullopt : length, chunked);
    {
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(head_), tuple_awaitable);
        if (ec) co_return false;
    }
    if (head_only) co_return true;
    watch_wanted_ = true;
    watch_scheduled_ = false;
    if (body_done_) schedule_watch();
    std::uint64_t sent = 0;
    std::string prefix;
    for (;;) {
        StreamItem item = co_await producer->next();
        if (item.kind == StreamItem::Kind::Error) co_return false;
        if (item.kind == StreamItem::Kind::End) break;
        if (item.bytes.empty()) continue;
        sent += item.bytes.size();
        if (length && sent > *length) co_return false;
        error_code ec;
        if (chunked) {
            prefix.clear();
            append_number(prefix, item.bytes.size(), 16);
            prefix += "\r\n";
            std::array<asio::const_buffer, 3> bufs{asio::buffer(prefix), asio::buffer(item.bytes), asio::buffer("\r\n", 2)};
            std::tie(ec, std::ignore) = co_await asio::async_write(sock_, bufs, tuple_awaitable);
        } else {
            std::tie(ec, std::ignore) = co_await asio::async_write(sock_, asio::buffer(item.bytes), tuple_awaitable);
        }
        if (ec) co_return false;
    }
    if (length && sent != *length) co_return false;
    if (chunked) {
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer("0\r\n\r\n", 5), tuple_awaitable);
        if (ec) co_return false;
    }
    co_return true;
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
    co_await asio::async_write(sock_, asio::buffer(head_), tuple_awaitable);
}

}  // namespace detail

// ---------------------------------------------------------------- Server

namespace {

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
        error_code oec;
        sock.set_option(tcp::no_delay(true), oec);
        auto conn = std::make_shared<detail::Connection>(server, worker, std::move(sock));
        auto cancel = conn->cancel_;
        asio::co_spawn(*worker->ctx, detail::Connection::run(std::move(conn)),
                       asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
    }
}

// Advances the worker's clock and closes connections stuck before a request head.
asio::awaitable<void> sweep_loop(std::shared_ptr<detail::ServerState> server, std::shared_ptr<detail::WorkerState> worker) {
    const auto limit = static_cast<std::uint64_t>(server->options.header_timeout.count());
    worker->sweep_timer = std::make_unique<asio::steady_timer>(*worker->ctx);
    asio::steady_timer& t = *worker->sweep_timer;
    while (!worker->stopping) {
        t.expires_after(std::chrono::seconds(1));
        co_await t.async_wait(tuple_awaitable);
        if (worker->stopping) break;
        ++worker->tick;
        for (auto* c : worker->connections) c->on_sweep(worker->tick, limit);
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
    for (auto& w : state_->workers) {
        auto acc = std::make_unique<tcp::acceptor>(*w->ctx);
        error_code ec;
        acc->open(ep.protocol(), ec);
        if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) {
            int one = 1;
            if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
                return core::CoreError::io(core::IoError::from_errno(errno));
            }
        }
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(state_->options.backlog, ec);
        if (ec) return core::CoreError::io(core::IoError::from_error_code(ec));
        if (ep.port() == 0) ep = acc->local_endpoint();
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
        if (state_->options.header_timeout.count() > 0) asio::co_spawn(*w->ctx, sweep_loop(state_, w), asio::detached);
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
