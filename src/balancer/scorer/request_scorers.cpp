/*
 * Implements the scorers that rate targets for a request, and the builders that combine them into
 * weighted pipelines. Load and static weight are rated from numbers handed in, while the prefix,
 * session and adapter scorers learn from `observe` and look up in `score` what was recorded per
 * target. Those two calls may come from different threads, so the learned state sits behind
 * mutexes, and the const methods can still change it. A request that lacks the field a learning
 * scorer needs gets 0 for each candidate and leaves no trace.
 */
#include "balancer/scorer/request_scorers.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "balancer/prompt_memory.hpp"

namespace zarvex::balancer {

namespace {

class LeastLoad final : public TargetScorer {
public:
    explicit LeastLoad(std::size_t n) : n_(n) {}
    std::string_view name() const override { return "least_load"; }
    std::vector<float> score(const SelectionKey&, std::span<const std::size_t> candidates,
                             Loads loads) const override {
        std::vector<float> out(candidates.size(), 1.0f);
        // Loads that do not line up with the targets are ignored; equal scores leave the decision
        // to the other stages.
        if (loads.size() != n_) return out;
        std::uint64_t m = 0;
        for (std::size_t c : candidates)
            if (c < loads.size()) m = std::max(m, loads[c]);
        // Loads of 0, 2 and 4 score 1.0, 0.5 and 0.0. When all candidates are idle, the divisor of
        // 1 avoids 0/0 and each scores 1.0.
        const float d = static_cast<float>(m > 0 ? m : 1);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const std::size_t c = candidates[i];
            const std::uint64_t load = c < loads.size() ? loads[c] : 0;
            out[i] = 1.0f - static_cast<float>(load) / d;
        }
        return out;
    }

private:
    std::size_t n_;
};

class StaticWeight final : public TargetScorer {
public:
    // A weight of 0 counts as 1, so the divisor is at least 1 and no target is rated 0. Weights 1,
    // 2 and 4 score 0.25, 0.5 and 1.0.
    explicit StaticWeight(std::span<const std::uint32_t> weights) {
        for (std::uint32_t w : weights) {
            weights_.push_back(static_cast<float>(w == 0 ? 1 : w));
            divisor_ = std::max(divisor_, weights_.back());
        }
    }
    std::string_view name() const override { return "static_weight"; }
    std::vector<float> score(const SelectionKey&, std::span<const std::size_t> candidates, Loads) const override {
        std::vector<float> out;
        out.reserve(candidates.size());
        // A candidate beyond the list is rated as if its weight were 1.
        for (std::size_t c : candidates) out.push_back((c < weights_.size() ? weights_[c] : 1.0f) / divisor_);
        return out;
    }

private:
    std::vector<float> weights_;
    float divisor_ = 1.0f;
};

class PrefixCache final : public TargetScorer {
public:
    explicit PrefixCache(std::size_t n) : memory_(n) {}
    std::string_view name() const override { return "prefix_cache"; }
    std::vector<float> score(const SelectionKey& key, std::span<const std::size_t> candidates, Loads) const override {
        std::vector<float> out(candidates.size(), 0.0f);
        auto prompt = key.nonempty_prompt();
        if (!prompt) return out;
        // Each candidate's trie is locked in turn, so the scores are not one snapshot across
        // targets.
        for (std::size_t i = 0; i < candidates.size(); ++i) out[i] = memory_.match_ratio(candidates[i], *prompt);
        return out;
    }
    // Only observed prompts enter the tries; scoring alone does not make a target look warmer.
    void observe(std::size_t target, const SelectionKey& key) const override {
        if (auto prompt = key.nonempty_prompt()) memory_.insert(target, *prompt);
    }

private:
    PromptMemory memory_;
};

// Together with `std::equal_to<>`, the transparent hash lets `find` take a string view without
// building a `std::string`.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class SessionAffinity final : public TargetScorer {
public:
    // An empty `clock` falls back to the monotonic clock; passing one in makes expiry
    // controllable.
    SessionAffinity(std::size_t n, SessionAffinityLimits limits, ClockFn clock)
        : n_(n), limits_(limits), clock_(clock ? std::move(clock) : ClockFn(&MonotonicClock::now)) {}

    std::string_view name() const override { return "session_affinity"; }

    std::vector<float> score(const SelectionKey& key, std::span<const std::size_t> candidates, Loads) const override {
        std::vector<float> out(candidates.size(), 0.0f);
        if (!key.affinity_key) return out;
        std::size_t bound;
        {
            std::lock_guard lock(mutex_);
            auto it = bindings_.find(*key.affinity_key);
            if (it == bindings_.end()) return out;
            // A clock that went backwards counts as no time.
            const auto age = std::max(clock_() - it->second.since, MonotonicClock::duration::zero());
            // A binding exactly `ttl` old has already expired, so a `ttl` of 0 disables affinity.
            // The expired entry stays in the map until it is rebound or displaced.
            if (age >= limits_.ttl) return out;
            // The target is copied out so that the candidate scan runs without the lock.
            bound = it->second.target;
        }
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i] == bound) {
                out[i] = 1.0f;
                break;
            }
        }
        return out;
    }

    void observe(std::size_t target, const SelectionKey& key) const override {
        if (target >= n_ || !key.affinity_key) return;
        const auto now = clock_();
        std::lock_guard lock(mutex_);
        auto it = bindings_.find(*key.affinity_key);
        if (it != bindings_.end()) {
            // The latest observation wins: it may move the session to another target, and it
            // restarts the time to live.
            it->second = {target, now};
            return;
        }
        // The displaced binding is whichever the hash map lists first, not the oldest. The check
        // for an empty map matters at capacity 0, where `begin()` would have nothing to erase; one
        // binding is then still kept.
        if (bindings_.size() >= limits_.capacity && !bindings_.empty()) bindings_.erase(bindings_.begin());
        bindings_.emplace(std::string(*key.affinity_key), Binding{target, now});
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return bindings_.size();
    }

