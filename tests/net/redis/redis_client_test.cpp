#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>

#include "net/redis/redis_connection.hpp"
#include "support/redis_server.hpp"

namespace zarvex::net {
namespace {

using namespace std::chrono_literals;
using test::RedisServer;
using test::run;
using Kind = RedisError::Kind;

RedisReply status(const char* s) { return RedisReply{RedisStatus{s}}; }
RedisReply bulk(std::string s) { return RedisReply{std::move(s)}; }
RedisReply integer(std::int64_t v) { return RedisReply{v}; }
RedisReply array(std::vector<RedisReply> items) { return RedisReply{std::move(items)}; }
RedisReply nil() { return RedisReply{}; }

RedisConfig config_of(const std::string& url) {
    auto parsed = parse_redis_url(url);
    if (!parsed) throw std::runtime_error(parsed.error().display());
    return parsed.value();
}

asio::awaitable<RedisResult<RedisConnection>> open(std::string url, RedisOptions options = {}) {
    co_return co_await RedisConnection::open(co_await asio::this_coro::executor, config_of(url), options);
}

RedisConnection open_or_fail(asio::io_context& io, const std::string& url, RedisOptions options = {}) {
    auto conn = run(io, open(url, options));
    if (!conn) throw std::runtime_error(conn.error().message);
    return conn.value();
}

class RedisClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new RedisServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static RedisServer* server_;
    asio::io_context io_;

    // A connection to the test server, on a strand or for one thread.
    RedisConnection connect(bool one_thread) {
        RedisOptions options;
        options.one_thread = one_thread;
        return open_or_fail(io_, server_->url(), options);
    }
};
RedisServer* RedisClientTest::server_ = nullptr;

// A command awaited in place, its outcome read as `command` answers: an error reply is a
// Server failure.
asio::awaitable<RedisResult<RedisReply>> in_place(const RedisConnection& conn, const RedisCommand& command) {
    RedisOutcome out;
    co_await conn.command_in_place(command, out);
    if (out.error) co_return std::move(*out.error);
    if (const auto* e = out.reply.error()) co_return RedisError{Kind::Server, e->message};
    co_return std::move(out.reply);
}

// Each family through `command`, and through `command_in_place` on a connection on a strand
// and on a one-thread one: the same replies.
TEST_F(RedisClientTest, CommandFamiliesAnswerWithTheirReplyKinds) {
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way == 0 ? "command" : way == 1 ? "in place on a strand" : "in place on one thread");
        auto conn = connect(way == 2);
        auto ask = [&](const RedisCommand& command) {
            return way > 0 ? run(io_, in_place(conn, command)) : run(io_, conn.command(command));
        };
        ASSERT_TRUE(ask(RedisCommand{"DEL", "fam:k", "fam:c", "fam:f", "fam:l"}).ok());
        const std::string binary("v\0\r\nx", 5);
        const std::vector<std::pair<RedisCommand, RedisReply>> cases = {
            {RedisCommand{"SETEX", "fam:k", "100"}.arg(binary), status("OK")},
            {RedisCommand{"GET", "fam:k"}, bulk(binary)},
            {RedisCommand{"GET", "fam:missing"}, nil()},
            {RedisCommand{"MGET", "fam:k", "fam:missing"}, array({bulk(binary), nil()})},
            {RedisCommand{"INCRBY", "fam:c"}.arg(5), integer(5)},
            {RedisCommand{"INCRBY", "fam:c"}.arg(-2), integer(3)},
            {RedisCommand{"INCRBYFLOAT", "fam:f", "0.0125"}, bulk("0.0125")},
            {RedisCommand{"INCRBYFLOAT", "fam:f", "1e-7"}, bulk("0.0125001")},
            {RedisCommand{"EXPIRE", "fam:c"}.arg(120), integer(1)},
            {RedisCommand{"EXPIRE", "fam:missing"}.arg(120), integer(0)},
            {RedisCommand{"LPUSH", "fam:l", "a", "b", "c", "b"}, integer(4)},
            {RedisCommand{"LRANGE", "fam:l", "0", "-1"}, array({bulk("b"), bulk("c"), bulk("b"), bulk("a")})},
            {RedisCommand{"LREM", "fam:l", "0", "b"}, integer(2)},
            {RedisCommand{"LTRIM", "fam:l", "0", "0"}, status("OK")},
            {RedisCommand{"LRANGE", "fam:l", "0", "-1"}, array({bulk("c")})},
        };
        for (const auto& [command, expected] : cases) {
            SCOPED_TRACE(command.name() + " " + command.args()[1]);
            auto reply = ask(command);
            ASSERT_TRUE(reply.ok()) << reply.error().message;
            EXPECT_EQ(reply.value(), expected) << reply->describe();
        }
        auto ttl = ask(RedisCommand{"TTL", "fam:k"});
        ASSERT_TRUE(ttl.ok());
        ASSERT_NE(ttl->integer(), nullptr);
        EXPECT_GT(*ttl->integer(), 0);
        EXPECT_LE(*ttl->integer(), 100);

