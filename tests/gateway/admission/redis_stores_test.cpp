/*
 * Tests how the budget, rate-limit and cache stores obtain their Redis connections and what
 * callers get when Redis is missing, silent or restarted. A store is built from a URL without
 * connecting; the first caller on an executor opens the connection, and later callers there share
 * it. A failed connect or a timed-out command logs a warning and starts a back-off window in which
 * callers get nothing at once, so requests go on without Redis. The tests count warnings to learn
 * how many attempts were made, and compare client ids to learn whether two callers had the same
 * connection. Where the exact length of a window matters, the clock is a variable the test moves.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "gateway/admission/redis_stores.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::admission;
namespace {

using namespace std::chrono_literals;
using net::RedisCommand;
using net::RedisConnection;
using test::LogCapture;
using test::RedisServer;
using test::run;

std::string local_url(std::uint16_t port) { return "redis://127.0.0.1:" + std::to_string(port); }

// Redis gives every connection its own id, so equal ids mean the same connection and different ids
// mean two. The store is held by reference and has to outlive the coroutine.
asio::awaitable<std::optional<std::int64_t>> client_id(const RateLimitStore& store) {
    auto conn = co_await connect_rate_limit_store(store);
    if (!conn) co_return std::nullopt;
    auto id = co_await conn->command(RedisCommand{"CLIENT", "ID"});
    if (!id || !id->integer()) co_return std::nullopt;
    co_return *id->integer();
}

// Connects and runs one command, as a store's user does: nothing when either fails.
asio::awaitable<bool> ping(const CacheStore& store) {
    auto conn = co_await connect_cache_store(store);
    if (!conn) co_return false;
    // A command that timed out or lost its connection gives a result that is not ok, so the caller
    // sees false for it just as for a failed connect.
    co_return (co_await conn->command(RedisCommand{"PING"})).ok();
}

TEST(RedisStores, RejectedUrlWarnsOncePerStoreAndBuildsNoStore) {
    LogCapture logs;
    // The expected log lines stand in the order of these three calls; each store names itself and
    // what is switched off without it.
    EXPECT_EQ(start_budget_store("not a url"), nullptr);
    EXPECT_EQ(start_rate_limiter("not a url"), nullptr);
    EXPECT_EQ(start_response_cache("not a url"), nullptr);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "zarvex_gateway::budgets|warning|invalid redis url; budget enforcement disabled "
                  "error=\"Redis URL did not parse\"",
                  "zarvex_gateway::rate_limits|warning|invalid redis url; rate limiting disabled "
                  "error=\"Redis URL did not parse\"",
                  "zarvex_gateway::cache|warning|invalid redis url; response cache disabled "
                  "error=\"Redis URL did not parse\"",
              }));

    // Nothing has to listen on this port, because building a store only reads the URL: the port,
    // and the database from the path.
    auto store = start_budget_store("redis://:secret@127.0.0.1:1/2");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->client.port, 1);
    EXPECT_EQ(store->client.database, 2);
    EXPECT_EQ(logs.lines().size(), 3u) << "a URL that parses logs nothing and opens nothing";
}

TEST(RedisStores, ConcurrentFirstCallersShareTheOneConnection) {
    RedisServer server;
    asio::io_context io;
    auto store = start_rate_limiter(server.url());
    ASSERT_NE(store, nullptr);
    // The coroutine reaches its captures through the lambda, a temporary that lives until this
    // whole statement ends. That is long enough, as run drives the coroutine to its end within it.
    auto ids = run(io, [&]() -> asio::awaitable<std::vector<std::optional<std::int64_t>>> {
        std::vector<std::optional<std::int64_t>> out(8);
        auto ex = co_await asio::this_coro::executor;
        int done = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The eight callers start before any has a connection. They share one executor run by
            // one thread, so a plain int is enough for the count, and waiting for it keeps out and
            // done alive until the last handler has run.
            asio::co_spawn(ex, client_id(*store), [&out, &done, i](std::exception_ptr, std::optional<std::int64_t> id) {
                out[i] = id;
                ++done;
            });
        }
        while (done < static_cast<int>(out.size())) co_await test::sleep_for(5ms);
        co_return out;
    }());
    // Needed before the comparison: eight callers that all got nothing would be equal as well.
    ASSERT_TRUE(ids.front().has_value());
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());
}

TEST(RedisStores, EachExecutorGetsItsOwnConnectionAndTheyShareOneBackoffWindow) {
    RedisServer server;
    // Two contexts stand for two worker threads. Both are run in turn by this thread, so the test
    // needs no locking.
    asio::io_context a, b;
    auto store = start_rate_limiter(server.url());
    ASSERT_NE(store, nullptr);
    const auto first_a = run(a, client_id(*store));
    const auto first_b = run(b, client_id(*store));
    ASSERT_TRUE(first_a && first_b);
    EXPECT_NE(*first_a, *first_b) << "each executor's commands use a connection on its own thread";
    // Asking again gives the same id, so the connection was kept for its executor and not replaced
    // when the other one opened its own.
    EXPECT_EQ(run(a, client_id(*store)), first_a);
    EXPECT_EQ(run(b, client_id(*store)), first_b);

    LogCapture logs;
    // Nothing listens on this port, so a connect is refused at once instead of running into a
    // time-out.
    auto port = test::free_loopback_port();
    RedisStoreLimits limits;
    // Long enough that the window opened by the failure on a is still open when b asks.
    limits.backoff_initial = 5s;
    auto down = start_budget_store(local_url(port), limits);
    ASSERT_NE(down, nullptr);
    EXPECT_FALSE(run(a, connect_budget_store(*down)).has_value());
    EXPECT_FALSE(run(b, connect_budget_store(*down)).has_value());
    EXPECT_EQ(logs.lines().size(), 1u) << "a failure seen on one executor keeps the others from trying";
}

// The back-off window's clock in the tests below: moved by the test alone.
std::chrono::steady_clock::time_point fake_now_value{};
// A plain function, because the limits take the clock as a pointer. The value is shared by the
// tests and not reset; they move it forward from wherever it stands.
std::chrono::steady_clock::time_point fake_now() { return fake_now_value; }

// `ready` answers at once what `get` would on that executor when its connection is open, and
// nothing (opening nothing) in every other state.
TEST(RedisStores, ReadyGivesAnOpenConnectionAtOnceAndOpensNothing) {
    RedisServer server;
    asio::io_context io;
    asio::io_context other;
    auto store = start_rate_limiter(server.url());
    ASSERT_NE(store, nullptr);
    // The client id of the connection `ready` gives on `ctx`, or nothing.
    auto ready_id = [&](asio::io_context& ctx) -> std::optional<std::int64_t> {
        // The command then runs on the same context, since a connection belongs to the executor it
        // was opened on.
        auto conn = store->connection.ready(ctx.get_executor());
        if (!conn) return std::nullopt;
        auto id = run(ctx, conn->command(RedisCommand{"CLIENT", "ID"}));
        return id && id->integer() ? std::optional<std::int64_t>(*id->integer()) : std::nullopt;
    };
    EXPECT_EQ(ready_id(io), std::nullopt) << "before the first get";
    const auto opened = run(io, client_id(*store));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(ready_id(io), opened) << "the connection get opened";
    // Asked twice, because a first call that opened a connection in the background would show up
    // in the second.
    EXPECT_EQ(ready_id(other), std::nullopt) << "another executor's slot, still unopened";
    EXPECT_EQ(ready_id(other), std::nullopt) << "and ready opened nothing there";
    store->connection.release();
    EXPECT_EQ(ready_id(io), std::nullopt) << "after release";
    // After release even the ordinary way to connect gives nothing: the store does not open a new
    // connection.
    EXPECT_EQ(run(io, client_id(*store)), std::nullopt);
}

TEST(RedisStores, UnreachableRedisFailsOpenForTheBackoffWindowThenConnects) {
    LogCapture logs;
    asio::io_context io;
    auto port = test::free_loopback_port();
    RedisStoreLimits limits;
    limits.backoff_initial = 500ms;
    limits.backoff_max = 500ms;
    limits.now = &fake_now;
    auto store = start_budget_store(local_url(port), limits);
    ASSERT_NE(store, nullptr);

    // The fake clock stands still, so calls two to five fall into the window opened by the first
    // and add no warning.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(run(io, connect_budget_store(*store)).has_value());
    ASSERT_EQ(logs.lines(),
              (std::vector<std::string>{"zarvex_gateway::budgets|warning|redis unavailable; budgets fail open "
                                        "error=\"failed to connect to redis at 127.0.0.1:" +
                                        std::to_string(port) + ": Connection refused\""}))
        << "callers inside the back-off window fail open without a new attempt";

    // The server takes the very port that refused before, so the same store can reach it without
    // being rebuilt.
    RedisServer server({}, port);
    // Moves the clock by exactly the window's length; the end of the window already counts as
    // outside it.
    fake_now_value += 500ms;
    auto conn = run(io, connect_budget_store(*store));
    ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE(run(io, conn->command(RedisCommand{"PING"})).ok());
    // Still the one warning from the failure: connecting again is not logged.
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(RedisStores, TheBackoffWindowDoublesPerFailureUpToItsMaximum) {
    LogCapture logs;
    asio::io_context io;
    auto port = test::free_loopback_port();
    RedisStoreLimits limits;
    limits.backoff_initial = 200ms;
    limits.backoff_max = 600ms;
    limits.now = &fake_now;
    auto store = start_budget_store(local_url(port), limits);
    ASSERT_NE(store, nullptr);
    // Each failed attempt logs one warning; a caller inside the window makes no attempt.
    auto attempts = [&] { return logs.lines().size(); };
    // The first failure opens the 200 ms window that the first round below measures.
    EXPECT_FALSE(run(io, connect_budget_store(*store)).has_value());
    ASSERT_EQ(attempts(), 1u);
    // Windows after failures 1..4: 200, 400, 600 (800 capped), 600 (1600 capped) ms.
    const std::chrono::milliseconds windows[] = {200ms, 400ms, 600ms, 600ms};
    std::size_t expected = 1;
    for (const auto window : windows) {
        SCOPED_TRACE(window.count());
        // The clock does not move during a call, so this is the very time of the last failed
        // attempt and the start of its window.
        const auto failed_at = fake_now_value;
        // One millisecond before the end no attempt may be made; at the end itself one must be. In
        // the first round that is 199 ms and then 200 ms after the failure.
        fake_now_value = failed_at + window - 1ms;
        EXPECT_FALSE(run(io, connect_budget_store(*store)).has_value());
        EXPECT_EQ(attempts(), expected) << "inside the window";
        fake_now_value = failed_at + window;
        EXPECT_FALSE(run(io, connect_budget_store(*store)).has_value());
        // Raises the expected count before comparing, from 1 to 2 in the first round and to 5 in
        // the last. The failure made here also opens the window of the next round.
        EXPECT_EQ(attempts(), ++expected) << "past the window";
    }
}

TEST(RedisStores, CallersWaitingOnAFailedAttemptFailOpenTogether) {
    LogCapture logs;
    asio::io_context io;
    // Accepts TCP connections but never answers, so the AUTH of the handshake hangs.
    asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    RedisStoreLimits limits;
    limits.connect_timeout = 300ms;
    // The password in the URL is what makes the client send AUTH and wait for a reply, until the
    // 300 ms limit ends the attempt.
    auto store = start_response_cache("redis://:pw@127.0.0.1:" + std::to_string(silent.local_endpoint().port()), limits);
    ASSERT_NE(store, nullptr);
    auto reached = run(io, [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        int done = 0, connected = 0;
        for (int i = 0; i < 6; ++i) {
            // The handler writes to locals of the waiting coroutine, which stays until all six
            // have reported.
            asio::co_spawn(ex, connect_cache_store(*store),
                           [&](std::exception_ptr, std::optional<RedisConnection> conn) {
                               ++done;
                               // Adds 1 for a caller that got a connection and 0 for one that did
                               // not.
                               connected += conn.has_value();
                           });
        }
        while (done < 6) co_await test::sleep_for(5ms);
        co_return connected;
    }());
    EXPECT_EQ(reached, 0);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << "one attempt for all six callers";
    // Finding the text at position 0 makes this a prefix test; the port that follows differs from
    // run to run.
    EXPECT_EQ(lines[0].rfind("zarvex_gateway::cache|warning|redis unavailable; response cache misses error=\"timed out "
                             "connecting to redis at 127.0.0.1:",
                             0),
              0u)
        << lines[0];
}

TEST(RedisStores, StoreReopensItsConnectionAfterARedisRestart) {
    LogCapture logs;
    RedisServer server;
    asio::io_context io;
    auto store = start_response_cache(server.url());
    ASSERT_NE(store, nullptr);
    // Opens the connection that the restart then breaks.
    ASSERT_TRUE(run(io, ping(*store)));

    server.restart();
    // The command on the old connection may fail; the next caller gets a fresh connection.
    bool first = run(io, ping(*store));
    bool second = run(io, ping(*store));
    EXPECT_TRUE(second) << "first attempt after the restart: " << first;
    // A connection lost to a restart is replaced without a warning, as no connect failed and no
    // command timed out.
    EXPECT_TRUE(logs.lines().empty());
}

TEST(RedisStores, PausedRedisTimesOutAndTheStoreRecoversAfterwards) {
    RedisServer server;
    asio::io_context io;
    RedisStoreLimits limits;
    limits.command_timeout = 150ms;
    auto store = start_response_cache(server.url(), limits);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(run(io, ping(*store)));

    // The pause is sent over a connection of its own, opened beside the store, so the store's
    // connection sees nothing but its effect.
    auto admin = run(io, RedisConnection::open(io.get_executor(), net::parse_redis_url(server.url()).value()));
    ASSERT_TRUE(admin.ok());
    // The server holds back commands from its clients for 500 ms, well over the store's limit of
    // 150 ms for one command.
    ASSERT_TRUE(run(io, admin->command(RedisCommand{"CLIENT", "PAUSE", "500", "ALL"})).ok());
    EXPECT_FALSE(run(io, ping(*store))) << "a paused server fails the command with a time-out";
    // Pings are repeated until one succeeds, as those sent during the pause or inside a back-off
    // window still fail.
    EXPECT_TRUE(test::run_until(io, [&] { return run(io, ping(*store)); }));
}

// A stopped redis-server still accepts connections and commands but answers nothing, so
// every new connection opens and then times out on its first command.
TEST(RedisStores, AfterACommandTimeoutCallersFailOpenAtOnceForTheBackoffWindow) {
    LogCapture logs;
    RedisServer server;
    asio::io_context io;
    RedisStoreLimits limits;
    limits.command_timeout = 200ms;
    // With a window of an hour, a later caller that got a connection could not owe it to the
    // window having ended.
    limits.backoff_initial = limits.backoff_max = std::chrono::hours(1);  // outlasts the test
    auto store = start_response_cache(server.url(), limits);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(run(io, ping(*store)));

    server.pause();
    EXPECT_FALSE(run(io, ping(*store))) << "the command waits out its limit";
    // These callers only ask for a connection. The stopped server would still accept one, so
    // getting nothing shows that the window turned them away.
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(run(io, connect_cache_store(*store)).has_value()) << "caller " << i << " got a connection";
    // One warning for the ping and none for the fifty callers: a command that times out opens the
    // window just as a failed connect does.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"zarvex_gateway::cache|warning|redis unavailable; response "
                                                      "cache misses error=\"redis command timed out after 200 ms\""}));
    server.resume();
}

TEST(RedisStores, AfterAFailureANewConnectionServesOnlyOnceItHasAnswered) {
    LogCapture logs;
    RedisServer server;
    asio::io_context io;
    RedisStoreLimits limits;
    limits.command_timeout = 200ms;
    // With no window to hide behind, the next caller really makes an attempt, and the outcome
    // depends on the new connection's PING alone.
    limits.backoff_initial = limits.backoff_max = 0ms;  // every caller may try again at once
    auto store = start_response_cache(server.url(), limits);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(run(io, ping(*store)));

    server.pause();
    // The first failure: the command on the open connection times out after 200 ms.
    EXPECT_FALSE(run(io, ping(*store)));
    // The next caller's connection opens but its PING is not answered: a second failure.
    EXPECT_FALSE(run(io, connect_cache_store(*store)).has_value());
    EXPECT_EQ(logs.lines().size(), 2u);

    server.resume();
    // The new connection is given out because its PING is answered now, and the count below stays
    // at two as a success logs nothing.
    EXPECT_TRUE(run(io, ping(*store))) << "once Redis answers, the store serves again";
    EXPECT_EQ(logs.lines().size(), 2u);
}

}  // namespace
}  // namespace zarvex::gateway
