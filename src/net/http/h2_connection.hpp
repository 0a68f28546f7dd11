#pragma once
// HTTP/2 over plain TCP (h2c with prior knowledge) on a connection of the server whose first
// bytes were the client preface. nghttp2 does the framing, HPACK and flow control; each
// stream runs the router in a task of its own with the same `Request` and `Response` as
// HTTP/1.1 (internal to the server).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http/response.hpp"

struct nghttp2_session;

namespace zarvex::net::http::detail {

struct ServerState;
struct WorkerState;
struct H2Stream;

// What an HTTP/2 client sends first.
inline constexpr std::string_view h2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class H2Connection final : public std::enable_shared_from_this<H2Connection> {
public:
    H2Connection(std::shared_ptr<ServerState> server, std::shared_ptr<WorkerState> worker,
                 boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint remote);
    ~H2Connection();
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    // Serves the connection until it ends; `received` holds the bytes read so far (the
    // preface first). Stream tasks may outlive it briefly while their cancellation unwinds.
    boost::asio::awaitable<void> run(const std::string& received);

    // Once a second on the worker's thread: timeouts and the frame budgets.
    void on_sweep(std::uint64_t tick);
    // Graceful stop: GOAWAY, open streams answered, then the connection closes.
    void on_stop();

private:
    friend struct H2Callbacks;
    friend struct H2Stream;

    bool feed(const char* data, std::size_t size);
    void schedule_flush();
    void flush_now();
    void close_now();
    void start_stream(const std::shared_ptr<H2Stream>& s);
    bool spend(std::uint32_t& tokens);
    void too_many_frames();
    static boost::asio::awaitable<void> serve_stream(std::shared_ptr<H2Connection> self, std::shared_ptr<H2Stream> s);
    boost::asio::awaitable<void> respond(H2Stream& s, bool head_request, Response& res);
    boost::asio::awaitable<void> serve_loop(const std::string& received);

    std::shared_ptr<ServerState> server_;
    std::shared_ptr<WorkerState> worker_;
    boost::asio::ip::tcp::socket sock_;
    boost::asio::ip::tcp::endpoint remote_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    std::string out_;          // frames taken from the session, not yet written
    std::size_t out_pos_ = 0;  // bytes of `out_` already written
    bool writing_ = false;     // waiting for the socket to take more
    bool flush_posted_ = false;
    bool dead_ = false;
    bool finishing_ = false;  // nothing more is read; the connection closes once written
    std::size_t live_tasks_ = 0;  // stream tasks not yet finished (reset ones included)
    std::uint64_t idle_since_ = 0;
    std::uint64_t write_since_ = 0;
    std::uint32_t settings_tokens_ = 0;
    std::uint32_t ping_tokens_ = 0;
    std::uint32_t reset_tokens_ = 0;
    boost::asio::steady_timer closed_;  // woken when the connection is closed
};

}  // namespace zarvex::net::http::detail
