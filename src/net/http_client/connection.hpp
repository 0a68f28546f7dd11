#pragma once
// Internal: one upstream connection and the per-worker pool of idle ones.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace zarvex::net {

struct Connection;

// The bound on the wait for a response's next body byte: one timer per connection, armed when
// a body read starts and it is not already running, re-armed only when it fires before the
// pending read has waited the bound (that read began after the one it was armed for). A read
// thus costs a clock reading, not a timer operation. Pauses while no read is pending (a slow
// reader) do not count.
struct BodyIdleWatch {
    BodyIdleWatch(const boost::asio::any_io_executor& ex, Connection& c) : timer(ex), conn(c) {}
    boost::asio::steady_timer timer;
    Connection& conn;  // the owner, which holds the only strong reference
    std::chrono::milliseconds bound{0};
    std::chrono::steady_clock::time_point read_since{};
    std::uint64_t generation = 0;  // a wait armed for an earlier generation is stale
    bool reading = false;
    bool armed = false;
    bool expired = false;  // the pending read was cancelled for the bound
};

struct Connection {
    // Room for a typical answer (head and body of a chat reply, a burst of stream events)
    // in one read; Beast reads no more than the buffer's free capacity at a time.
    static constexpr std::size_t read_reserve = 16 * 1024;
    // A connection back in the pool for less than this is taken without asking the kernel
    // whether the peer closed it: a peer that closes an idle connection does so after
    // seconds, and the check costs a system call per request under load.
    static constexpr std::chrono::milliseconds liveness_gap{100};

    explicit Connection(const boost::asio::any_io_executor& ex) {
        plain.emplace(ex);
        buffer.reserve(read_reserve);
    }

    // Exactly one of the two is engaged: the plain stream until a TLS handshake moves it
    // into `tls`.
    std::optional<boost::beast::tcp_stream> plain;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls;
    boost::beast::flat_buffer buffer;
    std::shared_ptr<boost::asio::ssl::context> tls_context;  // outlives the stream
    std::string key;
    std::string out;  // the request head being sent (its capacity is kept for the next one)
    std::chrono::steady_clock::time_point idle_since{};
    std::shared_ptr<BodyIdleWatch> body_watch;  // made by the first body read under a bound

    boost::beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }
    // A pooled connection is fit for a new request when the peer has neither closed it nor
    // sent anything unasked (checked without blocking or consuming, once it has been idle
    // for `liveness_gap`).
    bool fit_for_reuse(std::chrono::steady_clock::time_point now);
    void close();
};

// The idle connections of one worker. Used only from that worker's thread: no locks.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    explicit ConnectionPool(const boost::asio::any_io_executor& ex) : timer_(ex) {}

    // The most recently used fit connection for the key, or null. With a connection, `now`
    // holds the clock reading it was checked against, which the caller may use for its own
    // deadline.
    std::unique_ptr<Connection> take(const std::string& key, std::chrono::steady_clock::time_point& now);
    void put(std::unique_ptr<Connection> conn, std::chrono::milliseconds idle_timeout, std::size_t max_idle);
    std::size_t idle_count() const;
    void shutdown();
    bool closed() const { return closed_; }

private:
    struct Idle {
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::time_point expires;
    };
    void arm();
    void sweep();
    // The idle list of `key`, made when absent. A worker mostly serves one key over and over:
    // the list it found last is taken again without hashing the key.
    std::deque<Idle>& list_of(const std::string& key);

    std::unordered_map<std::string, std::deque<Idle>> idle_;
    // The key of the list found last (node addresses stay while a node does) and that list;
    // null once the sweep or the shutdown may have dropped it.
    const std::string* last_key_ = nullptr;
    std::deque<Idle>* last_list_ = nullptr;
    boost::asio::steady_timer timer_;
    std::optional<std::chrono::steady_clock::time_point> armed_for_;
    bool closed_ = false;
};

// The pool of the io_context (or other execution context) behind an executor. Each thread
// keeps the last one it was given, so a worker asking for its own pool takes no lock.
std::shared_ptr<ConnectionPool> pool_for_executor(const boost::asio::any_io_executor& ex);

}  // namespace zarvex::net
