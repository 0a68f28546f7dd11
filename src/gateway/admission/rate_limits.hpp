#pragma once
// Per-minute request and token limits per tenant, counted in Redis over a sliding window
// estimated from the current and the previous minute's counters. One check costs at most
// one MGET and one counting pipeline, whatever the number of rules; everything fails open.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/access_records.hpp"
#include "gateway/admission/counter_reads.hpp"
#include "gateway/admission/redis_stores.hpp"
#include "gateway/admission/scope_ids.hpp"
#include "gateway/policy/policy_refusal.hpp"

namespace zarvex::gateway::metrics {
class GatewayMetrics;
}  // namespace zarvex::gateway::metrics

namespace zarvex::gateway::admission {

namespace asio = boost::asio;
using core::config::RateLimitConfig;

// Seconds a counter lives after its last increment.
inline constexpr std::uint64_t kRateLimitCounterTtlSecs = 120;
inline constexpr std::string_view kRateLimitCounterTtlText = "120";
static_assert(decimal_value(kRateLimitCounterTtlText) == kRateLimitCounterTtlSecs);

struct RateLimitExceeded {
    std::string id;
    std::string kind;                    // "rpm" or "tpm"
    std::uint64_t retry_after_secs = 0;  // 1 to 60: the seconds left in the current minute
    std::uint32_t limit = 0;
    QuotaScope scope = QuotaScope::Org;

    bool operator==(const RateLimitExceeded&) const = default;
};

// The rules, in configured order, whose id equals the request's id at their scope.
std::vector<const RateLimitConfig*> applicable_rate_limits(const std::vector<RateLimitConfig>& rules,
                                                           const ScopeIds& ids);

// "zarvex:rl:{scope}:{id}:{kind}:{unix minute}"; kind is "req" or "tok".
std::string rate_limit_key(QuotaScope scope, std::string_view id, std::string_view kind, std::int64_t minute);

// The count a stored counter's text reads as; none for a text that is not a count. A text of
// at most 19 digits is added up from them; `count_value_parsed` always parses
// (std::from_chars), and both give the same.
std::optional<std::uint64_t> count_value(std::string_view text);
std::optional<std::uint64_t> count_value_parsed(std::string_view text);

// The four counter keys of a rule at a minute, the texts of `rate_limit_key`.
struct RateLimitKeys {
    std::string req_now, req_before;  // "req" at `minute` and `minute - 1`
    std::string tok_now, tok_before;  // "tok" likewise
    // The count of an admitted request on the wire: INCRBY req_now 1, EXPIRE req_now.
    std::string req_count;
    // The MGET arguments of the rule's reads in wire form (`net::append_arg`): req_now and
    // req_before; tok_now and tok_before.
    std::string req_reads, tok_reads;
};
// Those of `rule` at `minute`, made once a minute per rule on each thread: the calling
// thread's own copy, valid until its next call (not to be held across a suspension).
const RateLimitKeys& rate_limit_keys(const RateLimitConfig& rule, std::int64_t minute);

// The halves of the check for `applicable` at `unix_secs`: the MGET of the keys it reads, in
// order (rpm: req now, req before; tpm: tok now, tok before; rule by rule; no key when no
// rule has either), the verdict on the values read for them (nothing when the read failed:
// every count is zero), and the count of a request that passed (queued on the connection at
// once; its answer is not waited for, a failure is logged).
net::RedisCommand rate_limit_reads(std::span<const RateLimitConfig* const> applicable, std::int64_t unix_secs);
// The same keys added to `mget`, which has room for `rate_limit_read_room(applicable)` more.
ReadRoom rate_limit_read_room(std::span<const RateLimitConfig* const> applicable);
void add_rate_limit_reads(net::RedisCommand& mget, std::span<const RateLimitConfig* const> applicable,
                          std::int64_t unix_secs);
std::optional<RateLimitExceeded> judge_rate_limits(std::span<const RateLimitConfig* const> applicable,
                                                   const CounterValues& values, std::int64_t unix_secs);
void count_admitted_request(const net::RedisConnection& connection, std::span<const RateLimitConfig* const> applicable,
                            std::int64_t unix_secs);

// Pass (nothing) or the first blocking rule. A passing request adds one to the request
// counter of each applicable rule with `rpm`. `unix_secs` is the wall clock, read once by
// the overload without it.
asio::awaitable<std::optional<RateLimitExceeded>> check_rate_limits(const RateLimitStore* store,
                                                                    const std::vector<RateLimitConfig>& rules,
                                                                    const ScopeIds& ids, std::int64_t unix_secs);
asio::awaitable<std::optional<RateLimitExceeded>> check_rate_limits(const RateLimitStore* store,
                                                                    const std::vector<RateLimitConfig>& rules,
                                                                    const ScopeIds& ids);

// The caller's answer: counts the block and gives the 429 refusal; the response also
// carries `retry-after` with `exceeded.retry_after_secs`.
policy::PolicyRefusal rate_limit_refusal(const RateLimitExceeded& exceeded, metrics::GatewayMetrics* metrics);

}  // namespace zarvex::gateway::admission
