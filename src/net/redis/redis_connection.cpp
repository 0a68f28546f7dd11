#include "net/redis/redis_connection.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <tuple>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "net/async/yield_turn.hpp"

namespace zarvex::net {

namespace {

using tcp = asio::ip::tcp;
using Kind = RedisError::Kind;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxQueuedMessages = 1024;

// What an exchange hands back to its waiting task, written in place in the task's own frame
// before the task resumes: nothing travels with the completion.
using Outcome = RedisOutcome;

// The handler of a task waiting (`co_await`) for an exchange.
using AwaitHandler = RedisAwaitHandler;

// The task waiting for an exchange, resumed from the connection's strand once its outcome is
// in place.
// A task whose executor is the context of a one-thread connection (`home`) resumes there
// and then, by a direct call, as `dispatch` would resume it: every completion of such a
// connection runs on that context's thread, and none comes inside the initiation of the
// task's own wait (see `enqueue`). Any other task resumes on its own executor, which is
// kept busy until then: posted, or dispatched on a one-thread connection. The task clears
// its cancellation slot as it resumes.
class Completion {
public:
    Completion() = default;
    Completion(AwaitHandler handler, asio::io_context* home) : handler_(std::move(handler)) {
        if (home && plain_context(asio::get_associated_executor(*handler_)) == home) return;
        work_.emplace(asio::make_work_guard(*handler_));
        dispatch_ = home != nullptr;
    }

    Completion(Completion&&) = default;
    // Neither the handler nor the work guard can be assigned: they are built anew.
    Completion& operator=(Completion&& other) noexcept {
        if (this == &other) return *this;
        handler_.reset();
        if (other.handler_) handler_.emplace(std::move(*other.handler_));
        work_.reset();
        if (other.work_) work_.emplace(std::move(*other.work_));
        dispatch_ = other.dispatch_;
        return *this;
    }

    explicit operator bool() const { return handler_.has_value(); }

    void operator()() && {
        if (!work_) {
            std::move(*handler_)();
            return;
        }
        auto executor = work_->get_executor();
        auto resume = [handler = std::move(*handler_)]() mutable { std::move(handler)(); };
        if (dispatch_)
            asio::dispatch(executor, std::move(resume));
        else
            asio::post(executor, std::move(resume));
        work_->reset();
    }

private:
    std::optional<AwaitHandler> handler_;
    std::optional<asio::executor_work_guard<asio::any_io_executor>> work_;
    bool dispatch_ = false;
};

struct MessageOutcome {
    std::optional<RedisError> error;
    RedisMessage message;
};
using MessageCompletion = asio::any_completion_handler<void(MessageOutcome)>;

// Wraps the completion handler of a task waiting for a message so that it can be completed
// from the connection's strand: the value is posted to the task's own executor, which is
// kept busy until then. With `at_once` (a one-thread connection, whose reader runs on the
// thread of its callers) a task on the completing thread resumes there and then. The
// handler's cancellation slot is cleared just before the task resumes.
template <class Value, class Handler>
asio::any_completion_handler<void(Value)> deliver_on_own_executor(Handler handler, bool at_once) {
    auto work = asio::make_work_guard(handler);
    return [handler = std::move(handler), work = std::move(work), at_once](Value value) mutable {
        auto executor = work.get_executor();
        auto resume = [handler = std::move(handler), value = std::move(value)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(value));
        };
        if (at_once)
            asio::dispatch(executor, std::move(resume));
        else
            asio::post(executor, std::move(resume));
        work.reset();
    };
}

// The commands as they go on the wire, in one allocation.
std::string encoded(std::span<const RedisCommand> commands) {
    std::size_t size = 0;
    for (const auto& c : commands) size += c.wire().size() + 24;  // "*<count>\r\n" takes at most 24
    std::string payload;
    payload.reserve(size);
    for (const auto& c : commands) append_command(payload, c);
    return payload;
}

// A queue in a ring of slots that doubles when full: once it has grown to the connection's
// depth, taking an entry in and out moves it and touches no allocator. A slot left keeps
// what was moved out of it until it is taken again.
template <class T>
class Ring {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    T& front() { return slots_[head_]; }
    // A slot at the back, as it was left: the caller sets every part of it.
    T& push_back() {
        if (size_ == slots_.size()) grow();
        return (*this)[size_++];
    }
    void pop_front() {
        head_ = (head_ + 1) & (slots_.size() - 1);
        --size_;
    }
    // Takes out the `i`th entry; the later ones move up.
    T take(std::size_t i) {
        T out = std::move((*this)[i]);
        for (std::size_t j = i; j + 1 < size_; ++j) (*this)[j] = std::move((*this)[j + 1]);
        --size_;
        return out;
    }

private:
    void grow() {
        std::vector<T> bigger(std::max<std::size_t>(8, 2 * slots_.size()));
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
        slots_.swap(bigger);
        head_ = 0;
    }
    std::vector<T> slots_;  // a power of two of them
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

std::string endpoint_text(const RedisConfig& c) {
    return c.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", c.host, c.port)
                                                  : fmt::format("{}:{}", c.host, c.port);
}

}  // namespace

class RedisConnection::Impl : public std::enable_shared_from_this<RedisConnection::Impl> {
public:
    Impl(asio::any_io_executor executor, RedisOptions options, bool subscriber)
        : home_(options.one_thread ? plain_context(executor) : nullptr),
          strand_(home_ ? executor : asio::any_io_executor(asio::make_strand(executor))),
          socket_(strand_),
          options_(options),
          subscriber_(subscriber) {
        // A subscriber's replies are not all answers to its exchanges.
        if (!subscriber_) reader_.read_in_place(&Impl::flat_target, this);
    }

