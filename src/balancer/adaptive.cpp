/*
 * Builds two pipelines over the same targets, one that blends latency, cost and load and one from
 * the target weights, and chooses between them anew on each pick. `select` asks `engaged_now`,
 * which reads the policy, the number of picks reported through `observe` and the latency source; a
 * pick therefore goes to the fallback until enough `observe` calls have come in. Both `select` and
 * `observe` are const and change only mutable atomics, which `adaptive_report` later reads without
 * a lock. Figures in one report may thus come from slightly different moments.
 */
#include "balancer/adaptive.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "balancer/scorer/request_scorers.hpp"
#include "balancer/scorer/signal_scorers.hpp"

namespace zarvex::balancer {

namespace {

// NaN needs its own test because `w < 0` is false for it; let through, it would also slip past the
// `<= 0` tests in `engaged_now`.
float non_negative(float w) { return std::isnan(w) || w < 0.0f ? 0.0f : w; }

class AdaptiveStrategy final : public RoutingStrategy {
public:
    AdaptiveStrategy(std::span<const std::uint32_t> weights, std::vector<double> costs,
                     std::shared_ptr<const LatencySource> latency, AdaptivePolicy policy,
                     std::shared_ptr<RandomSource> random)
        : n_(weights.size()),
          latency_(std::move(latency)),
          random_(random ? std::move(random) : thread_random()),
          samples_(n_),
          last_sample_(n_),
          created_(std::chrono::steady_clock::now()) {
        policy_ = policy;
        policy_.latency_weight = non_negative(policy.latency_weight);
        policy_.cost_weight = non_negative(policy.cost_weight);
        policy_.load_weight = non_negative(policy.load_weight);
        policy_.exploration_ratio = std::clamp(non_negative(policy.exploration_ratio), 0.0f, 0.5f);
        // A short price list is padded with 0.0, so `costs_[k]` exists for every target; with 3
        // targets and prices {2.5}, the list becomes {2.5, 0, 0}.
        if (costs.size() < n_) costs.resize(n_, 0.0);
        costs_ = std::move(costs);

        std::vector<PipelineStage> stages;
        // A stage with weight 0 is left out entirely. Without a latency source its stage is
        // missing too, but `engaged_now` then refuses to engage while latency has a weight, so the
        // blend never picks with that part silently absent.
        if (latency_ && policy_.latency_weight > 0)
            stages.push_back({make_fastest_scorer(latency_, n_), policy_.latency_weight});
        if (policy_.cost_weight > 0) stages.push_back({make_cheapest_scorer(costs_), policy_.cost_weight});
        if (policy_.load_weight > 0) stages.push_back({make_least_load_scorer(n_), policy_.load_weight});
        blend_ = std::make_unique<PipelineStrategy>("adaptive", n_, std::move(stages), random_);
        fallback_ = build_pipeline_strategy(weights, random_);
    }

    std::string_view name() const override { return "adaptive"; }

    std::optional<std::size_t> select(const SelectionKey& key, Loads loads) const override {
        if (!engaged_now()) {
            // Remembers what the latest pick did; the summary reports this flag, not a new test.
            engaged_.store(false, std::memory_order_relaxed);
            fallback_count_.fetch_add(1, std::memory_order_relaxed);
            return fallback_->select(key, loads);
        }
        engaged_.store(true, std::memory_order_relaxed);
        if (policy_.exploration_ratio > 0 && n_ >= 2) {
            // The top 24 bits fit a float exactly, so r lies in [0, 1) and never rounds up to 1.
            // With a ratio of 0.1, a draw of 0.05 explores and a draw of 0.1 or more goes on to
            // the blend.
            const float r = static_cast<float>(random_->next_u32() >> 8) * (1.0f / 16777216.0f);
            if (policy_.exploration_ratio > r) {
                exploration_.fetch_add(1, std::memory_order_relaxed);
                return static_cast<std::size_t>(random_->uniform_below(n_));
            }
        }
        blend_count_.fetch_add(1, std::memory_order_relaxed);
        return blend_->select(key, loads);
    }

    // A target out of range still raises `observed_`, and so counts towards `min_samples`, but has
    // no slot of its own to update.
    void observe(std::size_t target, const SelectionKey& key) const override {
        observed_.fetch_add(1, std::memory_order_relaxed);
        if (target < n_) {
            samples_[target].fetch_add(1, std::memory_order_relaxed);
            last_sample_[target].store(elapsed_ms(), std::memory_order_relaxed);
        }
        // Both pipelines hear of every pick, whichever of them made it, so neither has missed
        // picks when `select` switches between them.
        fallback_->observe(target, key);
        blend_->observe(target, key);
    }

    std::optional<AdaptiveSummary> adaptive_summary() const override { return summary(); }

