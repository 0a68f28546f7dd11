#include "gateway/admission/redis_stores.hpp"

#include "core/logging.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "net/runtime/runtime.hpp"

namespace zarvex::gateway::admission {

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

// The connection of one executor (one worker, or the background context).
struct LazyRedisConnection::State : std::enable_shared_from_this<State> {
    using Waiter = asio::any_completion_handler<void(std::optional<net::RedisConnection>)>;

    explicit State(Shared& s) : shared(s) {}

    Shared& shared;
    std::atomic<std::shared_ptr<const net::RedisConnection>> value;
    std::mutex mutex;  // guards what follows; never held across a suspension
    bool opening = false;
    std::vector<Waiter> waiters;

    std::optional<net::RedisConnection> usable() const {
        auto current = value.load(std::memory_order_acquire);
        if (current && current->is_open()) return *current;
        return std::nullopt;
    }

    // Takes out a connection that a command timeout closed and gives the moment of the
    // timeout, to the one caller that does; it counts as a failure of the store.
    std::optional<std::chrono::steady_clock::time_point> take_timed_out() {
        std::lock_guard lock(mutex);
        auto current = value.load(std::memory_order_acquire);
        if (!current || current->is_open()) return std::nullopt;
        auto at = current->timed_out_at();
        if (at) value.store(nullptr, std::memory_order_release);
        return at;
    }

    // Waits for the attempt in progress, starting one when there is none. The waiter is
    // registered under the lock, so an attempt cannot end unseen in between.
    template <class Token>
    auto async_wait_for_attempt(asio::any_io_executor executor, Token&& token);

    static asio::awaitable<void> attempt(std::shared_ptr<State> self, asio::any_io_executor executor);
};

// What the executors' connections share: the settings, one back-off window (a failure seen
// by any executor makes every caller fail open until it ends, and starts one warning), and
// the table of per-executor states. Lookups read the table without a lock; an executor's
// first call adds its entry under the mutex.
struct LazyRedisConnection::Shared {
    Shared(const RedisStoreKind& k, net::RedisConfig s, RedisStoreLimits l) : kind(k), settings(std::move(s)), limits(l) {}

    static constexpr std::size_t kSlots = 64;  // more executors than this share the last entry
    struct Slot {
        std::atomic<const void*> key{nullptr};
        std::shared_ptr<State> state;
    };

    const RedisStoreKind& kind;
    const net::RedisConfig settings;
    const RedisStoreLimits limits;
    std::array<Slot, kSlots> slots;
    std::mutex mutex;  // guards adding slots and the back-off window
    std::size_t used = 0;
    unsigned failures = 0;
    std::chrono::steady_clock::time_point retry_at{};
    std::atomic<bool> released{false};

    State& state_of(const void* key) {
        for (std::size_t i = 0; i < kSlots; ++i) {
            const void* k = slots[i].key.load(std::memory_order_acquire);
            if (k == key) return *slots[i].state;
            if (!k) break;
        }
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < used; ++i)
            if (slots[i].key.load(std::memory_order_relaxed) == key) return *slots[i].state;
        if (used == kSlots) return *slots[kSlots - 1].state;
        Slot& slot = slots[used++];
        slot.state = std::make_shared<State>(*this);
        slot.key.store(key, std::memory_order_release);
        return *slot.state;
    }

    std::chrono::steady_clock::time_point now() const {
        return limits.now ? limits.now() : std::chrono::steady_clock::now();
    }

    bool in_backoff() {
        const auto at = now();
        std::lock_guard lock(mutex);
        return failures != 0 && at < retry_at;
    }

    // A failure was the last outcome: the next connection has to prove itself.
    bool recovering() {
        std::lock_guard lock(mutex);
        return failures != 0;
    }