        auto refused = ask(RedisCommand{"INCRBY", "fam:k", "1"});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, Kind::Server);
        EXPECT_EQ(refused.error().message, "ERR value is not an integer or out of range");
        EXPECT_TRUE(conn.is_open()) << "an error reply leaves the connection usable";
        conn.close();
        auto closed = ask(RedisCommand{"GET", "fam:k"});
        ASSERT_FALSE(closed.ok());
        EXPECT_EQ(closed.error().kind, Kind::Closed);
    }
}

// Each task must get its own replies and resume on its own io_context's thread.
asio::awaitable<void> set_get_incr(RedisConnection conn, asio::io_context& home, int i, std::atomic<int>& faults) {
    std::string key = "mux:" + std::to_string(i);
    std::string value = "value-" + std::to_string(i);
    auto set = co_await conn.command(RedisCommand{"SET", key, value});
    bool at_home = home.get_executor().running_in_this_thread();
    auto get = co_await conn.command(RedisCommand{"GET", key});
    at_home = at_home && home.get_executor().running_in_this_thread();
    std::vector<RedisCommand> batch;  // (no braced list inside a coroutine: GCC 12 rejects it)
    batch.emplace_back("INCRBY", "mux:total", "1");
    auto incr = co_await conn.pipeline(std::move(batch));
    at_home = at_home && home.get_executor().running_in_this_thread();
    if (!set || !get || !incr || !get->string() || *get->string() != value || !at_home) ++faults;
}

// `io` and a second context, each run by a thread of its own until `stop()`.
struct TwoThreads {
    explicit TwoThreads(asio::io_context& home) : io(home) {
        io.restart();
        thread_a = std::thread([this] { io.run(); });
        thread_b = std::thread([this] { other.run(); });
    }
    ~TwoThreads() { stop(); }
    void stop() {
        if (!thread_a.joinable()) return;
        guard_a.reset();
        guard_b.reset();
        io.stop();
        other.stop();
        thread_a.join();
        thread_b.join();
    }
    asio::io_context& io;
    asio::io_context other;
    asio::executor_work_guard<asio::io_context::executor_type> guard_a = asio::make_work_guard(io);
    asio::executor_work_guard<asio::io_context::executor_type> guard_b = asio::make_work_guard(other);
    std::thread thread_a;
    std::thread thread_b;
};

TEST_F(RedisClientTest, TasksOnSeveralThreadsShareOneConnection) {
    auto conn = open_or_fail(io_, server_->url());
    TwoThreads threads(io_);
    std::atomic<int> faults{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 400; ++i) {
        auto& ctx = i % 2 ? threads.other : io_;
        done.push_back(asio::co_spawn(ctx, set_get_incr(conn, ctx, i, faults), asio::use_future));
    }
    for (auto& f : done) f.get();
    threads.stop();
    EXPECT_EQ(faults.load(), 0);
    auto count = run(io_, conn.command(RedisCommand{"GET", "mux:total"}));
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(count.value(), bulk("400"));
}

