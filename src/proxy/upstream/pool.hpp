#pragma once
// The upstream client pool: the shared state through which every upstream call gets its
// HTTP client. One default client, a cache of clients keyed by CA-bundle list and proxy
// URL (shared by every provider with the same settings), the egress-proxy member states,
// the egress cursor, the two timeouts and the three configuration cells the send path
// reads on every request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/compatibility.hpp"
#include "core/config/model_settings_records.hpp"
#include "core/config/provider_records.hpp"
#include "core/config/server_records.hpp"
#include "core/result.hpp"
#include "net/async/swap_cell.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/upstream/egress_resolver.hpp"
#include "net/async/sharded_map.hpp"

namespace zarvex::proxy {

// The process-wide connection counters of every client the pool builds.
struct ConnectionCounts {
    std::uint64_t established = 0;  // connection attempts that completed
    std::uint64_t failed = 0;       // attempts that failed, egress-policy refusals included
};
ConnectionCounts upstream_connection_counts();

// The bookkeeping of one egress-proxy member (see egress.hpp), one per provider and
// member label.
struct ProxyMemberState {
    std::atomic<std::uint64_t> successes{0};
    std::atomic<std::uint64_t> failures{0};
    std::atomic<std::uint64_t> consecutive_failures{0};
    std::atomic<std::uint64_t> quarantined_until{0};  // wall-clock ms; 0: not quarantined
};

// Key of the member map: the provider's name and the member's label. Members of two
// providers never share a state, even when their labels are equal ("proxy-0").
struct MemberKey {
    std::string provider;
    std::string label;
    bool operator==(const MemberKey&) const = default;
};

struct MemberKeyHash {
    std::size_t operator()(const MemberKey& key) const;
};

// Key of the client cache. Paths compare component by component; an absent proxy differs
// from every proxy text.
struct ClientKey {
    std::vector<std::filesystem::path> ca_bundles;
    std::optional<std::string> proxy;
    bool operator==(const ClientKey&) const = default;
};

// A hash of `ClientKey` keyed with a seed drawn when the pool is made.
struct ClientKeyHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const ClientKey& key) const;
};

// The longest silence between the body bytes of an upstream answer while the gateway reads
// or relays it: generous, so that a stream that makes progress is never cut, but bounded,
// so that an upstream that stops sending mid-body does not hold the exchange for ever.
inline constexpr std::chrono::milliseconds kUpstreamBodyIdleTimeout = std::chrono::minutes(5);

// Settings of a built client that do not come from the build's arguments.
struct UpstreamClientExtras {
    // Header names dropped when a redirect leads to another origin, beyond the client's
    // own credential headers (the configured injected headers).
    std::vector<std::string> redirect_drop_headers;
    // The name lookup under the egress policy; empty: the system resolver.
    net::ResolverHook lookup;
    std::chrono::milliseconds body_idle_timeout = kUpstreamBodyIdleTimeout;
};

// Builds a client: idle connections closed after 90 s, at most 256 idle per host, the
// extras' bound on the silence between body bytes (5 minutes unless a test sets it), names
// resolved through an `EgressResolver` on `policy`, every connection attempt counted,
// a connect timeout of `connect_secs` (0: none), `proxy` (when given) for every request,
// else the environment's proxies, and the PEM files of `ca_bundles` trusted besides the
// system roots. Fails with the config errors "invalid egress proxy '{}': {}" (the proxy
// text with its credentials shown as "***"), "CA bundle '{}' cannot be read: {}",
// "CA bundle '{}' contains malformed PEM: {}" or "failed to build upstream TLS client: {}".
core::Result<net::HttpClient> build_upstream_client(std::optional<std::string_view> proxy,
                                                    const std::vector<std::string>& ca_bundles,
                                                    std::uint64_t connect_secs,
                                                    std::shared_ptr<EgressPolicyCell> policy,
                                                    const UpstreamClientExtras& extras = {});

// Seams for tests; the defaults serve the gateway.
struct UpstreamPoolHooks {
    std::function<std::uint64_t()> now_ms;  // empty: the wall clock
    net::ResolverHook lookup;               // empty: the system resolver
    std::optional<std::chrono::milliseconds> body_idle_timeout;  // empty: kUpstreamBodyIdleTimeout
};

class UpstreamClientPool {
public:
    UpstreamClientPool(const core::config::TimeoutConfig& timeouts, std::shared_ptr<EgressPolicyCell> policy,
                       UpstreamPoolHooks hooks);
    UpstreamClientPool(const UpstreamClientPool&) = delete;
    UpstreamClientPool& operator=(const UpstreamClientPool&) = delete;

    std::uint64_t connect_secs() const { return connect_secs_.load(std::memory_order_relaxed); }
    std::uint64_t request_secs() const { return request_secs_.load(std::memory_order_relaxed); }