    // Records an attempt's outcome, or a command timeout; true when a failure opens a new
    // back-off window (the one that logs the warning). The window runs from the failure.
    bool record(bool opened, std::optional<std::chrono::steady_clock::time_point> failed_at = std::nullopt) {
        const auto at = failed_at ? *failed_at : now();
        std::lock_guard lock(mutex);
        if (opened) {
            failures = 0;
            return false;
        }
        if (failures != 0 && at < retry_at) return false;  // another executor's attempt already failed
        ++failures;
        auto backoff = limits.backoff_initial;
        for (unsigned i = 1; i < failures && backoff < limits.backoff_max; ++i) backoff *= 2;
        retry_at = at + std::min(backoff, limits.backoff_max);
        return true;
    }
};

template <class Token>
auto LazyRedisConnection::State::async_wait_for_attempt(asio::any_io_executor executor, Token&& token) {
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

asio::awaitable<void> LazyRedisConnection::State::attempt(std::shared_ptr<State> self, asio::any_io_executor executor) {
    Shared& shared = self->shared;
    net::RedisOptions options{shared.limits.connect_timeout, shared.limits.command_timeout};
    options.one_thread = net::Runtime::runs_on_one_thread(asio::query(executor, asio::execution::context));
    auto opened = co_await net::RedisConnection::open(executor, shared.settings, options);
    // A stalled server still accepts connections: after a failure the new connection is
    // handed out only once it has answered, else the back-off window grows on.
    if (opened && shared.recovering()) {
        auto pong = co_await opened.value().command(net::RedisCommand{"PING"});
        if (!pong) {
            opened.value().close();
            opened = net::RedisResult<net::RedisConnection>(std::move(pong).error());
        }
    }
    std::vector<Waiter> waiters;
    std::optional<net::RedisConnection> result;
    {
        std::lock_guard lock(self->mutex);
        self->opening = false;
        waiters.swap(self->waiters);
        if (opened && shared.released.load(std::memory_order_acquire)) {
            opened.value().close();  // released while it was opening
        } else if (opened) {
            result = opened.value();
            self->value.store(std::make_shared<const net::RedisConnection>(opened.value()), std::memory_order_release);
        }
    }
    const bool warn = shared.record(static_cast<bool>(opened));
    if (warn) log_warning(shared.kind.target, shared.kind.unavailable_warning, opened.error().message);
    for (auto& w : waiters) std::move(w)(result);
}

LazyRedisConnection::LazyRedisConnection(const RedisStoreKind& kind, net::RedisConfig settings,
                                         RedisStoreLimits limits)
    : shared_(std::make_shared<Shared>(kind, std::move(settings), limits)) {}

asio::awaitable<std::optional<net::RedisConnection>> LazyRedisConnection::get() const {
    auto executor = co_await asio::this_coro::executor;
    State& state = shared_->state_of(&asio::query(executor, asio::execution::context));
    if (auto ready = state.usable()) co_return ready;  // the connected path: no lock, no wait
    // A command timeout starts the back-off as a failed open does: while Redis stalls,
    // callers fail open at once instead of each waiting out the command limit.
    if (auto timed_out = state.take_timed_out(); timed_out && shared_->record(false, *timed_out))
        log_warning(shared_->kind.target, shared_->kind.unavailable_warning,
                    fmt::format("redis command timed out after {} ms", shared_->limits.command_timeout.count()));
    if (shared_->in_backoff() || shared_->released.load(std::memory_order_acquire)) co_return std::nullopt;
    co_return co_await state.async_wait_for_attempt(executor, asio::use_awaitable);
}

std::optional<net::RedisConnection> LazyRedisConnection::ready(const asio::any_io_executor& executor) const {
    return shared_->state_of(&asio::query(executor, asio::execution::context)).usable();
}

void LazyRedisConnection::release() const {
    shared_->released.store(true, std::memory_order_release);
    std::lock_guard lock(shared_->mutex);
    for (std::size_t i = 0; i < shared_->used; ++i) {
        State& state = *shared_->slots[i].state;
        std::lock_guard state_lock(state.mutex);
        if (auto current = state.value.exchange(nullptr, std::memory_order_acq_rel)) current->close();
    }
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

}  // namespace zarvex::gateway::admission
