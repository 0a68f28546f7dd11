/*
 * Keeps the latest cache signals of each provider and turns them into one score per routing
 * target. `start_cache_telemetry` puts a fresh index or entry in the provider's slot, then starts
 * a feed that writes into that same object; the two lookup sources load the slot, reject stale
 * data and score the rest. Reading a slot does not take `feeds_mutex_`, which guards the maps of
 * running feeds. The store ends a feed through its stop signal, so the signal must be requested
 * before the record holding it is dropped or overwritten.
 */
#include "gateway/signals/cache_telemetry.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "gateway/signals/kv_event_subscriber.hpp"
#include "gateway/signals/lmcache_poller.hpp"

namespace zarvex::gateway::signals {

std::uint64_t unix_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count would wrap in the cast: -1 would become 18446744073709551615, a time in the
    // far future.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

namespace {

// Fresh when `updated_ms` lies at most `stale_secs` seconds before `now_ms` (always when
// the window does not fit in 64-bit milliseconds).
bool is_fresh(std::uint64_t now_ms, std::uint64_t updated_ms, std::uint64_t stale_secs) {
    // Above this limit the multiplication by 1000 below would wrap and could turn a huge window
    // into a tiny one.
    if (stale_secs > std::numeric_limits<std::uint64_t>::max() / 1000) return true;
    // An update stamped after `now_ms` has age 0 instead of wrapping. With a 30 s window and an
    // update at 70000, a reading at 100000 is fresh (age 30000) and one at 100001 is not. An
    // `updated_ms` of 0 gives the whole Unix time as age, which ordinary windows reject.
    const std::uint64_t age = now_ms > updated_ms ? now_ms - updated_ms : 0;
    return age <= stale_secs * 1000;
}

template <class Value, class Slots>
std::shared_ptr<const Value> load_slot(const Slots& slots, const std::string& provider) {
    // Null covers both a provider without a slot and a slot without a cell. The returned pointer
    // shares ownership, so the object outlives a replacement made while the caller still reads it.
    auto cell = slots.find(provider);
    if (!cell || !*cell) return nullptr;
    return (*cell)->load();
}

template <class Value, class Slots>
void store_slot(Slots& slots, const std::string& provider, std::shared_ptr<const Value> value) {
    // The cell is made on a provider's first store and reused afterwards; a later store swaps the
    // pointer inside it, and readers of the former value keep theirs.
    auto cell = slots.get_or_insert_with(provider, [] { return std::make_shared<net::SwapCell<Value>>(); });
    cell->store(std::move(value));
}

}  // namespace

CacheTelemetryStore::CacheTelemetryStore(std::shared_ptr<metrics::GatewayMetrics> metrics,
                                         std::optional<boost::asio::any_io_executor> background)
    : metrics_(std::move(metrics)), background_(std::move(background)) {}

CacheTelemetryStore::~CacheTelemetryStore() {
    // The feeds hold their own handles; a store that goes (tests, a stopping process)
    // ends them.
    stop_feeds();
}

void CacheTelemetryStore::stop_feeds() {
    std::lock_guard lock(feeds_mutex_);
    for (auto& [name, feed] : kv_feeds_) feed.stop->request();
    for (auto& [name, feed] : lmcache_feeds_) feed.stop->request();
    // Without its record a provider has no stop signal, which is what makes
    // `start_cache_telemetry` start a feed again even for unchanged settings.
    kv_feeds_.clear();
    lmcache_feeds_.clear();
}

std::shared_ptr<const balancer::KvBlockIndex> CacheTelemetryStore::kv_index(const std::string& provider) const {
    return load_slot<balancer::KvBlockIndex>(kv_indexes_, provider);
}

std::shared_ptr<const LmCacheEntry> CacheTelemetryStore::lmcache_entry(const std::string& provider) const {
    return load_slot<LmCacheEntry>(lmcache_signals_, provider);
}

std::shared_ptr<balancer::KvBlockIndex> CacheTelemetryStore::put_kv_index(const std::string& provider,
                                                                          std::uint64_t max_blocks,
                                                                          std::uint64_t stale_secs) {
    auto index = std::make_shared<balancer::KvBlockIndex>(max_blocks, stale_secs);
    // The slot gets a const view of the object whose writable pointer is returned, so what the
    // feed writes reaches readers without another store.
    store_slot<balancer::KvBlockIndex>(kv_indexes_, provider, index);
    return index;
}

std::shared_ptr<LmCacheEntry> CacheTelemetryStore::put_lmcache_entry(const std::string& provider,
                                                                     std::uint64_t stale_secs) {
    // The new entry starts with `updated_ms` 0, so the readings of the entry it replaces no longer
    // count and the provider has no fresh data until the first good refresh.
    auto entry = std::make_shared<LmCacheEntry>(stale_secs);
    store_slot<LmCacheEntry>(lmcache_signals_, provider, entry);
    return entry;
}

std::vector<CacheTelemetryRow> CacheTelemetryStore::telemetry_rows() const {
    // One clock reading serves all rows, so their ages can be compared. Rows are not filtered by
    // freshness: stale signals are listed too.
    const std::uint64_t now = now_ms();
    std::vector<CacheTelemetryRow> rows;
    kv_indexes_.for_each([&](const std::string& provider, const auto& cell) {
        if (auto index = cell->load())
            rows.push_back({provider, "vllm", telemetry_age_seconds(now, index->last_event_ms())});
    });
    lmcache_signals_.for_each([&](const std::string& provider, const auto& cell) {
        if (auto entry = cell->load())
            rows.push_back({provider, "lmcache",
                            telemetry_age_seconds(now, entry->updated_ms.load(std::memory_order_acquire))});
    });
    return rows;
}

std::map<std::string, core::config::KvEventsConfig> CacheTelemetryStore::kv_feeds() const {
    // The settings are copied under the lock, so the caller's map is unaffected by feeds started
    // or stopped later.
    std::lock_guard lock(feeds_mutex_);
    std::map<std::string, core::config::KvEventsConfig> out;
    for (const auto& [name, feed] : kv_feeds_) out.emplace(name, feed.settings);
    return out;
}

std::map<std::string, core::config::LmCacheConfig> CacheTelemetryStore::lmcache_feeds() const {
    std::lock_guard lock(feeds_mutex_);
    std::map<std::string, core::config::LmCacheConfig> out;
    for (const auto& [name, feed] : lmcache_feeds_) out.emplace(name, feed.settings);
    return out;
}

void start_cache_telemetry(CacheTelemetryStore& store, const std::vector<core::config::ProviderConfig>& providers) {
    // Held for the whole pass: two concurrent calls cannot both find a provider without a feed and
    // start it twice, and `stop_feeds` cannot run between a feed's registration and its start.
    std::lock_guard lock(store.feeds_mutex_);
    for (const auto& p : providers) {
        // A feed follows the whole of its settings: any change (A -> B -> A included)
        // starts a new feed on a fresh index, and the one it replaces stops.
        if (p.kv_events) {
            // For a new name this inserts a record with a null `stop`, which the next test takes
            // as "no feed yet". If a name occurs twice with different settings, the later one
            // replaces the feed of the earlier.
            auto& feed = store.kv_feeds_[p.name];
            if (!feed.stop || feed.settings != *p.kv_events) {
                // This must precede the assignment of the new signal, since the record holds the
                // store's only handle to the old feed.
                if (feed.stop) feed.stop->request();
                feed.settings = *p.kv_events;
                feed.stop = std::make_shared<net::StopSignal>();
                // The old feed may still write until it notices its stop, but it writes to the old
                // index, which new lookups no longer load.
                auto index = store.put_kv_index(p.name, p.kv_events->max_blocks, p.kv_events->stale_secs);
                spawn_kv_event_subscriber(
                    KvSubscriberSettings{p.name, p.kv_events->endpoint, p.kv_events->topic, store.kv_retry_delay_},
                    std::move(index), store.metrics_, feed.stop);
            }
        }
        // Without an executor no record is made either, so `lmcache_feeds` does not list a poller
        // that never ran.
        if (p.lmcache && store.background_) {
            auto& feed = store.lmcache_feeds_[p.name];
            if (!feed.stop || feed.settings != *p.lmcache) {
                if (feed.stop) feed.stop->request();
                feed.settings = *p.lmcache;
                feed.stop = std::make_shared<net::StopSignal>();
                auto entry = store.put_lmcache_entry(p.name, p.lmcache->stale_secs);
                // Keeps the period between one second and one day: 0 becomes 1 and 90000 becomes
                // 86400.
                const std::uint64_t secs = std::min<std::uint64_t>(std::max<std::uint64_t>(p.lmcache->refresh_secs, 1),
                                                                   24ull * 60 * 60);
                LmCachePollerSettings settings{p.lmcache->endpoint, std::chrono::seconds(secs)};
                boost::asio::co_spawn(*store.background_,
                                      run_lmcache_poller(std::move(settings), std::move(entry), store.metrics_,
                                                         feed.stop),
                                      boost::asio::detached);
            }
        }
    }
}

namespace {

// One value per provider from `value_of(provider)`, which answers none for a provider
// without fresh data; none when no provider has any (else `decision` is counted once).
template <class ValueOf>
std::optional<std::vector<float>> per_target(const std::vector<std::string>& providers,
                                             const CacheTelemetryStore& store, metrics::Counter decision, ValueOf value_of) {
    // Results line up with `providers` by position, and a provider without fresh data keeps 0.
    // Values of 0.5, none and 0 give {0.5, 0, 0}; three times none gives no vector at all.
    std::vector<float> out(providers.size(), 0.0f);
    bool any_fresh = false;
    for (std::size_t i = 0; i < providers.size(); ++i) {
        // This tests presence, not the value: a fresh score of 0 still sets `any_fresh`.
        if (std::optional<float> v = value_of(providers[i])) {
            out[i] = *v;
            any_fresh = true;
        }
    }
    if (!any_fresh) return std::nullopt;
    store.count(decision);
    return out;
}

}  // namespace

std::optional<std::vector<float>> CacheKvOverlapSource::lookup_kv_overlap(
    std::span<const std::uint32_t> token_ids) const {
    if (providers_.empty() || !store_) return std::nullopt;
    // Read once, so every target of this lookup is judged at the same moment.
    const std::uint64_t now = store_->now_ms();
    return per_target(providers_, *store_, metrics::Counter::kv_cache_decisions_total,
                      [&](const std::string& provider) -> std::optional<float> {
                          // Holding the pointer keeps the index alive through `prefix_overlap`
                          // even if a new feed replaces it meanwhile.
                          auto index = store_->kv_index(provider);
                          if (!index || !is_fresh(now, index->last_event_ms(), index->stale_secs())) return std::nullopt;
                          return index->prefix_overlap(token_ids);
                      });
}

std::optional<std::vector<float>> CacheLmCacheSource::lookup_lmcache_score() const {
    if (providers_.empty() || !store_) return std::nullopt;
    const std::uint64_t now = store_->now_ms();
    return per_target(providers_, *store_, metrics::Counter::lmcache_decisions_total,
                      [&](const std::string& provider) -> std::optional<float> {
                          auto entry = store_->lmcache_entry(provider);
                          // The acquire load has to come before the relaxed reads below: they
                          // cannot move ahead of it, so paired with a release store of the
                          // timestamp they see that refresh or a newer one.
                          if (!entry || !is_fresh(now, entry->updated_ms.load(std::memory_order_acquire),
                                                  entry->stale_secs))
                              return std::nullopt;
                          // An unavailable cache is still a fresh answer, so it counts toward
                          // returning a vector. An available one with occupancy 0.25 scores 0.75,
                          // and a full one scores 0 as well.
                          if (!entry->cache_available.load(std::memory_order_relaxed)) return 0.0f;
                          return 1.0f - entry->occupancy.load(std::memory_order_relaxed);
                      });
}

}  // namespace zarvex::gateway::signals
