// The node's name from the environment.

#include <gtest/gtest.h>

#include "gateway/runtime/node_identity.hpp"
#include "support/scoped_env.hpp"

namespace zarvex::gateway::runtime {
namespace {

using test::ScopedEnv;

TEST(NodeIdentity, NodeIdFromTheEnvironment) {
    struct Case {
        const char* node_id;
        const char* hostname;
        std::optional<std::string> expected;
    };
    // Blanks and tabs around a value are trimmed, so "  gw-1 \t" gives "gw-1". A node id that is
    // unset or blank after trimming falls through to HOSTNAME, and when both are unset or blank
    // there is no name.
    const Case cases[] = {
        {"  gw-1 \t", "host", "gw-1"}, {"   ", "host", "host"}, {nullptr, " h ", "h"}, {"", "  ", std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv a("ZARVEX_NODE_ID", c.node_id);
        ScopedEnv b("HOSTNAME", c.hostname);
        EXPECT_EQ(resolve_node_id(), c.expected) << (c.node_id ? c.node_id : "(unset)");
    }
}

}  // namespace
}  // namespace zarvex::gateway::runtime
