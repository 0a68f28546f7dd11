// Upstream send overhead on one worker, against a tiny keep-alive HTTP server on loopback
// (its own thread), without the request pipeline:
//   zarvex_send_bench [REQUESTS] [CONCURRENCY] [ROUNDS] [MODE_INDEX]
// Each mode runs REQUESTS exchanges (request sent, answer read whole) with CONCURRENCY
// tasks on one io_context and prints wall-clock requests/s and the worker thread's CPU
// time per request, the best of ROUNDS interleaved rounds. "client" is the bare HTTP client with a ready request; the other modes
// go through `send_upstream` (key check, route, shaping, headers, client choice, deadline),
// so their difference to "client" is what the send adds per request.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "proxy/send/upstream_send.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace zarvex;

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a closed connection is handled by a plain `if (ec)`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":0,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Hello there, how can I help?"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":8,"total_tokens":20}})";

// Finds the body length in a request head, ignoring the case of the header name, and returns 0
// when the header is absent. The search goes from newline to newline, so the request line itself
// is never compared.
std::size_t content_length(std::string_view head) {
    for (std::size_t at = 0; (at = head.find('\n', at)) != std::string_view::npos;) {
        ++at;
        constexpr std::string_view name = "content-length:";
        // Later lines start even closer to the end, so once the name no longer fits the search can
        // stop.
        if (head.size() - at < name.size()) break;
        bool match = true;
        for (std::size_t i = 0; i < name.size() && match; ++i) {
            char c = head[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == name[i];
        }
        // strtoull skips the space after the colon and stops at the carriage return:
        // "Content-Length: 42\r" gives 42. The caller keeps that line ending in the view, so the
        // number is always followed by a non-digit.
        if (match) return std::strtoull(head.data() + at + name.size(), nullptr, 10);
    }
    return 0;
}

// Answers every request of a connection with the same chat completion.
awaitable<void> serve(tcp::socket sock) {
    // The reply is assembled once per connection and stays in the coroutine frame, so the
    // asynchronous writes can refer to it without copying.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(kAnswer.size()) + "\r\n\r\n" + kAnswer;
    std::string buf;
    buf.reserve(16384);
    char tmp[16384];
    for (;;) {
        std::size_t end;
        // The buffer is searched before reading, because it may already hold the next request from
        // an earlier read.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(tmp), kTuple);
            // The client closing the connection also arrives here as an error; returning destroys
            // the socket.
            if (ec) co_return;
            buf.append(tmp, n);
        }
        // `end` is where the blank line's four bytes begin, so a head with `end` at 100 and a
        // 50-byte body needs 154 bytes. The view runs to end + 2 to include the line break of the
        // last header.
        const std::size_t need = end + 4 + content_length(std::string_view(buf).substr(0, end + 2));
        while (buf.size() < need) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(tmp), kTuple);
            if (ec) co_return;
            buf.append(tmp, n);
        }
        // Only the finished request is removed; bytes beyond it are the start of the next one.
        buf.erase(0, need);
        auto [wec, w] = co_await asio::async_write(sock, asio::buffer(reply), kTuple);
        if (wec) co_return;
    }
}

// Gives each connection its own coroutine on the acceptor's executor and ends at the first accept
// error.
awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        // Turns off Nagle's algorithm, so small replies are not held back and added to the
        // measured wall time.
        sock.set_option(tcp::no_delay(true));
        asio::co_spawn(acceptor.get_executor(), serve(std::move(sock)), asio::detached);
    }
}

// Reads the CPU clock of the calling thread alone, in microseconds: 2 s and 500,000 ns give
// 2,000,500. The server's work on its own thread is thus not charged to the worker.
double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// One row of the result table. With `bare_client` set, the worker calls the HTTP client directly
// and `endpoint` and `model` are not used.
struct Mode {
    const char* name;
    core::config::ProviderKind kind;
    std::string endpoint;
    std::optional<std::string> model;  // upstream model; none: the body's
    bool bare_client = false;
    std::uint64_t request_secs = 60;
};

const std::string kChat =
    R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are a helpful assistant."},)"
    R"({"role":"user","content":"Say hello in one short sentence, please."}],"temperature":0.2,"stream":false})";

}  // namespace

