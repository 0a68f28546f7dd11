/*
 * Supplies fixed inputs for the upstream pool tests: egress policies, provider settings and a
 * resolver hook that answers from memory instead of DNS. A test names a host such as
 * upstream.test, the hook turns it into a loopback or link-local address, and a policy can then be
 * judged against that address. The environment fixture keeps the caller's proxy settings out of
 * the result.
 */
#pragma once
// Shared pieces of the upstream pool tests: policies, a name table, providers, and a
// port on which nothing listens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "support/peers.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::test {

inline core::config::EgressPolicy make_policy(bool link_local, bool loopback, bool priv,
                                              std::vector<std::string> allow = {}) {
    core::config::EgressPolicy p;
    p.block_link_local = link_local;
    p.block_loopback = loopback;
    p.block_private = priv;
    p.allow_hosts = std::move(allow);
    return p;
}

inline std::string denial_text(const std::string& host, const std::string& cls) {
    return "'" + host + "' resolves only to " + cls +
           " addresses, which the egress policy denies (allow it explicitly via egress.allow_hosts if this is "
           "intentional)";
}

// Names of the tests' made-up hosts; unknown names fail to resolve.
inline net::ResolverHook test_lookup() {
    return [](std::string host, std::uint16_t) -> awaitable<net::ResolveResult> {
        // mapped.test gives loopback as an IPv4-mapped IPv6 address, so a check that looks at
        // plain IPv4 addresses alone would miss it; meta.test gives a link-local address.
        static const std::map<std::string, std::string> table = {{"upstream.test", "127.0.0.1"},
                                                                 {"other.test", "127.0.0.1"},
                                                                 {"second.test", "127.0.0.1"},
                                                                 {"mapped.test", "::ffff:127.0.0.1"},
                                                                 {"meta.test", "169.254.169.254"}};
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(host, ec);
        // A host that parses as an address answers with itself and skips the table, as a real
        // resolver would do for 127.0.0.1.
        if (!ec) co_return std::vector<asio::ip::address>{literal};
        auto it = table.find(host);
        if (it == table.end()) co_return net::ResolveResult(std::string("unknown test host '" + host + "'"));
        co_return std::vector<asio::ip::address>{asio::ip::make_address(it->second)};
    };
}

inline core::config::ProviderConfig provider_named(std::string name, std::vector<std::string> proxies = {},
                                                   std::optional<std::vector<std::string>> bundles = std::nullopt) {
    core::config::ProviderConfig p;
    p.name = std::move(name);
    p.api_base = "http://upstream.test";
    p.egress_proxies = std::move(proxies);
    p.ca_bundles = std::move(bundles);
    return p;
}

// A loopback port that refuses connections (bound, then released).
inline std::uint16_t closed_port() {
    asio::io_context ctx;
    // Port 0 lets the kernel choose. The acceptor listens until it is closed, after which
    // connecting is refused for as long as nobody else binds the port.
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = a.local_endpoint().port();
    a.close();
    return port;
}

// Clears the proxy variables so that direct clients connect directly.
class NoEnvironmentProxies : public ::testing::Test {
protected:
    void SetUp() override {
        // Environment names are case-sensitive, so both spellings have to go. The change affects
        // the whole process and is not undone after the test.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
    }
};

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace zarvex::test
