// The egress resolver: address classes, allow_hosts, the refusal text and policy changes.

#include <gtest/gtest.h>

#include <map>

#include "support/peers.hpp"
#include "proxy/upstream/egress_resolver.hpp"

namespace zarvex::test {
namespace {

using core::config::EgressPolicy;
using proxy::EgressPolicyCell;
using proxy::EgressResolver;
using proxy::filter_egress_addresses;

// Goes into the refusal text as the class name, parentheses included, so it must match the
// resolver's wording exactly.
constexpr const char* kLinkLocal = "link-local (cloud instance metadata lives here)";

// Builds the complete expected message, since the tests compare whole strings. For host "h" and
// class "private" it starts with "'h' resolves only to private addresses".
std::string denial(const std::string& host, const std::string& cls) {
    return "'" + host + "' resolves only to " + cls +
           " addresses, which the egress policy denies (allow it explicitly via egress.allow_hosts if this is "
           "intentional)";
}

// This overload of make_address throws on malformed text, so a typo in a table entry ends the test
// instead of dropping the address.
std::vector<asio::ip::address> addrs(std::initializer_list<const char*> texts) {
    std::vector<asio::ip::address> out;
    for (const char* t : texts) out.push_back(asio::ip::make_address(t));
    return out;
}

// Sets all three block flags explicitly, so a case built with it does not depend on the defaults
// of EgressPolicy.
EgressPolicy policy(bool link_local, bool loopback, bool priv, std::vector<std::string> allow = {}) {
    EgressPolicy p;
    p.block_link_local = link_local;
    p.block_loopback = loopback;
    p.block_private = priv;
    p.allow_hosts = std::move(allow);
    return p;
}

TEST(EgressAddressFilter, ClassesAllowHostsAndRefusalText) {
    const EgressPolicy defaults;
    const auto all = policy(true, true, true);
    struct Case {
        const char* name;
        EgressPolicy policy;
        std::string host;
        std::vector<asio::ip::address> in;
        std::vector<asio::ip::address> kept;  // when `error` is empty
        std::string error;
    };
    const std::vector<Case> cases = {
        {"metadata under defaults", defaults, "meta.test", addrs({"169.254.169.254"}), {}, denial("meta.test", kLinkLocal)},
        {"169 outside 254 is allowed", all, "h", addrs({"169.253.1.1"}), addrs({"169.253.1.1"}), ""},
        {"loopback allowed by default", defaults, "h", addrs({"127.0.0.1", "::1"}), addrs({"127.0.0.1", "::1"}), ""},
        {"blocked ones dropped silently", policy(true, false, true), "h", addrs({"10.0.0.5", "203.0.113.7"}),
         addrs({"203.0.113.7"}), ""},
        {"class of the last dropped", all, "h", addrs({"127.0.0.1", "10.0.0.1"}), {}, denial("h", "private")},
        {"allow_hosts exempts", policy(true, true, true, {"h"}), "h", addrs({"127.0.0.1", "169.254.1.1"}),
         addrs({"127.0.0.1", "169.254.1.1"}), ""},
        {"allow_hosts is case-sensitive", policy(true, true, true, {"H"}), "h", addrs({"127.0.0.1"}), {},
         denial("h", "loopback")},
        {"range edges are not private", all, "h", addrs({"172.32.0.1", "192.169.0.1", "172.15.0.1"}),
         addrs({"172.32.0.1", "192.169.0.1", "172.15.0.1"}), ""},
        {"private ranges", all, "h", addrs({"172.16.0.1", "172.31.255.255", "192.168.1.1", "fd00::1", "fc00::2"}), {},
         denial("h", "private")},
        {"ipv6 link-local", all, "h", addrs({"fe80::1", "febf::1"}), {}, denial("h", kLinkLocal)},
        {"::2 is no loopback", all, "h", addrs({"::2"}), addrs({"::2"}), ""},
        // The unspecified addresses connect to the local host.
        {"0.0.0.0 is loopback", all, "h", addrs({"0.0.0.0"}), {}, denial("h", "loopback")},
        {":: is loopback", all, "h", addrs({"::"}), {}, denial("h", "loopback")},
        {"mapped ipv4 is its ipv4 address", all, "h", addrs({"::ffff:10.0.0.1"}), {}, denial("h", "private")},
        {"mapped loopback", policy(false, true, false), "h", addrs({"::ffff:127.0.0.1"}), {}, denial("h", "loopback")},
        {"mapped metadata", defaults, "h", addrs({"::ffff:169.254.169.254"}), {}, denial("h", kLinkLocal)},
        {"mapped public stays", all, "h", addrs({"::ffff:203.0.113.7"}), addrs({"::ffff:203.0.113.7"}), ""},
        {"empty answer passes", all, "h", {}, {}, ""},
    };
    for (const auto& c : cases) {
        auto r = filter_egress_addresses(c.policy, c.host, c.in);
        // An empty error text marks a row that must succeed, which is why the row with no
        // addresses still goes through the comparison with its empty kept list.
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ(*r, c.kept) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

// A lookup that answers from a table (and counts its calls).
net::ResolverHook table_lookup(std::map<std::string, std::vector<asio::ip::address>> table, int* calls = nullptr) {
    // The table is moved into the closure, and the coroutine reads it there, so the returned hook
    // must outlive any lookup still running. The counter is held by pointer and must outlive the
    // hook's calls too.
    return [table = std::move(table), calls](std::string host, std::uint16_t) -> awaitable<net::ResolveResult> {
        // Counted before the table is searched, so a lookup of an unknown host counts as well.
        if (calls) ++*calls;
        auto it = table.find(host);
        // A string makes the result a failure, while the address list returned below makes it a
        // success.
        if (it == table.end()) co_return net::ResolveResult(std::string("no such host '" + host + "'"));
        co_return it->second;
    };
}

// Both resolvers share one policy cell, so a single store changes what each of them permits. The
// steps depend on their order: the same hosts are asked again after each store, and the counter
// adds up over the whole run.
TEST(EgressResolver, LiteralsNamesAndPolicyChanges) {
    asio::io_context ctx;
    // Starts with the default policy, which lets loopback through and refuses link-local
    // addresses.
    auto cell = std::make_shared<EgressPolicyCell>(EgressPolicy{});
    // Literals go through the system resolver's literal path; names through the table.
    EgressResolver literal(cell);
    int calls = 0;
    EgressResolver named(cell, table_lookup({{"meta.test", addrs({"169.254.169.254"})},
                                             {"local.test", addrs({"127.0.0.1", "::1"})}},
                                            &calls));
    run(ctx, [&]() -> awaitable<void> {
        auto r = co_await literal.egress_resolve("127.0.0.1", 80);
        // The ASSERT macros of GoogleTest contain a plain return, which a coroutine may not have,
        // hence the separate macro in this body.
        CO_ASSERT(r.ok());
        EXPECT_EQ(*r, addrs({"127.0.0.1"}));
        r = co_await literal.egress_resolve("169.254.169.254", 80);
        CO_ASSERT(!r.ok());
        EXPECT_EQ(r.error(), denial("169.254.169.254", kLinkLocal));
        r = co_await named.egress_resolve("meta.test", 443);
        CO_ASSERT(!r.ok());
        EXPECT_EQ(r.error(), denial("meta.test", kLinkLocal));
        // A failed lookup keeps its own error text instead of being reworded as a policy refusal.
        r = co_await named.egress_resolve("nowhere.test", 443);
        CO_ASSERT(!r.ok());
        EXPECT_EQ(r.error(), "no such host 'nowhere.test'");

        // The next resolution sees a replaced policy.
        cell->store(policy(true, true, false));
        // The mapped address is classed by its IPv4 part, yet the message quotes the host exactly
        // as it was asked for.
        r = co_await literal.egress_resolve("::ffff:127.0.0.1", 80);
        CO_ASSERT(!r.ok());
        EXPECT_EQ(r.error(), denial("::ffff:127.0.0.1", "loopback"));
        // Both addresses of this name are loopback, so with that class now blocked nothing is left
        // to return.
        r = co_await named.egress_resolve("local.test", 80);
        CO_ASSERT(!r.ok());
        EXPECT_EQ(r.error(), denial("local.test", "loopback"));

        // The block flags stay as they were; only the exemptions are new. They match the requested
        // host, not the resolved address: "local.test" lets ::1 through although ::1 is not
        // listed, and the literal needs its own entry.
        cell->store(policy(true, true, false, {"local.test", "127.0.0.1"}));
        r = co_await named.egress_resolve("local.test", 80);
        CO_ASSERT(r.ok());
        EXPECT_EQ(*r, addrs({"127.0.0.1", "::1"}));
        r = co_await literal.egress_resolve("127.0.0.1", 80);
        EXPECT_TRUE(r.ok());
        // The hook form behaves the same.
        auto hook = named.hook();
        // meta.test is not among the exempted hosts, so its link-local address is still refused
        // under the last policy.
        r = co_await hook("meta.test", 80);
        EXPECT_FALSE(r.ok());
    });
    // Five lookups by name: meta.test, nowhere.test, local.test twice, and meta.test through the
    // hook. Refused answers count too, because the policy is applied after the lookup, and a
    // repeated name is looked up afresh.
    EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace zarvex::test
