// A server with one plain route, for load tests: http_server_bench PORT [WORKERS]
// Answers GET /plain with "hello world" (text/plain) until SIGINT or SIGTERM.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/http/server.hpp"

using namespace zarvex::net;

namespace {
boost::asio::awaitable<http::Response> plain(http::Request&) {
    co_return http::Response::bytes(http::Status::ok, "hello world", "text/plain");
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
