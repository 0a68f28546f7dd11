#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "gateway/admission/provider_queues.hpp"
#include "support/redis_server.hpp"

namespace zarvex::gateway::admission {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using core::config::QueueBackpressure;
using core::config::QueueConfig;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(kTuple);
}

// A loopback HTTP server that answers "/d/{ms}/{name}" after {ms} milliseconds with the
// target as body, and records what it saw and how many requests it held at once.
class SlowServer {
public:
    explicit SlowServer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io, accept_loop(), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<std::string> seen;
    int in_flight = 0;
    int max_in_flight = 0;

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
            if (ec) co_return;
            asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket sock) {
        beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(sock, buf, req, kTuple);
            if (ec) co_return;
            std::string target(req.target());
            seen.push_back(target);
            ++in_flight;
            max_in_flight = std::max(max_in_flight, in_flight);
            int ms = 0;
            if (target.rfind("/d/", 0) == 0) ms = std::stoi(target.substr(3));
            co_await sleep_ms(ms);
            --in_flight;
            http::response<http::string_body> res(http::status::ok, 11);
            res.body() = target;
            res.keep_alive(true);
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(sock, res, kTuple);
            if (wec) co_return;
        }
    }
    tcp::acceptor acceptor_;
};

// Sends every job as a GET of its path to the loopback server.
class LoopbackSender : public UpstreamSender {
public:
    explicit LoopbackSender(std::uint16_t port) : port_(port) {
        net::HttpClientOptions options;
        options.use_environment_proxies = false;
        client_.emplace(std::move(*net::HttpClient::create(std::move(options))));
    }
    asio::awaitable<UpstreamResult> send(TranslatedSend r) override { return get(r.path); }
    asio::awaitable<UpstreamResult> send_raw(const RawSend& r) override { return get(r.path); }
    int sends = 0;

private:
    asio::awaitable<UpstreamResult> get(std::string path) {
        ++sends;
        if (path == "/throw") throw std::runtime_error("send blew up");
        net::HttpRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
        auto res = co_await client_->request(std::move(req));
        if (!res) co_return core::CoreError::upstream("send failed");
        UpstreamResult out = std::move(*res);
        co_return out;
    }
    std::uint16_t port_;
    std::optional<net::HttpClient> client_;
};

QueueConfig queue_config(std::uint64_t capacity, std::uint64_t workers, QueueBackpressure bp,
                         std::uint64_t block_ms = 1000) {
    QueueConfig c;
    c.capacity = capacity;
    c.workers = workers;
    c.backpressure = bp;
    c.block_timeout_ms = block_ms;
    return c;
}

core::config::ProviderConfig provider(std::string name) {
    core::config::ProviderConfig p;
    p.name = std::move(name);
    p.api_base = "http://127.0.0.1";
    return p;
}

// The outcome of one attempt as text: the body of a response, or the error's display.
asio::awaitable<std::string> attempt(ProviderQueues& queues, QueueConfig settings, std::string provider_name,
                                     std::string path) {
    auto p = provider(provider_name);
    HeaderPairs headers;
    headers.emplace_back("x-trace", "1");
    auto body = std::make_shared<const std::string>("{}");
    auto result = co_await submit_upstream(body, std::nullopt, std::nullopt, path, headers, queues, settings, p);
    if (!result) co_return result.error().display();
    auto text = co_await result->read_all();
    if (!text) co_return std::string("body read failed");
    co_return *text;
}

// Starts an attempt in the background; its outcome lands in `out`.
void start(asio::io_context& io, ProviderQueues& queues, QueueConfig settings, std::string provider_name,
           std::string path, std::shared_ptr<std::string> out) {
    asio::co_spawn(
        io,
        [](ProviderQueues* q, QueueConfig s, std::string name, std::string p,
           std::shared_ptr<std::string> o) -> asio::awaitable<void> {
            auto task = attempt(*q, s, name, p);
            *o = co_await std::move(task);
        }(&queues, settings, provider_name, path, out),
        asio::detached);
}

struct Fixture {
    asio::io_context io;
    SlowServer server{io};
    std::shared_ptr<LoopbackSender> sender = std::make_shared<LoopbackSender>(server.port());
    std::unique_ptr<ProviderQueues> queues = std::make_unique<ProviderQueues>(io.get_executor(), sender);

