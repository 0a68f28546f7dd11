#pragma once
// What the long-lived signal tasks (health prober, engine-metrics scraper, status-page
// poller) share: the pause between their rounds, and one HTTP exchange bounded in time.
//
// The tasks are never stopped by the gateway; a pause ends early only when the runtime's
// stop is requested, so that the background context can finish and the process end
// without waiting out its grace period.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http_client/http_client.hpp"
#include "net/runtime/stop_signal.hpp"

namespace zarvex::gateway::signals {

// The stop a signal task waits on between its rounds: its own, stopped with `process`
// (never without it: tests). At the process's stop the idle connections the task's
// requests left in the pool of `executor`'s context go as well: their idle timers would
// otherwise hold the context open until the grace period ends.
std::shared_ptr<net::StopSignal> signal_task_stop(const boost::asio::any_io_executor& executor,
                                                  net::StopSignal* process);

// Sleeps `d` on the calling coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Sends the request and waits for the response head at most `limit`, connection included;
// past it the answer is a `ResponseTimeout` error. The body is left unread.
boost::asio::awaitable<net::HttpResult<net::HttpResponse>> request_within(const net::HttpClient& client,
                                                                          net::HttpRequest request,
                                                                          std::chrono::milliseconds limit);

// Reads the whole body as text (invalid UTF-8 replaced) within `limit`, refusing one
// longer than `max_bytes`.
boost::asio::awaitable<net::HttpResult<std::string>> read_text_within(net::HttpResponse& response, std::size_t max_bytes,
                                                                      std::chrono::milliseconds limit);

// Whole milliseconds from `start` to now, 0 when the clock reads earlier, saturated at
// the largest 32-bit count.
std::uint32_t elapsed_ms_u32(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace zarvex::gateway::signals
