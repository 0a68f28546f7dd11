#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "gateway/admission/provider_queues.hpp"
#include "gateway/edge/send_errors.hpp"
#include "gateway/admission/queued_send.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "proxy/send/upstream_sender.hpp"
#include "support/redis_server.hpp"
#include "support/until.hpp"

namespace zarvex::gateway::admission {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using core::config::QueueBackpressure;
using core::config::QueueConfig;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A loopback HTTP server that answers each request with its target as body: at once, or,
// for a target under "/held/", only when the test releases it. It records the targets it
// saw and how many requests it held at once.
class GatedServer {
public:
    explicit GatedServer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io, accept_loop(), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<std::string> seen;
    int max_held = 0;

    std::size_t held() const { return gates_.size(); }
    bool holds(const std::string& target) const { return gates_.count(target) != 0; }
    void release(const std::string& target) {
        auto it = gates_.find(target);
        if (it != gates_.end()) it->second->cancel();
    }
    void release_all() {
        for (auto& [target, gate] : gates_) gate->cancel();
    }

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
            if (target.rfind("/held/", 0) == 0) {
                asio::steady_timer gate(sock.get_executor(), asio::steady_timer::time_point::max());
                gates_[target] = &gate;
                max_held = std::max(max_held, static_cast<int>(gates_.size()));
                co_await gate.async_wait(kTuple);
                gates_.erase(target);
            }
            http::response<http::string_body> res(http::status::ok, 11);
            res.body() = target;
            res.keep_alive(true);
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(sock, res, kTuple);
            if (wec) co_return;
        }
    }
    tcp::acceptor acceptor_;
    std::map<std::string, asio::steady_timer*> gates_;
};

// Sends every request as a GET of its path to the loopback server.
class LoopbackSender : public proxy::UpstreamSender {
public:
    explicit LoopbackSender(std::uint16_t port) : port_(port) {
        net::HttpClientOptions options;
        options.use_environment_proxies = false;
        client_.emplace(std::move(*net::HttpClient::create(std::move(options))));
    }
    asio::awaitable<proxy::UpstreamResult> send(proxy::UpstreamRequest r) override { return get(std::string(r.endpoint_path)); }
    asio::awaitable<proxy::UpstreamResult> send_raw(proxy::RawUpstreamRequest r) override {
        return get(std::string(r.endpoint_path));
    }
    int sends = 0;

private:
    asio::awaitable<proxy::UpstreamResult> get(std::string path) {
        ++sends;
        if (path == "/throw") throw std::runtime_error("send blew up");
        net::HttpRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
        auto res = co_await client_->request(std::move(req));
        if (!res) co_return core::CoreError::upstream("send failed");
        proxy::UpstreamResult out = std::move(*res);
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
asio::awaitable<std::string> attempt(ProviderQueues& queues, proxy::UpstreamSender& sender, QueueConfig settings,
                                     std::string provider_name, std::string path) {
    proxy::UpstreamRequest request;
    request.body = std::make_shared<const std::string>("{}");
    request.endpoint_path = path;
    request.forwarded_headers.emplace_back("x-trace", "1");
    request.provider = std::make_shared<const core::config::ProviderConfig>(provider(provider_name));
    auto result = co_await testing::queued_send(queues, sender, settings, provider_name, std::move(request));
    if (!result) co_return result.error().display();
    auto text = co_await result->read_all();
    if (!text) co_return std::string("body read failed");
    co_return *text;
}

// An attempt running in the background, and the signal that cancels it as a client that
// goes away cancels its request. `started` is set just before the attempt runs, and the
// attempt places its job (or is refused) before it first waits: a test on the same context
// that sees `started` sees the job placed.
struct Call {
    bool started = false;
    bool ended = false;
    std::string outcome;
    asio::cancellation_signal cancel;
};

// Marks the call ended however its coroutine ends.
class MarkEnded {
public:
    explicit MarkEnded(Call& call) : call_(call) {}
    ~MarkEnded() { call_.ended = true; }
    MarkEnded(const MarkEnded&) = delete;
    MarkEnded& operator=(const MarkEnded&) = delete;

private:
    Call& call_;
};

std::shared_ptr<Call> start(asio::io_context& io, ProviderQueues& queues, proxy::UpstreamSender& sender,
                            QueueConfig settings, std::string provider_name, std::string path) {
    auto call = std::make_shared<Call>();
    asio::co_spawn(
        io,
        [](ProviderQueues* q, proxy::UpstreamSender* u, QueueConfig s, std::string name, std::string p,
           std::shared_ptr<Call> c) -> asio::awaitable<void> {
            const MarkEnded ended(*c);
            c->started = true;
            auto task = attempt(*q, *u, s, name, p);
            c->outcome = co_await std::move(task);
        }(&queues, &sender, settings, provider_name, path, call),
        asio::bind_cancellation_slot(call->cancel.slot(), asio::detached));
    return call;
}

bool all_ended(const std::vector<std::shared_ptr<Call>>& calls) {
    return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->ended; });
}

