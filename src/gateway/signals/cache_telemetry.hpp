#pragma once
// Cache telemetry of self-hosted inference engines: per provider the mirror of its KV
// cache (`KvBlockIndex`, fed by a ZeroMQ KV-event subscriber) and its latest LMCache
// occupancy (`LmCacheEntry`, fed by an HTTP poller). `CacheTelemetryStore` is made once per
// process and shared by the feeds, the routing sources built at every compile and the
// metrics page. `start_cache_telemetry` (the supervisor) runs when the gateway's task owner
// (state/background_tasks.hpp) hands it the providers, at start-up and with every applied
// snapshot: a provider whose `kv_events` or `lmcache` settings differ from those of its
// running feed (or that has none yet) gets a new feed with a fresh index or entry, and the
// feed it replaces is stopped. `stop_feeds` ends them all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "balancer/kv/kv_block_index.hpp"
#include "balancer/signals.hpp"
#include "core/config/provider_records.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/signals/signal_metrics.hpp"
#include "net/async/sharded_map.hpp"
#include "net/async/swap_cell.hpp"
#include "net/runtime/stop_signal.hpp"

namespace zarvex::gateway::signals {

// One provider's latest LMCache signal. Written only by its poller, read without a lock;
// `updated_ms` is written last.
struct LmCacheEntry {
    explicit LmCacheEntry(std::uint64_t stale) : stale_secs(stale) {}
    std::atomic<float> occupancy{0.0f};
    std::atomic<bool> cache_available{false};
    const std::uint64_t stale_secs;
    std::atomic<std::uint64_t> updated_ms{0};  // Unix ms of the last good refresh; 0 = never
};

// Unix time in milliseconds; 0 when the clock reads before 1970.
std::uint64_t unix_now_ms();

class CacheTelemetryStore {
public:
    using UnixClockFn = std::function<std::uint64_t()>;

    // `background` runs the LMCache pollers; without it no poller starts (KV subscribers
    // run on threads of their own). `metrics` may be null (nothing is counted).
    explicit CacheTelemetryStore(std::shared_ptr<metrics::GatewayMetrics> metrics,
                                 std::optional<boost::asio::any_io_executor> background = std::nullopt);
    ~CacheTelemetryStore();
    CacheTelemetryStore(const CacheTelemetryStore&) = delete;
    CacheTelemetryStore& operator=(const CacheTelemetryStore&) = delete;

    // The index or entry a provider's routing reads now; null when it has none.
    std::shared_ptr<const balancer::KvBlockIndex> kv_index(const std::string& provider) const;
    std::shared_ptr<const LmCacheEntry> lmcache_entry(const std::string& provider) const;
    // One metrics-page row per index ("vllm") and per entry ("lmcache"), with its age.
    std::vector<CacheTelemetryRow> telemetry_rows() const;

    void count(metrics::Counter c, std::uint64_t n = 1) const {
        if (metrics_) metrics_->add(c, n);
    }
    std::uint64_t now_ms() const { return clock_ ? clock_() : unix_now_ms(); }
    // Tests fix the clock the sources judge freshness by.
    void set_clock(UnixClockFn clock) { clock_ = std::move(clock); }

    // Registers a fresh index or entry for a provider (what the supervisor does when it
    // starts a feed); exposed so the sources can be tested without a feed.
    std::shared_ptr<balancer::KvBlockIndex> put_kv_index(const std::string& provider, std::uint64_t max_blocks,
                                                         std::uint64_t stale_secs);
    std::shared_ptr<LmCacheEntry> put_lmcache_entry(const std::string& provider, std::uint64_t stale_secs);

    // Providers with a running feed, each with the settings it follows.
    std::map<std::string, core::config::KvEventsConfig> kv_feeds() const;
    std::map<std::string, core::config::LmCacheConfig> lmcache_feeds() const;

    // Ends every running feed by requesting its stop: a KV subscriber at its next
    // quarter-second receive check (at once in its pause before a retry), an LMCache poller
    // at once in its wait or after its poll in flight. Indexes and entries keep their data.
    // Thread-safe; a later `start_cache_telemetry` starts anew.
    void stop_feeds();

private:
    friend void start_cache_telemetry(CacheTelemetryStore& store,
                                      const std::vector<core::config::ProviderConfig>& providers);
    template <class Value>
    using Slots = net::ShardedMap<std::string, std::shared_ptr<net::SwapCell<Value>>>;
    template <class Settings>
    struct Feed {
        Settings settings;
        std::shared_ptr<net::StopSignal> stop;
    };

    std::shared_ptr<metrics::GatewayMetrics> metrics_;
    std::optional<boost::asio::any_io_executor> background_;
    UnixClockFn clock_;
    std::chrono::milliseconds kv_retry_delay_{2000};
    Slots<balancer::KvBlockIndex> kv_indexes_;
    Slots<LmCacheEntry> lmcache_signals_;
    mutable std::mutex feeds_mutex_;  // held by the supervisor only
    std::map<std::string, Feed<core::config::KvEventsConfig>> kv_feeds_;
    std::map<std::string, Feed<core::config::LmCacheConfig>> lmcache_feeds_;
};

// Starts, for every provider in order, the KV-event subscriber and then the LMCache
// poller its settings ask for, unless a feed with exactly those settings already runs.
// A provider dropped from the list keeps its feeds and its data.
void start_cache_telemetry(CacheTelemetryStore& store, const std::vector<core::config::ProviderConfig>& providers);

// The KV-overlap source of one target list: per target, the share of the prompt's
// leading KV blocks resident in its provider's fresh index; none when no target's index
// is fresh (counting `zarvex_kv_cache_decisions_total` otherwise).
class CacheKvOverlapSource final : public balancer::KvOverlapSource {
public:
    CacheKvOverlapSource(std::vector<std::string> providers, std::shared_ptr<const CacheTelemetryStore> store)
        : providers_(std::move(providers)), store_(std::move(store)) {}
    std::optional<std::vector<float>> lookup_kv_overlap(std::span<const std::uint32_t> token_ids) const override;

private:
    std::vector<std::string> providers_;
    std::shared_ptr<const CacheTelemetryStore> store_;
};

// The LMCache source of one target list: 1 - occupancy of each target's fresh, available
// entry (0 for an unavailable one); none when no target's entry is fresh (counting
// `zarvex_lmcache_decisions_total` otherwise).
class CacheLmCacheSource final : public balancer::LmCacheSource {
public:
    CacheLmCacheSource(std::vector<std::string> providers, std::shared_ptr<const CacheTelemetryStore> store)
        : providers_(std::move(providers)), store_(std::move(store)) {}
    std::optional<std::vector<float>> lookup_lmcache_score() const override;

private:
    std::vector<std::string> providers_;
    std::shared_ptr<const CacheTelemetryStore> store_;
};

}  // namespace zarvex::gateway::signals