// A connection on a context that one thread runs takes its own thread's commands without a
// strand; another thread's still reach it, and a payload larger than the socket takes at
// once leaves in parts.
TEST_F(RedisClientTest, OneThreadConnectionServesItsThreadAndOthers) {
    auto conn = connect(true);
    TwoThreads threads(io_);
    std::atomic<int> faults{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 400; ++i) {
        auto& ctx = i % 4 == 3 ? threads.other : io_;
        done.push_back(asio::co_spawn(ctx, set_get_incr(conn, ctx, 1000 + i, faults), asio::use_future));
    }
    std::string large(8 << 20, 'x');
    for (std::size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>('a' + i % 26);
    // What the large value's round trip and the shared counter came to; empty when all is well.
    auto checked = asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<std::string> {
            auto stored = co_await conn.command(RedisCommand{"SET", "one:large", large}, 5s);
            if (!stored) co_return "SET: " + stored.error().message;
            auto fetched = co_await conn.command(RedisCommand{"GET", "one:large"}, 5s);
            if (!fetched) co_return "GET: " + fetched.error().message;
            if (!fetched->string() || *fetched->string() != large) co_return "GET gave another value";
            co_return std::string();
        },
        asio::use_future);
    for (auto& f : done) f.get();
    const std::string large_fault = checked.get();
    threads.stop();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(large_fault, "");
    EXPECT_TRUE(conn.is_open());
}

TEST_F(RedisClientTest, PipelineKeepsEveryReplyIncludingErrors) {
    auto conn = open_or_fail(io_, server_->url());
    ASSERT_TRUE(run(io_, conn.command(RedisCommand{"SET", "pipe:s", "text"})).ok());
    // The commands as commands, and written into one text as they go on the wire.
    for (bool as_text : {false, true}) {
        SCOPED_TRACE(as_text ? "wire text" : "commands");
        ASSERT_TRUE(run(io_, conn.command(RedisCommand{"DEL", "pipe:n"})).ok());
        std::vector<RedisCommand> commands = {
            RedisCommand{"INCRBY", "pipe:n", "7"},
            RedisCommand{"EXPIRE", "pipe:n", "120"},
            RedisCommand{"INCRBY", "pipe:s", "1"},
            RedisCommand{"GET", "pipe:n"},
        };
        std::string wire;
        append_command(wire, {"INCRBY", "pipe:n", "7"});
        append_command(wire, {"EXPIRE", "pipe:n", "120"});
        append_command(wire, {"INCRBY", "pipe:s", "1"});
        append_command(wire, {"GET", "pipe:n"});
        auto replies = run(io_, as_text ? conn.pipeline(wire, 4) : conn.pipeline(commands));
        ASSERT_TRUE(replies.ok()) << replies.error().message;
        ASSERT_EQ(replies->size(), 4u);
        EXPECT_EQ((*replies)[0], integer(7));
        EXPECT_EQ((*replies)[1], integer(1));
        EXPECT_TRUE((*replies)[2].is_error());
        EXPECT_EQ((*replies)[3], bulk("7"));
    }

    auto empty = run(io_, conn.pipeline({}));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    auto no_text = run(io_, conn.pipeline(std::string(), 0));
    ASSERT_TRUE(no_text.ok());
    EXPECT_TRUE(no_text->empty());
}

// What pipelines whose replies nobody reads were told of failing, and the last such failure.
std::atomic<int> unread_failures{0};
std::string last_unread_failure;
void note_unread_failure(const RedisError& error) {
    ++unread_failures;
    last_unread_failure = error.message;
}

// One task of the test below: what its one command answered, or how it failed. With
// `then_unread`, the task then sends those commands without reading their replies.
asio::awaitable<void> echo_or_fail(RedisConnection conn, bool fails, std::string text, std::string& seen,
                                   const std::vector<RedisCommand>* then_unread) {
    RedisCommand command = fails ? RedisCommand{"INCRBY", "order:text", "1"} : RedisCommand{"ECHO", text};
    auto reply = co_await conn.command(std::move(command));
    if (!reply)
        seen = reply.error().kind == Kind::Server ? "server error" : reply.error().message;
    else
        seen = reply->string() ? *reply->string() : reply->describe();
    if (then_unread) conn.pipeline_unread(*then_unread, note_unread_failure);
}