struct Fixture {
    asio::io_context io;
    GatedServer server{io};
    std::shared_ptr<LoopbackSender> sender = std::make_shared<LoopbackSender>(server.port());
    std::shared_ptr<metrics::GatewayMetrics> metrics = std::make_shared<metrics::GatewayMetrics>();
    std::unique_ptr<ProviderQueues> queues = std::make_unique<ProviderQueues>(io.get_executor(), metrics);

    // Answers what is still held and ends the queues; the context then runs until nothing
    // is ready, so the workers take their stop markers and end before the client goes.
    ~Fixture() {
        server.release_all();
        queues.reset();
        io.restart();
        while (io.poll() > 0) {
        }
    }
    std::shared_ptr<Call> start(QueueConfig settings, std::string path, std::string provider_name = "p") {
        return admission::start(io, *queues, *sender, settings, std::move(provider_name), std::move(path));
    }
    std::string attempt(QueueConfig settings, std::string path, std::string provider_name = "p") {
        return test::run(io, admission::attempt(*queues, *sender, settings, std::move(provider_name), std::move(path)));
    }
    // Runs the context until `done` holds.
    void wait_for(std::function<bool()> done) { ASSERT_TRUE(test::run(io, test::until(std::move(done)))); }
    // Fills a queue of one worker and one slot: `sending` is held at the provider by the
    // worker, `waiting` is in the slot.
    struct Full {
        std::shared_ptr<Call> sending, waiting;
    };
    Full fill(QueueConfig settings, std::string provider_name = "p") {
        Full full;
        full.sending = start(settings, "/held/a", provider_name);
        wait_for([&] { return server.holds("/held/a"); });
        full.waiting = start(settings, "/b", provider_name);
        wait_for([&] { return full.waiting->started; });
        return full;
    }
    // Answers the held call; both calls of the full queue are then served.
    void drain(const Full& full) {
        server.release("/held/a");
        wait_for([&] { return full.sending->ended && full.waiting->ended; });
        EXPECT_EQ(full.sending->outcome, "/held/a");
        EXPECT_EQ(full.waiting->outcome, "/b");
    }
    // Whether `done` comes to hold within `limit`: for what must not happen.
    bool happens_within(std::function<bool()> done, std::chrono::milliseconds limit) {
        return test::run(io, test::until(std::move(done), limit));
    }
};

TEST(ProviderQueues, QueueingOffSendsDirectly) {
    Fixture f;
    auto settings = queue_config(1, 1, QueueBackpressure::Error);
    settings.enabled = false;
    EXPECT_EQ(f.attempt(settings, "/direct"), "/direct");
    EXPECT_FALSE(f.queues->has_queue("p"));
    EXPECT_EQ(f.queues->counters().rejections.load(), 0u);
    EXPECT_EQ(f.queues->counters().timeouts.load(), 0u);
    EXPECT_EQ(f.queues->counters().abandoned.load(), 0u);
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
        const auto full = f.fill(settings);
        auto third = f.attempt(settings, "/c");
        EXPECT_EQ(third, c.text);
        auto refusal = edge::classify_queue_refusal(std::string_view(third));
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, c.status);
        EXPECT_EQ(refusal->code, c.code);
        EXPECT_EQ(f.queues->counters().rejections.load(), 1u);
        EXPECT_EQ(f.queues->counters().timeouts.load(), 0u);
        EXPECT_EQ(f.metrics->get(metrics::Counter::provider_queue_rejections_total), 1u);
        f.drain(full);
    }
}

