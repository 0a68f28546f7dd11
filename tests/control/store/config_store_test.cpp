// The in-memory configuration store: versions seeded from the start time, whole copies,
// versions that rise only after the new configuration is in place.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "control/store/config_store.hpp"

namespace {

using zarvex::control::store::initial_store_version;
using zarvex::control::store::MemoryConfigStore;
using zarvex::core::config::GatewayConfig;
using zarvex::core::config::default_gateway_config;

// Starts from the default configuration and changes only the port, so two results with the same
// port compare equal and the port alone tells saved configurations apart.
GatewayConfig with_port(std::uint16_t port) {
    GatewayConfig c = default_gateway_config();
    c.server.port = port;
    return c;
}

TEST(InitialStoreVersion, IsMillisecondsSinceTheEpochAndNeverZero) {
    using namespace std::chrono;
    const system_clock::time_point t(milliseconds(1'766'000'000'123));
    EXPECT_EQ(initial_store_version(t), 1'766'000'000'123u);
    // A default time_point is the epoch, zero milliseconds, yet the expected version is 1.
    EXPECT_EQ(initial_store_version(system_clock::time_point()), 1u);
    // A restart later on starts higher than any version served before it.
    EXPECT_GT(initial_store_version(t + seconds(1)), initial_store_version(t) + 999);
}

TEST(MemoryConfigStore, AwaitedOperationsLoadSaveAndCount) {
    MemoryConfigStore store(with_port(1), 1000);
    boost::asio::io_context io;
    // The coroutine only runs once io.run() is called, and it captures store by reference, so
    // store has to outlive that run.
    auto done = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto v = co_await store.version();
            EXPECT_EQ(*v, 1000u);
            auto c = co_await store.load();
            EXPECT_EQ(c->server.port, 1);
            auto saved = co_await store.save(with_port(2));
            EXPECT_TRUE(saved);
            auto v2 = co_await store.version();
            EXPECT_EQ(*v2, 1001u);
            auto c2 = co_await store.load();
            EXPECT_EQ(*c2, with_port(2));
        },
        boost::asio::use_future);
    io.run();
    // use_future carries an exception out of the coroutine, and get() rethrows it here so that it
    // fails the test.
    done.get();
}

TEST(MemoryConfigStore, ALoadedCopyIsTheCallersOwn) {
    MemoryConfigStore store(with_port(7), 1);
    GatewayConfig copy = store.load_now();
    copy.server.port = 9;
    // Alters a container as well as a number, so a copy that shared its routes with the store
    // would also fail the comparison.
    copy.routes.emplace_back();
    EXPECT_EQ(store.load_now(), with_port(7));
}

TEST(MemoryConfigStore, AReaderNeverGetsAConfigurationOlderThanTheVersionItRead) {
    // The configuration's port encodes the save number: version 1 + k holds port k.
    MemoryConfigStore store(with_port(0), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> violations{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The version must be read first: a save landing between the two reads then only
                // makes the configuration newer, which is allowed. In the opposite order, that
                // save would count as a violation.
                const std::uint64_t v = store.version_now();
                const GatewayConfig c = store.load_now();
                // With version 5, port 3 gives 4 < 5 and counts as stale, while port 4 or higher
                // passes.
                if (c.server.port + 1u < v) violations.fetch_add(1);
            }
        });
    }
    for (std::uint16_t k = 1; k <= 300; ++k) store.save_now(with_port(k));
    // The readers loop until this is set, so it has to come before the joins.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(store.version_now(), 301u);
}

}  // namespace