// Many tasks' commands leave together on one connection, each followed by a pipeline whose
// replies nobody reads: every task gets its own reply, a command failing in the middle fails
// only its own task, and the dropped replies (an error reply among them) take nobody's place.
// Only a failed exchange reaches the failure note. Half the tasks send another such pipeline
// once answered, from the connection's own thread on a one-thread connection.
TEST_F(RedisClientTest, UnreadPipelinesAmongConcurrentCommandsLeaveEveryReplyInItsPlace) {
    for (bool one_thread : {true, false}) {
        SCOPED_TRACE(one_thread ? "one-thread connection" : "connection on a strand");
        auto conn = connect(one_thread);
        ASSERT_TRUE(run(io_, conn.command(RedisCommand{"SET", "order:text", "not a number"})).ok());
        ASSERT_TRUE(run(io_, conn.command(RedisCommand{"DEL", "order:unread"})).ok());
        unread_failures = 0;
        const std::vector<RedisCommand> unread = {
            RedisCommand{"INCRBY", "order:unread", "1"},
            RedisCommand{"INCRBY", "order:text", "1"},  // an error reply
            RedisCommand{"EXPIRE", "order:unread", "120"},
        };
        constexpr int kTasks = 200;
        std::vector<std::string> seen(kTasks);
        std::vector<std::string> expected(kTasks);
        for (int i = 0; i < kTasks; ++i) {
            const bool fails = i % 50 == 25;
            expected[i] = fails ? "server error" : "task-" + std::to_string(i);
            asio::co_spawn(io_,
                           echo_or_fail(conn, fails, "task-" + std::to_string(i), seen[i], i % 2 ? &unread : nullptr),
                           asio::detached);
            conn.pipeline_unread(unread, note_unread_failure);
        }
        // Each task queues its own pipeline once answered, before the first GET resumes its
        // caller: ahead of the second GET.
        ASSERT_TRUE(run(io_, conn.command(RedisCommand{"GET", "order:unread"})).ok());
        auto counted = run(io_, conn.command(RedisCommand{"GET", "order:unread"}));
        ASSERT_TRUE(counted.ok()) << counted.error().message;
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(*counted, bulk(std::to_string(kTasks + kTasks / 2)));
        EXPECT_EQ(unread_failures.load(), 0);
        EXPECT_TRUE(conn.is_open());

        // Outstanding when the connection closes, and sent on the closed one: each is told.
        conn.pipeline_unread(unread, note_unread_failure);
        conn.close();
        EXPECT_EQ(run(io_, conn.command(RedisCommand{"GET", "order:unread"})).error().kind, Kind::Closed);
        EXPECT_EQ(unread_failures.load(), 1);
        conn.pipeline_unread(unread, note_unread_failure);
        EXPECT_EQ(run(io_, conn.command(RedisCommand{"GET", "order:unread"})).error().kind, Kind::Closed);
        EXPECT_EQ(unread_failures.load(), 2);
        EXPECT_EQ(last_unread_failure, "redis connection is closed");
    }
}

// One task of the test below: its command awaited in place with a room for `items` texts,
// what it read described as the built list would be, or "built: " and the reply built for
// an answer not of the room's shape.
asio::awaitable<void> read_in_room(RedisConnection conn, RedisCommand command, std::size_t items, std::string& seen) {
    RedisOutcome out;
    RedisFlatArray room;
    room.expected = items;
    out.flat = &room;
    co_await conn.command_in_place(command, out);
    if (out.error) {
        seen = out.error->message;
    } else if (!room.filled) {
        seen = "built: " + out.reply.describe();
    } else {
        RedisArray values;
        for (std::size_t i = 0; i < items; ++i)
            values.push_back(room.is_nil(i) ? RedisReply{} : RedisReply{std::string(room.text(i))});
        seen = RedisReply{std::move(values)}.describe() + (out.reply.is_nil() ? "" : " and a reply built");
    }
}