    std::shared_ptr<const core::config::ClientConfig> client_config() const { return client_config_.load(); }
    std::shared_ptr<const core::config::CompatibilityConfig> compatibility() const { return compatibility_.load(); }
    std::shared_ptr<const core::config::ModelDefaultsConfig> model_defaults() const { return model_defaults_.load(); }

    // The cursor's value before adding 1 (one shared cursor over all egress rotations).
    std::uint64_t next_egress_cursor() { return egress_cursor_.fetch_add(1, std::memory_order_relaxed); }
    // Wall-clock milliseconds since 1970 (0 before 1970), or the test clock.
    std::uint64_t now_ms() const;

    // The state of a provider's member, made with zero counters on first use.
    std::shared_ptr<ProxyMemberState> member_state(std::string_view provider, std::string_view label);
    // The state of a provider's member when some attempt has made it.
    std::shared_ptr<ProxyMemberState> find_member_state(std::string_view provider, std::string_view label) const;
    std::vector<std::pair<MemberKey, std::shared_ptr<ProxyMemberState>>> member_states() const;

    std::size_t cached_clients() const { return clients_.size(); }

private:
    friend void refresh_upstream_pool(UpstreamClientPool&, const core::config::TimeoutConfig&);
    friend void set_client_config(UpstreamClientPool&, core::config::ClientConfig);
    friend void set_compatibility(UpstreamClientPool&, core::config::CompatibilityConfig);
    friend void set_model_defaults(UpstreamClientPool&, core::config::ModelDefaultsConfig);
    friend core::Result<net::HttpClient> client_for_proxy(UpstreamClientPool&, const core::config::ProviderConfig&,
                                                          std::optional<std::string_view>);
    friend std::shared_ptr<const net::HttpClient> shared_default_client(const UpstreamClientPool&,
                                                                        const core::config::ProviderConfig&);

    // The default client, or why not even the fallback client could be built.
    struct DefaultClient {
        std::optional<net::HttpClient> client;
        std::optional<core::CoreError> error;
        std::vector<std::string> redirect_drop_headers;  // what it was built with
    };
    UpstreamClientExtras extras(std::vector<std::string> drop) const;
    std::shared_ptr<const DefaultClient> build_default(std::vector<std::string> drop) const;

    std::shared_ptr<EgressPolicyCell> egress_policy_;
    UpstreamPoolHooks hooks_;
    net::SwapCell<DefaultClient> default_client_;
    net::ShardedMap<ClientKey, net::HttpClient, ClientKeyHash> clients_;
    net::ShardedMap<MemberKey, std::shared_ptr<ProxyMemberState>, MemberKeyHash> proxy_members_;
    std::atomic<std::uint64_t> connect_secs_;
    std::atomic<std::uint64_t> request_secs_;
    net::SwapCell<core::config::ClientConfig> client_config_;
    net::SwapCell<core::config::CompatibilityConfig> compatibility_;
    net::SwapCell<core::config::ModelDefaultsConfig> model_defaults_;
    std::atomic<std::uint64_t> egress_cursor_{0};
};

// The pool with the default client built from `timeouts` (on failure a client with the
// HTTP client's default settings and the egress resolver), empty maps, the default
// client, compatibility and model-default sections, and the cursor at 0.
std::shared_ptr<UpstreamClientPool> new_upstream_pool(const core::config::TimeoutConfig& timeouts,
                                                      std::shared_ptr<EgressPolicyCell> policy,
                                                      UpstreamPoolHooks hooks = {});

// Takes the new timeouts, rebuilds the default client and empties the client cache, so
// changed timeouts, CA files and proxies apply from the next request. Member states and
// the cursor stay.
void refresh_upstream_pool(UpstreamClientPool& pool, const core::config::TimeoutConfig& timeouts);

// Store a copy of a section; readers holding the previous copy keep it. A changed set of
// injected header names also rebuilds the default client and empties the cache, since
// every client drops those headers on redirects to another origin.
void set_client_config(UpstreamClientPool& pool, core::config::ClientConfig config);
void set_compatibility(UpstreamClientPool& pool, core::config::CompatibilityConfig config);
void set_model_defaults(UpstreamClientPool& pool, core::config::ModelDefaultsConfig config);

std::vector<std::string> current_forwarded_headers(const UpstreamClientPool& pool);

// The client for a provider and an optional (already resolved) proxy URL: the default
// client when the provider's effective CA-bundle list is empty and no proxy is given,
// else the cached client of (list, proxy), built on a miss. A failed build is returned
// and not cached.
core::Result<net::HttpClient> client_for_proxy(UpstreamClientPool& pool, const core::config::ProviderConfig& provider,
                                               std::optional<std::string_view> proxy);

// The client `client_for_proxy` gives without a proxy, when that is the default client (no
// CA bundles) and it was built; null otherwise. The pointer keeps the client alive, so a
// caller that uses the client only during a call takes no copy of it.
std::shared_ptr<const net::HttpClient> shared_default_client(const UpstreamClientPool& pool,
                                                             const core::config::ProviderConfig& provider);

}  // namespace zarvex::proxy
