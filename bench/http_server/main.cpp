// A server with a few plain routes, for load tests: http_server_bench PORT [WORKERS]
// Until SIGINT or SIGTERM it answers
//   GET /plain    "hello world" (text/plain), at once
//   GET /yield    the same after one trip through the worker's queue (a handler that waits)
//   POST /echo    the request body
//   GET /stream   eight small server-sent events from a producer that waits before each

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http/server.hpp"

using namespace zarvex::net;

namespace {
boost::asio::awaitable<http::Response> plain(http::Request&) {
    co_return http::Response::bytes(http::Status::ok, "hello world", "text/plain");
}

boost::asio::awaitable<http::Response> yielding(http::Request&) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return http::Response::bytes(http::Status::ok, "hello world", "text/plain");
}

boost::asio::awaitable<http::Response> echo(http::Request& req) {
    auto body = co_await req.read_body();
    if (!body) co_return http::body_error_response(body.error());
    co_return http::Response::bytes(http::Status::ok, *body, "application/json");
}

boost::asio::awaitable<http::Response> events(http::Request&) {
    auto n = std::make_shared<int>(0);
    auto next = [n]() -> boost::asio::awaitable<http::StreamItem> {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        if ((*n)++ == 8) co_return http::StreamItem::end();
        co_return http::StreamItem::data("data: {\"choices\":[{\"delta\":{\"content\":\"token\"}}]}\n\n");
    };
    http::Response res = http::Response::stream(http::Status::ok, http::make_body_stream(next));
    res.set_header("content-type", "text/event-stream");
    co_return res;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [WORKERS]\n", argv[0]);
        return 2;
    }
    RuntimeOptions opts;
    opts.workers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
    opts.shutdown_grace = std::chrono::milliseconds(1000);
    Runtime runtime(opts);
    http::Router router;
    router.get("/plain", plain);
    router.get("/yield", yielding);
    router.route("/echo", http::MethodRouter().post(echo));
    router.get("/stream", events);
    http::Server server(runtime, std::move(router));
    auto port = static_cast<unsigned short>(std::strtoul(argv[1], nullptr, 10));
    auto r = server.listen({boost::asio::ip::make_address("127.0.0.1"), port});
    if (!r) {
        std::fprintf(stderr, "listen: %s\n", r.error().display().c_str());
        return 1;
    }
    server.start();
    runtime.handle_signals();
    runtime.start();
    runtime.wait();
    return 0;
}