// Many tasks' commands awaited in place with rooms leave together among pipelines whose
// replies nobody reads and commands awaited without one: each answer of its room's shape
// is read in that task's room, every other answer is built for its own task.
TEST_F(RedisClientTest, AnswersReadInRoomsReachTheirOwnTasks) {
    for (bool one_thread : {true, false}) {
        SCOPED_TRACE(one_thread ? "one-thread connection" : "connection on a strand");
        auto conn = connect(one_thread);
        const std::string thirty_two(32, 't');
        std::vector<RedisCommand> seed = {
            RedisCommand{"SET", "room:a", "5"},        RedisCommand{"SET", "room:b", ""},
            RedisCommand{"SET", "room:c", thirty_two}, RedisCommand{"SET", "room:long", thirty_two + "u"},
            RedisCommand{"DEL", "room:list", "room:none"}, RedisCommand{"RPUSH", "room:list", "x"},
        };
        constexpr int kTasks = 100;
        for (int i = 0; i < kTasks; ++i)
            seed.emplace_back("SET", "room:task-" + std::to_string(i), "v" + std::to_string(i));
        ASSERT_TRUE(run(io_, conn.pipeline(seed)).ok());
        const std::vector<RedisCommand> unread = {RedisCommand{"INCRBY", "room:count", "1"},
                                                  RedisCommand{"EXPIRE", "room:count", "120"}};
        std::vector<std::string> seen(kTasks), expected(kTasks);
        for (int i = 0; i < kTasks; ++i) {
            const std::string own = "room:task-" + std::to_string(i);
            const std::string value = "\"v" + std::to_string(i) + "\"";
            switch (i % 6) {
                case 0:
                    asio::co_spawn(io_, read_in_room(conn, RedisCommand{"MGET", "room:a", "room:none", "room:b", "room:c"}, 4, seen[i]),
                                   asio::detached);
                    expected[i] = R"(["5", (nil), "", ")" + thirty_two + "\"]";
                    break;
                case 1:
                    asio::co_spawn(io_, read_in_room(conn, RedisCommand{"MGET", "room:a", "room:long"}, 2, seen[i]),
                                   asio::detached);
                    expected[i] = R"(built: ["5", ")" + thirty_two + "u\"]";
                    break;
                case 2:
                    asio::co_spawn(io_, read_in_room(conn, RedisCommand{"MGET", "room:a"}, 2, seen[i]), asio::detached);
                    expected[i] = R"(built: ["5"])";
                    break;
                case 3:
                    asio::co_spawn(io_, read_in_room(conn, RedisCommand{"GET", "room:list"}, 1, seen[i]), asio::detached);
                    expected[i] = "built: -WRONGTYPE Operation against a key holding the wrong kind of value";
                    break;
                case 4:
                    asio::co_spawn(
                        io_,
                        [](RedisConnection c, std::string key, std::string& out) -> asio::awaitable<void> {
                            auto reply = co_await c.command(RedisCommand{"MGET", key, "room:a"});
                            out = reply ? reply->describe() : reply.error().message;
                        }(conn, own, seen[i]),
                        asio::detached);
                    expected[i] = "[" + value + R"(, "5"])";
                    break;
                default:
                    asio::co_spawn(io_, read_in_room(conn, RedisCommand{"MGET", own, "room:none"}, 2, seen[i]),
                                   asio::detached);
                    expected[i] = "[" + value + ", (nil)]";
                    break;
            }
            conn.pipeline_unread(unread, note_unread_failure);
        }
        auto last = run(io_, conn.command(RedisCommand{"PING"}));
        ASSERT_TRUE(last.ok()) << last.error().message;
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(conn.is_open());
    }
}

// What a blocking BLPOP of `key` on a connection of its own answers within `seconds`, read
// while the caller's thread runs nothing else: "*-1" when nothing was pushed meanwhile.
std::string blocking_pop(std::uint16_t port, const std::string& key, int seconds) {
    asio::io_context side;
    asio::ip::tcp::socket socket(side);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string wire;
    append_command(wire, RedisCommand{"BLPOP", key, std::to_string(seconds)});
    asio::write(socket, asio::buffer(wire));
    std::string answer;
    char buffer[256];
    // "*-1\r\n" for none, else the key and the value as two bulk strings.
    while (!(answer.starts_with("*-1\r\n") || (answer.starts_with("*2\r\n") && std::count(answer.begin(), answer.end(), '\n') == 5)))
        answer.append(buffer, socket.read_some(asio::buffer(buffer)));
    return answer;
}

// On a one-thread connection no other caller waits on, a task's commands are on the wire
// before the thread runs the next ready handler: here a task that blocks the thread until
// they have reached the server (or its wait of 5 s ends, which fails the check).
TEST_F(RedisClientTest, CommandsOfAConnectionNoOneElseWaitsOnLeaveAtOnce) {
    auto conn = connect(true);
    unread_failures = 0;
    for (bool awaited : {true, false}) {
        SCOPED_TRACE(awaited ? "command awaited" : "pipeline whose replies are not read");
        const std::string key = awaited ? "at-once:awaited" : "at-once:unread";
        const RedisCommand push{"RPUSH", key, "sent"};
        ASSERT_TRUE(run(io_, conn.command(RedisCommand{"DEL", key})).ok());
        const std::string popped = run(io_, [&]() -> asio::awaitable<std::string> {
            // The command queued, by a task started here and now or by a pipeline queued
            // before the call returns; then the thread blocks before it runs anything else.
            if (awaited)
                asio::co_spawn(
                    co_await asio::this_coro::executor,
                    [&]() -> asio::awaitable<void> { co_await conn.command(push); }, asio::detached);
            else
                conn.pipeline_unread({&push, 1}, note_unread_failure);
            std::string answer = blocking_pop(server_->port(), key, 5);
            // Answered after the push, whose task has ended by then.
            co_await conn.command(RedisCommand{"PING"});
            co_return answer;
        }());
        EXPECT_EQ(popped, "*2\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$4\r\nsent\r\n");
    }
    EXPECT_EQ(unread_failures.load(), 0);
    EXPECT_TRUE(conn.is_open());
}

