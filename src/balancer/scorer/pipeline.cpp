/*
 * Ranks targets by a weighted sum of scorer ratings. `select` adds up the stages through `totals`
 * and lets `pick_best_index` choose, while `observe` passes a target and key on to the stages so
 * that later ratings can reflect them.
 */
#include "balancer/scorer/pipeline.hpp"

#include <cmath>
#include <limits>
#include <numeric>

namespace zarvex::balancer {

std::size_t pick_best_index(std::span<const float> totals, RandomSource& random) {
    constexpr float kEps = std::numeric_limits<float>::epsilon();
    float best = -std::numeric_limits<float>::infinity();
    std::size_t best_index = 0;
    std::uint64_t ties = 0;
    for (std::size_t j = 0; j < totals.size(); ++j) {
        const float v = totals[j];
        if (v > best + kEps) {
            best = v;
            best_index = j;
            ties = 1;
        } else if (std::fabs(v - best) <= kEps) {
            // The k-th tied entry replaces the choice with probability 1/k, so three tied entries
            // end at 1/3 each without being collected first. `best` stays at the group's first
            // value, which keeps the tolerance from drifting.
            ++ties;
            if (random.uniform_below(ties) == 0) best_index = j;
        }
    }
    return best_index;
}

PipelineStrategy::PipelineStrategy(std::string_view name, std::size_t n, std::vector<PipelineStage> stages,
                                   std::shared_ptr<RandomSource> random)
    : name_(name), candidates_(n), stages_(std::move(stages)), random_(std::move(random)) {
    std::iota(candidates_.begin(), candidates_.end(), std::size_t{0});
    if (!random_) random_ = thread_random();
}

std::vector<float> PipelineStrategy::totals(const SelectionKey& key, Loads loads) const {
    const std::size_t n = candidates_.size();
    std::vector<float> totals(n, 0.0f);
    for (const auto& stage : stages_) {
        // A stage of weight 0 is not asked for scores, though it still observes.
        if (stage.weight == 0.0f) continue;
        const std::vector<float> scores = stage.scorer->score(key, candidates_, loads);
        // Surplus scores are ignored, and targets without one gain nothing from this stage.
        const std::size_t m = std::min(scores.size(), n);
        for (std::size_t i = 0; i < m; ++i) totals[i] = stage.weight * scores[i] + totals[i];
    }
    return totals;
}

std::optional<std::size_t> PipelineStrategy::select(const SelectionKey& key, Loads loads) const {
    const std::size_t n = candidates_.size();
    if (n == 0) return std::nullopt;
    // A single target needs neither scoring nor a random draw.
    if (n == 1) return 0;
    const std::vector<float> t = totals(key, loads);
    return candidates_[pick_best_index(t, *random_)];
}

void PipelineStrategy::observe(std::size_t target, const SelectionKey& key) const {
    for (const auto& stage : stages_) stage.scorer->observe(target, key);
}

}  // namespace zarvex::balancer
