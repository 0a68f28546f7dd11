/*
 * Resolves host names for upstream connections and removes the addresses the current egress policy
 * blocks. The hook holds a copy of the resolver; each call loads the policy, awaits the lookup and
 * runs the answer through filter_egress_addresses. The policy cell is shared with its owner, so a
 * newly stored policy applies to later resolutions without new clients.
 */
#include "proxy/upstream/egress_resolver.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/config/record_checks.hpp"
#include "core/logging.hpp"

namespace zarvex::proxy {

namespace asio = boost::asio;
using core::config::EgressPolicy;

core::Result<std::vector<asio::ip::address>, std::string> filter_egress_addresses(
    const EgressPolicy& policy, std::string_view host, std::vector<asio::ip::address> addresses) {
    const auto& allow = policy.allow_hosts;
    if (std::find(allow.begin(), allow.end(), host) != allow.end()) return addresses;
    std::vector<asio::ip::address> kept;
    kept.reserve(addresses.size());
    std::optional<std::string_view> last_class;
    for (auto& a : addresses) {
        if (auto cls = core::config::blocked_address_class(policy, a.to_string())) {
            last_class = cls;
            continue;
        }
        kept.push_back(std::move(a));
    }
    // An empty answer from the lookup leaves last_class unset and comes back as an empty success;
    // the refusal needs at least one dropped address.
    if (!kept.empty() || !last_class) return kept;
    return core::Err{fmt::format(
        "'{}' resolves only to {} addresses, which the egress policy denies (allow it explicitly via "
        "egress.allow_hosts if this is intentional)",
        host, *last_class)};
}

EgressResolver::EgressResolver(std::shared_ptr<EgressPolicyCell> policy, net::ResolverHook lookup)
    : policy_(std::move(policy)), lookup_(lookup ? std::move(lookup) : net::system_resolver()) {}

asio::awaitable<net::ResolveResult> EgressResolver::egress_resolve(std::string host, std::uint16_t port) const {
    // One policy snapshot serves the whole resolution.
    auto policy = policy_ ? policy_->load() : nullptr;
    // A missing cell or an empty one falls back to the default policy, so filtering is not
    // skipped.
    if (!policy) policy = std::make_shared<const EgressPolicy>(core::config::default_egress_policy());
    auto resolved = co_await lookup_(host, port);
    if (!resolved) co_return resolved;
    auto filtered = filter_egress_addresses(*policy, host, std::move(*resolved));
    if (!filtered) {
        core::log_warn("zarvex_proxy::egress_resolver", "egress policy denied an upstream address at connect time",
                       {{"host", host}});
        co_return net::ResolveResult(core::Err{std::move(filtered.error())});
    }
    co_return net::ResolveResult(std::move(*filtered));
}

net::ResolverHook EgressResolver::hook() const {
    // The copy is owned by the closure, not by the coroutine, so the hook must stay alive until
    // each resolution it started has finished.
    auto self = std::make_shared<const EgressResolver>(*this);
    return [self](std::string host, std::uint16_t port) -> asio::awaitable<net::ResolveResult> {
        co_return co_await self->egress_resolve(std::move(host), port);
    };
}

}  // namespace zarvex::proxy
