#pragma once
// A server on a free loopback port with its own runtime, and a blocking raw client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/http/server.hpp"

namespace zarvex::net::http::testing {

using boost::asio::ip::tcp;
namespace bhttp = boost::beast::http;

class TestServer {
public:
    explicit TestServer(Router router, RuntimeOptions opts = small_runtime(), ServerOptions sopts = {})
        : runtime_(opts), server_(std::make_unique<Server>(runtime_, std::move(router), sopts)) {
        auto r = server_->listen(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        if (!r) throw std::runtime_error("listen failed: " + r.error().display());
        server_->start();
        runtime_.start();
    }
    ~TestServer() { shutdown(); }

    static RuntimeOptions small_runtime() {
        RuntimeOptions o;
        o.workers = 2;
        o.blocking_threads = 1;
        o.shutdown_grace = std::chrono::milliseconds(3000);
        return o;
    }

    void shutdown() {
        if (done_) return;
        done_ = true;
        runtime_.request_stop();
        runtime_.wait();
    }

    unsigned short port() const { return server_->local_endpoint().port(); }
    Runtime& runtime() { return runtime_; }
    Server& server() { return *server_; }

private:
    Runtime runtime_;
    std::unique_ptr<Server> server_;
    bool done_ = false;
};

// A blocking client connection.
class Client {
public:
    explicit Client(unsigned short port) : sock_(ctx_) {
        sock_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }

    void send(std::string_view bytes) { boost::asio::write(sock_, boost::asio::buffer(bytes)); }

    // Reads one response; `head` for an answer to HEAD (no body follows).
    bhttp::response<bhttp::string_body> read(bool head = false) {
        bhttp::response_parser<bhttp::string_body> p;
        p.body_limit(boost::none);
        if (head) p.skip(true);
        bhttp::read(sock_, buf_, p);
        return p.release();
    }

    bhttp::response<bhttp::string_body> request(std::string_view bytes, bool head = false) {
        send(bytes);
        return read(head);
    }

    // True when the server closed the connection (reads EOF) within the timeout.
    bool closed_by_peer() {
        if (buf_.size() > 0) return false;
        char c;
        boost::system::error_code ec;
        sock_.read_some(boost::asio::buffer(&c, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

    tcp::socket& socket() { return sock_; }
    boost::beast::flat_buffer& buffer() { return buf_; }
    void close() {
        boost::system::error_code ec;
        sock_.close(ec);
    }

private:
    boost::asio::io_context ctx_;
    tcp::socket sock_;
    boost::beast::flat_buffer buf_;
};

inline std::string get(std::string_view target, std::string_view extra = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

inline boost::asio::awaitable<Response> ready(Response r) { co_return r; }

// Answers with the request body (or its refusal).
inline boost::asio::awaitable<Response> echo_body(Request& req) {
    auto body = co_await req.read_body();
    if (!body) co_return body_error_response(body.error());
    co_return Response::text(Status::ok, *body);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

// Counts its destructions (a handler's RAII guard, a producer's state).
struct Guard {
    std::atomic<int>* count;
    explicit Guard(std::atomic<int>* c) : count(c) {}
    Guard(const Guard&) = delete;
    ~Guard() { count->fetch_add(1); }
};

// Waits (polling) until `pred` holds or the timeout passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace zarvex::net::http::testing