    bool is_open() const { return open_.load(std::memory_order_acquire); }
    std::optional<std::chrono::steady_clock::time_point> timed_out_at() const {
        if (!timed_out_.load(std::memory_order_acquire)) return std::nullopt;
        return timed_out_at_;
    }
    const RedisOptions& options() const { return options_; }
    // Where the connection's I/O runs.
    const asio::any_io_executor& executor() const { return strand_; }

    // Sends `commands` (or, with none, the encoded `payload`), `replies` commands in all, and
    // waits for that many replies. The commands stay alive in the caller's frame until the
    // reply; queued on the connection's own thread they are encoded straight into the output,
    // else into a payload of their own that travels to the strand. The timeout counts from
    // `asked`, when the caller issued the commands, so the time spent formatting and copying a
    // large payload is part of it. `replies_of` turns the outcome into a result. With `alone`
    // (one command) the reply comes as the outcome's `reply`, with no list of its own. Not a
    // coroutine of its own: the caller's frame is the only one.
    // The caller's frame, which awaits the exchange and holds the connection, also keeps
    // `commands` and `payload` (taken from) alive while the exchange is initiated, and `into`,
    // where the outcome is written, until the task resumes.
    // Awaited as an operation: the caller's frame is the only one, with none for the wait.
    struct Exchange {
        Impl* impl;
        std::span<const RedisCommand> commands;
        std::string* payload;
        std::size_t replies;
        std::chrono::milliseconds timeout;
        std::chrono::steady_clock::time_point asked;
        Outcome* into;
        bool alone;

        void operator()(AwaitHandler handler) const {
            impl->start_exchange(std::move(handler), commands, payload, replies, timeout, asked, *into, alone);
        }
        template <asio::completion_token_for<void()> Token>
        auto operator()(Token&& token) const {
            return asio::async_initiate<Token, void()>(*this, token);
        }
    };
    Exchange exchange(std::span<const RedisCommand> commands, std::string* payload, std::size_t replies,
                      std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point asked, Outcome& into,
                      bool alone = false) {
        return Exchange{this, commands, payload, replies, timeout, asked, &into, alone};
    }

    void start_exchange(AwaitHandler handler, std::span<const RedisCommand> commands, std::string* payload,
                        std::size_t replies, std::chrono::milliseconds timeout,
                        std::chrono::steady_clock::time_point asked, Outcome& into, bool alone) {
        const auto deadline = asked + timeout;
        Completion completion(std::move(handler), home_);
        std::string none;
        std::string& bytes = payload ? *payload : none;
        if (on_home_thread()) {
            enqueue(bytes, commands, replies, alone, into, deadline, timeout, std::move(completion));
            return;
        }
        if (!commands.empty()) bytes = encoded(commands);
        asio::post(strand_, [self = shared_from_this(), completion = std::move(completion), bytes = std::move(bytes),
                             replies, alone, into = &into, deadline, timeout]() mutable {
            self->enqueue(bytes, {}, replies, alone, *into, deadline, timeout, std::move(completion));
        });
    }

    // An exchange whose replies nobody reads, queued at once on the connection's own thread
    // (its commands encoded straight into the output), else encoded and posted to the strand.
    void unread_exchange(std::span<const RedisCommand> commands, std::chrono::milliseconds timeout,
                         std::chrono::steady_clock::time_point asked, RedisConnection::ExchangeFailed failed) {
        std::string payload;
        if (on_home_thread()) {
            enqueue_unread(payload, commands, commands.size(), asked + timeout, timeout, failed);
            return;
        }
        asio::post(strand_, [self = shared_from_this(), payload = encoded(commands), replies = commands.size(), timeout,
                             asked, failed]() mutable {
            self->enqueue_unread(payload, {}, replies, asked + timeout, timeout, failed);
        });
    }

