#pragma once
// A server on a free loopback port with its own runtime, and a blocking raw client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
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

// Holds handlers until the test opens it. A handler awaits `pass()`; `open()`, from any
// thread, lets the waiting ones and every later one through. A waiter resumes by a post to
// its own executor, so after whatever was posted there before the gate opened (a server's
// stop, say). A waiter cancelled before the gate opens unwinds with the cancellation.
class Gate {
public:
    boost::asio::awaitable<void> pass() {
        auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                 boost::asio::steady_timer::time_point::max());
        {
            std::lock_guard lock(mutex_);
            if (open_) co_return;
            waiting_.push_back(timer);
        }
        boost::system::error_code ec;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        std::lock_guard lock(mutex_);
        if (!open_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        for (auto& w : waiting_) {
            if (auto t = w.lock()) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
        }
        waiting_.clear();
    }

private:
    std::mutex mutex_;
    bool open_ = false;
    // Owned by the waiters' frames, which may go first (a cancelled handler, a runtime gone).
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiting_;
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

// Waits until a producer's count stops growing (no change over a quarter of a second) while
// `pass_time` leaves the client as it is (sleeping, or pumping a connection without reading
// on); false when it keeps growing. For a producer that must wait for a reader.
template <class T>
bool stops_growing(const std::atomic<T>& produced,
                   const std::function<void(std::chrono::milliseconds)>& pass_time =
                       [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {
    T last = produced.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        pass_time(std::chrono::milliseconds(250));
        const T now = produced.load();
        if (now > 0 && now == last) return true;
        last = now;
    }
    return false;
}

}  // namespace zarvex::net::http::testing