int main(int argc, char** argv) {
    const std::size_t requests = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    const std::size_t concurrency = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    const std::size_t rounds = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 3;
    // Optional: only the mode of this index (for profiling one path).
    const long only = argc > 4 ? std::strtol(argv[4], nullptr, 10) : -1;
    // Clears the proxy variables so that no proxy named there can come between the client and the
    // loopback server. This is done before a second thread exists, because changing the
    // environment while another thread reads it is a data race.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);

    asio::io_context server_ctx(1);
    tcp::acceptor acceptor(server_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    // The accept loop is queued before the thread starts, so run() finds work and does not return
    // at once.
    asio::co_spawn(server_ctx, accept_loop(acceptor), asio::detached);
    std::thread server([&] { server_ctx.run(); });

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The position in this list is the MODE_INDEX argument, counted from 0: 4 selects the
    // anthropic mode. Reordering the entries changes what a given index runs.
    const std::vector<Mode> modes = {
        {"client (bare HTTP client)", core::config::ProviderKind::openai, "/v1/chat/completions", std::nullopt, true},
        {"send chat->chat, body unchanged", core::config::ProviderKind::openai, "/v1/chat/completions", "gpt-4o"},
        {"send chat->chat, no deadline", core::config::ProviderKind::openai, "/v1/chat/completions", "gpt-4o", false,
         0},
        {"send chat->chat, model override", core::config::ProviderKind::openai, "/v1/chat/completions", "gpt-4o-mini"},
        {"send chat->anthropic, translated", core::config::ProviderKind::anthropic, "/v1/chat/completions",
         "claude-x"},
        {"send chat->gemini, translated", core::config::ProviderKind::gemini_native, "/v1/chat/completions",
         "gemini-x"},
    };

    std::printf("upstream send on one worker: %zu requests per mode and round, %zu concurrent, best of %zu rounds\n",
                requests, concurrency, rounds);
    const auto body = std::make_shared<const std::string>(kChat);
    // The starting values lie at the far ends, so the first round replaces them. Rate, CPU and
    // wall time are kept independently and may come from different rounds; failures add up over
    // the rounds.
    struct Best {
        double rate = 0;
        double cpu = 1e18;
        double wall = 1e18;
        std::size_t failures = 0;
    };
    std::vector<Best> best(modes.size());
    // Rounds interleave the modes, so that a burst of load on the machine spreads over all.
    for (std::size_t round = 0; round < rounds; ++round)
    for (std::size_t m = 0; m < modes.size(); ++m) {
        const Mode& mode = modes[m];
        if (only >= 0 && static_cast<std::size_t>(only) != m) continue;
        // Each mode and round gets its own context and pool, so no connection is carried over from
        // the one before.
        asio::io_context ctx(1);
        auto pool = proxy::new_upstream_pool(core::config::TimeoutConfig{10, mode.request_secs},
                                             std::make_shared<proxy::EgressPolicyCell>());
        auto provider = std::make_shared<core::config::ProviderConfig>();
        provider->name = "bench";
        provider->kind = mode.kind;
        provider->api_base = base;
        // The bare mode takes its client from the same pool setup as the send modes, which keeps
        // the comparison to the cost of the send.
        auto client = proxy::client_for_proxy(*pool, *provider, std::nullopt);
        if (!client) {
            std::fprintf(stderr, "client: %s\n", client.error().display().c_str());
            return 1;
        }
        net::HttpRequest ready;
        ready.method = "POST";
        ready.url = base + "/v1/chat/completions";
        ready.headers = {{"content-type", "application/json"}, {"authorization", "Bearer sk-bench"}};
        ready.body = body;

        // The tasks share these counters, and one thread runs the context, so they change only
        // between suspension points.
        std::size_t left = requests;  // one thread: no atomics needed
        std::size_t failures = 0;
        std::size_t active = 0;
        auto worker = [&]() -> awaitable<void> {
            while (left > 0) {
                // The request is claimed before the first suspension, so no other task can take
                // the same one and exactly `left` requests are made.
                --left;
                if (mode.bare_client) {
                    auto res = co_await client->request(ready);
                    if (!res) {
                        ++failures;
                        continue;
                    }
                    // An exchange counts as complete only when the answer's body has been read; a
                    // failed read is a failure too.
                    auto all = co_await res->read_all();
                    if (!all) ++failures;
                    continue;
                }
                // Built anew for each request because it is moved into the send; filling it is
                // part of the measured cost.
                proxy::UpstreamRequest r;
                r.body = body;
                r.api_key = "sk-bench";
                r.upstream_model = mode.model;
                r.endpoint_path = mode.endpoint;
                r.provider = provider;
                auto res = co_await proxy::send_upstream(pool, std::move(r));
                if (!res) {
                    ++failures;
                    continue;
                }
                auto all = co_await proxy::read_upstream_body(*res);
                if (!all) ++failures;
            }
            // Tells run_workers that this task is finished; it has to be reached on each path,
            // which is why failures use `continue` and not a return.
            --active;
        };
        // Pooled connections keep timers armed, so the loop runs until the workers end
        // rather than until the context runs out of work.
        auto run_workers = [&](std::size_t count) {
            // Both counters are set before the tasks are spawned. The tasks use `worker` and its
            // captures by reference, and the loop below returns only once `active` is back at 0,
            // so these remain valid.
            left = count;
            active = concurrency;
            for (std::size_t i = 0; i < concurrency; ++i) asio::co_spawn(ctx, worker(), asio::detached);
            while (active > 0) ctx.run_one();
        };
        run_workers(concurrency * 50);  // warm the connections and caches first
        // The clocks are read after the warm-up, whose 50 requests per task are left out of the
        // times. With 8 tasks that is 400 requests.
        const double cpu0 = thread_cpu_us();
        const auto t0 = std::chrono::steady_clock::now();
        run_workers(requests);
        const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = thread_cpu_us() - cpu0;
        Best& b = best[m];
        // 20,000 requests in 2,000,000 µs give 10,000 per second and 100 µs of wall time each.
        // With several tasks this is elapsed time shared among requests, not the latency of one.
        b.rate = std::max(b.rate, requests / (wall / 1e6));
        b.cpu = std::min(b.cpu, cpu / requests);
        b.wall = std::min(b.wall, wall / requests);
        // `failures` is not reset after the warm-up, so a failed warm-up request also marks the
        // mode.
        b.failures += failures;
    }
    std::printf("%-36s %12s %18s %12s\n", "mode", "req/s", "worker CPU us/req", "wall us/req");
    for (std::size_t m = 0; m < modes.size(); ++m) {
        // The same filter as in the rounds; without it, skipped modes would print their starting
        // values.
        if (only >= 0 && static_cast<std::size_t>(only) != m) continue;
        std::printf("%-36s %12.0f %18.2f %12.2f%s\n", modes[m].name, best[m].rate, best[m].cpu, best[m].wall,
                    best[m].failures ? "  (failures!)" : "");
    }
    // The accept loop keeps waiting for connections, so run() returns only when stopped. The join
    // then ends the thread's use of the context and acceptor before they are destroyed.
    server_ctx.stop();
    server.join();
    return 0;
}