    // Lets the workers take their stop markers and end before the client goes.
    ~Fixture() {
        queues.reset();
        test::run(io, sleep_ms(50));
    }
    void settle(int ms) { test::run(io, sleep_ms(ms)); }
};

TEST(ProviderQueues, QueueingOffSendsDirectly) {
    Fixture f;
    auto settings = queue_config(1, 1, QueueBackpressure::Error);
    settings.enabled = false;
    auto out = test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/direct"));
    EXPECT_EQ(out, "/d/0/direct");
    EXPECT_FALSE(f.queues->has_queue("p"));
    EXPECT_EQ(f.queues->counters().rejections.load(), 0u);
    EXPECT_EQ(f.queues->counters().timeouts.load(), 0u);
}

TEST(ProviderQueues, FullQueueRefusesByPolicy) {
    struct Case {
        QueueBackpressure bp;
        const char* text;
        unsigned status;
        const char* code;
    };
    for (auto c : {Case{QueueBackpressure::Error, "upstream error: provider queue full", 429, "queue_full"},
                   Case{QueueBackpressure::Drop, "upstream error: provider queue request dropped", 503,
                        "queue_dropped"}}) {
        Fixture f;
        auto settings = queue_config(1, 1, c.bp);
        // Warm up so the worker waits on the channel.
        EXPECT_EQ(test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/warm")), "/d/0/warm");
        auto a = std::make_shared<std::string>();
        auto b = std::make_shared<std::string>();
        start(f.io, *f.queues, settings, "p", "/d/200/a", a);  // taken by the worker
        start(f.io, *f.queues, settings, "p", "/d/0/b", b);    // waits in the channel
        auto third = test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/c"));
        EXPECT_EQ(third, c.text);
        auto refusal = classify_queue_refusal(std::string_view(third));
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, c.status);
        EXPECT_EQ(refusal->code, c.code);
        EXPECT_EQ(f.queues->counters().rejections.load(), 1u);
        EXPECT_EQ(f.queues->counters().timeouts.load(), 0u);
        f.settle(400);
        EXPECT_EQ(*a, "/d/200/a");
        EXPECT_EQ(*b, "/d/0/b");
    }
}

