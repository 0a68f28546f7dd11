#pragma once
// The name resolver of every upstream client: it resolves the host the client dials and
// drops the addresses of every class the current egress policy blocks, so a DNS answer
// cannot lead upstream traffic to cloud instance metadata or other addresses the operator
// has ruled out.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/server_records.hpp"
#include "core/result.hpp"
#include "net/async/swap_cell.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::proxy {

using EgressPolicyCell = net::SwapCell<core::config::EgressPolicy>;

// The addresses of `host` that `policy` lets through, in the given order. A host listed
// in `allow_hosts` (exact comparison) keeps every address. When addresses were given and
// all were dropped, the refusal text naming the class of the last dropped one.
core::Result<std::vector<boost::asio::ip::address>, std::string> filter_egress_addresses(
    const core::config::EgressPolicy& policy, std::string_view host, std::vector<boost::asio::ip::address> addresses);

class EgressResolver {
public:
    // `lookup` resolves names (empty: the system resolver); it is the platform client's
    // hook form, so tests can map names to chosen addresses.
    explicit EgressResolver(std::shared_ptr<EgressPolicyCell> policy, net::ResolverHook lookup = {});

    // Resolves `host` under the policy current when the call starts. Every host the client
    // dials comes here, IP literals included (they are classified without a lookup): the
    // target, a proxy, and the target of a socks4/socks5 proxy, which is resolved locally.
    // A denial logs the warning "egress policy denied an upstream address at connect time".
    boost::asio::awaitable<net::ResolveResult> egress_resolve(std::string host, std::uint16_t port) const;

    // The hook to install into `HttpClientOptions::resolver`.
    net::ResolverHook hook() const;

private:
    std::shared_ptr<EgressPolicyCell> policy_;
    net::ResolverHook lookup_;
};

}  // namespace zarvex::proxy