    // Scores all targets afresh by running the blend's own scorers with an empty selection key, so
    // the part of a score that depends on a request is not reflected. It makes no pick and changes
    // no counter of this class.
    std::optional<AdaptiveStrategyReport> adaptive_report(Loads loads) const override {
        struct Recorded {
            std::string_view name;
            float weight;
            std::vector<float> scores;
        };
        std::vector<std::size_t> all(n_);
        for (std::size_t i = 0; i < n_; ++i) all[i] = i;
        const SelectionKey empty;
        std::vector<Recorded> recorded;
        for (const auto& stage : blend_->stages())
            recorded.push_back({stage.scorer->name(), stage.weight, stage.scorer->score(empty, all, loads)});
        const std::uint64_t now = elapsed_ms();
        const std::vector<double> latencies = latency_ ? latency_->latencies(n_) : std::vector<double>{};

        auto score_of = [](const Recorded& r, std::size_t k) { return k < r.scores.size() ? r.scores[k] : 0.0f; };
        // Finds a stage by its scorer's name and gives 0 when that stage was left out, so these
        // strings must match the names the scorers return.
        auto named = [&](std::string_view name, std::size_t k) {
            for (const auto& r : recorded)
                if (r.name == name) return score_of(r, k);
            return 0.0f;
        };
        AdaptiveStrategyReport report;
        report.targets.reserve(n_);
        for (std::size_t k = 0; k < n_; ++k) {
            AdaptiveTargetReport t;
            t.target = k;
            t.latency_ms = k < latencies.size() ? latencies[k] : 0.0;
            t.cost_per_mtok = costs_[k];
            t.in_flight = k < loads.size() ? loads[k] : 0;
            t.samples = samples_[k].load(std::memory_order_relaxed);
            if (t.samples > 0) {
                const std::uint64_t last = last_sample_[k].load(std::memory_order_relaxed);
                // Another thread may record a pick after `now` was read; the test gives age 0
                // there instead of an unsigned wrap to a huge number.
                t.last_sample_age_ms = now > last ? now - last : 0;
            }
            // A plain weighted sum, not divided by the total weight: scores 1.0 and 0.4 under
            // weights 0.5 and 0.25 give 0.6.
            float score = 0.0f;
            for (const auto& r : recorded) score += score_of(r, k) * r.weight;
            t.score = score;
            t.latency_score = named("fastest", k);
            t.cost_score = named("cheapest", k);
            t.load_score = named("least_load", k);
            report.targets.push_back(t);
        }
        report.policy = policy_;
        report.decisions = summary();
        report.observed = observed_.load(std::memory_order_relaxed);
        // Tested at the time of the report, so it can differ from `decisions`, whose flag dates
        // from the last `select`.
        report.engaged = engaged_now();
        return report;
    }

private:
    AdaptiveSummary summary() const {
        return {blend_count_.load(std::memory_order_relaxed), exploration_.load(std::memory_order_relaxed),
                fallback_count_.load(std::memory_order_relaxed), engaged_.load(std::memory_order_relaxed)};
    }

    // The engagement test: switched on with some weight above 0, enough picks observed,
    // and latency either unweighted or known for at least two targets.
    bool engaged_now() const {
        if (!policy_.enabled) return false;
        if (policy_.latency_weight <= 0 && policy_.cost_weight <= 0 && policy_.load_weight <= 0) return false;
        if (observed_.load(std::memory_order_relaxed) < policy_.min_samples) return false;
        if (policy_.latency_weight <= 0) return true;
        if (!latency_) return false;
        const std::vector<double> latencies = latency_->latencies(n_);
        // A latency of 0 or less counts as not measured. {120, 0, 80} engages at the third value,
        // while {120, 0, 0} does not.
        std::size_t known = 0;
        for (double v : latencies)
            if (v > 0 && ++known >= 2) return true;
        return false;
    }

    std::uint64_t elapsed_ms() const {
        const auto d = std::chrono::steady_clock::now() - created_;
        if (d.count() < 0) return 0;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }

    // Members are initialised in declaration order, and the sample vectors take their size from
    // `n_`, so it must stay ahead of them.
    std::size_t n_;
    std::shared_ptr<const LatencySource> latency_;
    std::shared_ptr<RandomSource> random_;
    AdaptivePolicy policy_;
    std::vector<double> costs_;
    std::unique_ptr<PipelineStrategy> blend_;
    std::unique_ptr<PipelineStrategy> fallback_;
    mutable std::vector<std::atomic<std::uint64_t>> samples_;
    mutable std::vector<std::atomic<std::uint64_t>> last_sample_;
    std::chrono::steady_clock::time_point created_;
    mutable std::atomic<std::uint64_t> observed_{0};
    mutable std::atomic<std::uint64_t> blend_count_{0};
    mutable std::atomic<std::uint64_t> exploration_{0};
    mutable std::atomic<std::uint64_t> fallback_count_{0};
    mutable std::atomic<bool> engaged_{false};
};

}  // namespace

// The weights set the target count and otherwise feed only the fallback. A null `random` is
// replaced by `thread_random()`.
std::unique_ptr<RoutingStrategy> build_adaptive_strategy(std::span<const std::uint32_t> weights,
                                                         std::vector<double> costs,
                                                         std::shared_ptr<const LatencySource> latency,
                                                         AdaptivePolicy policy, std::shared_ptr<RandomSource> random) {
    return std::make_unique<AdaptiveStrategy>(weights, std::move(costs), std::move(latency), policy,
                                              std::move(random));
}

}  // namespace zarvex::balancer
