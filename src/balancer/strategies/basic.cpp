/*
 * Implements the routing strategies that choose a target index directly, by rotation, chance,
 * weight, hash or remembered prompts. Each select returns no index when there are no targets, and
 * otherwise one below the target count. Since select is const, the counters and weights that it
 * advances are mutable and guarded by atomics or a mutex. The hash strategy builds its ring once
 * and then only searches it, while the cache-aware one relies on observe to fill the memory that
 * its select reads.
 */
#include "balancer/strategies/basic.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "balancer/prompt_memory.hpp"
#include "core/hash/siphash.hpp"

namespace zarvex::balancer {

namespace {

// Concurrent callers share one counter, and each takes its own number from it: with n = 3 the
// picks run 0, 1, 2, 0.
class RoundRobin final : public RoutingStrategy {
public:
    explicit RoundRobin(std::size_t n) : n_(n) {}
    std::string_view name() const override { return "round_robin"; }
    bool reads_loads() const override { return false; }
    std::optional<std::size_t> select(const SelectionKey&, Loads) const override {
        if (n_ == 0) return std::nullopt;
        // Relaxed order is enough, since the counter guards no other data and only its atomic
        // increment matters.
        return counter_.fetch_add(1, std::memory_order_relaxed) % n_;
    }

private:
    std::uint64_t n_;
    mutable std::atomic<std::uint64_t> counter_{0};
};

// The random source must not be null, because select uses it without a test. The same holds for
// PowerOfTwo.
class RandomPick final : public RoutingStrategy {
public:
    RandomPick(std::size_t n, std::shared_ptr<RandomSource> random) : n_(n), random_(std::move(random)) {}
    std::string_view name() const override { return "random"; }
    bool reads_loads() const override { return false; }
    std::optional<std::size_t> select(const SelectionKey&, Loads) const override {
        if (n_ == 0) return std::nullopt;
        return random_->uniform_below(n_);
    }

private:
    std::uint64_t n_;
    std::shared_ptr<RandomSource> random_;
};

// Draws two targets and takes the less loaded one, which avoids scanning all loads. A tie keeps
// the first draw.
class PowerOfTwo final : public RoutingStrategy {
public:
    PowerOfTwo(std::size_t n, std::shared_ptr<RandomSource> random) : n_(n), random_(std::move(random)) {}
    std::string_view name() const override { return "power_of_two"; }
    std::optional<std::size_t> select(const SelectionKey&, Loads loads) const override {
        if (n_ == 0) return std::nullopt;
        if (n_ == 1) return 0;
        const std::size_t i = random_->uniform_below(n_);
        std::size_t j = random_->uniform_below(n_);
        // Makes the two targets differ, which needs n_ of at least 2, hence the early return for
        // 1. With n_ = 4 and both draws 3, j becomes 0.
        if (j == i) j = (i + 1) % n_;
        // The length check also keeps the indexing in range. Loads of another length leave the
        // first draw as a plain random pick.
        if (loads.size() == n_ && loads[j] < loads[i]) return j;
        return i;
    }

private:
    std::uint64_t n_;
    std::shared_ptr<RandomSource> random_;
};

// Smooth weighted round robin: every pick adds each weight to its target's running value, takes
// the highest and charges it the total. Weights 3 and 1 give the picks 0, 0, 1, 0, after which the
// running values are back at zero, so the lighter target is mixed in instead of served in a block.
class Weighted final : public RoutingStrategy {
public:
    explicit Weighted(std::span<const std::uint32_t> weights) {
        weights_.reserve(weights.size());
        for (std::uint32_t w : weights) {
            // A weight of 0 counts as 1, so it does not take a target out of rotation. The type is
            // signed because running values drop below zero.
            const std::int64_t v = w == 0 ? 1 : w;
            weights_.push_back(v);
            total_ += v;
        }
        current_.assign(weights_.size(), 0);
    }
    std::string_view name() const override { return "weighted"; }
    bool reads_loads() const override { return false; }
    std::optional<std::size_t> select(const SelectionKey&, Loads) const override {
        if (weights_.empty()) return std::nullopt;
        // A pick updates the whole of current_, so the additions and the charge must happen as one
        // step.
        std::lock_guard lock(mutex_);
        std::size_t best = 0;
        for (std::size_t i = 0; i < weights_.size(); ++i) {
            current_[i] += weights_[i];
            // The strict comparison lets the lower index win a tie.
            if (current_[i] > current_[best]) best = i;
        }
        // The loop added total_ across all targets, so taking it off the winner brings the sum of
        // current_ back to 0.
        current_[best] -= total_;
        return best;
    }

private:
    std::vector<std::int64_t> weights_;
    std::int64_t total_ = 0;
    mutable std::mutex mutex_;
    mutable std::vector<std::int64_t> current_;
};

// Equal keys reach the same target for as long as the target count stays the same, whatever the
// loads are. The affinity key goes before the prompt, and requests with neither are rotated.
class ConsistentHash final : public RoutingStrategy {
public:
    explicit ConsistentHash(std::size_t n) : ring_(build_hash_ring(n)) {}
    std::string_view name() const override { return "consistent_hash"; }
    bool reads_loads() const override { return false; }
    std::optional<std::size_t> select(const SelectionKey& key, Loads) const override {
        if (ring_.n == 0) return std::nullopt;
        if (key.affinity_key) return lookup_hash_ring(ring_, *key.affinity_key);
        if (key.prompt_text) return lookup_hash_ring(ring_, *key.prompt_text);
        return fallback_.fetch_add(1, std::memory_order_relaxed) % ring_.n;
    }

private:
    HashRing ring_;
    mutable std::atomic<std::uint64_t> fallback_{0};
};

// Prefers the target whose remembered prompts match best, then the least loaded one, then the one
// with the fewest inserts.
class CacheAware final : public RoutingStrategy {
public:
    static constexpr float kMatchThreshold = 0.5f;