TEST(ProviderQueues, BlockTimesOutOrGetsInWhenASlotFrees) {
    {
        Fixture f;
        auto settings = queue_config(1, 1, QueueBackpressure::Block, 150);
        const auto full = f.fill(settings);
        auto third = f.attempt(settings, "/c");
        EXPECT_EQ(third, "upstream error: provider queue wait timed out");
        EXPECT_EQ(edge::classify_queue_refusal(std::string_view(third))->code, "queue_timeout");
        EXPECT_EQ(f.queues->counters().timeouts.load(), 1u);
        EXPECT_EQ(f.queues->counters().rejections.load(), 0u);
        EXPECT_EQ(f.metrics->get(metrics::Counter::provider_queue_timeouts_total), 1u);
        f.drain(full);
    }
    {
        Fixture f;
        auto settings = queue_config(1, 1, QueueBackpressure::Block, 60000);
        const auto full = f.fill(settings);
        auto c = f.start(settings, "/c");  // waits for a slot
        f.wait_for([&] { return c->started; });
        EXPECT_FALSE(c->ended);
        f.drain(full);  // the worker takes b, and c gets b's slot
        f.wait_for([&] { return c->ended; });
        EXPECT_EQ(c->outcome, "/c");
        EXPECT_EQ(f.queues->counters().timeouts.load(), 0u);
    }
}

TEST(ProviderQueues, BlockWithZeroTimeoutAdmitsOnlyAFreeSlot) {
    Fixture f;
    auto settings = queue_config(1, 1, QueueBackpressure::Block, 0);
    const auto full = f.fill(settings);
    EXPECT_EQ(f.attempt(settings, "/c"), "upstream error: provider queue wait timed out");
    f.drain(full);
}

TEST(ProviderQueues, WorkersBoundConcurrentSends) {
    Fixture f;
    auto settings = queue_config(256, 8, QueueBackpressure::Error);
    std::vector<std::shared_ptr<Call>> calls;
    for (int i = 0; i < 9; ++i) calls.push_back(f.start(settings, "/held/" + std::to_string(i)));
    f.wait_for([&] { return f.server.held() == 8; });
    // The ninth waits in the channel while eight sends are in progress.
    EXPECT_FALSE(f.happens_within([&] { return f.server.seen.size() > 8; }, 100ms));
    EXPECT_FALSE(f.server.holds("/held/8"));
    for (int i = 0; i < 8; ++i) f.server.release("/held/" + std::to_string(i));
    f.wait_for([&] { return f.server.holds("/held/8"); });
    f.server.release("/held/8");
    f.wait_for([&] { return all_ended(calls); });
    EXPECT_EQ(f.server.max_held, 8);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(calls[i]->outcome, "/held/" + std::to_string(i));
}

TEST(ProviderQueues, SettingsChangeRebuildsAndOldJobsComplete) {
    Fixture f;
    auto first = queue_config(1, 1, QueueBackpressure::Error);
    const auto full = f.fill(first);
    auto second = queue_config(2, 1, QueueBackpressure::Error);
    // The new queue takes the attempt although the old one is full.
    EXPECT_EQ(f.attempt(second, "/c"), "/c");
    f.drain(full);
    EXPECT_EQ(f.queues->counters().rejections.load(), 0u);
}

