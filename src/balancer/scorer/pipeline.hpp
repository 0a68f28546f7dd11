#pragma once
// Pipeline strategies: an ordered list of scorers, each rating every target in 0..1,
// summed with one weight per stage; the highest total wins and near-ties (within the f32
// machine epsilon) are broken uniformly at random.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "balancer/random_source.hpp"
#include "balancer/strategy.hpp"

namespace zarvex::balancer {

class TargetScorer {
public:
    virtual ~TargetScorer() = default;
    virtual std::string_view name() const = 0;
    // Exactly one score per candidate, in candidate order. A stage rates; it never excludes.
    virtual std::vector<float> score(const SelectionKey& key, std::span<const std::size_t> candidates,
                                     Loads loads) const = 0;
    virtual void observe(std::size_t /*target*/, const SelectionKey& /*key*/) const {}
};

struct PipelineStage {
    std::unique_ptr<TargetScorer> scorer;
    float weight = 1.0f;
};

// The index of the highest total; every member of a group within epsilon of the first
// value that reached the maximum is equally likely. 0 for an empty list.
std::size_t pick_best_index(std::span<const float> totals, RandomSource& random);

class PipelineStrategy final : public RoutingStrategy {
public:
    // `name` is kept as a view: pass a literal. Without a random source, the per-thread one.
    PipelineStrategy(std::string_view name, std::size_t n, std::vector<PipelineStage> stages,
                     std::shared_ptr<RandomSource> random);

    std::string_view name() const override { return name_; }
    std::optional<std::size_t> select(const SelectionKey& key, Loads loads) const override;
    // Every stage observes, also those of weight 0.
    void observe(std::size_t target, const SelectionKey& key) const override;

    const std::vector<PipelineStage>& stages() const { return stages_; }
    // The weighted totals of all targets (what `select` ranks).
    std::vector<float> totals(const SelectionKey& key, Loads loads) const;

private:
    std::string_view name_;
    std::vector<std::size_t> candidates_;  // 0..n-1
    std::vector<PipelineStage> stages_;
    std::shared_ptr<RandomSource> random_;
};

}  // namespace zarvex::balancer
