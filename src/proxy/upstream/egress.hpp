#pragma once
// Egress proxies of a provider: the member list (environment references resolved), the
// rotation over the pool's shared cursor, the per-member counters with a 30-second
// quarantine after three failures in a row, and the snapshot for the metrics page.

#include <cstdint>
#include <string>
#include <vector>

#include "core/config/provider_records.hpp"
#include "core/result.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::proxy {

inline constexpr std::uint64_t kQuarantineAfterFailures = 3;
inline constexpr std::uint64_t kQuarantineMs = 30000;

struct EgressProxyMember {
    // The member's name in the member map and on the metrics page: a "${NAME}" entry
    // itself, else "proxy-" and its 0-based position in the configured list.
    std::string label;
    std::string url;  // handed to client_for_proxy
    bool operator==(const EgressProxyMember&) const = default;
};

// One member of the snapshot, as the metrics page shows it (upstream_metrics.hpp).
struct EgressProxySample {
    std::string provider;
    std::string label;
    std::uint64_t successes = 0;
    std::uint64_t failures = 0;
    bool quarantined = false;
    bool operator==(const EgressProxySample&) const = default;
};

// The provider's members in configured order (`egress_proxies`, else `egress_proxy`).
// An entry "${NAME}" takes its URL from the environment now; an unset (or non-UTF-8)
// variable fails with the config error "provider '{}' egress proxy environment variable
// {} is unset".
core::Result<std::vector<EgressProxyMember>> resolve_egress_proxies(const core::config::ProviderConfig& provider);

// A client for a background caller (scraper, prober): the member at the next cursor
// position, or the direct client without members. No counters and no quarantine.
core::Result<net::HttpClient> select_egress_client(UpstreamClientPool& pool, const core::config::ProviderConfig& provider);

struct EgressPlan {
    std::string_view provider;             // whose member states the plan reads
    std::vector<EgressProxyMember> order;  // rotated to start at the cursor's member
    std::uint64_t now_ms = 0;              // taken once for the whole request
    bool any_available = false;            // some member has no state or is not quarantined
};

// The attempt order of one request over a provider's non-empty member list.
EgressPlan plan_egress_attempts(UpstreamClientPool& pool, std::string_view provider,
                                const std::vector<EgressProxyMember>& members);

// Whether the attempt skips a member; a member without state (null) is never skipped,
// nor is any member when none was available at planning time.
bool should_skip_member(const ProxyMemberState* state, std::uint64_t now_ms, bool any_available);

// A response of any status arrived through the member.
void record_member_success(ProxyMemberState& state);
// The attempt through the member timed out or failed; the third failure in a row (and
// each further one) quarantines it until `now_ms` + 30 000.
void record_member_failure(ProxyMemberState& state, std::uint64_t now_ms);

// One sample per member state reached so far, ordered by provider, then label.
std::vector<EgressProxySample> egress_proxy_snapshot(const UpstreamClientPool& pool);

}  // namespace zarvex::proxy
