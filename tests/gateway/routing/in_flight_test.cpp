// In-flight counts and latencies: counts come back to zero on every path an attempt can
// end by (success, error, a client that drops a streamed body on a real loopback
// connection, a client that leaves while the handler waits, a cancelled task), and
// answered attempts feed the average and the predictor.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/routing/in_flight.hpp"
#include "net/http/harness.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::routing;
namespace asio = boost::asio;
namespace http = zarvex::net::http;
using Clock = InFlightTracker::Clock;

namespace {

// A monotonic clock the test moves by hand.
struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    InFlightTracker::ClockFn fn() const {
        auto p = ms;
        return [p] { return Clock::time_point(std::chrono::milliseconds(p->load())); };
    }
    void advance(std::int64_t by) { *ms += by; }
};

std::vector<std::uint64_t> loads(const InFlightTracker& t, const char* route, std::size_t n) {
    return t.inflight_loads(route, n);
}

using U = std::vector<std::uint64_t>;

}  // namespace

TEST(InFlight, CountsRiseAndFallAndEntriesGoAtZero) {
    auto t = std::make_shared<InFlightTracker>();
    {
        InFlightGuard a = acquire_inflight(t, "r", 0);
        InFlightGuard b = acquire_inflight(t, "r", 0);
        EXPECT_EQ(a.in_flight_before(), 0u);
        EXPECT_EQ(b.in_flight_before(), 1u);
        EXPECT_EQ(loads(*t, "r", 2), (U{2, 0}));
        a.release();
        EXPECT_EQ(loads(*t, "r", 2), (U{1, 0}));
        a.release();  // a second release does nothing
        EXPECT_EQ(loads(*t, "r", 2), (U{1, 0}));
        EXPECT_EQ(loads(*t, "r", 4), (U{1, 0, 0, 0}));  // beyond the targets: zeros
        EXPECT_EQ(loads(*t, "other", 1), (U{0}));
        EXPECT_EQ(t->total_in_flight(), 1u);
    }
    EXPECT_EQ(loads(*t, "r", 2), (U{0, 0}));
    EXPECT_EQ(t->in_flight_entries(), 0u);
    EXPECT_EQ(t->total_in_flight(), 0u);
}

TEST(InFlight, MovedGuardsReleaseOnce) {
    auto t = std::make_shared<InFlightTracker>();
    InFlightGuard outer;
    EXPECT_FALSE(outer.holds_slot());
    {
        InFlightGuard g = acquire_inflight(t, "r", 1);
        InFlightGuard moved(std::move(g));
        EXPECT_FALSE(g.holds_slot());
        outer = std::move(moved);
    }
    EXPECT_EQ(loads(*t, "r", 2), (U{0, 1}));
    outer = acquire_inflight(t, "r", 0);  // assigning over a held slot releases it first
    EXPECT_EQ(loads(*t, "r", 2), (U{1, 0}));
    outer = InFlightGuard();
    EXPECT_EQ(t->in_flight_entries(), 0u);
    EXPECT_FALSE(acquire_inflight(nullptr, "r", 0).holds_slot());
}

TEST(InFlight, AnsweredAttemptsFeedTheAverageAndThePredictor) {
    FakeClock clock;
    auto t = std::make_shared<InFlightTracker>(clock.fn());
    auto predictor = t->latency_predictor_for_route("r", 2);
    auto attempt = [&](std::int64_t ms, bool answered) {
        InFlightGuard g = acquire_inflight(t, "r", 1);
        g.set_prompt_tokens(40);
        clock.advance(ms);
        g.set_record_latency(answered);
    };
    attempt(100, true);
    attempt(200, true);
    EXPECT_DOUBLE_EQ(t->latency_stats_for_targets("r", 2)[1], 130.0);
    attempt(5000, false);  // a 503: slot given back, nothing learnt
    EXPECT_DOUBLE_EQ(t->latency_stats_for_targets("r", 2)[1], 130.0);
    EXPECT_EQ(t->latency_stats_for_targets("r", 3), (std::vector<double>{0.0, 130.0, 0.0}));
    EXPECT_EQ(predictor->applied_samples(), 2u);
    EXPECT_EQ(predictor->slots()[1].samples, 2u);
    EXPECT_EQ(predictor->slots()[0].samples, 0u);
    EXPECT_EQ(t->in_flight_entries(), 0u);
}

