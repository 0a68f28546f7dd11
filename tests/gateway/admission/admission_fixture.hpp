#pragma once
// A real redis-server per test, the stores pointed at it, and a plain connection of the
// test's own to seed and inspect keys.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/config/access_records.hpp"
#include "core/config/timestamp.hpp"
#include "gateway/admission/redis_stores.hpp"
#include "gateway/admission/scope_ids.hpp"
#include "net/redis/redis_connection.hpp"
#include "support/redis_server.hpp"

namespace zarvex::gateway::admission::fixture {

// Short back-off, so a test can see a store come back soon after Redis does.
inline RedisStoreLimits quick_limits() {
    RedisStoreLimits limits;
    limits.backoff_initial = std::chrono::milliseconds(1);
    limits.backoff_max = std::chrono::milliseconds(1);
    return limits;
}

// A UTC instant from its RFC 3339 text.
inline core::config::Timestamp at(const char* text) {
    return std::get<core::config::Timestamp>(core::config::parse_timestamp(text));
}

inline core::config::BudgetConfig budget(QuotaScope scope, std::string id, double limit,
                                        core::config::BudgetPeriod period = core::config::BudgetPeriod::Monthly) {
    core::config::BudgetConfig b;
    b.scope = scope;
    b.id = std::move(id);
    b.limit_usd = limit;
    b.period = period;
    return b;
}

inline core::config::RateLimitConfig rule(QuotaScope scope, std::string id, std::optional<std::uint32_t> rpm,
                                          std::optional<std::uint32_t> tpm = std::nullopt) {
    core::config::RateLimitConfig r;
    r.scope = scope;
    r.id = std::move(id);
    r.rpm = rpm;
    r.tpm = tpm;
    return r;
}

inline ScopeIds scope_ids(std::string org, std::string team = "", std::string key = "") {
    ScopeIds::Texts texts;
    texts[static_cast<std::size_t>(QuotaScope::Org)] = std::move(org);
    texts[static_cast<std::size_t>(QuotaScope::Team)] = std::move(team);
    texts[static_cast<std::size_t>(QuotaScope::Key)] = std::move(key);
    return ScopeIds(std::move(texts));
}

class AdmissionRedisTest : public ::testing::Test {
protected:
    void SetUp() override {
        redis_ = std::make_unique<test::RedisServer>();
        budgets_ = start_budget_store(redis_->url(), quick_limits());
        rate_limits_ = start_rate_limiter(redis_->url(), quick_limits());
    }

    // One command on the test's own connection (opened anew each time, so it survives a
    // restart of the server), in database `db`.
    net::RedisReply redis(net::RedisCommand command, int db = 0) {
        auto config = net::parse_redis_url(redis_->url("", db));
        return test::run(io_, [](net::RedisConfig cfg, net::RedisCommand cmd) -> asio::awaitable<net::RedisReply> {
            auto conn = co_await net::RedisConnection::open(co_await asio::this_coro::executor, cfg);
            if (!conn) throw std::runtime_error("test connection failed: " + conn.error().message);
            auto reply = co_await conn.value().command(std::move(cmd));
            if (!reply) throw std::runtime_error("test command failed: " + reply.error().message);
            co_return reply.value();
        }(config.value(), std::move(command)));
    }
    void set(const std::string& key, const std::string& value) { redis(net::RedisCommand("SET", key, value)); }
    std::optional<std::string> get(const std::string& key) {
        auto reply = redis(net::RedisCommand("GET", key));
        if (const std::string* s = reply.string()) return *s;
        return std::nullopt;
    }
    std::int64_t ttl(const std::string& key) { return *redis(net::RedisCommand("TTL", key)).integer(); }
    // Calls of one command since the last CONFIG RESETSTAT.
    std::int64_t calls(const std::string& command) {
        auto reply = redis(net::RedisCommand("INFO", "commandstats"));
        const std::string& text = *reply.string();
        const std::string tag = "cmdstat_" + command + ":calls=";
        auto at = text.find(tag);
        if (at == std::string::npos) return 0;
        return std::stoll(text.substr(at + tag.size()));
    }
    void reset_stats() { redis(net::RedisCommand("CONFIG", "RESETSTAT")); }

    boost::asio::io_context io_;
    std::unique_ptr<test::RedisServer> redis_;
    std::shared_ptr<BudgetStore> budgets_;
    std::shared_ptr<RateLimitStore> rate_limits_;
};

}  // namespace zarvex::gateway::admission::fixture