    // The same for commands already in their wire form: the bytes join the output as they are.
    void unread_exchange(std::string_view wire, std::size_t replies, std::chrono::milliseconds timeout,
                         std::chrono::steady_clock::time_point asked, RedisConnection::ExchangeFailed failed) {
        if (on_home_thread()) {
            std::string none;
            enqueue_unread(none, {}, replies, asked + timeout, timeout, failed, wire);
            return;
        }
        asio::post(strand_, [self = shared_from_this(), payload = std::string(wire), replies, timeout, asked,
                             failed]() mutable {
            self->enqueue_unread(payload, {}, replies, asked + timeout, timeout, failed);
        });
    }

    static RedisResult<std::vector<RedisReply>> replies_of(Outcome& out) {
        if (out.error) return std::move(*out.error);
        return std::move(out.replies);
    }

    // Opens the connection; on the caller's side, hops to the strand and back.
    asio::awaitable<std::optional<RedisError>> start(RedisConfig config, std::vector<std::string> channels) {
        co_return co_await asio::co_spawn(strand_, connect_on_strand(std::move(config), std::move(channels)),
                                          asio::use_awaitable);
    }

    void close() {
        asio::post(strand_, [self = shared_from_this()] {
            self->fail(RedisError{Kind::Closed, "redis connection closed"});
        });
    }

    template <class Token>
    auto async_next_message(Token&& token) {
        return asio::async_initiate<Token, void(MessageOutcome)>(
            [self = shared_from_this()](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    std::weak_ptr<Impl> weak = self;
                    slot.assign([weak](asio::cancellation_type) {
                        if (auto s = weak.lock()) {
                            asio::post(s->strand_, [s] { s->cancel_message_wait(); });
                        }
                    });
                }
                auto completion = deliver_on_own_executor<MessageOutcome>(std::move(handler), self->home_ != nullptr);
                asio::post(self->strand_, [self, completion = std::move(completion)]() mutable {
                    self->wait_message(std::move(completion));
                });
            },
            token);
    }

private:
    // True on the thread that runs a one-thread connection's context: the connection's state
    // is then the caller's to touch, as the strand would otherwise ensure.
    bool on_home_thread() const { return home_ && home_->get_executor().running_in_this_thread(); }

    // One exchange waiting for its replies, gathered in its caller's outcome (`into`). One
    // whose replies nobody reads has no completion and no outcome: it counts its replies in
    // `dropped` and tells only a failure, to `failed`. An exchange of one command whose caller
    // takes its reply `alone` keeps no list.
    struct Pending {
        std::size_t expected = 0;
        bool alone = false;
        Outcome* into = nullptr;
        Completion completion;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::milliseconds timeout{};
        RedisConnection::ExchangeFailed failed = nullptr;
        std::size_t dropped = 0;
    };

    // The room of the exchange whose reply comes `place`th from now, if it gave one.
    static RedisFlatArray* flat_target(void* context, std::size_t place) {
        Impl& self = *static_cast<Impl*>(context);
        if (self.pending_.empty()) return nullptr;
        // An exchange in the queue has a reply left: the next one is the oldest exchange's.
        if (place == 0) {
            Pending& p = self.pending_.front();
            return p.completion && p.alone ? p.into->flat : nullptr;
        }
        for (std::size_t i = 0; i < self.pending_.size(); ++i) {
            Pending& p = self.pending_[i];
            const std::size_t got = !p.completion ? p.dropped : p.alone ? 0 : p.into->replies.size();
            const std::size_t left = p.expected - got;
            if (place < left) return p.completion && p.alone ? p.into->flat : nullptr;
            place -= left;
        }
        return nullptr;
    }

    static void finish(Pending& p, const RedisError& error) {
        if (p.completion) {
            if (p.into->flat) p.into->flat->filled = false;
            p.into->error = error;
            std::move(p.completion)();
        } else if (p.failed) {
            p.failed(error);
        }
    }