TEST(InFlight, PredictorLearnsTheCountBeforeTheAttempt) {
    FakeClock clock;
    auto t = std::make_shared<InFlightTracker>(clock.fn());
    auto predictor = t->latency_predictor_for_route("r", 1);
    InFlightGuard busy = acquire_inflight(t, "r", 0);
    {
        InFlightGuard g = acquire_inflight(t, "r", 0);
        EXPECT_EQ(g.in_flight_before(), 1u);
        clock.advance(50);
        g.set_record_latency(true);
    }
    // One sample at load 1 moves the in-flight coefficient; at load 0 it would not.
    EXPECT_GT(predictor->slots()[0].in_flight_coefficient, 0.0);
}

TEST(InFlight, KeysWithoutAPredictorKeepNoAverage) {
    // On-the-fly routes (client text such as "openai/<anything>") have no predictor and no
    // reader of their averages: answered attempts leave nothing behind.
    FakeClock clock;
    auto t = std::make_shared<InFlightTracker>(clock.fn());
    for (int i = 0; i < 3; ++i) {
        InFlightGuard g = acquire_inflight(t, "openai/m" + std::to_string(i), 0);
        clock.advance(10);
        g.set_record_latency(true);
    }
    EXPECT_EQ(t->latency_stats_for_targets("openai/m0", 1), (std::vector<double>{0.0}));
    EXPECT_EQ(t->in_flight_entries(), 0u);
}

TEST(InFlight, KeysWithAPredictorCountTheirTargetsThere) {
    FakeClock clock;
    auto t = std::make_shared<InFlightTracker>(clock.fn());
    InFlightGuard early = acquire_inflight(t, "r", 0);  // begun before the key's predictor
    auto predictor = t->latency_predictor_for_route("r", 2);
    InFlightGuard a = acquire_inflight(t, "r", 0);
    InFlightGuard b = acquire_inflight(t, "r", 1);
    InFlightGuard c = acquire_inflight(t, "r", 1);
    InFlightGuard beyond = acquire_inflight(t, "r", 2);  // past the predictor's length
    EXPECT_EQ(c.in_flight_before(), 1u);
    EXPECT_EQ(loads(*t, "r", 4), (U{2, 2, 1, 0}));
    EXPECT_EQ(t->total_in_flight(), 5u);
    EXPECT_EQ(t->in_flight_entries(), 3u);
    clock.advance(40);
    for (InFlightGuard* g : {&early, &a, &b, &beyond}) g->set_record_latency(true);
    early.release();
    a.release();
    b.release();
    beyond.release();
    EXPECT_EQ(loads(*t, "r", 3), (U{0, 1, 0}));
    EXPECT_EQ(t->latency_stats_for_targets("r", 3), (std::vector<double>{40.0, 40.0, 40.0}));
    EXPECT_EQ(predictor->applied_samples(), 2u) << "attempts begun before it or past its length teach it nothing";
    c.release();
    EXPECT_EQ(t->total_in_flight(), 0u);
    EXPECT_EQ(t->in_flight_entries(), 0u);
}

