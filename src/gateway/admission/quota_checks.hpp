#pragma once
// The budget check and the rate-limit check of one request with nothing between them: when
// both stores reach the same Redis server, their counters are read in one round trip.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/admission/budgets.hpp"
#include "gateway/admission/rate_limits.hpp"

namespace zarvex::gateway::admission {

// At most one of the two is set: the budget that refuses, or else the rate limit.
struct QuotaVerdict {
    std::optional<BudgetExceeded> budget;
    std::optional<RateLimitExceeded> rate_limit;
};

// As `check_budgets` and then, when no budget refuses, `check_rate_limits`, at the wall-clock
// second `unix_secs` (read once by the overload without it). Either list may be absent or
// empty. When both checks have counters to read and both stores are connected to one server
// (same address, database and login), one MGET reads the counters of both and the counting
// of a passing request follows on the same connection, the budget store's.
asio::awaitable<QuotaVerdict> check_quotas(const std::vector<BudgetConfig>* budgets, const BudgetStore* budget_store,
                                           const std::vector<RateLimitConfig>* rules,
                                           const RateLimitStore* rate_limit_store, const ScopeIds& ids,
                                           std::int64_t unix_secs);
asio::awaitable<QuotaVerdict> check_quotas(const std::vector<BudgetConfig>* budgets, const BudgetStore* budget_store,
                                           const std::vector<RateLimitConfig>* rules,
                                           const RateLimitStore* rate_limit_store, const ScopeIds& ids);

}  // namespace zarvex::gateway::admission