// Awaited in place on a handle whose connection was moved away and on a closed connection,
// with a connection on a strand and a one-thread one: the caller resumes with the failure
// `command` answers.
TEST_F(RedisClientTest, InPlaceOnAnEmptyHandleOrAClosedConnectionAnswersClosed) {
    for (bool one_thread : {false, true}) {
        SCOPED_TRACE(one_thread ? "one thread" : "strand");
        auto conn = connect(one_thread);
        ASSERT_TRUE(run(io_, in_place(conn, RedisCommand{"PING"})).ok());
        RedisConnection moved = std::move(conn);
        for (const RedisConnection* handle : {&conn, &moved}) {
            if (handle == &moved) moved.close();
            const auto answered = run(io_, in_place(*handle, RedisCommand{"PING"}));
            ASSERT_FALSE(answered.ok());
            EXPECT_EQ(answered.error().kind, Kind::Closed);
            EXPECT_EQ(answered.error().message, run(io_, handle->command(RedisCommand{"PING"})).error().message);
        }
    }
}

TEST_F(RedisClientTest, TransactionRunsAtomicallyOrNotAtAll) {
    auto conn = open_or_fail(io_, server_->url());
    auto store = [](const char* member) {
        return std::vector<RedisCommand>{
            RedisCommand{"SETEX", std::string("tx:entry:") + member, "60", "{}"},
            RedisCommand{"LREM", "tx:index", "0", member},
            RedisCommand{"LPUSH", "tx:index", member},
            RedisCommand{"LTRIM", "tx:index", "0", "1"},
            RedisCommand{"EXPIRE", "tx:index", "60"},
        };
    };
    auto first = run(io_, conn.transaction(store("a")));
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first.value(), (std::vector<RedisReply>{status("OK"), integer(0), integer(1), status("OK"), integer(1)}));
    ASSERT_TRUE(run(io_, conn.transaction(store("b"))).ok());
    ASSERT_TRUE(run(io_, conn.transaction(store("c"))).ok());
    auto again = run(io_, conn.transaction(store("b")));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)[1], integer(1)) << "the earlier occurrence of the member is removed";
    auto index = run(io_, conn.command(RedisCommand{"LRANGE", "tx:index", "0", "-1"}));
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index.value(), array({bulk("b"), bulk("c")}));

    auto refused = run(io_, conn.transaction({RedisCommand{"SET", "tx:never", "1"}, RedisCommand{"NOSUCHCOMMAND"}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::Server);
    EXPECT_NE(refused.error().message.find("EXECABORT"), std::string::npos) << refused.error().message;
    EXPECT_EQ(run(io_, conn.command(RedisCommand{"GET", "tx:never"})).value(), nil());
}

TEST_F(RedisClientTest, SubscriberReceivesMessagesInOrderAndSurvivesACancelledWait) {
    using namespace asio::experimental::awaitable_operators;
    auto publisher = open_or_fail(io_, server_->url());
    std::vector<std::string> channels = {"zarvex.config", "other"};
    auto opened = run(io_, RedisSubscriber::open(io_.get_executor(), config_of(server_->url()), channels));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    RedisSubscriber sub = std::move(opened.value());

    for (const char* payload : {"bump-1", "bump-2"}) {
        EXPECT_EQ(run(io_, publisher.command(RedisCommand{"PUBLISH", "zarvex.config", payload})).value(), integer(1));
    }
    for (const char* payload : {"bump-1", "bump-2"}) {
        auto message = run(io_, sub.next_message());
        ASSERT_TRUE(message.ok()) << message.error().message;
        EXPECT_EQ(message->channel, "zarvex.config");
        EXPECT_EQ(message->payload, payload);
    }

    auto raced = run(io_, [&]() -> asio::awaitable<bool> {
        auto winner = co_await (sub.next_message() || test::sleep_for(50ms));
        co_return winner.index() == 1 && io_.get_executor().running_in_this_thread();
    }());
    EXPECT_TRUE(raced) << "no message was published, so the timer wins and the task stays on its thread";
    EXPECT_TRUE(sub.is_open());
    ASSERT_TRUE(run(io_, publisher.command(RedisCommand{"PUBLISH", "other", "after"})).ok());
    auto later = run(io_, sub.next_message());
    ASSERT_TRUE(later.ok()) << later.error().message;
    EXPECT_EQ(later->channel, "other");
    EXPECT_EQ(later->payload, "after");

    ASSERT_TRUE(run(io_, publisher.command(RedisCommand{"CLIENT", "KILL", "TYPE", "pubsub"})).ok());
    auto lost = run(io_, sub.next_message());
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().kind, Kind::Io);
    EXPECT_FALSE(sub.is_open());
}