// A stopping gateway ends its queues: a job already queued is still sent, and a caller that
// comes later is served by a queue of its own that is not kept.
TEST(ProviderQueues, CloseAllLetsQueuedJobsFinishAndStillServesLateCallers) {
    Fixture f;
    auto settings = queue_config(4, 1, QueueBackpressure::Error);
    auto a = f.start(settings, "/held/a");
    auto b = f.start(settings, "/b");
    f.wait_for([&] { return f.server.holds("/held/a"); });
    f.queues->close_all();
    EXPECT_FALSE(f.queues->has_queue("p"));
    EXPECT_EQ(f.attempt(settings, "/late"), "/late");
    EXPECT_FALSE(f.queues->has_queue("p"));
    f.server.release("/held/a");
    f.wait_for([&] { return a->ended && b->ended; });
    EXPECT_EQ(a->outcome, "/held/a");
    EXPECT_EQ(b->outcome, "/b");
}

// Clients that asked a slow provider and left at once cost it no calls and do not hold up
// a fresh request: their jobs are dropped unsent when a worker comes to them.
TEST(ProviderQueues, JobsOfCallersThatLeftAreDroppedUnsent) {
    Fixture f;
    auto settings = queue_config(8, 1, QueueBackpressure::Error);
    auto first = f.start(settings, "/held/first");
    f.wait_for([&] { return f.server.holds("/held/first"); });  // it holds the only worker
    std::vector<std::shared_ptr<Call>> gone;
    for (int i = 0; i < 5; ++i) gone.push_back(f.start(settings, "/gone/" + std::to_string(i)));
    f.wait_for([&] { return std::all_of(gone.begin(), gone.end(), [](const auto& c) { return c->started; }); });
    for (auto& c : gone) c->cancel.emit(asio::cancellation_type::terminal);
    f.wait_for([&] { return all_ended(gone); });
    auto fresh = f.start(settings, "/fresh");
    f.wait_for([&] { return fresh->started; });
    f.server.release("/held/first");
    f.wait_for([&] { return first->ended && fresh->ended; });
    EXPECT_EQ(first->outcome, "/held/first");
    EXPECT_EQ(fresh->outcome, "/fresh");
    EXPECT_EQ(f.server.seen, (std::vector<std::string>{"/held/first", "/fresh"}));
    EXPECT_EQ(f.queues->counters().abandoned.load(), 5u);
    EXPECT_EQ(f.metrics->get(metrics::Counter::provider_queue_abandoned_total), 5u);
    EXPECT_EQ(f.queues->counters().rejections.load(), 0u);
}

// A send already under way when its caller leaves runs to its end; its result is discarded
// and the queue goes on serving.
TEST(ProviderQueues, ACallerThatLeavesDuringItsSendLetsItFinish) {
    Fixture f;
    auto settings = queue_config(4, 1, QueueBackpressure::Error);
    auto a = f.start(settings, "/held/a");
    f.wait_for([&] { return f.server.holds("/held/a"); });
    a->cancel.emit(asio::cancellation_type::terminal);
    f.wait_for([&] { return a->ended; });
    EXPECT_NE(a->outcome, "/held/a");
    // The send still holds the worker: the next job waits for its answer.
    auto after = f.start(settings, "/after");
    EXPECT_FALSE(f.happens_within([&] { return f.server.seen.size() > 1; }, 100ms));
    f.server.release("/held/a");
    f.wait_for([&] { return after->ended; });
    EXPECT_EQ(after->outcome, "/after");
    EXPECT_EQ(f.server.seen, (std::vector<std::string>{"/held/a", "/after"}));
    EXPECT_EQ(f.queues->counters().abandoned.load(), 0u);
}

// Under `block`, a caller that leaves while it waits for a slot was refused nothing: its
// job is counted as abandoned, not as a timeout or a rejection, and never sent.
TEST(ProviderQueues, ACallerThatLeavesWhileBlockedIsNoRefusal) {
    Fixture f;
    auto settings = queue_config(1, 1, QueueBackpressure::Block, 60000);
    const auto full = f.fill(settings);
    auto c = f.start(settings, "/c");  // waits for a slot
    f.wait_for([&] { return c->started; });
    c->cancel.emit(asio::cancellation_type::terminal);
    f.wait_for([&] { return c->ended; });
    EXPECT_EQ(f.queues->counters().abandoned.load(), 1u);
    EXPECT_EQ(f.queues->counters().timeouts.load(), 0u);
    EXPECT_EQ(f.queues->counters().rejections.load(), 0u);
    f.drain(full);
    EXPECT_EQ(f.server.seen, (std::vector<std::string>{"/held/a", "/b"}));
}