TEST(ProviderQueues, BlockTimesOutOrGetsInWhenASlotFrees) {
    {
        Fixture f;
        auto settings = queue_config(1, 1, QueueBackpressure::Block, 150);
        test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/warm"));
        auto a = std::make_shared<std::string>();
        auto b = std::make_shared<std::string>();
        start(f.io, *f.queues, settings, "p", "/d/600/a", a);
        start(f.io, *f.queues, settings, "p", "/d/0/b", b);
        auto third = test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/c"));
        EXPECT_EQ(third, "upstream error: provider queue wait timed out");
        EXPECT_EQ(classify_queue_refusal(std::string_view(third))->code, "queue_timeout");
        EXPECT_EQ(f.queues->counters().timeouts.load(), 1u);
        EXPECT_EQ(f.queues->counters().rejections.load(), 0u);
        f.settle(800);
    }
    {
        Fixture f;
        auto settings = queue_config(1, 1, QueueBackpressure::Block, 5000);
        test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/warm"));
        auto a = std::make_shared<std::string>();
        auto b = std::make_shared<std::string>();
        start(f.io, *f.queues, settings, "p", "/d/100/a", a);
        start(f.io, *f.queues, settings, "p", "/d/0/b", b);
        EXPECT_EQ(test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/c")), "/d/0/c");
        EXPECT_EQ(f.queues->counters().timeouts.load(), 0u);
        f.settle(50);
        EXPECT_EQ(*a, "/d/100/a");
        EXPECT_EQ(*b, "/d/0/b");
    }
}

TEST(ProviderQueues, BlockWithZeroTimeoutAdmitsOnlyAFreeSlot) {
    Fixture f;
    auto settings = queue_config(1, 1, QueueBackpressure::Block, 0);
    test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/warm"));
    auto a = std::make_shared<std::string>();
    auto b = std::make_shared<std::string>();
    start(f.io, *f.queues, settings, "p", "/d/200/a", a);
    start(f.io, *f.queues, settings, "p", "/d/0/b", b);
    EXPECT_EQ(test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/c")),
              "upstream error: provider queue wait timed out");
    f.settle(400);
    EXPECT_EQ(*b, "/d/0/b");
}

TEST(ProviderQueues, WorkersBoundConcurrentSends) {
    Fixture f;
    auto settings = queue_config(256, 8, QueueBackpressure::Error);
    test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/warm"));
    std::vector<std::shared_ptr<std::string>> outs;
    for (int i = 0; i < 9; ++i) {
        outs.push_back(std::make_shared<std::string>());
        start(f.io, *f.queues, settings, "p", "/d/200/" + std::to_string(i), outs.back());
    }
    f.settle(100);
    EXPECT_EQ(f.server.in_flight, 8);  // the ninth waits in the channel
    f.settle(500);
    EXPECT_EQ(f.server.max_in_flight, 8);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(*outs[i], "/d/200/" + std::to_string(i));
}

TEST(ProviderQueues, SettingsChangeRebuildsAndOldJobsComplete) {
    Fixture f;
    auto first = queue_config(1, 1, QueueBackpressure::Error);
    test::run(f.io, attempt(*f.queues, first, "p", "/d/0/warm"));
    auto a = std::make_shared<std::string>();
    auto b = std::make_shared<std::string>();
    start(f.io, *f.queues, first, "p", "/d/200/a", a);
    start(f.io, *f.queues, first, "p", "/d/0/b", b);
    f.settle(20);
    auto second = queue_config(2, 1, QueueBackpressure::Error);
    // The new queue takes the attempt although the old one is full.
    EXPECT_EQ(test::run(f.io, attempt(*f.queues, second, "p", "/d/0/c")), "/d/0/c");
    f.settle(400);
    EXPECT_EQ(*a, "/d/200/a");
    EXPECT_EQ(*b, "/d/0/b");
    EXPECT_EQ(f.queues->counters().rejections.load(), 0u);
}

// A stopping gateway ends its queues: a job already queued is still sent, and a caller that
// comes later is served by a queue of its own that is not kept.
TEST(ProviderQueues, CloseAllLetsQueuedJobsFinishAndStillServesLateCallers) {
    Fixture f;
    auto settings = queue_config(4, 1, QueueBackpressure::Error);
    auto a = std::make_shared<std::string>();
    auto b = std::make_shared<std::string>();
    start(f.io, *f.queues, settings, "p", "/d/200/a", a);
    start(f.io, *f.queues, settings, "p", "/d/0/b", b);
    f.settle(20);
    f.queues->close_all();
    EXPECT_FALSE(f.queues->has_queue("p"));
    EXPECT_EQ(test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/late")), "/d/0/late");
    EXPECT_FALSE(f.queues->has_queue("p"));
    f.settle(400);
    EXPECT_EQ(*a, "/d/200/a");
    EXPECT_EQ(*b, "/d/0/b");
}

TEST(ProviderQueues, JobOfAVanishedCallerIsStillSent) {
    Fixture f;
    auto settings = queue_config(4, 1, QueueBackpressure::Error);
    test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/warm"));
    auto a = std::make_shared<std::string>();
    start(f.io, *f.queues, settings, "p", "/d/150/a", a);
    asio::cancellation_signal cancel;
    auto gone = std::make_shared<std::string>("untouched");
    asio::co_spawn(
        f.io,
        [](ProviderQueues* q, QueueConfig s, std::shared_ptr<std::string> o) -> asio::awaitable<void> {
            auto task = attempt(*q, s, "p", "/d/0/gone");
            *o = co_await std::move(task);
        }(f.queues.get(), settings, gone),
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    f.settle(20);
    cancel.emit(asio::cancellation_type::terminal);  // the caller goes while its job waits
    f.settle(400);
    EXPECT_NE(*gone, "/d/0/gone");  // the result was not delivered
    EXPECT_EQ(*a, "/d/150/a");
    ASSERT_FALSE(f.server.seen.empty());
    EXPECT_EQ(f.server.seen.back(), "/d/0/gone");
    // The queue goes on serving.
    EXPECT_EQ(test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/after")), "/d/0/after");
}

TEST(ProviderQueues, FailedSendStopsOnlyItsOwnJob) {
    Fixture f;
    auto settings = queue_config(4, 1, QueueBackpressure::Error);
    EXPECT_EQ(test::run(f.io, attempt(*f.queues, settings, "p", "/throw")),
              "upstream error: provider queue worker stopped");
    EXPECT_EQ(test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/next")), "/d/0/next");
    EXPECT_EQ(f.queues->counters().rejections.load(), 0u);
}

TEST(ProviderQueues, WorkersOnAnotherThreadSendOnTheCallersExecutor) {
    Fixture f;
    asio::io_context workers_io;
    auto guard = asio::make_work_guard(workers_io);
    std::thread workers_thread([&] { workers_io.run(); });
    auto queues = std::make_unique<ProviderQueues>(workers_io.get_executor(), f.sender);
    auto settings = queue_config(16, 2, QueueBackpressure::Error);
    std::vector<std::shared_ptr<std::string>> outs;
    for (int i = 0; i < 6; ++i) {
        outs.push_back(std::make_shared<std::string>());
        start(f.io, *queues, settings, "p", "/d/30/" + std::to_string(i), outs.back());
    }
    f.settle(400);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(*outs[i], "/d/30/" + std::to_string(i));
    EXPECT_LE(f.server.max_in_flight, 2);
    queues.reset();
    f.settle(50);
    guard.reset();
    workers_thread.join();
}

TEST(ProviderQueues, OneProvidersFullQueueLeavesOthersAlone) {
    Fixture f;
    auto settings = queue_config(1, 1, QueueBackpressure::Error);
    test::run(f.io, attempt(*f.queues, settings, "slow", "/d/0/warm"));
    auto a = std::make_shared<std::string>();
    auto b = std::make_shared<std::string>();
    start(f.io, *f.queues, settings, "slow", "/d/200/a", a);
    start(f.io, *f.queues, settings, "slow", "/d/0/b", b);
    EXPECT_EQ(test::run(f.io, attempt(*f.queues, settings, "slow", "/d/0/c")), "upstream error: provider queue full");
    EXPECT_EQ(test::run(f.io, attempt(*f.queues, settings, "fast", "/d/0/x")), "/d/0/x");
    f.settle(400);
}

TEST(ProviderQueues, ZeroCapacityOrWorkersStillServe) {
    for (auto settings : {queue_config(0, 1, QueueBackpressure::Block), queue_config(1, 0, QueueBackpressure::Block),
                          queue_config(0, 0, QueueBackpressure::Error)}) {
        Fixture f;
        EXPECT_EQ(test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/one")), "/d/0/one");
        EXPECT_EQ(test::run(f.io, attempt(*f.queues, settings, "p", "/d/0/two")), "/d/0/two");
    }
}

TEST(ProviderQueues, RawJobsGoThroughTheQueue) {
    Fixture f;
    auto settings = queue_config(4, 1, QueueBackpressure::Error);
    auto p = provider("p");
    HeaderPairs extra;
    auto out = test::run(f.io, [](ProviderQueues* q, QueueConfig s, core::config::ProviderConfig pc,
                                  HeaderPairs h) -> asio::awaitable<std::string> {
        auto body = std::make_shared<const std::string>("audio");
        auto r = co_await submit_upstream_raw(*q, s, pc, "/d/0/raw", body, "audio/wav", h, std::nullopt);
        if (!r) co_return r.error().display();
        auto text = co_await r->read_all();
        co_return text ? *text : std::string("read failed");
    }(f.queues.get(), settings, p, extra));
    EXPECT_EQ(out, "/d/0/raw");
    EXPECT_TRUE(f.queues->has_queue("p"));
}

TEST(ProviderQueues, ClassifiesOnlyQueueTexts) {
    struct Case {
        const char* text;
        unsigned status;  // 0: not a queue refusal
        const char* code;
    };
    for (auto c : {Case{"provider queue full", 429, "queue_full"},
                   Case{"upstream error: provider queue wait timed out", 429, "queue_timeout"},
                   Case{"provider queue request dropped", 503, "queue_dropped"},
                   Case{"upstream error: provider queue worker stopped", 429, "queue_full"},
                   Case{"upstream error: connection refused", 0, ""}, Case{"timed out", 0, ""}}) {
        auto r = classify_queue_refusal(std::string_view(c.text));
        if (c.status == 0) {
            EXPECT_FALSE(r) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->status, c.status) << c.text;
        EXPECT_EQ(r->code, c.code) << c.text;
        EXPECT_EQ(r->message.rfind("provider queue", 0), 0u) << c.text;
    }
    EXPECT_EQ(queue_send_error(QueueError::Full).display(), "upstream error: provider queue full");
}

}  // namespace
}  // namespace zarvex::gateway::admission
