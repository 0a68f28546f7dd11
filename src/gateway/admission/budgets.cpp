#include "gateway/admission/budgets.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "core/config/budget_period_key.hpp"
#include "core/logging.hpp"
#include "core/text/utf8.hpp"
#include "gateway/admission/admission_refusal.hpp"
#include "gateway/admission/counter_reads.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "net/async/worker_local.hpp"

namespace zarvex::gateway::admission {

namespace {

const char* const kTarget = kBudgetStoreKind.target;

// A stored spend; zero for a missing key or a text that is not a number.
double parse_spend(std::optional<std::string_view> text) { return text ? spend_value(*text) : 0.0; }

}  // namespace

double spend_value_parsed(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return 0.0;
    return value;
}

double spend_value(std::string_view text) {
    // What a counter holds, "-"?digits("."digits)?: its digits as one integer below 2^53 and
    // at most 22 of them after the point are both exact doubles, so their quotient is the
    // correctly rounded value, as the parser gives. Any other text goes through the parser.
    constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p != end && *p == '-';
    p += negative;
    const char* const first = p;
    std::uint64_t digits = 0;
    for (; p != end && static_cast<unsigned char>(*p - '0') < 10; ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
    std::size_t whole = static_cast<std::size_t>(p - first);
    std::size_t fraction = 0;
    if (p != end && *p == '.') {
        const char* const point = ++p;
        for (; p != end && static_cast<unsigned char>(*p - '0') < 10; ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
        fraction = static_cast<std::size_t>(p - point);
        if (fraction == 0) whole = 0;  // "1." goes to the parser
    }
    // At most 19 digits cannot overflow.
    if (p != end || whole == 0 || whole + fraction > 19 || fraction > 22 || digits >= kExact)
        return spend_value_parsed(text);
    const double value = static_cast<double>(digits) / kPowers[fraction];
    return negative ? -value : value;
}

std::vector<const BudgetConfig*> applicable_budgets(const std::vector<BudgetConfig>& budgets, const ScopeIds& ids) {
    return applicable_rules(budgets, ids);
}

namespace {

// The most a spend key adds to its budget's id: prefix, scope, period and separators.
constexpr std::size_t kSpendKeyFrame = 48;

// The parts of a budget's spend key, which ':' joins; `period` is the period's key.
std::array<std::string_view, 4> spend_key_parts(const BudgetConfig& budget, std::string_view period) {
    return {"zarvex:budget", quota_scope_key_text(budget.scope), budget.id, period};
}

CounterKey spend_key(const BudgetConfig& budget, const Timestamp& now) {
    return CounterKey(spend_key_parts(budget, core::config::budget_period_key(budget.period, now)));
}

// The spend key last made per budget on this thread, in a slot chosen by the budget's
// address (the budgets of one list take consecutive slots). A slot is used only for the
// scope, id, period and UTC day it was made for: another budget may come to have the
// address, and the key's bucket is the day's.
struct SpendKeyText {
    const BudgetConfig* budget = nullptr;
    QuotaScope scope = QuotaScope::Org;
    BudgetPeriod period = BudgetPeriod::Monthly;
    std::int64_t day = 0;
    std::string id;
    std::string key;
};
struct SpendKeySlots {
    static constexpr std::size_t kSlots = 64;
    std::array<SpendKeyText, kSlots> slots;
};

// The UTC day of `now`, counted from the epoch (negative before it).
std::int64_t utc_day(const Timestamp& now) {
    return now.seconds / 86400 - (now.seconds % 86400 < 0 ? 1 : 0);
}

[[gnu::noinline]] void make_spend_key(SpendKeyText& slot, const BudgetConfig& budget, const Timestamp& now,
                                      std::int64_t day) {
    slot.budget = &budget;
    slot.scope = budget.scope;
    slot.period = budget.period;
    slot.day = day;
    slot.id = budget.id;
    const std::string period = core::config::budget_period_key(budget.period, now);
    const auto parts = spend_key_parts(budget, period);
    slot.key.resize(core::text::joined_size(parts));
    core::text::join_into(slot.key.data(), ':', parts);
}

}  // namespace

const std::string& kept_budget_key(const BudgetConfig& budget, const Timestamp& now) {
    auto& slots = net::worker_local<SpendKeySlots>().slots;
    SpendKeyText& slot = slots[(reinterpret_cast<std::uintptr_t>(&budget) / sizeof(BudgetConfig)) % slots.size()];
    const std::int64_t day = utc_day(now);
    if (slot.budget != &budget || slot.day != day || slot.scope != budget.scope || slot.period != budget.period ||
        slot.id != budget.id)
        make_spend_key(slot, budget, now, day);
    return slot.key;
}

std::string budget_key(const BudgetConfig& budget, const Timestamp& now) {
    return std::string(spend_key(budget, now).text());
}

asio::awaitable<std::optional<BudgetExceeded>> check_budgets(const std::vector<BudgetConfig>& budgets,
                                                             const BudgetStore* store, const ScopeIds& ids) {
    co_return co_await check_budgets(budgets, store, ids, Timestamp::from_unix(unix_now_secs()));
}

ReadRoom budget_read_room(std::span<const BudgetConfig* const> applicable) {
    ReadRoom room{applicable.size(), 0};
    for (const BudgetConfig* budget : applicable) room.bytes += budget->id.size() + kSpendKeyFrame;
    return room;
}

void add_budget_reads(net::RedisCommand& mget, std::span<const BudgetConfig* const> applicable, const Timestamp& now) {
    for (const BudgetConfig* budget : applicable) mget.arg(kept_budget_key(*budget, now));
}

net::RedisCommand budget_reads(std::span<const BudgetConfig* const> applicable, const Timestamp& now) {
    const ReadRoom room = budget_read_room(applicable);
    auto mget = net::RedisCommand::with_room("MGET", room.keys, room.bytes);
    add_budget_reads(mget, applicable, now);
    return mget;
}

std::optional<BudgetExceeded> judge_budgets(std::span<const BudgetConfig* const> applicable,
                                            const CounterValues& values) {
    for (std::size_t i = 0; i < applicable.size(); ++i) {
        const double spend = values ? parse_spend(values.text(i)) : 0.0;
        // A spend that is not a number compares false and never blocks.
        if (spend >= applicable[i]->limit_usd) {
            const BudgetConfig& b = *applicable[i];
            BudgetExceeded exceeded;
            exceeded.id = b.id;
            exceeded.limit_usd = b.limit_usd;
            exceeded.period = b.period;
            exceeded.scope = b.scope;
            return exceeded;
        }
    }
    return std::nullopt;
}

asio::awaitable<std::optional<BudgetExceeded>> check_budgets(const std::vector<BudgetConfig>& budgets,
                                                             const BudgetStore* store, const ScopeIds& ids,
                                                             Timestamp now) {
    if (!store) co_return std::nullopt;
    const auto applicable = applicable_budgets(budgets, ids);
    if (applicable.empty()) co_return std::nullopt;
    auto connection = co_await connect_budget_store(*store);
    if (!connection) co_return std::nullopt;
    const auto items = co_await read_counters(*connection, budget_reads(applicable, now));
    co_return judge_budgets(applicable, counter_values(items));
}

policy::PolicyRefusal budget_refusal(const BudgetExceeded& e, metrics::GatewayMetrics* metrics) {
    if (metrics) metrics->inc(metrics::Counter::budget_blocks_total);
    return admission_refusal(402, "insufficient_quota",
                             fmt::format("budget exceeded for {} '{}' (limit ${:.2f})",
                                         core::config::quota_scope_diagnostic_name(e.scope), e.id, e.limit_usd));
}

bool should_warn_unpriced(UnpricedWarnings& reg, std::string_view model, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(reg.mutex);
    auto it = reg.last.find(std::string(model));
    if (it == reg.last.end()) {
        reg.last.emplace(std::string(model), now);
        return true;
    }
    // A stored instant after `now` cannot give an elapsed time: no warning.
    if (it->second > now || now - it->second < std::chrono::seconds(3600)) return false;
    it->second = now;
    return true;
}

std::optional<policy::PolicyRefusal> check_unpriced_model(UnpricedPolicy unpriced_policy,
                                                          UnpricedWarnings& warnings, metrics::GatewayMetrics* metrics,
                                                          std::string_view model, bool has_price) {
    if (has_price) return std::nullopt;
    switch (unpriced_policy) {
        case UnpricedPolicy::Ignore:
            break;
        case UnpricedPolicy::Warn:
            if (should_warn_unpriced(warnings, model))
                core::log_warn(kTarget,
                               "serving a model with no price row: its spend is missing from every applicable "
                               "budget, so those budgets are not a complete accounting. Set a price for this "
                               "model, or set unpriced_policy = \"block\".",
                               {{"model", std::string(model)}});
            break;
        case UnpricedPolicy::Block: {
            if (metrics) metrics->inc(metrics::Counter::unpriced_blocks_total);
            return admission_refusal(
                402, "model_unpriced",
                fmt::format("model '{}' has no price, so its cost cannot be counted against a budget. This "
                            "deployment is configured to refuse traffic it cannot account for; set a price for "
                            "this model to serve it.",
                            core::text::quoted_excerpt(model)),
                "model");
        }
    }
    if (metrics) metrics->inc(metrics::Counter::unpriced_served_total);
    return std::nullopt;
}

}  // namespace zarvex::gateway::admission