TEST(ProviderQueues, FailedSendStopsOnlyItsOwnJob) {
    Fixture f;
    auto settings = queue_config(4, 1, QueueBackpressure::Error);
    EXPECT_EQ(f.attempt(settings, "/throw"), "upstream error: provider queue worker stopped");
    EXPECT_EQ(f.attempt(settings, "/next"), "/next");
    EXPECT_EQ(f.queues->counters().rejections.load(), 0u);
}

TEST(ProviderQueues, WorkersOnAnotherThreadSendOnTheCallersExecutor) {
    Fixture f;
    asio::io_context workers_io;
    auto guard = asio::make_work_guard(workers_io);
    std::thread workers_thread([&] { workers_io.run(); });
    auto queues = std::make_unique<ProviderQueues>(workers_io.get_executor());
    auto settings = queue_config(16, 2, QueueBackpressure::Error);
    std::vector<std::shared_ptr<Call>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(start(f.io, *queues, *f.sender, settings, "p", "/held/" + std::to_string(i)));
    f.wait_for([&] { return f.server.held() == 2; });
    EXPECT_FALSE(f.happens_within([&] { return f.server.held() > 2; }, 100ms));
    // Each request is answered as it comes.
    f.wait_for([&] {
        f.server.release_all();
        return all_ended(calls);
    });
    for (int i = 0; i < 6; ++i) EXPECT_EQ(calls[i]->outcome, "/held/" + std::to_string(i));
    EXPECT_EQ(f.server.max_held, 2);
    queues.reset();  // the workers take their stop markers, and their context runs out of work
    guard.reset();
    workers_thread.join();
}

TEST(ProviderQueues, OneProvidersFullQueueLeavesOthersAlone) {
    Fixture f;
    auto settings = queue_config(1, 1, QueueBackpressure::Error);
    const auto full = f.fill(settings, "slow");
    EXPECT_EQ(f.attempt(settings, "/c", "slow"), "upstream error: provider queue full");
    EXPECT_EQ(f.attempt(settings, "/x", "fast"), "/x");
    f.drain(full);
}

TEST(ProviderQueues, ZeroCapacityOrWorkersStillServe) {
    for (auto settings : {queue_config(0, 1, QueueBackpressure::Block), queue_config(1, 0, QueueBackpressure::Block),
                          queue_config(0, 0, QueueBackpressure::Error)}) {
        Fixture f;
        EXPECT_EQ(f.attempt(settings, "/one"), "/one");
        EXPECT_EQ(f.attempt(settings, "/two"), "/two");
    }
}

TEST(ProviderQueues, RawJobsGoThroughTheQueue) {
    Fixture f;
    auto settings = queue_config(4, 1, QueueBackpressure::Error);
    proxy::RawUpstreamRequest raw;
    raw.provider = std::make_shared<const core::config::ProviderConfig>(provider("p"));
    raw.endpoint_path = "/raw";
    raw.content_type = "audio/wav";
    raw.body = std::make_shared<const std::string>("audio");
    auto out = test::run(f.io, [](ProviderQueues* q, proxy::UpstreamSender* u, QueueConfig s,
                                  proxy::RawUpstreamRequest r) -> asio::awaitable<std::string> {
        auto res = co_await testing::queued_send(*q, *u, s, "p", std::move(r));
        if (!res) co_return res.error().display();
        auto text = co_await res->read_all();
        co_return text ? *text : std::string("read failed");
    }(f.queues.get(), f.sender.get(), settings, std::move(raw)));
    EXPECT_EQ(out, "/raw");
    EXPECT_TRUE(f.queues->has_queue("p"));
}

TEST(ProviderQueues, AQueueErrorIsAnUpstreamError) {
    EXPECT_EQ(queue_send_error(QueueError::Full).display(), "upstream error: provider queue full");
}

}  // namespace
}  // namespace zarvex::gateway::admission
