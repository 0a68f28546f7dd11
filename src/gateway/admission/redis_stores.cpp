#include "gateway/admission/redis_stores.hpp"

#include <algorithm>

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

// A field value as written after a message: bare when it is one plain word, quoted otherwise.
std::string field_value(std::string_view text) {
    bool plain = !text.empty() && std::none_of(text.begin(), text.end(), [](unsigned char c) {
        return c <= 0x20 || c == '"' || c == '=' || c == '\\' || c == 0x7f;
    });
    return plain ? std::string(text) : core::debug_quote(text);
}

// The one place that writes the stores' warnings: logger named by the target, falling back
// to the default logger's sinks under that name.
void log_warning(const char* target, std::string_view message, std::string_view error) {
    auto logger = spdlog::get(target);
    if (!logger) logger = spdlog::default_logger()->clone(target);
    logger->warn("{} error={}", message, field_value(error));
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

LazyRedisConnection::LazyRedisConnection(const RedisStoreKind& kind, net::RedisConfig settings,
                                         RedisStoreLimits limits)
    : kind_(kind), settings_(std::move(settings)), limits_(limits) {}

template <class Token>
auto LazyRedisConnection::async_wait_for_attempt(Token&& token) const {
    return asio::async_initiate<Token, void(std::optional<net::RedisConnection>)>(
        [this](auto handler) {
            auto work = asio::make_work_guard(handler);
            Waiter waiter = [handler = std::move(handler),
                             work = std::move(work)](std::optional<net::RedisConnection> result) mutable {
                auto executor = work.get_executor();
                asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
                work.reset();
            };
            // Registered under the lock, so the attempt cannot end unseen in between.
            std::unique_lock lock(mutex_);
            if (opening_) {
                waiters_.push_back(std::move(waiter));
                return;
            }
            auto current = value_.load(std::memory_order_acquire);
            lock.unlock();
            std::optional<net::RedisConnection> result;
            if (current && current->is_open()) result = *current;
            std::move(waiter)(std::move(result));
        },
        token);
}

asio::awaitable<std::optional<net::RedisConnection>> LazyRedisConnection::get() const {
    if (auto current = value_.load(std::memory_order_acquire); current && current->is_open()) co_return *current;

    bool wait = false;
    {
        std::lock_guard lock(mutex_);
        auto current = value_.load(std::memory_order_acquire);
        if (current && current->is_open()) co_return *current;
        if (failures_ != 0 && std::chrono::steady_clock::now() < retry_at_) co_return std::nullopt;
        wait = opening_;
        opening_ = true;
    }
    if (wait) co_return co_await async_wait_for_attempt(asio::use_awaitable);

    auto executor = co_await asio::this_coro::executor;
    net::RedisOptions options{limits_.connect_timeout, limits_.command_timeout};
    auto opened = co_await net::RedisConnection::open(executor, settings_, options);

    std::vector<Waiter> waiters;
    std::optional<net::RedisConnection> result;
    {
        std::lock_guard lock(mutex_);
        opening_ = false;
        waiters.swap(waiters_);
        if (opened) {
            result = opened.value();
            value_.store(std::make_shared<const net::RedisConnection>(opened.value()), std::memory_order_release);
            failures_ = 0;
        } else {
            ++failures_;
            auto backoff = limits_.backoff_initial;
            for (unsigned i = 1; i < failures_ && backoff < limits_.backoff_max; ++i) backoff *= 2;
            retry_at_ = std::chrono::steady_clock::now() + std::min(backoff, limits_.backoff_max);
        }
    }
    if (!opened) log_warning(kind_.target, kind_.unavailable_warning, opened.error().message);
    for (auto& w : waiters) std::move(w)(result);
    co_return result;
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
