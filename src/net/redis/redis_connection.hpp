#pragma once
// Asynchronous Redis connections on Asio: a multiplexed command connection with pipelining
// and MULTI/EXEC transactions, and a subscriber connection with a message stream.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/redis/redis_reply.hpp"
#include "net/redis/redis_url.hpp"

namespace zarvex::net {

namespace asio = boost::asio;

struct RedisOptions {
    // Limit on opening a connection: name resolution, TCP connect, AUTH, SELECT (and SUBSCRIBE).
    std::chrono::milliseconds connect_timeout{1000};
    // Default limit on the reply of one command, pipeline or transaction.
    std::chrono::milliseconds command_timeout{500};
    // The io_context of the executor given to `open` is run by one thread. The connection
    // then does its I/O on that context without a strand, and a caller on that thread hands
    // over its commands without a hop. Never set it for a context that several threads run.
    bool one_thread = false;
};

// What an exchange leaves in its caller's frame before the caller resumes: the failure of
// the exchange, or its replies (error replies as they came): one alone in `reply` for a
// command awaited in place, else one per command in `replies`. A command awaited in place
// whose caller gives a room in `flat` (kept in its frame until the wait ends) has a reply of
// that room's shape read there instead, `reply` left nil; the room's `filled` says which,
// and counts only when there is no `error`.
struct RedisOutcome {
    std::optional<RedisError> error;
    std::vector<RedisReply> replies;
    RedisReply reply;
    RedisFlatArray* flat = nullptr;
};

// A handle to one TCP connection on which any number of tasks, on any executors, send
// commands at the same time. Requests are written back to back and replies matched in
// order. Copies share the connection; it is closed when the last copy goes away or on
// `close()`. A connection that breaks, or on which a request times out (its reply can no
// longer be matched safely), is closed for good and every outstanding request fails;
// `is_open()` then answers false and the owner opens a new one.
class RedisConnection {
public:
    using Timeout = std::optional<std::chrono::milliseconds>;

    // Opens a connection whose I/O runs on a strand of `executor`.
    static asio::awaitable<RedisResult<RedisConnection>> open(asio::any_io_executor executor, RedisConfig config,
                                                              RedisOptions options = {});

    bool is_open() const;
    // When a request on it got no reply within its limit (it is then closed too): the
    // server may be stalled rather than gone. None while that has not happened.
    std::optional<std::chrono::steady_clock::time_point> timed_out_at() const;

    // One command. An error reply is returned as a Server failure.
    asio::awaitable<RedisResult<RedisReply>> command(RedisCommand command, Timeout timeout = std::nullopt) const;
    // The same for a caller that keeps `command` and `into` in its own frame until the wait
    // ends. The outcome is left in `into`: `error` for a failed exchange, else `reply`, an
    // error reply as it came. What it returns is to be awaited at once (`co_await`, in a
    // coroutine of the default executor); it is awaited as an operation, with no coroutine
    // frame for the wait.
    class InPlace;
    InPlace command_in_place(const RedisCommand& command, RedisOutcome& into, Timeout timeout = std::nullopt) const;
    // Several commands in one write; one reply per command, error replies included. The limit
    // covers the whole pipeline. An empty pipeline succeeds at once.
    asio::awaitable<RedisResult<std::vector<RedisReply>>> pipeline(std::vector<RedisCommand> commands,
                                                                   Timeout timeout = std::nullopt) const;
    // The same for `commands` commands already in their wire form (as `append_command`
    // writes them), for a caller that writes many into one text.
    asio::awaitable<RedisResult<std::vector<RedisReply>>> pipeline(std::string wire, std::size_t commands,
                                                                   Timeout timeout = std::nullopt) const;
    // The same without waiting, for writes whose replies nobody reads: the commands are queued
    // on the connection before this returns (a request made after it is answered after them),
    // and each reply, an error reply too, is dropped as it arrives; nothing is kept for the
    // caller. Only a failed exchange (closed, broken, timed out) is told, to `failed`, on the
    // connection's thread (at once on a closed handle).
    using ExchangeFailed = void (*)(const RedisError&);
    void pipeline_unread(std::span<const RedisCommand> commands, ExchangeFailed failed,
                         Timeout timeout = std::nullopt) const;
    // The same for `commands` commands already in their wire form (as `append_command` writes
    // them), for a caller that keeps the bytes of a write it repeats.
    void pipeline_unread(std::string_view wire, std::size_t commands, ExchangeFailed failed,
                         Timeout timeout = std::nullopt) const;
    // MULTI, the commands, EXEC in one write; the replies of EXEC, one per command. A command
    // refused while queueing fails the whole transaction (Server); EXEC answering nil is Aborted.
    asio::awaitable<RedisResult<std::vector<RedisReply>>> transaction(std::vector<RedisCommand> commands,
                                                                      Timeout timeout = std::nullopt) const;

    void close() const;

    class Impl;

private:
    struct Owner;
    explicit RedisConnection(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Owner> owner_;
};

// The handler of a coroutine awaiting an exchange as an operation.
using RedisAwaitHandler = asio::detail::awaitable_async_op_handler<void(), asio::any_io_executor>;

class RedisConnection::InPlace {
public:
    template <asio::completion_token_for<void()> Token>
    auto operator()(Token&& token) const {
        return asio::async_initiate<Token, void()>(Start{*this}, token);
    }

private:
    friend class RedisConnection;
    struct Start {
        const InPlace& op;
        void operator()(RedisAwaitHandler handler) const;
    };
    Impl* impl;  // none on a closed handle
    const RedisCommand* command;
    RedisOutcome* into;
    std::chrono::milliseconds timeout;
    std::chrono::steady_clock::time_point asked;
};

struct RedisMessage {
    std::string channel;
    std::string payload;
};

// A connection of its own in subscriber mode. Messages that arrive before they are asked
// for are kept, up to 1024 (the oldest are dropped beyond that).
class RedisSubscriber {
public:
    // Opens a connection and subscribes to `channels` (at least one); the confirmations
    // count towards the connect limit.
    static asio::awaitable<RedisResult<RedisSubscriber>> open(asio::any_io_executor executor, RedisConfig config,
                                                              std::vector<std::string> channels,
                                                              RedisOptions options = {});

    RedisSubscriber(RedisSubscriber&&) noexcept;
    ~RedisSubscriber();

    // The next message; fails once the connection is lost or closed. One waiter at a time.
    // Cancelling the awaiting task (per-operation cancellation) ends the wait with a Closed
    // failure and leaves the subscription open.
    asio::awaitable<RedisResult<RedisMessage>> next_message();

    bool is_open() const;
    void close();

private:
    explicit RedisSubscriber(std::shared_ptr<RedisConnection::Impl> impl);
    std::shared_ptr<RedisConnection::Impl> impl_;
};

}  // namespace zarvex::net
