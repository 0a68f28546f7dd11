#include "gateway/admission/rate_limits.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "gateway/admission/admission_refusal.hpp"
#include "gateway/admission/counter_reads.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "net/async/worker_local.hpp"

namespace zarvex::gateway::admission {

namespace {

const char* const kTarget = kRateLimitStoreKind.target;

}  // namespace

std::optional<std::uint64_t> count_value_parsed(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

namespace {

// `count_value`, in its callers' code.
[[gnu::always_inline]] inline std::optional<std::uint64_t> count_in_place(std::string_view text) {
    // Up to 19 digits cannot overflow and are added up in place; longer texts (and none) go
    // to the parser.
    if (text.empty() || text.size() > 19) [[unlikely]]
        return count_value_parsed(text);
    std::uint64_t value = 0;
    for (const char c : text) {
        const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
        if (d > 9) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> count_value(std::string_view text) { return count_in_place(text); }

namespace {

// The counts in key order into `counts` (zeros on entry); all zero when the read failed or
// any value is not a count.
void counts_or_zero(const CounterValues& values, std::span<std::uint64_t> counts) {
    if (!values) return;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const std::optional<std::string_view> text = values.text(i);
        if (!text) continue;
        auto count = count_in_place(*text);
        if (!count) {
            std::fill(counts.begin(), counts.end(), 0);
            return;
        }
        counts[i] = *count;
    }
}

void note_count_failure(const net::RedisError& error) {
    log_admission_warning(kTarget, "failed to record request rate-limit count", error.message);
}

// Built outside the coroutine: GCC 12 mishandles braced initialisers inside one.
RateLimitExceeded exceeded(const RateLimitConfig& rule, const char* kind, std::uint64_t retry_after,
                           std::uint32_t limit) {
    return RateLimitExceeded{rule.id, kind, retry_after, limit, rule.scope};
}

}  // namespace

std::vector<const RateLimitConfig*> applicable_rate_limits(const std::vector<RateLimitConfig>& rules,
                                                           const ScopeIds& ids) {
    return applicable_rules(rules, ids);
}

namespace {

// The most a counter key adds to its rule's id: prefix, scope, kind, minute and separators.
constexpr std::size_t kLimitKeyFrame = 56;

// The counters a rule's check reads: this minute's and the last one's, of each limit it has.
std::size_t keys_read(const RateLimitConfig& rule) { return (rule.rpm ? 2 : 0) + (rule.tpm ? 2 : 0); }

// A minute's number as counter keys write it.
class MinuteText {
public:
    explicit MinuteText(std::int64_t minute)
        : size_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, minute).ptr - digits_)) {}
    std::string_view text() const { return {digits_, size_}; }

private:
    char digits_[24];
    std::size_t size_;
};

// The parts of a rule's counter key, which ':' joins.
std::array<std::string_view, 5> limit_key_parts(QuotaScope scope, std::string_view id, std::string_view kind,
                                                const MinuteText& minute) {
    return {"zarvex:rl", quota_scope_key_text(scope), id, kind, minute.text()};
}

CounterKey limit_key(QuotaScope scope, std::string_view id, std::string_view kind, std::int64_t minute) {
    return CounterKey(limit_key_parts(scope, id, kind, MinuteText(minute)));
}

// The keys last made per rule on this thread, in a slot chosen by the rule's address (the
// rules of one list take consecutive slots). A slot is used only for the scope, id and
// minute it was made for: another rule may come to have the address.
struct KeyTexts {
    const RateLimitConfig* rule = nullptr;
    QuotaScope scope = QuotaScope::Org;
    std::int64_t minute = 0;
    std::string id;
    RateLimitKeys keys;
};
struct LimitKeySlots {
    static constexpr std::size_t kSlots = 64;
    std::array<KeyTexts, kSlots> slots;
};

void assign_key(std::string& out, QuotaScope scope, std::string_view id, std::string_view kind,
                const MinuteText& minute) {
    const auto parts = limit_key_parts(scope, id, kind, minute);
    out.resize(core::text::joined_size(parts));
    core::text::join_into(out.data(), ':', parts);
}

[[gnu::noinline]] void make_keys(KeyTexts& slot, const RateLimitConfig& rule, std::int64_t minute) {
    slot.rule = &rule;
    slot.scope = rule.scope;
    slot.minute = minute;
    slot.id = rule.id;
    const MinuteText now(minute);
    const MinuteText before(minute - 1);
    assign_key(slot.keys.req_now, rule.scope, rule.id, "req", now);
    assign_key(slot.keys.req_before, rule.scope, rule.id, "req", before);
    assign_key(slot.keys.tok_now, rule.scope, rule.id, "tok", now);
    assign_key(slot.keys.tok_before, rule.scope, rule.id, "tok", before);
    slot.keys.req_count.clear();
    net::append_command(slot.keys.req_count, net::RedisCommand("INCRBY", slot.keys.req_now, "1"));
    net::append_command(slot.keys.req_count,
                        net::RedisCommand("EXPIRE", slot.keys.req_now, kRateLimitCounterTtlText));
    slot.keys.req_reads.clear();
    net::append_arg(slot.keys.req_reads, slot.keys.req_now);
    net::append_arg(slot.keys.req_reads, slot.keys.req_before);
    slot.keys.tok_reads.clear();
    net::append_arg(slot.keys.tok_reads, slot.keys.tok_now);
    net::append_arg(slot.keys.tok_reads, slot.keys.tok_before);
}

}  // namespace

const RateLimitKeys& rate_limit_keys(const RateLimitConfig& rule, std::int64_t minute) {
    auto& slots = net::worker_local<LimitKeySlots>().slots;
    KeyTexts& slot = slots[(reinterpret_cast<std::uintptr_t>(&rule) / sizeof(RateLimitConfig)) % slots.size()];
    if (slot.rule != &rule || slot.minute != minute || slot.scope != rule.scope || slot.id != rule.id)
        make_keys(slot, rule, minute);
    return slot.keys;
}

std::string rate_limit_key(QuotaScope scope, std::string_view id, std::string_view kind, std::int64_t minute) {
    return std::string(limit_key(scope, id, kind, minute).text());
}

asio::awaitable<std::optional<RateLimitExceeded>> check_rate_limits(const RateLimitStore* store,
                                                                    const std::vector<RateLimitConfig>& rules,
                                                                    const ScopeIds& ids) {
    co_return co_await check_rate_limits(store, rules, ids, unix_now_secs());
}

ReadRoom rate_limit_read_room(std::span<const RateLimitConfig* const> applicable) {
    ReadRoom room;
    for (const RateLimitConfig* rule : applicable) {
        const std::size_t k = keys_read(*rule);
        room.keys += k;
        room.bytes += k * (rule->id.size() + kLimitKeyFrame);
    }
    return room;
}

net::RedisCommand rate_limit_reads(std::span<const RateLimitConfig* const> applicable, std::int64_t t) {
    const ReadRoom room = rate_limit_read_room(applicable);
    auto mget = net::RedisCommand::with_room("MGET", room.keys, room.bytes);
    add_rate_limit_reads(mget, applicable, t);
    return mget;
}

void add_rate_limit_reads(net::RedisCommand& mget, std::span<const RateLimitConfig* const> applicable,
                          std::int64_t t) {
    const std::int64_t minute = t / 60;
    for (const RateLimitConfig* rule : applicable) {
        if (!rule->rpm && !rule->tpm) continue;
        const RateLimitKeys& keys = rate_limit_keys(*rule, minute);
        if (rule->rpm) mget.args_wire(keys.req_reads, 2);
        if (rule->tpm) mget.args_wire(keys.tok_reads, 2);
    }
}

std::optional<RateLimitExceeded> judge_rate_limits(std::span<const RateLimitConfig* const> applicable,
                                                   const CounterValues& values, std::int64_t t) {
    const std::int64_t s = t % 60;
    const auto retry_after = static_cast<std::uint64_t>(60 - s);
    std::size_t keys = 0;
    for (const RateLimitConfig* rule : applicable) keys += keys_read(*rule);
    // A few rules' counts are kept in place.
    std::array<std::uint64_t, 16> kept{};
    std::vector<std::uint64_t> more;
    if (keys > kept.size()) more.resize(keys);
    const std::span<std::uint64_t> counts = more.empty() ? std::span<std::uint64_t>(kept.data(), keys)
                                                         : std::span<std::uint64_t>(more);
    counts_or_zero(values, counts);

    // The share of the trailing 60 s that still lies in the previous minute.
    const double prev_weight = static_cast<double>(60 - s) / 60.0;
    std::size_t next = 0;
    auto estimate = [&] {
        const double cur = static_cast<double>(counts[next]);
        const double prev = static_cast<double>(counts[next + 1]);
        next += 2;
        return cur + prev_weight * prev;
    };
    for (const RateLimitConfig* rule : applicable) {
        if (rule->rpm && estimate() + 1.0 > static_cast<double>(*rule->rpm))
            return exceeded(*rule, "rpm", retry_after, *rule->rpm);
        if (rule->tpm && estimate() >= static_cast<double>(*rule->tpm))
            return exceeded(*rule, "tpm", retry_after, *rule->tpm);
    }
    return std::nullopt;
}

void count_admitted_request(const net::RedisConnection& connection, std::span<const RateLimitConfig* const> applicable,
                            std::int64_t t) {
    // Once per applicable rule with rpm (rules sharing a scope and id share the counter and
    // each adds to it), from the bytes kept with the rule's keys. The commands are queued on
    // the connection before this returns, so a later check on it reads them; the request goes
    // on without waiting a round trip for the answer, whose replies are dropped as they come.
    const std::int64_t minute = t / 60;
    const RateLimitConfig* first = nullptr;
    std::size_t counted = 0;
    for (const RateLimitConfig* rule : applicable) {
        if (!rule->rpm) continue;
        if (!first) first = rule;
        ++counted;
    }
    if (counted == 0) return;
    if (counted == 1) {
        connection.pipeline_unread(rate_limit_keys(*first, minute).req_count, 2, note_count_failure);
        return;
    }
    // The texts of one rule may give way to another's in the thread's slots: copied in turn.
    std::string wire;
    for (const RateLimitConfig* rule : applicable) {
        if (rule->rpm) wire += rate_limit_keys(*rule, minute).req_count;
    }
    connection.pipeline_unread(wire, 2 * counted, note_count_failure);
}

asio::awaitable<std::optional<RateLimitExceeded>> check_rate_limits(const RateLimitStore* store,
                                                                    const std::vector<RateLimitConfig>& rules,
                                                                    const ScopeIds& ids, std::int64_t t) {
    if (!store) co_return std::nullopt;
    const auto applicable = applicable_rate_limits(rules, ids);
    if (applicable.empty()) co_return std::nullopt;
    auto connection = co_await connect_rate_limit_store(*store);
    if (!connection) co_return std::nullopt;
    std::optional<net::RedisArray> items;
    if (net::RedisCommand reads = rate_limit_reads(applicable, t); reads.size() > 1)
        items = co_await read_counters(*connection, std::move(reads));
    if (auto blocked = judge_rate_limits(applicable, counter_values(items), t)) co_return blocked;
    count_admitted_request(*connection, applicable, t);
    co_return std::nullopt;
}

policy::PolicyRefusal rate_limit_refusal(const RateLimitExceeded& e, metrics::GatewayMetrics* metrics) {
    if (metrics) metrics->inc(metrics::Counter::rate_limit_blocks_total);
    return admission_refusal(429, "rate_limit_exceeded",
                             fmt::format("{} rate limit exceeded for {} '{}' (limit {}/min)", e.kind,
                                         core::config::quota_scope_diagnostic_name(e.scope), e.id, e.limit));
}

}  // namespace zarvex::gateway::admission