    asio::awaitable<std::optional<RedisError>> connect_on_strand(RedisConfig config, std::vector<std::string> channels) {
        auto self = shared_from_this();
        const auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout;
        const std::string where = endpoint_text(config);
        // The limit's handler may run after this coroutine has ended: it owns what it touches.
        struct Attempt {
            explicit Attempt(const asio::any_io_executor& e) : resolver(e) {}
            tcp::resolver resolver;
            bool timed_out = false;
            bool finished = false;
        };
        auto attempt = std::make_shared<Attempt>(strand_);
        asio::steady_timer limit(strand_, deadline);
        limit.async_wait([self, attempt](const boost::system::error_code& ec) {
            if (ec || attempt->finished) return;
            attempt->timed_out = true;
            attempt->resolver.cancel();
            boost::system::error_code ignored;
            self->socket_.close(ignored);
        });
        const bool& timed_out = attempt->timed_out;
        auto timeout_error = [&] {
            return RedisError{Kind::Connect, fmt::format("timed out connecting to redis at {} after {} ms", where,
                                                         options_.connect_timeout.count())};
        };

        auto [rec, endpoints] = co_await attempt->resolver.async_resolve(config.host, std::to_string(config.port), use_tuple);
        if (timed_out) co_return finish_connect(timeout_error());
        if (rec) {
            co_return finish_connect(
                RedisError{Kind::Connect, fmt::format("failed to resolve redis host {}: {}", where, rec.message())});
        }
        auto [cec, endpoint] = co_await asio::async_connect(socket_, endpoints, use_tuple);
        (void)endpoint;
        if (timed_out) co_return finish_connect(timeout_error());
        if (cec) {
            co_return finish_connect(
                RedisError{Kind::Connect, fmt::format("failed to connect to redis at {}: {}", where, cec.message())});
        }
        boost::system::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        socket_.non_blocking(true, ignored);
        set_keepalive();
        open_.store(true, std::memory_order_release);
        start_read();

        // Handshake: AUTH and SELECT when the URL asks for them, then SUBSCRIBE for a subscriber.
        struct Step {
            const char* what;
            RedisCommand command;
        };
        std::vector<Step> steps;
        if (config.password) {
            RedisCommand auth("AUTH");
            if (config.username) auth.arg(*config.username);
            auth.arg(*config.password);
            steps.push_back({"redis authentication failed", std::move(auth)});
        }
        if (config.database != 0) steps.push_back({"redis SELECT failed", RedisCommand("SELECT").arg(config.database)});
        std::string payload;
        for (const auto& s : steps) append_command(payload, s.command);
        std::size_t expected = steps.size();
        if (!channels.empty()) {
            RedisCommand subscribe("SUBSCRIBE");
            for (const auto& c : channels) subscribe.arg(c);
            append_command(payload, subscribe);
            expected += channels.size();
        }
        if (expected != 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero()) left = std::chrono::milliseconds(1);
            Outcome out;
            co_await exchange({}, &payload, expected, left, std::chrono::steady_clock::now(), out);
            auto result = replies_of(out);
            if (timed_out || (!result && result.error().kind == Kind::Timeout)) co_return finish_connect(timeout_error());
            if (!result) {
                co_return finish_connect(RedisError{
                    Kind::Connect, fmt::format("redis connection to {} failed during the handshake: {}", where,
                                               result.error().message)});
            }
            const auto& replies = result.value();
            for (std::size_t i = 0; i < steps.size(); ++i) {
                if (const auto* e = replies[i].error()) {
                    co_return finish_connect(RedisError{Kind::Connect, fmt::format("{}: {}", steps[i].what, e->message)});
                }
            }
            for (std::size_t i = steps.size(); i < replies.size(); ++i) {
                const auto* items = replies[i].array();
                const auto* kind = items && !items->empty() ? (*items)[0].string() : nullptr;
                if (!kind || *kind != "subscribe") {
                    co_return finish_connect(RedisError{Kind::Connect, "redis SUBSCRIBE failed: " + replies[i].describe()});
                }
            }
        }
        attempt->finished = true;
        limit.cancel();
        co_return std::nullopt;
    }

    std::optional<RedisError> finish_connect(RedisError error) {
        fail(error);
        boost::system::error_code ignored;
        socket_.close(ignored);
        return error;
    }

    void set_keepalive() {
        // Notices a peer that vanished without closing (a subscriber may otherwise wait forever).
        boost::system::error_code ignored;
        socket_.set_option(asio::socket_base::keep_alive(true), ignored);
        int fd = socket_.native_handle();
        int idle = 60, interval = 10, count = 3;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }

    void enqueue(std::string& payload, std::span<const RedisCommand> commands, std::size_t replies, bool alone,
                 Outcome& into, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout,
                 Completion&& completion) {
        // An answer at once still leaves through the queue: on a one-thread connection this
        // runs inside the caller's own wait, which must not resume from within it.
        if (!is_open()) {
            into.error = RedisError{Kind::Closed, "redis connection is closed"};
            complete_later(std::move(completion));
            return;
        }
        if (replies == 0) {
            complete_later(std::move(completion));
            return;
        }
        add_pending(replies, alone, &into, std::move(completion), deadline, timeout, nullptr);
        if (!alone) into.replies.reserve(replies);
        queue(deadline, payload, commands);
    }

    // The same for an exchange whose replies are dropped; a closed connection is told to
    // `failed` at once (it resumes nobody).
    void enqueue_unread(std::string& payload, std::span<const RedisCommand> commands, std::size_t replies,
                        std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout,
                        RedisConnection::ExchangeFailed failed, std::string_view wire = {}) {
        if (!is_open()) {
            if (failed) failed(RedisError{Kind::Closed, "redis connection is closed"});
            return;
        }
        add_pending(replies, false, nullptr, Completion(), deadline, timeout, failed);
        queue(deadline, payload, commands, wire);
    }

    // An exchange joins the queue in the slot at its back, set part by part, with no entry
    // built and moved in.
    void add_pending(std::size_t replies, bool alone, Outcome* into, Completion&& completion,
                     std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout,
                     RedisConnection::ExchangeFailed failed) {
        Pending& p = pending_.push_back();
        if (completion) ++awaited_;
        p.expected = replies;
        p.alone = alone;
        p.into = into;
        p.completion = std::move(completion);
        p.deadline = deadline;
        p.timeout = timeout;
        p.failed = failed;
        p.dropped = 0;
        if (into && into->flat) into->flat->filled = false;
    }

    // The bytes of the exchange just queued join the output: its payload, its commands
    // already in wire form, then the commands to encode.
    void queue(std::chrono::steady_clock::time_point deadline, std::string& payload,
               std::span<const RedisCommand> commands, std::string_view wire = {}) {
        arm_timer(deadline);
        if (!payload.empty()) {
            if (out_.empty())
                out_.swap(payload);  // the payload's buffer becomes the output; the old one is freed with it
            else
                out_ += payload;
        }
        out_.append(wire);
        for (const RedisCommand& c : commands) append_command(out_, c);
        schedule_write();
    }

    void complete_later(Completion completion) {
        asio::post(strand_, [completion = std::move(completion)]() mutable { std::move(completion)(); });
    }

    // One write at a time, started once the handlers that are ready now have run (or, asked
    // for by callers the reader resumes, once the reader has handed on a read's replies):
    // what they add leaves together with it, and what callers add while it is under way
    // leaves together in the next one. An exchange queued when no other waits for its
    // replies leaves at once.
    void schedule_write() {
        if (writing_) return;
        writing_ = true;
        // Within the reader's turn the reader starts it at the turn's end, with no handler.
        if (in_read_turn_) {
            write_due_ = true;
            return;
        }
        // A connection on which no other caller waits for replies is not under load: there
        // are no commands of other callers to gather, and a handler would cost the context a
        // poll of its reactor before it ran.
        if (awaited_ <= 1) {
            write_out(true);
            return;
        }
        auto write = [self = shared_from_this()] { self->write_out(); };
        // A one-thread connection's context takes it without the conversions of a type-erased executor.
        if (home_)
            asio::post(home_->get_executor(), std::move(write));
        else
            asio::post(strand_, std::move(write));
    }

    // Hands the socket what it takes now (it is non-blocking) and waits only for the rest.
    // Called while an exchange is being queued (`queueing`), it leaves a write error to a
    // handler: no caller resumes inside its own wait.
    void write_out(bool queueing = false) {
        if (!is_open() || out_.empty()) {
            writing_ = false;
            return;
        }
        // The output goes to the socket from where it was gathered; only a rest the socket
        // does not take at once moves to a buffer of its own, while callers add to the next.
        boost::system::error_code ec;
        std::size_t sent = socket_.write_some(asio::buffer(out_), ec);
        if (ec && (ec == asio::error::would_block || ec == asio::error::try_again)) {
            sent = 0;
            ec = {};
        }
        if (ec) {
            writing_ = false;
            RedisError error{Kind::Io, "redis connection lost: " + ec.message()};
            if (queueing)
                asio::post(strand_, [self = shared_from_this(), error = std::move(error)]() mutable {
                    self->fail(std::move(error));
                });
            else
                fail(std::move(error));
            return;
        }
        if (sent == out_.size()) {
            out_.clear();
            writing_ = false;
            return;
        }
        writing_buffer_.clear();
        writing_buffer_.swap(out_);
        asio::async_write(socket_, asio::buffer(writing_buffer_.data() + sent, writing_buffer_.size() - sent),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              if (ec) {
                                  self->writing_ = false;
                                  self->fail(RedisError{Kind::Io, "redis connection lost: " + ec.message()});
                              } else {
                                  self->write_out();
                              }
                          });
    }

    // One timer serves every outstanding request: it is set for the earliest deadline, and
    // when it fires, a request past its deadline fails and the others wait for the next.
    void arm_timer(std::chrono::steady_clock::time_point deadline) {
        if (timer_armed_ && timer_at_ <= deadline) return;
        timer_armed_ = true;
        timer_at_ = deadline;
        timer_.expires_at(deadline);
        timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->on_timer();
        });
    }

    void on_timer() {
        timer_armed_ = false;
        if (pending_.empty()) return;
        const auto now = std::chrono::steady_clock::now();
        std::size_t earliest = 0;
        for (std::size_t i = 1; i < pending_.size(); ++i)
            if (pending_[i].deadline < pending_[earliest].deadline) earliest = i;
        if (pending_[earliest].deadline > now) {
            arm_timer(pending_[earliest].deadline);
            return;
        }
        Pending expired = pending_.take(earliest);
        if (expired.completion) --awaited_;
        finish(expired, RedisError{Kind::Timeout, fmt::format("redis command timed out after {} ms",
                                                              expired.timeout.count())});
        // The late reply would be taken for the next request's: the connection is finished.
        timed_out_at_ = now;
        timed_out_.store(true, std::memory_order_release);
        fail(RedisError{Kind::Io, "redis connection closed after a command timed out"});
    }

    // The reader: one read at a time, each the socket's own asynchronous read, tried at once
    // and then queued for readiness (the socket's registration with the poller stays as it
    // is, which a wait for readiness (`async_wait`) would change on every wait, one system
    // call each). A plain completion handler, not a coroutine: a read's turn resumes no frame
    // of its own. The handler keeps the connection alive until the reads end.
    void start_read() {
        socket_.async_read_some(asio::buffer(read_buffer_),
                                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                    if (self->on_read(ec, n)) self->start_read();
                                });
    }

    // Hands on the replies of a read; whether to read on.
    bool on_read(const boost::system::error_code& ec, std::size_t n) {
        if (ec) {
            fail(RedisError{Kind::Io, "redis connection lost: " + ec.message()});
            return false;
        }
        if (!reader_.feed(read_buffer_.data(), n)) {
            fail(RedisError{Kind::Protocol, "redis protocol error: " + reader_.error()});
            return false;
        }
        // Callers resumed by these replies queue their next commands here; they leave in
        // one write once every reply of the read has been handed on.
        in_read_turn_ = true;
        for (RedisReply& reply : reader_.ready()) {
            if (!is_open()) break;
            on_reply(std::move(reply));
        }
        reader_.clear_ready();
        in_read_turn_ = false;
        if (write_due_) {
            write_due_ = false;
            write_out();
        }
        if (!is_open()) return false;
        // What follows the whole replies: bytes that are not RESP fail the connection.
        if (auto rest = reader_.next(); !rest) {
            fail(std::move(rest).error());
            return false;
        }
        return is_open();
    }

    void on_reply(RedisReply&& reply) {
        if (subscriber_ && deliver_message(reply)) return;
        if (pending_.empty()) {
            fail(RedisError{Kind::Protocol, "redis protocol error: reply without a request"});
            return;
        }
        auto& front = pending_.front();
        if (!front.completion) {
            if (++front.dropped == front.expected) pending_.pop_front();
            return;
        }
        // The exchange leaves the queue before its task resumes, which may queue others.
        if (front.alone) {
            front.into->reply = std::move(reply);
        } else {
            front.into->replies.push_back(std::move(reply));
            if (front.into->replies.size() < front.expected) return;
        }
        Completion completion = std::move(front.completion);
        pending_.pop_front();
        --awaited_;
        std::move(completion)();
    }

    // A published message ("message", channel, payload) goes to the message stream.
    bool deliver_message(const RedisReply& reply) {
        const auto* items = reply.array();
        if (!items || items->size() != 3) return false;
        const auto* kind = (*items)[0].string();
        const auto* channel = (*items)[1].string();
        const auto* payload = (*items)[2].string();
        if (!kind || *kind != "message" || !channel || !payload) return false;
        RedisMessage message{*channel, *payload};
        if (message_waiter_) {
            auto waiter = std::move(*message_waiter_);
            message_waiter_.reset();
            std::move(waiter)(MessageOutcome{std::nullopt, std::move(message)});
            return true;
        }
        if (messages_.size() == kMaxQueuedMessages) messages_.pop_front();
        messages_.push_back(std::move(message));
        return true;
    }

    void wait_message(MessageCompletion completion) {
        if (!messages_.empty()) {
            RedisMessage m = std::move(messages_.front());
            messages_.pop_front();
            std::move(completion)(MessageOutcome{std::nullopt, std::move(m)});
        } else if (!is_open()) {
            std::move(completion)(MessageOutcome{closed_reason_, {}});
        } else if (message_waiter_) {
            std::move(completion)(MessageOutcome{RedisError{Kind::Protocol, "another task is already waiting for a redis message"}, {}});
        } else {
            message_waiter_ = std::move(completion);
        }
    }

    void cancel_message_wait() {
        if (!message_waiter_) return;
        auto waiter = std::move(*message_waiter_);
        message_waiter_.reset();
        std::move(waiter)(MessageOutcome{RedisError{Kind::Closed, "wait for a redis message was cancelled"}, {}});
    }

    // Closes the connection for good and fails everything outstanding with `error`.
    void fail(RedisError error) {
        if (open_.exchange(false, std::memory_order_acq_rel) || !closed_reason_) closed_reason_ = error;
        boost::system::error_code ignored;
        socket_.close(ignored);
        auto pending = std::exchange(pending_, {});
        awaited_ = 0;
        timer_.cancel();
        timer_armed_ = false;
        for (std::size_t i = 0; i < pending.size(); ++i) finish(pending[i], error);
        if (message_waiter_) {
            auto waiter = std::move(*message_waiter_);
            message_waiter_.reset();
            std::move(waiter)(MessageOutcome{*closed_reason_, {}});
        }
    }

    asio::io_context* const home_;
    // The strand of the executor given to `open`, or that executor itself for a one-thread
    // context, on which everything below is touched.
    const asio::any_io_executor strand_;
    tcp::socket socket_;
    RedisOptions options_;
    const bool subscriber_;
    std::atomic<bool> open_{false};
    std::chrono::steady_clock::time_point timed_out_at_{};  // written once, before `timed_out_`
    std::atomic<bool> timed_out_{false};
    std::optional<RedisError> closed_reason_;
    RedisReplyReader reader_;
    std::array<char, 16384> read_buffer_;
    Ring<Pending> pending_;
    std::size_t awaited_ = 0;  // exchanges in `pending_` whose caller waits for them
    asio::steady_timer timer_{strand_};
    bool timer_armed_ = false;
    std::chrono::steady_clock::time_point timer_at_;
    std::string out_;
    std::string writing_buffer_;
    bool writing_ = false;
    bool in_read_turn_ = false;  // the reader is handing on the replies of a read
    bool write_due_ = false;     // a write was asked for in that turn
    std::deque<RedisMessage> messages_;
    std::optional<MessageCompletion> message_waiter_;
};