    explicit CacheAware(std::size_t n) : memory_(n) {}
    std::string_view name() const override { return "cache_aware"; }

    std::optional<std::size_t> select(const SelectionKey& key, Loads loads) const override {
        const std::size_t n = memory_.size();
        if (n == 0) return std::nullopt;
        if (auto prompt = key.nonempty_prompt()) {
            std::size_t best = 0;
            float best_ratio = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                const float r = memory_.match_ratio(i, *prompt);
                if (r > best_ratio) {
                    best_ratio = r;
                    best = i;
                }
            }
            // A best match of 0.4 is dropped and the choice falls to the loads; exactly 0.5 is
            // still taken.
            if (best_ratio >= kMatchThreshold) return best;
        }
        if (loads.size() == n) return least_loaded(loads);
        std::size_t fewest = 0;
        std::uint64_t fewest_count = memory_.insert_count(0);
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint64_t c = memory_.insert_count(i);
            if (c < fewest_count) {
                fewest_count = c;
                fewest = i;
            }
        }
        // Insert counts of 4, 2 and 3 pick target 1. If the lowest count is 0, the counter rotates
        // over all n targets instead.
        if (fewest_count != 0) return fewest;
        return fallback_.fetch_add(1, std::memory_order_relaxed) % n;
    }

    // select does not record its own choice, so prompts enter the memory only through this call.
    void observe(std::size_t target, const SelectionKey& key) const override {
        if (auto prompt = key.nonempty_prompt()) memory_.insert(target, *prompt);
    }

private:
    PromptMemory memory_;
    mutable std::atomic<std::uint64_t> fallback_{0};
};

}  // namespace

// Ring points and looked-up texts must both go through this function to be comparable. Changing
// the key would move texts to other targets.
std::uint64_t ring_hash(std::string_view bytes) {
    // SipHash-1-3 under a fixed key: deterministic everywhere, well spread for short keys.
    return core::hash::siphash13(bytes, 0x7a61727665787269ULL, 0x6e67686173680001ULL);
}

// Each point hashes a label such as "2#7" for target 2, point 7. Labels do not depend on n, so
// adding a target leaves the existing points in place and moves only the texts that now meet one
// of the new points first.
HashRing build_hash_ring(std::size_t n) {
    HashRing ring;
    ring.n = n;
    ring.points.reserve(n * HashRing::kPointsPerTarget);
    // Two 64-bit numbers take at most 20 digits each, so with the separator 41 characters fit and
    // the conversions cannot run out of room.
    char buf[48];
    for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t p = 0; p < HashRing::kPointsPerTarget; ++p) {
            char* end = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(t)).ptr;
            *end++ = '#';
            end = std::to_chars(end, buf + sizeof buf, static_cast<std::uint64_t>(p)).ptr;
            ring.points.emplace_back(ring_hash(std::string_view(buf, static_cast<std::size_t>(end - buf))), t);
        }
    }
    // The binary search in lookup_hash_ring depends on this order.
    std::sort(ring.points.begin(), ring.points.end());
    return ring;
}

// Finds the first point at or above the text's hash. With points at 10, 50 and 90, a hash of 60
// goes to 90. The ring must hold at least one point, which ConsistentHash ensures by checking n
// first.
std::size_t lookup_hash_ring(const HashRing& ring, std::string_view text) {
    const std::uint64_t h = ring_hash(text);
    auto it = std::lower_bound(ring.points.begin(), ring.points.end(), h,
                               [](const auto& point, std::uint64_t v) { return point.first < v; });
    // Past the last point the ring wraps around: in the same example, 95 goes to 10.
    if (it == ring.points.end()) it = ring.points.begin();
    return it->second;
}

std::unique_ptr<RoutingStrategy> build_round_robin(std::size_t n) { return std::make_unique<RoundRobin>(n); }
std::unique_ptr<RoutingStrategy> build_random(std::size_t n, std::shared_ptr<RandomSource> random) {
    return std::make_unique<RandomPick>(n, std::move(random));
}
std::unique_ptr<RoutingStrategy> build_power_of_two(std::size_t n, std::shared_ptr<RandomSource> random) {
    return std::make_unique<PowerOfTwo>(n, std::move(random));
}
// The constructor copies the weights, so the span need not outlive this call.
std::unique_ptr<RoutingStrategy> build_weighted(std::span<const std::uint32_t> weights) {
    return std::make_unique<Weighted>(weights);
}
std::unique_ptr<RoutingStrategy> build_consistent_hash(std::size_t n) { return std::make_unique<ConsistentHash>(n); }
std::unique_ptr<RoutingStrategy> build_cache_aware(std::size_t n) { return std::make_unique<CacheAware>(n); }

}  // namespace zarvex::balancer