TEST(RedisClientAuth, AuthenticatesAndSelectsTheDatabase) {
    RedisServer server({"--requirepass", "topsecret", "--user", "alice", "on", ">wonder", "~*", "&*", "+@all"});
    asio::io_context io;
    auto db5 = open_or_fail(io, server.url(":topsecret", 5));
    ASSERT_TRUE(run(io, db5.command(RedisCommand{"SET", "where", "five"})).ok());
    auto db0 = open_or_fail(io, server.url(":topsecret", 0));
    EXPECT_EQ(run(io, db0.command(RedisCommand{"GET", "where"})).value(), nil());
    EXPECT_EQ(run(io, db5.command(RedisCommand{"GET", "where"})).value(), bulk("five"));

    auto alice = open_or_fail(io, server.url("alice:wonder"));
    EXPECT_EQ(run(io, alice.command(RedisCommand{"ACL", "WHOAMI"})).value(), bulk("alice"));

    auto wrong = run(io, open(server.url(":not-the-password")));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind, Kind::Connect);
    EXPECT_EQ(wrong.error().message.rfind("redis authentication failed: ", 0), 0u) << wrong.error().message;
    EXPECT_EQ(wrong.error().message.find("not-the-password"), std::string::npos);

    auto anonymous = open_or_fail(io, server.url());
    auto refused = run(io, anonymous.command(RedisCommand{"GET", "where"}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message.rfind("NOAUTH", 0), 0u) << refused.error().message;
}

TEST(RedisClientFailures, CommandTimesOutOnAPausedServerAndClosesTheConnection) {
    RedisServer server;
    asio::io_context io;
    auto conn = open_or_fail(io, server.url());
    auto admin = open_or_fail(io, server.url());
    ASSERT_TRUE(run(io, admin.command(RedisCommand{"CLIENT", "PAUSE", "600", "ALL"})).ok());
    auto late = run(io, conn.command(RedisCommand{"GET", "k"}, 100ms));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind, Kind::Timeout);
    EXPECT_EQ(late.error().message, "redis command timed out after 100 ms");
    EXPECT_FALSE(conn.is_open());
    auto after = run(io, conn.command(RedisCommand{"GET", "k"}));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().kind, Kind::Closed);

    auto pipeline = run(io, admin.pipeline({RedisCommand{"GET", "k"}, RedisCommand{"GET", "j"}}, 100ms));
    ASSERT_FALSE(pipeline.ok());
    EXPECT_EQ(pipeline.error().kind, Kind::Timeout);
}

TEST(RedisClientFailures, EachRequestKeepsItsOwnDeadline) {
    RedisServer server;
    asio::io_context io;
    auto conn = open_or_fail(io, server.url());
    auto admin = open_or_fail(io, server.url());
    // Requests answered in time leave the connection's timer set for their deadlines.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(io, conn.command(RedisCommand{"PING"}, 100ms)).ok());
    ASSERT_TRUE(run(io, admin.command(RedisCommand{"CLIENT", "PAUSE", "600", "ALL"})).ok());
    // A later request with the shorter limit times out at its own deadline, within the
    // pause, and takes the earlier one down with the connection.
    using namespace asio::experimental::awaitable_operators;
    auto [slow, quick] = run(io, conn.command(RedisCommand{"GET", "k"}, 5000ms) && conn.command(RedisCommand{"GET", "j"}, 100ms));
    ASSERT_FALSE(quick.ok());
    EXPECT_EQ(quick.error().kind, Kind::Timeout);
    EXPECT_EQ(quick.error().message, "redis command timed out after 100 ms");
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().kind, Kind::Io);
    EXPECT_FALSE(conn.is_open());
}

