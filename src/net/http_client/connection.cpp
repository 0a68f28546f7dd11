/*
 * Keeps idle upstream connections for reuse, in one pool per execution context, and decides when
 * they are closed. put() files a connection under its key with an expiry, and take() hands back
 * the newest one that still passes the checks. A single timer, tracked by `armed_for_`, runs
 * sweep(), which closes what has expired and arms the timer again. take() and list_of() share a
 * remembered key and list, so code that erases map nodes has to clear both. After shutdown() the
 * pool stays closed and put() closes whatever it is given.
 */
#include "net/http_client/connection.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "net/async/worker_local.hpp"

namespace zarvex::net {

namespace asio = boost::asio;

bool Connection::fit_for_reuse(std::chrono::steady_clock::time_point now) {
    auto& sock = lowest().socket();
    if (!sock.is_open()) return false;
    // Bytes left over from the last exchange would be parsed as the start of the next response's
    // head.
    if (buffer.size() != 0) return false;
    if (now - idle_since < liveness_gap) return true;
    char c;
    // Peeks at the TCP socket even under TLS, so a bare TLS record such as a close_notify alert
    // counts as unexpected bytes too.
    auto n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    return false;  // 0: closed by the peer; > 0: unexpected bytes
}

void Connection::close() {
    boost::system::error_code ec;
    auto& sock = lowest().socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

std::deque<ConnectionPool::Idle>& ConnectionPool::list_of(const std::string& key) {
    if (last_key_ && *last_key_ == key) return *last_list_;
    auto& entry = *idle_.try_emplace(key).first;
    // Points at the map's own copy of the key: the argument may belong to a connection that put()
    // is about to move away.
    last_key_ = &entry.first;
    last_list_ = &entry.second;
    return entry.second;
}

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key, std::chrono::steady_clock::time_point& now) {
    std::deque<Idle>* kept = nullptr;
    if (last_key_ && *last_key_ == key) {
        kept = last_list_;
    } else {
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        kept = &it->second;
    }
    auto& list = *kept;
    if (list.empty()) return nullptr;
    now = std::chrono::steady_clock::now();
    std::unique_ptr<Connection> found;
    while (!list.empty() && !found) {
        Idle entry = std::move(list.back());
        list.pop_back();
        // The expiry is checked here as well because the timer may run late. An entry expiring
        // exactly at `now` is refused, matching the `<=` in sweep().
        if (entry.expires > now && entry.conn->fit_for_reuse(now)) {
            found = std::move(entry.conn);
        } else {
            entry.conn->close();
        }
    }
    // An emptied list stays (the sweep drops it): under light load a connection is taken and
    // put back for every request, and the key's map node would be rebuilt each time.
    return found;
}

void ConnectionPool::put(std::unique_ptr<Connection> conn, std::chrono::milliseconds idle_timeout,
                         std::size_t max_idle) {
    // A response can finish after shutdown(), and its connection is then closed here. `max_idle ==
    // 0` has to be caught before the loop below, which would otherwise call front() on an empty
    // list.
    if (closed_ || max_idle == 0 || idle_timeout.count() <= 0) {
        conn->close();
        return;
    }
    auto& list = list_of(conn->key);
    // Makes room by dropping the oldest: with `max_idle` 2 and two idle, the front one is closed
    // and the new one brings the list back to two.
    while (list.size() >= max_idle) {
        list.front().conn->close();
        list.pop_front();
    }
    auto now = std::chrono::steady_clock::now();
    conn->idle_since = now;
    list.push_back(Idle{std::move(conn), now + idle_timeout});
    // The timer already set for an earlier expiry covers this one: no walk over the pool.
    if (armed_for_ && *armed_for_ <= now + idle_timeout) return;
    arm();
}

// Counts expired connections too, until a sweep or a take removes them.
std::size_t ConnectionPool::idle_count() const {
    std::size_t n = 0;
    for (auto& [key, list] : idle_) n += list.size();
    return n;
}

// Looks at every entry, since each put() brings its own timeout and list order says nothing about
// expiry. With nothing idle, no wait is started.
void ConnectionPool::arm() {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (auto& [key, list] : idle_) {
        for (auto& e : list) {
            if (!earliest || e.expires < *earliest) earliest = e.expires;
        }
    }
    if (!earliest || (armed_for_ && *armed_for_ <= *earliest)) return;
    armed_for_ = earliest;
    timer_.expires_at(*earliest);
    // The weak pointer lets the pool be destroyed while a wait is pending.
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec == asio::error::operation_aborted) return;
        // Has to come before sweep(): the arm() at its end would take the past time for a wait
        // still running and return, leaving the remaining connections without a timer. With
        // expiries at 5 s and 9 s, the sweep at 5 s must arm for 9 s.
        self->armed_for_.reset();
        self->sweep();
    });
}

void ConnectionPool::sweep() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        for (auto e = list.begin(); e != list.end();) {
            if (e->expires <= now) {
                e->conn->close();
                e = list.erase(e);
            } else {
                ++e;
            }
        }
        if (list.empty() && &list == last_list_) {
            last_key_ = nullptr;
            last_list_ = nullptr;
        }
        it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    arm();
}

void ConnectionPool::shutdown() {
    closed_ = true;
    for (auto& [key, list] : idle_) {
        for (auto& e : list) e.conn->close();
    }
    idle_.clear();
    last_key_ = nullptr;
    last_list_ = nullptr;
    timer_.cancel();
    armed_for_.reset();
}

namespace {

// Holds the one pool of an execution context; closes its idle connections when the
// context shuts down.
class PoolService : public asio::execution_context::service {
public:
    inline static asio::execution_context::id id;
    explicit PoolService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // Locked because several threads may ask for the same context's pool. Only the first caller's
    // executor is used, for the pool's timer.
    std::shared_ptr<ConnectionPool> pool(const asio::any_io_executor& ex) {
        std::lock_guard lock(mutex_);
        if (!pool_) pool_ = std::make_shared<ConnectionPool>(ex);
        return pool_;
    }

private:
    void shutdown() override {
        std::lock_guard lock(mutex_);
        if (pool_) pool_->shutdown();
        pool_.reset();
    }
    std::mutex mutex_;
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace

std::shared_ptr<ConnectionPool> pool_for_executor(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    // A context's pool is closed when the context shuts down, before another context could
    // take its address: a pool kept here serves only while it is open.
    struct LastPool : WorkerCache<asio::execution_context*, std::weak_ptr<ConnectionPool>> {};
    auto& last = worker_local<LastPool>();
    if (auto* kept = last.find([&](asio::execution_context* c) { return c == &ctx; })) {
        if (auto pool = kept->lock(); pool && !pool->closed()) return pool;
    }
    // A pool closed by shut_down_client_pool() is still the service's pool and comes back closed,
    // so later requests on that context connect afresh.
    auto pool = asio::use_service<PoolService>(ctx).pool(ex);
    last.keep(&ctx, pool);
    return pool;
}

}  // namespace zarvex::net
