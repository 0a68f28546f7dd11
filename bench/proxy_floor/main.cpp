// The minimal pass-through proxy of the platform layer, for load tests against nginx:
//   proxy_floor PORT UPSTREAM_BASE [WORKERS]
// POST /v1/chat/completions goes to UPSTREAM_BASE/chat/completions and POST /v1/stream to
// UPSTREAM_BASE/stream. The request body is read whole and forwarded with its content
// type, accept and authorization; the answer comes back with its status, content type
// and body, and a text/event-stream answer is relayed piece by piece as it arrives.
// GET /floor/stats reports the requests forwarded and, when FLOOR_COUNT_ALLOCS=1 is set,
// the heap allocations made since start.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench/proxy_floor/alloc_counter.hpp"
#include "core/env.hpp"
#include "net/http/server.hpp"
#include "net/http_client/http_client.hpp"
#include "net/http_client/response_stream.hpp"

using namespace zarvex::net;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

std::atomic<std::uint64_t> forwarded{0};

struct Target {
    std::string url;
    std::shared_ptr<const PreparedUrl> prepared;  // parsed once, at start
};

const HttpClient* client = nullptr;
thread_local std::optional<ClientHandle> worker_handle;

ClientHandle& handle_for(const asio::any_io_executor& ex) {
    if (!worker_handle) worker_handle.emplace(client->handle(ex));
    return *worker_handle;
}

void copy_header(const http::Request& from, HttpRequest& to, bhttp::field field, const char* name) {
    if (auto v = from.header(field)) to.headers.emplace_back(name, std::string(*v));
}

asio::awaitable<http::Response> forward(http::Request& req, const Target& target) {
    auto body = co_await req.read_body();
    if (!body) co_return http::body_error_response(body.error());
    auto ex = co_await asio::this_coro::executor;
    auto& h = handle_for(ex);

    HttpRequest out;
    out.method = "POST";
    out.prepared = target.prepared;
    out.headers.reserve(3);
    copy_header(req, out, bhttp::field::content_type, "content-type");
    copy_header(req, out, bhttp::field::accept, "accept");
    copy_header(req, out, bhttp::field::authorization, "authorization");
    out.body = body.bytes();

    auto answer = co_await h.request(std::move(out));
    if (!answer) co_return http::Response::text(http::Status::bad_gateway, answer.error().message);
    forwarded.fetch_add(1, std::memory_order_relaxed);
    auto status = static_cast<http::Status>(answer->status());
    std::string_view content_type;
    auto ct = answer->headers().find(bhttp::field::content_type);
    if (ct != answer->headers().end()) content_type = ct->value();
    if (content_type.starts_with("text/event-stream")) {
        // The head stays where it is (inside the response state), so the view outlives the move.
        auto relayed = http::Response::stream(status, response_body_stream(std::move(*answer)));
        relayed.set_header("content-type", content_type);
        co_return relayed;
    }
    auto whole = co_await answer->read_all();
    if (!whole) co_return http::Response::text(http::Status::bad_gateway, whole.error().message);
    co_return http::Response::bytes(status, std::move(*whole), content_type);
}

asio::awaitable<http::Response> stats(http::Request&) {
    std::string text = "requests " + std::to_string(forwarded.load()) + "\nallocations " +
                       std::to_string(floor_alloc::count()) + "\nbytes " + std::to_string(floor_alloc::bytes()) + "\n";
    co_return http::Response::bytes(http::Status::ok, std::move(text), "text/plain");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT UPSTREAM_BASE [WORKERS]\n", argv[0]);
        return 2;
    }
    if (zarvex::core::process_env("FLOOR_COUNT_ALLOCS") == "1") floor_alloc::enable();
    std::string base = argv[2];
    while (!base.empty() && base.back() == '/') base.pop_back();

    HttpClientOptions options;
    options.use_environment_proxies = false;
    options.response_head_timeout = std::chrono::seconds(60);
    auto made = HttpClient::create(std::move(options));
    if (!made) {
        std::fprintf(stderr, "client: %s\n", made.error().display().c_str());
        return 1;
    }
    client = &*made;

    Target chat{base + "/chat/completions", nullptr};
    Target stream{base + "/stream", nullptr};
    for (Target* t : {&chat, &stream}) {
        auto p = client->prepare(t->url);
        if (!p) {
            std::fprintf(stderr, "upstream %s: %s\n", t->url.c_str(), p.error().message.c_str());
            return 1;
        }
        t->prepared = std::move(*p);
    }

    RuntimeOptions opts;
    opts.workers = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    opts.shutdown_grace = std::chrono::milliseconds(1000);
    Runtime runtime(opts);
    http::Router router;
    const Target* chat_target = &chat;
    const Target* stream_target = &stream;
    router.post("/v1/chat/completions", [chat_target](http::Request& r) { return forward(r, *chat_target); });
    router.post("/v1/stream", [stream_target](http::Request& r) { return forward(r, *stream_target); });
    router.get("/floor/stats", stats);
    http::Server server(runtime, std::move(router));
    auto port = static_cast<unsigned short>(std::strtoul(argv[1], nullptr, 10));
    auto r = server.listen({asio::ip::make_address("127.0.0.1"), port});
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