TEST(RedisClientFailures, OpeningFailsOnARefusedPortAndOnASilentPeer) {
    asio::io_context io;
    auto port = test::free_loopback_port();
    auto refused = run(io, open("redis://127.0.0.1:" + std::to_string(port)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::Connect);
    EXPECT_EQ(refused.error().message.rfind("failed to connect to redis at 127.0.0.1:" + std::to_string(port), 0), 0u)
        << refused.error().message;

    // A listener that never accepts: TCP connects, the AUTH reply never comes.
    asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto url = "redis://:pw@127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    auto timed_out = run(io, open(url, RedisOptions{200ms, 500ms}));
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().kind, Kind::Connect);
    EXPECT_EQ(timed_out.error().message.rfind("timed out connecting to redis at 127.0.0.1:", 0), 0u)
        << timed_out.error().message;
}

TEST(RedisClientFailures, AnOversizedReplyHeaderFailsTheConnection) {
    // A scripted peer on loopback: reads the command, answers with a 12-byte header that
    // announces 200 million elements, then keeps the socket open.
    asio::io_context peer_io;
    asio::ip::tcp::acceptor acceptor(peer_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::promise<void> done;
    std::thread peer([&] {
        asio::ip::tcp::socket s(peer_io);
        acceptor.accept(s);
        char buf[256];
        boost::system::error_code ec;
        s.read_some(asio::buffer(buf), ec);
        asio::write(s, asio::buffer(std::string_view("*200000000\r\n")), ec);
        done.get_future().wait_for(10s);
    });
    asio::io_context io;
    auto conn = open_or_fail(io, "redis://127.0.0.1:" + std::to_string(port));
    auto r = run(io, conn.command(RedisCommand{"GET", "k"}, 5s));
    done.set_value();
    peer.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Protocol);
    EXPECT_EQ(r.error().message,
              "redis protocol error: multi-bulk reply of 200000000 elements is over the limit of 1048576");
    EXPECT_FALSE(conn.is_open());
}

TEST(RedisClientFailures, TheTimeLimitCountsFromTheCall) {
    // The connection's context is kept busy for 600 ms right as a command with a 300 ms
    // limit is issued from another context: the limit runs out while the command waits to
    // be queued, so the command fails when it is queued, not 300 ms after that.
    asio::io_context conn_io;
    asio::ip::tcp::acceptor silent(conn_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto conn = open_or_fail(conn_io, "redis://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    auto work = asio::make_work_guard(conn_io);
    conn_io.restart();
    std::thread conn_thread([&] { conn_io.run(); });
    std::promise<void> busy;
    asio::post(conn_io, [&] {
        busy.set_value();
        std::this_thread::sleep_for(600ms);
    });
    busy.get_future().wait();
    asio::io_context caller_io;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(caller_io, conn.command(RedisCommand{"GET", "k"}, 300ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    work.reset();
    conn.close();
    conn_io.stop();
    conn_thread.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Timeout);
    // Queued after about 600 ms; a limit counted from the queueing would end near 900 ms.
    EXPECT_LT(elapsed, 800ms);
}

TEST(RedisClientFailures, ServerRestartBreaksTheConnection) {
    RedisServer server;
    asio::io_context io;
    auto conn = open_or_fail(io, server.url());
    ASSERT_TRUE(run(io, conn.command(RedisCommand{"PING"})).ok());
    server.restart();
    auto broken = run(io, conn.command(RedisCommand{"PING"}));
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().kind == Kind::Io || broken.error().kind == Kind::Closed) << broken.error().message;
    EXPECT_FALSE(conn.is_open());
    auto fresh = open_or_fail(io, server.url());
    EXPECT_EQ(run(io, fresh.command(RedisCommand{"PING"})).value(), status("PONG"));
}


// Tests run side by side, each with a redis-server of its own: a fixture started on a port
// that another's server already holds must fail, not take that server for its own.
TEST(RedisTestServer, AFixtureOnAPortAnotherServerHoldsFailsToStart) {
    RedisServer first;
    EXPECT_THROW(RedisServer({}, first.port()), std::runtime_error);
    EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace zarvex::net
