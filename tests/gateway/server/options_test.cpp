/*
 * Checks that a poll period of zero seconds is raised to one and a huge one is clamped, and that
 * the internal token wins over the admin token, which is used while no internal one is set.
 */
#include <gtest/gtest.h>

#include "gateway/server/options.hpp"

using zarvex::gateway::server::Args;

TEST(GatewayOptions, PollIntervalAndToken) {
    struct Case {
        std::uint64_t secs;
        std::int64_t interval;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{30, 30}}) {
        Args a;
        a.snapshot_poll_secs = c.secs;
        EXPECT_EQ(zarvex::gateway::server::snapshot_poll_interval(a).count(), c.interval) << c.secs;
    }
    // UINT64_MAX doesn't fit the signed count of the interval; a plain cast would turn it into -1.
    Args huge;
    huge.snapshot_poll_secs = UINT64_MAX;
    EXPECT_GT(zarvex::gateway::server::snapshot_poll_interval(huge).count(), 1'000'000'000);  // clamped, not wrapped

    Args a;
    EXPECT_FALSE(zarvex::gateway::server::snapshot_token(a));
    a.admin_token = "admin";
    EXPECT_EQ(zarvex::gateway::server::snapshot_token(a), "admin");
    a.internal_token = "internal";
    EXPECT_EQ(zarvex::gateway::server::snapshot_token(a), "internal");
}