TEST(InFlight, ConcurrentAttemptsComeBackToZero) {
    auto t = std::make_shared<InFlightTracker>();
    auto predictor = t->latency_predictor_for_route("a", 2);  // targets 0 and 1 of "a" are counted there
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
        threads.emplace_back([t, w] {
            for (int i = 0; i < 2000; ++i) {
                InFlightGuard g = acquire_inflight(t, w % 2 ? "a" : "b", static_cast<std::size_t>(i % 3));
                g.set_record_latency(i % 2 == 0);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(t->total_in_flight(), 0u);
    EXPECT_EQ(t->in_flight_entries(), 0u);
    // Every answered attempt on a tracked target of "a" learnt once, none lost between the
    // four threads: 667 of each thread's 2000 are even and on target 0 or 1.
    EXPECT_EQ(predictor->applied_samples(), 4u * 667u);
    const auto slots = predictor->slots();
    EXPECT_EQ(slots[0].samples + slots[1].samples, 4u * 667u);
}

TEST(InFlight, CancelledTaskReleasesItsSlot) {
    auto t = std::make_shared<InFlightTracker>();
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    bool finished = false;
    asio::co_spawn(
        ctx,
        [t, &finished]() -> asio::awaitable<void> {
            InFlightGuard g = acquire_inflight(t, "r", 0);
            asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await wait.async_wait(asio::use_awaitable);  // the upstream that never answers
            finished = true;
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    ctx.poll();
    EXPECT_EQ(loads(*t, "r", 1), (U{1}));
    cancel.emit(asio::cancellation_type::terminal);
    ctx.poll();
    EXPECT_FALSE(finished);
    EXPECT_EQ(loads(*t, "r", 1), (U{0}));
}

// ---- real loopback requests -------------------------------------------------------------

namespace {

using http::testing::Client;
using http::testing::TestServer;
using http::testing::eventually;

// A streamed body that owns the attempt's guard: `chunks` items, then either the end or a
// wait that only a vanished client ends.
class GuardedBody final : public http::BodyStream {
public:
    GuardedBody(InFlightGuard guard, int chunks, bool hang) : guard_(std::move(guard)), left_(chunks), hang_(hang) {}
    asio::awaitable<http::StreamItem> next() override {
        if (left_ > 0) {
            --left_;
            co_return http::StreamItem::data("chunk\n");
        }
        if (hang_) {
            asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await wait.async_wait(asio::use_awaitable);
        }
        co_return http::StreamItem::end();
    }

private:
    InFlightGuard guard_;
    int left_;
    bool hang_;
};

http::Router guarded_router(std::shared_ptr<InFlightTracker> t) {
    http::Router router;
    router.get("/ok", [t](http::Request&) -> asio::awaitable<http::Response> {
        InFlightGuard g = acquire_inflight(t, "r", 0);
        g.set_record_latency(true);
        co_return http::Response::stream(http::Status::ok, std::make_unique<GuardedBody>(std::move(g), 3, false));
    });
    router.get("/error", [t](http::Request&) -> asio::awaitable<http::Response> {
        InFlightGuard g = acquire_inflight(t, "r", 1);
        co_return http::Response::text(http::Status::bad_gateway, "upstream failed");
    });
    router.get("/stream-forever", [t](http::Request&) -> asio::awaitable<http::Response> {
        InFlightGuard g = acquire_inflight(t, "r", 2);
        co_return http::Response::stream(http::Status::ok, std::make_unique<GuardedBody>(std::move(g), 1, true));
    });
    router.get("/wait-forever", [t](http::Request&) -> asio::awaitable<http::Response> {
        InFlightGuard g = acquire_inflight(t, "r", 3);
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await wait.async_wait(asio::use_awaitable);
        co_return http::Response::text(http::Status::ok, "late");
    });
    return router;
}

}  // namespace

TEST(InFlightLoopback, EveryWayAnAttemptEndsGivesTheSlotBack) {
    auto t = std::make_shared<InFlightTracker>();
    TestServer server(guarded_router(t));

    {  // success: the whole streamed body is relayed
        Client c(server.port());
        auto res = c.request(http::testing::get("/ok"));
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "chunk\nchunk\nchunk\n");
        EXPECT_TRUE(eventually([&] { return t->total_in_flight() == 0; }));
    }
    {  // error answer
        Client c(server.port());
        EXPECT_EQ(c.request(http::testing::get("/error")).result_int(), 502);
        EXPECT_TRUE(eventually([&] { return t->total_in_flight() == 0; }));
    }
    {  // the client drops a streamed body after its first chunk
        Client c(server.port());
        c.send(http::testing::get("/stream-forever"));
        EXPECT_TRUE(eventually([&] { return loads(*t, "r", 4) == U{0, 0, 1, 0}; }));
        std::string got;
        char buf[256];
        while (got.find("chunk") == std::string::npos) {
            const std::size_t n = c.socket().read_some(asio::buffer(buf));
            got.append(buf, n);
        }
        c.close();
        EXPECT_TRUE(eventually([&] { return t->total_in_flight() == 0; }, std::chrono::seconds(10)));
    }
    {  // the client leaves while the handler still waits for its upstream
        Client c(server.port());
        c.send(http::testing::get("/wait-forever"));
        EXPECT_TRUE(eventually([&] { return loads(*t, "r", 4) == U{0, 0, 0, 1}; }));
        c.close();
        EXPECT_TRUE(eventually([&] { return t->total_in_flight() == 0; }, std::chrono::seconds(10)));
    }
    EXPECT_EQ(t->in_flight_entries(), 0u);
}
