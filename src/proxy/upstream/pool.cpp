/*
 * Builds, shares and replaces the HTTP clients for upstream calls. A provider without CA bundles
 * or a proxy gets the one default client; other combinations are built on first use and cached by
 * bundles and proxy. A change of timeouts or of injected header names rebuilds the default client
 * and empties the cache, while the other settings are only swapped in their cells. The pool also
 * holds the counters of each egress proxy, which survive such rebuilds.
 */
#include "proxy/upstream/pool.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "net/http_client/proxy.hpp"
#include "net/http_client/url.hpp"

namespace zarvex::proxy {

namespace config = core::config;

namespace {

struct Counters {
    std::atomic<std::uint64_t> established{0};
    std::atomic<std::uint64_t> failed{0};
};

// One instance for the process: the counts of all pools add up here and are not reset when a
// client is rebuilt.
Counters& counters() {
    static Counters c;
    return c;
}

void count_connect(bool ok) {
    auto& c = counters();
    (ok ? c.established : c.failed).fetch_add(1, std::memory_order_relaxed);
}

// Seconds beyond ten years are taken as ten years: the timer arithmetic stays in range.
std::chrono::milliseconds seconds_to_ms(std::uint64_t secs) {
    // Ten years are 315,360,000 seconds. Clamping comes before the cast and the multiplication, so
    // the product is at most 315,360,000,000 ms and cannot overflow.
    constexpr std::uint64_t kMaxSecs = 10ull * 365 * 24 * 3600;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs)) * 1000);
}

std::uint64_t wall_clock_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 would otherwise turn into a huge unsigned number, past any ordinary
    // quarantine end.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<std::string> injected_names(const config::ClientConfig& c) {
    std::vector<std::string> names;
    names.reserve(c.injected_headers.size());
    for (const auto& [name, value] : c.injected_headers) names.push_back(name);
    return names;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

}  // namespace

ConnectionCounts upstream_connection_counts() {
    auto& c = counters();
    return {c.established.load(std::memory_order_relaxed), c.failed.load(std::memory_order_relaxed)};
}

// The seed is drawn per pool, so hash values are not comparable between pools. The bundle count
// and the presence of a proxy are mixed in as well, which helps to keep keys of different shape
// apart.
std::size_t ClientKeyHash::operator()(const ClientKey& key) const {
    std::uint64_t h = mix(seed, key.ca_bundles.size());
    for (const auto& p : key.ca_bundles) h = mix(h, std::filesystem::hash_value(p));
    h = mix(h, key.proxy ? std::hash<std::string>{}(*key.proxy) : 0x5bd1e995ull);
    h = mix(h, key.proxy.has_value());
    return static_cast<std::size_t>(h);
}

core::Result<net::HttpClient> build_upstream_client(std::optional<std::string_view> proxy,
                                                    const std::vector<std::string>& ca_bundles,
                                                    std::uint64_t connect_secs,
                                                    std::shared_ptr<EgressPolicyCell> policy,
                                                    const UpstreamClientExtras& extras) {
    net::HttpClientOptions o;
    o.idle_timeout = std::chrono::seconds(90);
    // Idle connections kept per host and worker: above what one worker has in flight to a
    // provider under heavy load, so that a burst past the cap does not close connections
    // only to open (and, with TLS, handshake) them again moments later.
    o.max_idle_per_host = 256;
    // The resolver keeps the policy cell, not a policy, so a client built earlier follows later
    // policy changes.
    o.resolver = EgressResolver(std::move(policy), extras.lookup).hook();
    o.connect_observer = count_connect;
    o.body_idle_timeout = extras.body_idle_timeout;
    // Zero leaves the client's own default connect timeout in place.
    if (connect_secs > 0) o.connect_timeout = seconds_to_ms(connect_secs);
    o.redirects.extra_sensitive_headers = extras.redirect_drop_headers;
    if (proxy) {
        auto parsed = net::parse_proxy(*proxy);
        // A proxy URL can carry a user name and password, so the message names it in redacted
        // form.
        if (!parsed)
            return core::CoreError::config(
                fmt::format("invalid egress proxy '{}': {}", net::redact_url(*proxy), parsed.error()));
        o.proxy = std::move(*parsed);
        // With an explicit proxy the environment's proxy settings must not take part; without one
        // the client's default for them stays.
        o.use_environment_proxies = false;
    }
    o.ca_bundle_paths = ca_bundles;
    return net::HttpClient::create(std::move(o));
}

UpstreamClientPool::UpstreamClientPool(const config::TimeoutConfig& timeouts, std::shared_ptr<EgressPolicyCell> policy,
                                       UpstreamPoolHooks hooks)
    : egress_policy_(std::move(policy)),
      hooks_(std::move(hooks)),
      clients_(ClientKeyHash{std::random_device{}() | (std::uint64_t(std::random_device{}()) << 32)}),
      connect_secs_(timeouts.connect_secs),
      request_secs_(timeouts.request_secs),
      client_config_(config::default_client_config()),
      compatibility_(config::default_compatibility_config()),
      model_defaults_(config::ModelDefaultsConfig{}) {
    // The cell must be in place before build_default runs, which passes it to the client's
    // resolver.
    if (!egress_policy_) egress_policy_ = std::make_shared<EgressPolicyCell>(config::default_egress_policy());
    default_client_.store(build_default({}));
}

std::uint64_t UpstreamClientPool::now_ms() const { return hooks_.now_ms ? hooks_.now_ms() : wall_clock_now_ms(); }

UpstreamClientExtras UpstreamClientPool::extras(std::vector<std::string> drop) const {
    return UpstreamClientExtras{std::move(drop), hooks_.lookup,
                                hooks_.body_idle_timeout.value_or(kUpstreamBodyIdleTimeout)};
}

