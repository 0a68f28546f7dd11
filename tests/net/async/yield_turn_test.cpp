// `yield_turn` lets the work ready before it run first and resumes the coroutine on its own
// executor, whether that is an io_context's own (queued straight to the context) or another
// (posted), and throws as any awaited operation once the coroutine is cancelled.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "net/async/yield_turn.hpp"

namespace zarvex::net {
namespace {

namespace asio = boost::asio;

struct ExecutorCase {
    const char* name;
    bool queued_straight;  // an io_context's own executor
    std::function<asio::any_io_executor(asio::io_context&)> make;
};

// The tracking executor has a different type from the context's plain one, yet plain_context must
// recognise both; the strand must give null.
const ExecutorCase executor_cases[] = {
    {"context's own", true, [](asio::io_context& ctx) { return asio::any_io_executor(ctx.get_executor()); }},
    {"context's own, tracking work", true,
     [](asio::io_context& ctx) {
         return asio::any_io_executor(asio::prefer(ctx.get_executor(), asio::execution::outstanding_work.tracked));
     }},
    {"strand", false, [](asio::io_context& ctx) { return asio::any_io_executor(asio::make_strand(ctx)); }},
};

// Tries the strand first, then the context. An executor that is neither gives false, so an
// unexpected kind fails the check instead of passing unnoticed.
bool runs_here(const asio::any_io_executor& ex) {
    if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return strand->running_in_this_thread();
    if (asio::io_context* ctx = plain_context(ex)) return ctx->get_executor().running_in_this_thread();
    return false;
}

TEST(YieldTurn, ReadyWorkRunsFirstAndTheCoroutineResumesOnItsExecutor) {
    for (const auto& tc : executor_cases) {
        SCOPED_TRACE(tc.name);
        asio::io_context ctx;
        const auto ex = tc.make(ctx);
        EXPECT_EQ(plain_context(ex) != nullptr, tc.queued_straight);
        std::vector<std::string> seen;
        bool done = false;
        bool finished = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 3; ++i) {
                    seen.push_back("turn " + std::to_string(i));
                    // Queued before the coroutine yields, so it must run before the coroutine
                    // resumes. A yield that resumed at once would record "turn 1" ahead of "other
                    // 0".
                    asio::post(ex, [&seen, i] { seen.push_back("other " + std::to_string(i)); });
                    co_await yield_turn();
                    EXPECT_TRUE(runs_here(ex));
                }
                done = true;
            },
            [&](std::exception_ptr e) {
                // Set before rethrowing, since the exception leaves through run_one and ends the
                // test there.
                finished = true;
                if (e) std::rethrow_exception(e);
            });
        // One handler at a time: an executor that tracks work keeps the context from running out.
        while (!finished && ctx.run_one() > 0) {
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(seen, (std::vector<std::string>{"turn 0", "other 0", "turn 1", "other 1", "turn 2", "other 2"}));
    }
}

// Cancellation that arrives during a yield does not interrupt it; the next yield throws. The count
// shows where: the first two yields return, making `turns` 2, and the third throws before the last
// increment.
TEST(YieldTurn, ACancelledCoroutineThrowsAtTheTurn) {
    for (const auto& tc : executor_cases) {
        SCOPED_TRACE(tc.name);
        asio::io_context ctx;
        const auto ex = tc.make(ctx);
        // Declared outside the coroutine because the completion handler's slot belongs to this
        // signal, which must outlive the operation.
        asio::cancellation_signal cancel;
        int turns = 0;
        bool finished = false;
        std::exception_ptr failure;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                co_await yield_turn();
                ++turns;
                // Posted to the coroutine's own executor, so it runs while the coroutine is parked
                // in the next yield and, on the strand, never alongside it. The type is terminal
                // because a spawned coroutine reacts only to that one by default.
                asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
                co_await yield_turn();  // cancelled while it waits: it resumes all the same
                ++turns;
                co_await yield_turn();
                ++turns;
            },
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                // The exception is expected here, so it is stored for the checks below rather than
                // rethrown out of run_one.
                finished = true;
                failure = e;
            }));
        while (!finished && ctx.run_one() > 0) {
        }
        EXPECT_EQ(turns, 2);
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
        }
    }
}

}  // namespace
}  // namespace zarvex::net