// Closes the connection when the last handle goes; the I/O loops keep the Impl itself alive
// until they have ended.
struct RedisConnection::Owner {
    explicit Owner(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { impl->close(); }
    const std::shared_ptr<Impl> impl;
};

namespace {
RedisError closed_handle() { return RedisError{Kind::Closed, "redis connection is closed"}; }

}  // namespace

asio::awaitable<RedisResult<RedisConnection>> RedisConnection::open(asio::any_io_executor executor, RedisConfig config,
                                                                    RedisOptions options) {
    auto impl = std::make_shared<Impl>(std::move(executor), options, false);
    if (auto error = co_await impl->start(std::move(config), {})) co_return std::move(*error);
    co_return RedisConnection(std::make_shared<Owner>(std::move(impl)));
}

bool RedisConnection::is_open() const { return owner_ && owner_->impl->is_open(); }

std::optional<std::chrono::steady_clock::time_point> RedisConnection::timed_out_at() const {
    if (!owner_) return std::nullopt;
    return owner_->impl->timed_out_at();
}

void RedisConnection::close() const {
    if (owner_) owner_->impl->close();
}

asio::awaitable<RedisResult<RedisReply>> RedisConnection::command(RedisCommand command, Timeout timeout) const {
    if (!owner_) co_return closed_handle();
    const auto asked = std::chrono::steady_clock::now();
    auto impl = owner_->impl;
    Outcome out;
    co_await impl->exchange({&command, 1}, nullptr, 1, timeout.value_or(impl->options().command_timeout), asked, out,
                            true);
    if (out.error) co_return std::move(*out.error);
    if (const auto* e = out.reply.error()) co_return RedisError{Kind::Server, e->message};
    co_return std::move(out.reply);
}

RedisConnection::InPlace RedisConnection::command_in_place(const RedisCommand& command, RedisOutcome& into,
                                                            Timeout timeout) const {
    InPlace op;
    // The caller's handle keeps the connection alive until the wait ends.
    op.impl = owner_ ? owner_->impl.get() : nullptr;
    op.command = &command;
    op.into = &into;
    op.timeout = op.impl ? timeout.value_or(op.impl->options().command_timeout) : std::chrono::milliseconds(0);
    op.asked = std::chrono::steady_clock::now();
    return op;
}

void RedisConnection::InPlace::Start::operator()(RedisAwaitHandler handler) const {
    if (!op.impl) {
        // Answered at once, resuming the caller from the queue, not from within its wait.
        op.into->error = closed_handle();
        auto executor = handler.get_executor();
        asio::post(executor, std::move(handler));
        return;
    }
    op.impl->start_exchange(std::move(handler), {op.command, 1}, nullptr, 1, op.timeout, op.asked, *op.into, true);
}

asio::awaitable<RedisResult<std::vector<RedisReply>>> RedisConnection::pipeline(std::vector<RedisCommand> commands,
                                                                                Timeout timeout) const {
    if (!owner_) co_return closed_handle();
    if (commands.empty()) co_return std::vector<RedisReply>{};
    const auto asked = std::chrono::steady_clock::now();
    auto impl = owner_->impl;
    Outcome out;
    co_await impl->exchange(commands, nullptr, commands.size(), timeout.value_or(impl->options().command_timeout), asked,
                            out);
    co_return Impl::replies_of(out);
}

asio::awaitable<RedisResult<std::vector<RedisReply>>> RedisConnection::pipeline(std::string wire, std::size_t commands,
                                                                                Timeout timeout) const {
    if (!owner_) co_return closed_handle();
    if (commands == 0) co_return std::vector<RedisReply>{};
    const auto asked = std::chrono::steady_clock::now();
    auto impl = owner_->impl;
    Outcome out;
    co_await impl->exchange({}, &wire, commands, timeout.value_or(impl->options().command_timeout), asked, out);
    co_return Impl::replies_of(out);
}

void RedisConnection::pipeline_unread(std::span<const RedisCommand> commands, ExchangeFailed failed,
                                      Timeout timeout) const {
    if (!owner_) {
        if (failed) failed(closed_handle());
        return;
    }
    if (commands.empty()) return;
    const auto asked = std::chrono::steady_clock::now();
    auto& impl = owner_->impl;
    impl->unread_exchange(commands, timeout.value_or(impl->options().command_timeout), asked, failed);
}

void RedisConnection::pipeline_unread(std::string_view wire, std::size_t commands, ExchangeFailed failed,
                                      Timeout timeout) const {
    if (!owner_) {
        if (failed) failed(closed_handle());
        return;
    }
    if (commands == 0) return;
    const auto asked = std::chrono::steady_clock::now();
    auto& impl = owner_->impl;
    impl->unread_exchange(wire, commands, timeout.value_or(impl->options().command_timeout), asked, failed);
}

asio::awaitable<RedisResult<std::vector<RedisReply>>> RedisConnection::transaction(std::vector<RedisCommand> commands,
                                                                                   Timeout timeout) const {
    if (!owner_) co_return closed_handle();
    const auto asked = std::chrono::steady_clock::now();
    auto impl = owner_->impl;
    std::string payload;
    append_command(payload, RedisCommand("MULTI"));
    for (const auto& c : commands) append_command(payload, c);
    append_command(payload, RedisCommand("EXEC"));
    Outcome out;
    co_await impl->exchange({}, &payload, commands.size() + 2, timeout.value_or(impl->options().command_timeout), asked,
                            out);
    auto result = Impl::replies_of(out);
    if (!result) co_return std::move(result).error();
    auto& replies = result.value();
    if (const auto* e = replies.front().error()) co_return RedisError{Kind::Server, e->message};
    RedisReply& exec = replies.back();
    if (const auto* e = exec.error()) co_return RedisError{Kind::Server, e->message};
    if (exec.is_nil()) co_return RedisError{Kind::Aborted, "redis transaction aborted"};
    auto* items = std::get_if<RedisArray>(&exec.value);
    if (!items || items->size() != commands.size()) {
        co_return RedisError{Kind::Protocol, "redis protocol error: unexpected EXEC reply " + exec.describe()};
    }
    co_return std::move(*items);
}

RedisSubscriber::RedisSubscriber(std::shared_ptr<RedisConnection::Impl> impl) : impl_(std::move(impl)) {}
RedisSubscriber::RedisSubscriber(RedisSubscriber&&) noexcept = default;
RedisSubscriber::~RedisSubscriber() { close(); }

asio::awaitable<RedisResult<RedisSubscriber>> RedisSubscriber::open(asio::any_io_executor executor, RedisConfig config,
                                                                    std::vector<std::string> channels,
                                                                    RedisOptions options) {
    if (channels.empty()) co_return RedisError{Kind::Connect, "redis SUBSCRIBE needs at least one channel"};
    auto impl = std::make_shared<RedisConnection::Impl>(std::move(executor), options, true);
    if (auto error = co_await impl->start(std::move(config), std::move(channels))) co_return std::move(*error);
    co_return RedisSubscriber(std::move(impl));
}

asio::awaitable<RedisResult<RedisMessage>> RedisSubscriber::next_message() {
    if (!impl_) co_return closed_handle();
    MessageOutcome out = co_await impl_->async_next_message(asio::use_awaitable);
    if (out.error) co_return std::move(*out.error);
    co_return std::move(out.message);
}

bool RedisSubscriber::is_open() const { return impl_ && impl_->is_open(); }

void RedisSubscriber::close() {
    if (impl_) impl_->close();
}

}  // namespace zarvex::net
