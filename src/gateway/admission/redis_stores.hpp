#pragma once
// The Redis-backed stores of budgets, rate limits and the response cache: each holds the
// connection settings of the gateway's Redis URL and lazily opened connections, one per
// executor that uses the store.
// Every user fails open: no store, no connection or a failing command never refuses a
// request.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/redis/redis_connection.hpp"

namespace zarvex::gateway::admission {

namespace asio = boost::asio;

struct RedisStoreLimits {
    std::chrono::milliseconds connect_timeout{1000};  // opening a connection
    std::chrono::milliseconds command_timeout{500};   // each command or pipeline
    // After a failed open or a command timeout, callers fail open at once for this long
    // (doubling per further failure up to the maximum) instead of queueing behind one
    // attempt after another or each waiting out the command limit.
    std::chrono::milliseconds backoff_initial{500};
    std::chrono::milliseconds backoff_max{5000};
    // The clock of the back-off window; none: the steady clock.
    std::chrono::steady_clock::time_point (*now)() = nullptr;
};

// What tells the members of the family apart: the log target and the two warnings.
struct RedisStoreKind {
    const char* target;
    const char* invalid_url_warning;
    const char* unavailable_warning;
};

// The slots of one store's connections, one per executor (each worker, the background
// context), so a request's commands run on its own worker's thread with no hop to another
// and the workers' Redis traffic does not queue on one thread. In each slot the first caller
// opens the connection while later callers wait for that one attempt; once open, callers
// get a clone of the handle without waiting. A connection that has broken (Redis
// restarted) is replaced by the next caller. After a failed open, and after a command
// timeout (a stalled Redis still accepts connections), every slot answers "unavailable" at
// once until the back-off window ends (one window and one warning for all slots), and the
// callers that waited on the failed attempt are released together. The first connection
// opened after a failure is handed out only once it has answered a PING; until one has,
// each failure doubles the window.
class LazyRedisConnection {
public:
    LazyRedisConnection(const RedisStoreKind& kind, net::RedisConfig settings, RedisStoreLimits limits);

    // The open connection, or nothing when Redis cannot be reached now (the warning of the
    // store is logged once per failed attempt). An attempt runs as a task of its own on the
    // first caller's executor, so it ends even when that caller does not wait for it.
    asio::awaitable<std::optional<net::RedisConnection>> get() const;
    // The open connection of `executor`'s slot when there is one, without waiting or opening:
    // what `get` on that executor answers at once. Nothing otherwise; `get` then decides.
    std::optional<net::RedisConnection> ready(const asio::any_io_executor& executor) const;

    // Closes every executor's connection and opens none after it: `get` gives nothing from
    // then on. For a stopping gateway once nothing uses the store any more; an open
    // connection keeps a read waiting, so its executor would never run out of work.
    void release() const;

private:
    struct State;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// One member of the family. Shared by reference counting: the gateway state holds it,
// requests and usage records borrow it.
class RedisBackedStore {
public:
    RedisBackedStore(const RedisStoreKind& kind, net::RedisConfig client, RedisStoreLimits limits)
        : client(client), connection(kind, std::move(client), limits) {}

    const net::RedisConfig client;
    const LazyRedisConnection connection;
};

class BudgetStore final : public RedisBackedStore {
public:
    using RedisBackedStore::RedisBackedStore;
};
class RateLimitStore final : public RedisBackedStore {
public:
    using RedisBackedStore::RedisBackedStore;
};
class CacheStore final : public RedisBackedStore {
public:
    using RedisBackedStore::RedisBackedStore;
};

extern const RedisStoreKind kBudgetStoreKind;
extern const RedisStoreKind kRateLimitStoreKind;
extern const RedisStoreKind kCacheStoreKind;

// Parse the URL; on rejection log the store's warning and return null. No Redis traffic.
std::shared_ptr<BudgetStore> start_budget_store(std::string_view redis_url, RedisStoreLimits limits = {});
std::shared_ptr<RateLimitStore> start_rate_limiter(std::string_view redis_url, RedisStoreLimits limits = {});
std::shared_ptr<CacheStore> start_response_cache(std::string_view redis_url, RedisStoreLimits limits = {});

// The store's connection, opened on first use; nothing when Redis is unavailable now.
asio::awaitable<std::optional<net::RedisConnection>> connect_budget_store(const BudgetStore& store);
asio::awaitable<std::optional<net::RedisConnection>> connect_rate_limit_store(const RateLimitStore& store);
asio::awaitable<std::optional<net::RedisConnection>> connect_cache_store(const CacheStore& store);

}  // namespace zarvex::gateway::admission
