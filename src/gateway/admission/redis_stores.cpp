#include "gateway/admission/redis_stores.hpp"

#include "core/logging.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.hpp"

namespace zarvex::gateway {

const RedisStoreKind kBudgetStoreKind{"zarvex_gateway::budgets", "invalid redis url; budget enforcement disabled",
                                      "redis unavailable; budgets fail open"};
const RedisStoreKind kRateLimitStoreKind{"zarvex_gateway::rate_limits", "invalid redis url; rate limiting disabled",
                                         "redis unavailable; rate limits fail open"};
const RedisStoreKind kCacheStoreKind{"zarvex_gateway::cache", "invalid redis url; response cache disabled",
                                     "redis unavailable; response cache misses"};

namespace {

// The one place that writes the stores' warnings.
void log_warning(const char* target, std::string_view message, std::string_view error) {
    core::log_warn(target, message, {{"error", std::string(error)}});
}

template <class Store>
std::shared_ptr<Store> start_store(const RedisStoreKind& kind, std::string_view url, RedisStoreLimits limits) {
    auto settings = net::parse_redis_url(url);
    if (!settings) {
        log_warning(kind.target, kind.invalid_url_warning, settings.error().message());
        return nullptr;
    }
    return std::make_shared<Store>(kind, std::move(settings.value()), limits);
}

}  // namespace

struct LazyRedisConnection::State : std::enable_shared_from_this<State> {
    using Waiter = asio::any_completion_handler<void(std::optional<net::RedisConnection>)>;

    State(const RedisStoreKind& k, net::RedisConfig s, RedisStoreLimits l) : kind(k), settings(std::move(s)), limits(l) {}

    const RedisStoreKind& kind;
    const net::RedisConfig settings;
    const RedisStoreLimits limits;
    std::atomic<std::shared_ptr<const net::RedisConnection>> value;
    std::mutex mutex;  // guards what follows; never held across a suspension
    bool opening = false;
    std::vector<Waiter> waiters;
    unsigned failures = 0;
    std::chrono::steady_clock::time_point retry_at{};

    std::optional<net::RedisConnection> usable() const {
        auto current = value.load(std::memory_order_acquire);
        if (current && current->is_open()) return *current;
        return std::nullopt;
    }

    // Waits for the attempt in progress, starting one when there is none. The waiter is
    // registered under the lock, so an attempt cannot end unseen in between.
    template <class Token>
    auto async_wait_for_attempt(asio::any_io_executor executor, Token&& token) {
        return asio::async_initiate<Token, void(std::optional<net::RedisConnection>)>(
            [self = shared_from_this(), executor](auto handler) {
                auto work = asio::make_work_guard(handler);
                Waiter waiter = [handler = std::move(handler),
                                 work = std::move(work)](std::optional<net::RedisConnection> result) mutable {
                    auto home = work.get_executor();
                    asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                    work.reset();
                };
                std::unique_lock lock(self->mutex);
                if (auto ready = self->usable()) {
                    lock.unlock();
                    std::move(waiter)(std::move(ready));
                    return;
                }
                self->waiters.push_back(std::move(waiter));
                if (self->opening) return;
                self->opening = true;
                lock.unlock();
                asio::co_spawn(executor, attempt(self, executor), asio::detached);
            },
            token);
    }

    static asio::awaitable<void> attempt(std::shared_ptr<State> self, asio::any_io_executor executor) {
        net::RedisOptions options{self->limits.connect_timeout, self->limits.command_timeout};
        auto opened = co_await net::RedisConnection::open(executor, self->settings, options);
        std::vector<Waiter> waiters;
        std::optional<net::RedisConnection> result;
        {
            std::lock_guard lock(self->mutex);
            self->opening = false;
            waiters.swap(self->waiters);
            if (opened) {
                result = opened.value();
                self->value.store(std::make_shared<const net::RedisConnection>(opened.value()),
                                  std::memory_order_release);
                self->failures = 0;
            } else {
                ++self->failures;
                auto backoff = self->limits.backoff_initial;
                for (unsigned i = 1; i < self->failures && backoff < self->limits.backoff_max; ++i) backoff *= 2;
                self->retry_at = std::chrono::steady_clock::now() + std::min(backoff, self->limits.backoff_max);
            }
        }
        if (!opened) log_warning(self->kind.target, self->kind.unavailable_warning, opened.error().message);
        for (auto& w : waiters) std::move(w)(result);
    }
};

LazyRedisConnection::LazyRedisConnection(const RedisStoreKind& kind, net::RedisConfig settings,
                                         RedisStoreLimits limits)
    : state_(std::make_shared<State>(kind, std::move(settings), limits)) {}

asio::awaitable<std::optional<net::RedisConnection>> LazyRedisConnection::get() const {
    if (auto ready = state_->usable()) co_return ready;  // the connected path: no lock, no wait
    {
        std::lock_guard lock(state_->mutex);
        if (state_->failures != 0 && std::chrono::steady_clock::now() < state_->retry_at) co_return std::nullopt;
    }
    co_return co_await state_->async_wait_for_attempt(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::shared_ptr<BudgetStore> start_budget_store(std::string_view url, RedisStoreLimits limits) {
    return start_store<BudgetStore>(kBudgetStoreKind, url, limits);
}
std::shared_ptr<RateLimitStore> start_rate_limiter(std::string_view url, RedisStoreLimits limits) {
    return start_store<RateLimitStore>(kRateLimitStoreKind, url, limits);
}
std::shared_ptr<CacheStore> start_response_cache(std::string_view url, RedisStoreLimits limits) {
    return start_store<CacheStore>(kCacheStoreKind, url, limits);
}

asio::awaitable<std::optional<net::RedisConnection>> connect_budget_store(const BudgetStore& store) {
    return store.connection.get();
}
asio::awaitable<std::optional<net::RedisConnection>> connect_rate_limit_store(const RateLimitStore& store) {
    return store.connection.get();
}
asio::awaitable<std::optional<net::RedisConnection>> connect_cache_store(const CacheStore& store) {
    return store.connection.get();
}

}  // namespace zarvex::gateway
