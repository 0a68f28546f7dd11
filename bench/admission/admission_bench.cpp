// Admission cost per request against a real local redis-server: one budget check and one
// rate-limit check (as the pipeline runs them for one request), sequentially on one worker
// thread, for 1, 5 and 20 rules (and as many budgets). Prints p50 and p99 latency,
// requests per second and the Redis commands per request, which show that the round trips
// stay constant as rules are added: one MGET per check and one pipeline for the counts.
//
//   zarvex_admission_bench [requests per rule count, default 20000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "gateway/admission/budgets.hpp"
#include "gateway/admission/rate_limits.hpp"
#include "support/redis_server.hpp"

namespace admission = zarvex::gateway::admission;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    std::vector<double> micros;
    double seconds = 0;
};

asio::awaitable<Run> admit_many(const zarvex::gateway::admission::BudgetStore& budgets, const zarvex::gateway::admission::RateLimitStore& limits,
                                const std::vector<zarvex::core::config::BudgetConfig>& budget_list,
                                const std::vector<zarvex::core::config::RateLimitConfig>& rules,
                                const admission::ScopeIds& ids, int n) {
    Run run;
    run.micros.reserve(static_cast<std::size_t>(n));
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        auto over_budget = co_await admission::check_budgets(budget_list, &budgets, ids);
        auto limited = co_await admission::check_rate_limits(&limits, rules, ids);
        if (over_budget || limited) std::abort();  // the limits are set far above the load
        run.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_return run;
}

asio::awaitable<std::string> info_commandstats(const zarvex::net::RedisConfig& config) {
    auto conn = co_await zarvex::net::RedisConnection::open(co_await asio::this_coro::executor, config);
    if (!conn) co_return std::string();
    auto reply = co_await conn.value().command(zarvex::net::RedisCommand("INFO", "commandstats"));
    co_return reply && reply.value().string() ? *reply.value().string() : std::string();
}

asio::awaitable<void> reset_stats(const zarvex::net::RedisConfig& config) {
    auto conn = co_await zarvex::net::RedisConnection::open(co_await asio::this_coro::executor, config);
    if (conn) (void)co_await conn.value().command(zarvex::net::RedisCommand("CONFIG", "RESETSTAT"));
}

long long calls(const std::string& stats, const std::string& command) {
    const std::string tag = "cmdstat_" + command + ":calls=";
    auto at = stats.find(tag);
    return at == std::string::npos ? 0 : std::stoll(stats.substr(at + tag.size()));
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    zarvex::test::RedisServer redis;
    // One context for every case, made before the stores: their connections live on it.
    asio::io_context io(1);
    auto config = zarvex::net::parse_redis_url(redis.url()).value();
    auto budgets = zarvex::gateway::admission::start_budget_store(redis.url());
    auto limits = zarvex::gateway::admission::start_rate_limiter(redis.url());
    admission::ScopeIds ids;
    ids.at(zarvex::core::config::QuotaScope::Org) = "acme";
    ids.at(zarvex::core::config::QuotaScope::Key) = "vk-1";

    std::printf("requests per case: %d (budget check + rate-limit check, one worker thread)\n", n);
    std::printf("%6s %10s %10s %12s %10s %12s %12s\n", "rules", "p50 us", "p99 us", "requests/s", "MGET/req",
                "INCRBY/req", "cmds/req");
    for (int rules_n : {1, 5, 20}) {
        std::vector<zarvex::core::config::RateLimitConfig> rules;
        std::vector<zarvex::core::config::BudgetConfig> budget_list;
        for (int i = 0; i < rules_n; ++i) {
            zarvex::core::config::RateLimitConfig r;
            r.scope = i % 2 ? zarvex::core::config::QuotaScope::Key : zarvex::core::config::QuotaScope::Org;
            r.id = i % 2 ? "vk-1" : "acme";
            r.rpm = 4000000000u;
            r.tpm = 4000000000u;
            rules.push_back(r);
            zarvex::core::config::BudgetConfig b;
            b.scope = r.scope;
            b.id = r.id;
            b.limit_usd = 1e12;
            budget_list.push_back(b);
        }
        zarvex::test::run(io, admit_many(*budgets, *limits, budget_list, rules, ids, 200));  // connect, warm up
        zarvex::test::run(io, reset_stats(config));
        Run run = zarvex::test::run(io, admit_many(*budgets, *limits, budget_list, rules, ids, n));
        const std::string stats = zarvex::test::run(io, info_commandstats(config));
        const double per = 1.0 / n;
        long long total = 0;
        for (const char* c : {"mget", "incrby", "expire"}) total += calls(stats, c);
        std::printf("%6d %10.1f %10.1f %12.0f %10.2f %12.2f %12.2f\n", rules_n, percentile(run.micros, 0.50),
                    percentile(run.micros, 0.99), n / run.seconds, calls(stats, "mget") * per,
                    calls(stats, "incrby") * per, total * per);
    }
    return 0;
}
