#pragma once
// The configuration store: the one current `GatewayConfig` and its version. Readers get a
// full copy; a save replaces the configuration whole and then raises the version, so a
// caller that reads the version first and loads afterwards never gets an older
// configuration than that version.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include <boost/asio/awaitable.hpp>

#include "core/config/gateway_config.hpp"
#include "core/result.hpp"

namespace zarvex::control::store {

class ConfigStore {
public:
    virtual ~ConfigStore() = default;
    virtual boost::asio::awaitable<core::Result<core::config::GatewayConfig>> load() = 0;
    virtual boost::asio::awaitable<core::Result<void>> save(core::config::GatewayConfig config) = 0;
    virtual boost::asio::awaitable<core::Result<std::uint64_t>> version() = 0;
};

// The first version of a store made at `now`: milliseconds since the epoch (at least 1), so
// the versions of a restarted control plane never fall below those it served before.
std::uint64_t initial_store_version(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Keeps the configuration in process memory; persists nothing. Never fails.
class MemoryConfigStore final : public ConfigStore {
public:
    MemoryConfigStore(core::config::GatewayConfig initial, std::uint64_t first_version);

    boost::asio::awaitable<core::Result<core::config::GatewayConfig>> load() override;
    boost::asio::awaitable<core::Result<void>> save(core::config::GatewayConfig config) override;
    boost::asio::awaitable<core::Result<std::uint64_t>> version() override;

    // The same operations without a coroutine frame (the awaitables above complete at once).
    core::config::GatewayConfig load_now() const;
    void save_now(core::config::GatewayConfig config);
    std::uint64_t version_now() const { return version_.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex mutex_;
    std::unique_ptr<core::config::GatewayConfig> config_;
    std::atomic<std::uint64_t> version_;
};

}  // namespace zarvex::control::store
