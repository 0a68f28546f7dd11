/*
 * Spreads a provider's upstream traffic over its configured proxies and keeps a failing proxy out
 * of the rotation for a while. Background callers get one client from select_egress_client; a
 * request resolves the members, plans an order, checks should_skip_member before an attempt and
 * records the outcome, which later plans read. The cursor and the member states live in the pool
 * and are shared by concurrent callers, so the counters are relaxed atomics that stand on their
 * own.
 */
#include "proxy/upstream/egress.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "core/env.hpp"

namespace zarvex::proxy {

namespace {

bool is_reference(std::string_view entry) {
    return entry.size() >= 3 && entry.starts_with("${") && entry.ends_with("}");
}

}  // namespace

core::Result<std::vector<EgressProxyMember>> resolve_egress_proxies(const core::config::ProviderConfig& provider) {
    std::vector<EgressProxyMember> out;
    const auto entries = provider.egress_proxy_list();
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view entry = entries[i];
        EgressProxyMember m;
        m.label = entry.size() >= 2 && entry.starts_with("${") ? std::string(entry) : fmt::format("proxy-{}", i);
        if (is_reference(entry)) {
            // "${PROXY_A}" has 10 characters, so this takes 7 from position 2: "PROXY_A". The size
            // check in is_reference keeps the subtraction from wrapping.
            const auto name = entry.substr(2, entry.size() - 3);
            auto value = core::env_var(name);
            // One unset variable fails the whole list, so no caller works with a shortened one.
            if (!value)
                return core::CoreError::config(
                    fmt::format("provider '{}' egress proxy environment variable {} is unset", provider.name, name));
            m.url = std::move(*value);
        } else {
            m.url = std::string(entry);
        }
        out.push_back(std::move(m));
    }
    return out;
}

core::Result<net::HttpClient> select_egress_client(UpstreamClientPool& pool, const core::config::ProviderConfig& provider) {
    auto members = resolve_egress_proxies(provider);
    if (!members) return members.error();
    const std::uint64_t c = pool.next_egress_cursor();
    if (members->empty()) return client_for_proxy(pool, provider, std::nullopt);
    const auto& m = (*members)[c % members->size()];
    return client_for_proxy(pool, provider, m.url);
}

EgressPlan plan_egress_attempts(UpstreamClientPool& pool, std::string_view provider,
                                const std::vector<EgressProxyMember>& members) {
    EgressPlan plan;
    plan.provider = provider;
    const std::uint64_t c = pool.next_egress_cursor();
    const std::size_t n = members.size();
    plan.order.reserve(n);
    // With 3 members and cursor 7 the start is 7 % 3 = 1 and the order 1, 2, 0. An empty list
    // skips the loop, so c % n is not evaluated with n = 0.
    for (std::size_t i = 0; i < n; ++i) plan.order.push_back(members[(c % n + i) % n]);
    plan.now_ms = pool.now_ms();
    plan.any_available = std::any_of(members.begin(), members.end(), [&](const EgressProxyMember& m) {
        // This lookup creates no state, so planning alone adds nothing to the snapshot.
        auto s = pool.find_member_state(provider, m.label);
        return !s || s->quarantined_until.load(std::memory_order_relaxed) <= plan.now_ms;
    });
    return plan;
}

bool should_skip_member(const ProxyMemberState* state, std::uint64_t now_ms, bool any_available) {
    return any_available && state != nullptr && state->quarantined_until.load(std::memory_order_relaxed) > now_ms;
}

void record_member_success(ProxyMemberState& state) {
    state.successes.fetch_add(1, std::memory_order_relaxed);
    state.consecutive_failures.store(0, std::memory_order_relaxed);
    state.quarantined_until.store(0, std::memory_order_relaxed);
}

// A quarantine that runs out does not reset the run of failures, a success does; one more failure
// after it therefore starts a new quarantine at once.
void record_member_failure(ProxyMemberState& state, std::uint64_t now_ms) {
    state.failures.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t before = state.consecutive_failures.fetch_add(1, std::memory_order_relaxed);
    if (before + 1 >= kQuarantineAfterFailures) {
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // Caps the sum at the maximum: a wrapped value would lie in the past and lift the
        // quarantine.
        const std::uint64_t until = now_ms > max - kQuarantineMs ? max : now_ms + kQuarantineMs;
        state.quarantined_until.store(until, std::memory_order_relaxed);
    }
}

std::vector<EgressProxySample> egress_proxy_snapshot(const UpstreamClientPool& pool) {
    const std::uint64_t now = pool.now_ms();
    std::vector<EgressProxySample> out;
    for (const auto& [key, s] : pool.member_states()) {
        out.push_back({key.provider, key.label, s->successes.load(std::memory_order_relaxed),
                       s->failures.load(std::memory_order_relaxed),
                       now < s->quarantined_until.load(std::memory_order_relaxed)});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::tie(a.provider, a.label) < std::tie(b.provider, b.label);
    });
    return out;
}

}  // namespace zarvex::proxy
