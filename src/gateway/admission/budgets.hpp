#pragma once
// Spend budgets per tenant and period, read from Redis at admission (one MGET whatever the
// number of budgets), and the policy for models without a price row. Budgets fail open;
// the unpriced policy needs no Redis.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/access_records.hpp"
#include "core/config/timestamp.hpp"
#include "gateway/admission/counter_reads.hpp"
#include "gateway/admission/redis_stores.hpp"
#include "gateway/admission/scope_ids.hpp"
#include "gateway/policy/policy_refusal.hpp"

namespace zarvex::gateway::metrics {
class GatewayMetrics;
}  // namespace zarvex::gateway::metrics

namespace zarvex::gateway::admission {

namespace asio = boost::asio;
using core::config::BudgetConfig;
using core::config::BudgetPeriod;
using core::config::Timestamp;
using core::config::UnpricedPolicy;

// Last unpriced-model warning per model; shared by every runtime.
struct UnpricedWarnings {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> last;
};

struct BudgetExceeded {
    std::string id;
    double limit_usd = 0;
    BudgetPeriod period = BudgetPeriod::Monthly;
    QuotaScope scope = QuotaScope::Org;
};

// The number a stored spend's text reads as; zero for a text that is not a number. A plain
// decimal short enough to be exact is computed from its digits; `spend_value_parsed` always
// parses (std::from_chars), and both give the same.
double spend_value(std::string_view text);
double spend_value_parsed(std::string_view text);

// The budgets, in configured order, whose id equals the request's id at their scope.
std::vector<const BudgetConfig*> applicable_budgets(const std::vector<BudgetConfig>& budgets, const ScopeIds& ids);

// "zarvex:budget:{scope}:{id}:{period bucket of `now`}".
std::string budget_key(const BudgetConfig& budget, const Timestamp& now);
// The same text, made once a day per budget on each thread: the calling thread's own copy,
// valid until its next call (not to be held across a suspension).
const std::string& kept_budget_key(const BudgetConfig& budget, const Timestamp& now);

// The MGET of the counter keys of `applicable`, in order, and the verdict on their stored
// spends (the values read for those keys, nothing when the read failed): the two halves of
// the check.
net::RedisCommand budget_reads(std::span<const BudgetConfig* const> applicable, const Timestamp& now);
// The same keys added to `mget`, which has room for `budget_read_room(applicable)` more.
ReadRoom budget_read_room(std::span<const BudgetConfig* const> applicable);
void add_budget_reads(net::RedisCommand& mget, std::span<const BudgetConfig* const> applicable, const Timestamp& now);
std::optional<BudgetExceeded> judge_budgets(std::span<const BudgetConfig* const> applicable,
                                            const CounterValues& values);

// Pass (nothing) or the first budget whose stored spend has reached its limit. Writes
// nothing. `now` is the UTC clock, read once by the overload without it.
asio::awaitable<std::optional<BudgetExceeded>> check_budgets(const std::vector<BudgetConfig>& budgets,
                                                             const BudgetStore* store, const ScopeIds& ids,
                                                             Timestamp now);
asio::awaitable<std::optional<BudgetExceeded>> check_budgets(const std::vector<BudgetConfig>& budgets,
                                                             const BudgetStore* store, const ScopeIds& ids);

// The caller's answer: counts the block and gives the 402 refusal.
policy::PolicyRefusal budget_refusal(const BudgetExceeded& exceeded, metrics::GatewayMetrics* metrics);

// Whether to warn about the unpriced model now: on its first unpriced request, then at most
// once per 3600 s counted from the last warning. Records `now` when it answers yes.
bool should_warn_unpriced(UnpricedWarnings& register_, std::string_view model,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Pass (nothing) or the 402 refusal of the `block` policy. A priced model always passes
// and counts nothing; `ignore` and `warn` count every unpriced request as served.
std::optional<policy::PolicyRefusal> check_unpriced_model(UnpricedPolicy unpriced_policy,
                                                          UnpricedWarnings& warnings, metrics::GatewayMetrics* metrics,
                                                          std::string_view model, bool has_price);

}  // namespace zarvex::gateway::admission
