#include "net/runtime/stop_signal.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvex::net {

void StopSignal::request() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(mutex_);
        if (requested_.exchange(true, std::memory_order_acq_rel)) return;
        run.swap(callbacks_);
    }
    for (auto& fn : run) fn();
}

void StopSignal::on_stop(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (!requested_.load(std::memory_order_acquire)) {
            callbacks_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

boost::asio::awaitable<void> StopSignal::wait() {
    if (requested()) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
    on_stop([timer, ex] { boost::asio::post(ex, [timer] { timer->cancel(); }); });
    while (!requested()) {
        co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }
}

}  // namespace zarvex::net