// The result holds either a client or an error, and client_for_proxy relies on that. The header
// names are stored beside the client so that set_client_config can tell whether a rebuild is
// needed.
std::shared_ptr<const UpstreamClientPool::DefaultClient> UpstreamClientPool::build_default(
    std::vector<std::string> drop) const {
    auto out = std::make_shared<DefaultClient>();
    out->redirect_drop_headers = drop;
    auto built = build_upstream_client(std::nullopt, {}, connect_secs(), egress_policy_, extras(drop));
    if (built) {
        out->client = std::move(*built);
        return out;
    }
    // The fallback: the HTTP client's default settings behind the egress resolver.
    net::HttpClientOptions o;
    o.resolver = EgressResolver(egress_policy_, hooks_.lookup).hook();
    o.body_idle_timeout = hooks_.body_idle_timeout.value_or(kUpstreamBodyIdleTimeout);
    o.redirects.extra_sensitive_headers = std::move(drop);
    auto fallback = net::HttpClient::create(std::move(o));
    if (fallback)
        out->client = std::move(*fallback);
    else
        out->error = fallback.error();
    return out;
}

std::size_t MemberKeyHash::operator()(const MemberKey& key) const {
    return static_cast<std::size_t>(
        mix(std::hash<std::string>{}(key.provider), std::hash<std::string>{}(key.label)));
}

std::shared_ptr<ProxyMemberState> UpstreamClientPool::member_state(std::string_view provider, std::string_view label) {
    return proxy_members_.get_or_insert_with(MemberKey{std::string(provider), std::string(label)},
                                             [] { return std::make_shared<ProxyMemberState>(); });
}

std::shared_ptr<ProxyMemberState> UpstreamClientPool::find_member_state(std::string_view provider,
                                                                        std::string_view label) const {
    auto hit = proxy_members_.find(MemberKey{std::string(provider), std::string(label)});
    return hit ? *hit : nullptr;
}

std::vector<std::pair<MemberKey, std::shared_ptr<ProxyMemberState>>> UpstreamClientPool::member_states() const {
    return proxy_members_.entries();
}

std::shared_ptr<UpstreamClientPool> new_upstream_pool(const config::TimeoutConfig& timeouts,
                                                      std::shared_ptr<EgressPolicyCell> policy, UpstreamPoolHooks hooks) {
    return std::make_shared<UpstreamClientPool>(timeouts, std::move(policy), std::move(hooks));
}

// Timeouts are stored first because build_default reads connect_secs. Cached clients carry the old
// timeout, so the cache is emptied and they are built again on demand; member states and their
// quarantines stay.
void refresh_upstream_pool(UpstreamClientPool& pool, const config::TimeoutConfig& timeouts) {
    pool.connect_secs_.store(timeouts.connect_secs, std::memory_order_relaxed);
    pool.request_secs_.store(timeouts.request_secs, std::memory_order_relaxed);
    pool.default_client_.store(pool.build_default(injected_names(*pool.client_config())));
    pool.clients_.clear();
}

void set_client_config(UpstreamClientPool& pool, config::ClientConfig c) {
    // Only names count, and in order: a new value for an injected header keeps the clients, a new
    // name rebuilds them. The names are taken before c is moved into its cell.
    auto names = injected_names(c);
    pool.client_config_.store(std::move(c));
    if (names != pool.default_client_.load()->redirect_drop_headers) {
        pool.default_client_.store(pool.build_default(std::move(names)));
        pool.clients_.clear();
    }
}

void set_compatibility(UpstreamClientPool& pool, config::CompatibilityConfig c) { pool.compatibility_.store(std::move(c)); }

void set_model_defaults(UpstreamClientPool& pool, config::ModelDefaultsConfig c) {
    pool.model_defaults_.store(std::move(c));
}

std::vector<std::string> current_forwarded_headers(const UpstreamClientPool& pool) {
    return pool.client_config()->forwarded_headers;
}

core::Result<net::HttpClient> client_for_proxy(UpstreamClientPool& pool, const config::ProviderConfig& provider,
                                               std::optional<std::string_view> proxy) {
    static const std::vector<std::string> kNone;
    const auto& bundles = provider.ca_bundles ? *provider.ca_bundles : kNone;
    // An empty bundle list counts as none.
    if (bundles.empty() && !proxy) {
        auto d = pool.default_client_.load();
        if (d->client) return *d->client;
        return *d->error;
    }
    ClientKey key;
    key.ca_bundles.assign(bundles.begin(), bundles.end());
    if (proxy) key.proxy = std::string(*proxy);
    if (auto hit = pool.clients_.find(key)) return *hit;
    auto built = build_upstream_client(proxy, bundles, pool.connect_secs(), pool.egress_policy_,
                                       pool.extras(injected_names(*pool.client_config())));
    if (!built) return built;
    // Nothing is locked between the lookup and the insert, so two callers can build for the same
    // key; both use what insert_or_get returns, not their own build. A failed build is not cached
    // and is tried again on the next call.
    return pool.clients_.insert_or_get(key, std::move(*built));
}

std::shared_ptr<const net::HttpClient> shared_default_client(const UpstreamClientPool& pool,
                                                             const config::ProviderConfig& provider) {
    // Null means that the provider needs its own client or that the default could not be built;
    // client_for_proxy gives the client or the error in either case.
    if (provider.ca_bundles && !provider.ca_bundles->empty()) return nullptr;
    auto d = pool.default_client_.load();
    if (!d->client) return nullptr;
    // The returned pointer shares ownership of the whole DefaultClient, so the client stays valid
    // after a rebuild replaces it. Its address is taken before d is moved from.
    const net::HttpClient* client = &*d->client;
    return std::shared_ptr<const net::HttpClient>(std::move(d), client);
}

}  // namespace zarvex::proxy
