/*
 * Helpers for background signal tasks: a stop signal tied to the process, a sleep, time-limited
 * HTTP steps and a capped elapsed time. The two HTTP helpers race the operation against a timer
 * and report a lost race as a ResponseTimeout error, so callers handle it like other client
 * errors. Request and body have separate limits, so a full exchange may take the sum of both.
 */
#include "gateway/signals/signal_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text/utf8.hpp"
#include "net/http_client/connection.hpp"

namespace zarvex::gateway::signals {

namespace asio = boost::asio;

std::shared_ptr<net::StopSignal> signal_task_stop(const asio::any_io_executor& executor, net::StopSignal* process) {
    // The pool shutdown is posted, so it runs on the executor and not inside the stop callback.
    // The executor's context must still exist when the process stops.
    if (process) process->on_stop([executor] {
            asio::post(executor, [executor] { net::pool_for_executor(executor)->shutdown(); });
        });
    return net::StopSignal::child_of(process);
}

// The timer's error code is dropped, so a wait cut short returns just like a full one.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<net::HttpResult<net::HttpResponse>> request_within(const net::HttpClient& client,
                                                                   net::HttpRequest request,
                                                                   std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    // Both operations are named before the race (GCC 12 and temporaries in awaited expressions).
    auto exchange = client.request(std::move(request));
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(exchange) || std::move(wait);
    auto outcome = co_await std::move(race);
    // Index 0 carries the client's own result, which may itself be an error; only a win by the
    // timer goes on to the timeout below.
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    net::HttpClientError e;
    e.kind = net::HttpClientError::Kind::ResponseTimeout;
    e.message = "no response within " + std::to_string(limit.count()) + "ms";
    co_return e;
}

asio::awaitable<net::HttpResult<std::string>> read_text_within(net::HttpResponse& response, std::size_t max_bytes,
                                                               std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto read = response.read_all(max_bytes);
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(read) || std::move(wait);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) {
        net::HttpClientError e;
        e.kind = net::HttpClientError::Kind::ResponseTimeout;
        e.message = "body not read within " + std::to_string(limit.count()) + "ms";
        co_return e;
    }
    auto& text = std::get<0>(outcome);
    if (!text) co_return std::move(text).error();
    // The size limit applies to the raw bytes; valid text is moved out unchanged and only other
    // text is converted.
    if (core::text::is_valid_utf8(*text)) co_return std::move(*text);
    co_return core::text::to_utf8_lossy(*text);
}

std::uint32_t elapsed_ms_u32(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
    if (now <= start) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    // Capped because a plain cast would wrap: 4294967296 ms, about 49.7 days, would become 0.
    return ms > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

}  // namespace zarvex::gateway::signals