private:
    struct Binding {
        std::size_t target;
        MonotonicClock::time_point since;
    };
    std::size_t n_;
    SessionAffinityLimits limits_;
    ClockFn clock_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, Binding, TextHash, std::equal_to<>> bindings_;
};

class Lora final : public TargetScorer {
public:
    // Slots hold a mutex and cannot be moved, so they live in an array of fixed size. Access
    // through the pointer also lets const methods lock them.
    explicit Lora(std::size_t n) : n_(n), slots_(std::make_unique<Slot[]>(n)) {}
    std::string_view name() const override { return "lora"; }

    std::vector<float> score(const SelectionKey& key, std::span<const std::size_t> candidates, Loads) const override {
        std::vector<float> out(candidates.size(), 0.0f);
        if (!key.lora_adapter) return out;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const std::size_t c = candidates[i];
            // An unknown target keeps its score of 0.
            if (c >= n_) continue;
            std::lock_guard lock(slots_[c].mutex);
            const auto& list = slots_[c].adapters;
            if (std::find(list.begin(), list.end(), *key.lora_adapter) != list.end()) out[i] = 1.0f;
        }
        return out;
    }

    void observe(std::size_t target, const SelectionKey& key) const override {
        if (!key.lora_adapter || target >= n_) return;
        std::lock_guard lock(slots_[target].mutex);
        auto& list = slots_[target].adapters;
        auto it = std::find(list.begin(), list.end(), *key.lora_adapter);
        if (it != list.end()) {
            // With a, b, c in the list, seeing a again gives b, c, a, so the front stays the least
            // recently seen.
            std::rotate(it, it + 1, list.end());  // most recent last
            return;
        }
        // A full list drops its front before the new adapter is appended, which keeps it within
        // the limit.
        if (list.size() >= kLoraAdaptersPerTarget) list.erase(list.begin());
        list.emplace_back(*key.lora_adapter);
    }

private:
    struct Slot {
        std::mutex mutex;
        std::vector<std::string> adapters;  // least recently seen first
    };
    std::size_t n_;
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace

std::unique_ptr<TargetScorer> make_least_load_scorer(std::size_t n) { return std::make_unique<LeastLoad>(n); }
std::unique_ptr<TargetScorer> make_static_weight_scorer(std::span<const std::uint32_t> weights) {
    return std::make_unique<StaticWeight>(weights);
}
std::unique_ptr<TargetScorer> make_prefix_cache_scorer(std::size_t n) { return std::make_unique<PrefixCache>(n); }
std::unique_ptr<TargetScorer> make_session_affinity_scorer(std::size_t n, SessionAffinityLimits limits,
                                                           ClockFn clock) {
    return std::make_unique<SessionAffinity>(n, limits, std::move(clock));
}
// Returns 0 for any scorer other than the session one.
std::size_t session_binding_count(const TargetScorer& scorer) {
    if (auto* s = dynamic_cast<const SessionAffinity*>(&scorer)) return s->size();
    return 0;
}
std::unique_ptr<TargetScorer> make_lora_scorer(std::size_t n) { return std::make_unique<Lora>(n); }

// The number of targets is the number of weights. A live session binding adds 1, which the other
// three stages, worth up to 1 each, can together outweigh. `name` must outlive the strategy, which
// keeps only the view.
std::unique_ptr<PipelineStrategy> build_pipeline_strategy(std::span<const std::uint32_t> weights,
                                                          std::shared_ptr<RandomSource> random,
                                                          std::string_view name) {
    const std::size_t n = weights.size();
    std::vector<PipelineStage> stages;
    stages.push_back({make_session_affinity_scorer(n), 1.0f});
    stages.push_back({make_static_weight_scorer(weights), 1.0f});
    stages.push_back({make_least_load_scorer(n), 1.0f});
    stages.push_back({make_prefix_cache_scorer(n), 1.0f});
    return std::make_unique<PipelineStrategy>(name, n, std::move(stages), std::move(random));
}

// A target that has seen the adapter gains 1.0, more than the 0.75 that prefix and load can reach
// together, so those two decide only among targets equal on the adapter.
std::unique_ptr<PipelineStrategy> build_lora_aware_pipeline(std::size_t n, std::shared_ptr<RandomSource> random) {
    std::vector<PipelineStage> stages;
    stages.push_back({make_lora_scorer(n), 1.0f});
    stages.push_back({make_prefix_cache_scorer(n), 0.5f});
    stages.push_back({make_least_load_scorer(n), 0.25f});
    return std::make_unique<PipelineStrategy>("lora_aware", n, std::move(stages), std::move(random));
}

// With a single stage the least loaded target wins and equal loads are split at random. If the
// loads do not match `n`, all scores tie and the pick is uniform.
std::unique_ptr<PipelineStrategy> build_least_load_pipeline(std::string_view name, std::size_t n,
                                                            std::shared_ptr<RandomSource> random) {
    std::vector<PipelineStage> stages;
    stages.push_back({make_least_load_scorer(n), 1.0f});
    return std::make_unique<PipelineStrategy>(name, n, std::move(stages), std::move(random));
}

}  // namespace zarvex::balancer
