#pragma once
// The HTTP/1.1 and HTTP/2 (h2c) server: one SO_REUSEPORT acceptor per runtime worker (the port refused
// when another process already serves it), a coroutine per connection, requests served in order (keep-alive and pipelining), handlers cancelled
// when their client goes away, graceful stop on the runtime's stop signal.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "core/result.hpp"
#include "net/http/request_parser.hpp"
#include "net/http/router.hpp"
#include "net/runtime/runtime.hpp"

namespace zarvex::net::http {

// How many frames of one kind a client may send: a bucket of `burst` frames, refilled by
// `per_second` each second. A client that empties it is sent GOAWAY and disconnected.
struct FrameBudget {
    std::uint32_t burst = 0;
    std::uint32_t per_second = 0;
};

// HTTP/2 (h2c with prior knowledge, on the same listener as HTTP/1.1).
struct Http2Options {
    bool enabled = true;
    // Streams a client may have open at once (more are refused).
    std::uint32_t max_concurrent_streams = 100;
    // The receive window of each stream: request-body bytes a client may send before the
    // handler reads them.
    std::uint32_t stream_window = 64 * 1024;
    // The receive window of the connection.
    std::uint32_t connection_window = 1024 * 1024;
    // Response bytes buffered per stream ahead of what the client's window lets out; a
    // streamed body's producer is asked for more only below this.
    std::size_t stream_buffer = 64 * 1024;
    FrameBudget settings{100, 10};
    FrameBudget ping{100, 10};
    FrameBudget reset{1000, 100};
};

struct ServerOptions {
    std::size_t header_limit = 64 * 1024;  // request line and headers; more gives 431
    // Bytes of a body the handler did not read that are discarded to keep the
    // connection; a longer unread body closes the connection after the answer.
    std::size_t max_drain = 256 * 1024;
    int backlog = 1024;
    // A connection waiting this long for a complete request head (idle keep-alive time
    // included) is closed; zero disables the check. Checked once a second, as are the
    // two idle timeouts below.
    std::chrono::seconds header_timeout{30};
    // Reading a request body, this long without a byte fails the read and closes.
    std::chrono::seconds body_timeout{30};
    // Writing an answer, this long without the client taking a byte closes the
    // connection (and ends a streamed body's producer).
    std::chrono::seconds write_timeout{30};
    // HTTP/2 on the same port; the timeouts above apply to it too (header_timeout to an
    // idle connection and to a header block left unfinished, body_timeout per stream,
    // write_timeout to the socket and to a stream whose client stopped taking data).
    Http2Options http2;
};

namespace detail {

// What takes a connection over after a 101 answer (a WebSocket session, for one).
class UpgradeAction {
public:
    virtual ~UpgradeAction() = default;
    // `answer_headers` are the headers of the 101 response as the layers left them.
    virtual void start(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffered, UpgradeHead head,
                       Fields answer_headers) = 0;
};

struct ServerState;

}  // namespace detail

class Server {
public:
    Server(Runtime& runtime, Router router, ServerOptions options = {});
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds one acceptor per worker. Port 0 picks a free port, shared by all acceptors. A
    // port that another socket already listens on is refused ("address in use") rather
    // than shared.
    core::Result<void> listen(const boost::asio::ip::tcp::endpoint& endpoint);
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Starts accepting; the runtime's stop signal stops the server gracefully.
    void start();
    // Graceful stop: no new connections, idle ones closed, requests in flight answered
    // (with "connection: close") before their connections close.
    void stop();

    // Open connections (upgraded ones no longer count).
    std::size_t connection_count() const;

private:
    Runtime& runtime_;
    std::shared_ptr<detail::ServerState> state_;
};

}  // namespace zarvex::net::http
