#pragma once
// `co_await yield_turn()` in a coroutine: it gives the other work ready on its executor a turn
// and resumes behind it, on that executor, as `co_await post(executor, use_awaitable)` would,
// throwing `operation_aborted` first as that does when the coroutine is cancelled. Awaited as
// an operation, not through `use_awaitable`: no coroutine frame is made for the wait, and the
// coroutine's own resumption is what gets queued, not a handler that tracks work and
// dispatches through the executor again. On an io_context's own executor it goes straight to
// that context's queue; any other executor takes it by `post`.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>

namespace zarvex::net {

// The io_context behind `executor` when it is that context's own executor (with or
// without outstanding work tracked), else none.
inline boost::asio::io_context* plain_context(const boost::asio::any_io_executor& executor) {
    using Plain = boost::asio::io_context::basic_executor_type<std::allocator<void>, 0>;
    using Tracked = boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>;  // outstanding work
    if (const auto* plain = executor.target<Plain>()) return &plain->context();
    if (const auto* tracked = executor.target<Tracked>()) return &tracked->context();
    return nullptr;
}

namespace detail {

struct QueueTurn {
    template <class Handler>
    void operator()(Handler&& handler) const {
        const boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        if (boost::asio::io_context* ctx = plain_context(executor)) {
            boost::asio::require(ctx->get_executor(), boost::asio::execution::blocking.never)
                .execute(std::forward<Handler>(handler));
        } else {
            boost::asio::post(executor, std::forward<Handler>(handler));
        }
    }
};

struct YieldTurn {
    template <boost::asio::completion_token_for<void()> Token>
    auto operator()(Token&& token) const {
        return boost::asio::async_initiate<Token, void()>(QueueTurn{}, token);
    }
};

}  // namespace detail

inline detail::YieldTurn yield_turn() { return {}; }

}  // namespace zarvex::net
