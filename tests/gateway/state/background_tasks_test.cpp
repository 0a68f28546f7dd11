// The task owner of the state: applied snapshots restart the cache feeds whose settings
// changed, and the gateway's stop ends them all.

#include "gateway/state/background_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/config/loading.hpp"
#include "gateway/state/apply_snapshot.hpp"
#include "gateway/state/gateway_state.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::state;
namespace {

namespace config = core::config;

// Provider "p" with a KV-event feed and an LMCache poller on `lmcache_endpoint`.
config::GatewayConfig with_feeds(const std::string& lmcache_endpoint) {
    auto c = config::parse_config("[[providers]]\nname = \"p\"\nkind = \"openai_compatible\"\napi_base = \"http://p\"\n"
                                  "[providers.kv_events]\nendpoint = \"tcp://127.0.0.1:1\"\n"
                                  "[providers.lmcache]\nendpoint = \"" + lmcache_endpoint + "\"\n");
    EXPECT_TRUE(c) << (c ? "" : c.error().debug());
    return c ? *c : config::GatewayConfig{};
}

TEST(BackgroundTasks, SnapshotsRestartChangedFeedsUntilTheGatewayStops) {
    boost::asio::io_context io;  // never run: the pollers only get queued
    GatewayStateOptions options;
    options.background = io.get_executor();
    auto state = build_gateway_state(with_feeds("http://127.0.0.1:1/a"), std::nullopt, options);
    const auto& telemetry = *state.kv_telemetry;
    ASSERT_EQ(telemetry.lmcache_feeds().count("p"), 1u);
    ASSERT_EQ(telemetry.kv_feeds().count("p"), 1u);
    const auto index = telemetry.kv_index("p");
    const auto entry = telemetry.lmcache_entry("p");

    // The same settings keep the feeds; a changed endpoint restarts that feed only.
    apply_snapshot(state, with_feeds("http://127.0.0.1:1/a"), 2);
    EXPECT_EQ(telemetry.lmcache_entry("p"), entry);
    apply_snapshot(state, with_feeds("http://127.0.0.1:1/b"), 3);
    EXPECT_EQ(telemetry.lmcache_feeds().at("p").endpoint, "http://127.0.0.1:1/b");
    EXPECT_NE(telemetry.lmcache_entry("p"), entry);
    EXPECT_EQ(telemetry.kv_index("p"), index);

    // The stop ends every feed; later snapshots start none, and the data stays.
    net::StopSignal stop;
    state.background_tasks->stop_with(stop);
    stop.request();
    EXPECT_TRUE(telemetry.kv_feeds().empty());
    EXPECT_TRUE(telemetry.lmcache_feeds().empty());
    apply_snapshot(state, with_feeds("http://127.0.0.1:1/c"), 4);
    EXPECT_TRUE(telemetry.lmcache_feeds().empty());
    EXPECT_EQ(telemetry.kv_index("p"), index);
    EXPECT_EQ(state.current_runtime()->providers.at("p").lmcache->endpoint, "http://127.0.0.1:1/c");
}

}  // namespace
}  // namespace zarvex::gateway
