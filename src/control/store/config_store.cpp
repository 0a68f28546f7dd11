/*
 * Keeps one configuration behind a reader-writer lock, with its version in a separate atomic that
 * each save raises by 1. The awaitable methods only wrap the plain ones and finish without
 * suspending, so callers of either kind see the same state and order.
 */
#include "control/store/config_store.hpp"

#include <mutex>

namespace zarvex::control::store {

using core::config::GatewayConfig;

std::uint64_t initial_store_version(std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A clock at or before the epoch gives 1; two seconds after it gives 2000.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 1;
}

MemoryConfigStore::MemoryConfigStore(GatewayConfig initial, std::uint64_t first_version)
    : config_(std::make_unique<GatewayConfig>(std::move(initial))), version_(first_version) {}

GatewayConfig MemoryConfigStore::load_now() const {
    // Held until the copy is complete; readers can copy side by side, while a save waits for them.
    std::shared_lock lock(mutex_);
    return *config_;
}

void MemoryConfigStore::save_now(GatewayConfig config) {
    // Allocated before locking, so the exclusive section is just a pointer swap.
    auto next = std::make_unique<GatewayConfig>(std::move(config));
    {
        std::unique_lock lock(mutex_);
        config_.swap(next);
    }
    // The old configuration is destroyed outside the lock; the version rises only after the
    // new configuration is in place.
    next.reset();
    version_.fetch_add(1, std::memory_order_acq_rel);
}

boost::asio::awaitable<core::Result<GatewayConfig>> MemoryConfigStore::load() {
    core::Result<GatewayConfig> out = load_now();
    co_return out;
}

boost::asio::awaitable<core::Result<void>> MemoryConfigStore::save(GatewayConfig config) {
    save_now(std::move(config));
    co_return core::Result<void>();
}

boost::asio::awaitable<core::Result<std::uint64_t>> MemoryConfigStore::version() {
    core::Result<std::uint64_t> out = version_now();
    co_return out;
}

}  // namespace zarvex::control::store
