#pragma once
// State the server shares between its acceptors, its HTTP/1.1 connections and its HTTP/2
// connections (internal to the server).

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http/router.hpp"
#include "net/http/server.hpp"

namespace zarvex::net::http::detail {

class Connection;

// The "date" header value, formatted once per second per thread. The text holds until the
// thread dates another second: callers copy it before they suspend.
std::string_view http_date();

inline bool status_has_no_body(unsigned code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

struct WorkerState {
    boost::asio::io_context* ctx = nullptr;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::list<Connection*> connections;
    // The connections given to this worker and not yet ended, those on their way to it
    // included; read by the other workers' acceptors to spread new connections.
    std::atomic<std::size_t> load{0};
    bool stopping = false;
    std::uint64_t tick = 0;  // seconds since the server started, advanced by the sweep
    std::unique_ptr<boost::asio::steady_timer> sweep_timer;

    void stop() {
        stopping = true;
        boost::system::error_code ec;
        if (acceptor) acceptor->close(ec);
        if (sweep_timer) sweep_timer->cancel();
    }
};

struct ServerState {
    Router router;
    ServerOptions options;
    std::vector<std::shared_ptr<WorkerState>> workers;
    boost::asio::ip::tcp::endpoint local;
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> stop_requested{false};
};

}  // namespace zarvex::net::http::detail
