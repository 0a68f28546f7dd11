/*
 * Turns outside signals into one score per candidate, in candidate order. Each scorer holds a
 * per-target list or the source of one, and passes that list to one of two converters:
 * score_inverse_minmax where low values are good (prices, latencies), clamped_entries where high
 * values are good (cache shares). Candidates are target indices into these lists, so a list may be
 * short or lack entries without shifting the others. The pipeline builders at the end pair a
 * scorer with least_load, and those that need a source fall back to least_load alone when given
 * none.
 */
#include "balancer/scorer/signal_scorers.hpp"

#include <algorithm>
#include <limits>

#include "balancer/scorer/request_scorers.hpp"

namespace zarvex::balancer {

// The scale spans only the candidates passed in, so a target's score can change when another one
// drops out of the list. For values 10, 30, 20, 0 with all four as candidates, lo is 10 and hi is
// 30, and the scores are 1.0, 0.0, 0.5 and 0.5.
std::vector<float> score_inverse_minmax(std::span<const double> values, std::span<const std::size_t> candidates) {
    // Negative values and NaN fail the comparison and become 0, as does an index past the end, so
    // the code below has a single "no value" case to test.
    auto value_of = [&](std::size_t c) -> double { return c < values.size() && values[c] > 0 ? values[c] : 0.0; };
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::size_t c : candidates) {
        const double v = value_of(c);
        if (!(v > 0)) continue;
        any = true;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    std::vector<float> out(candidates.size(), 1.0f);
    // Leaving here also keeps hi - lo from being a zero divisor below. One known value is not
    // enough for a scale: for values 20 and 0, both candidates score 1.0, not 1.0 and 0.5.
    if (!any || hi <= lo) return out;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const double v = value_of(candidates[i]);
        // Without the separate case, a missing value would enter the formula as 0 and beat the
        // lowest real one.
        out[i] = v > 0 ? static_cast<float>(1.0 - (v - lo) / (hi - lo)) : 0.5f;
    }
    return out;
}

namespace {

// Each candidate's entry of a per-target list (0 beyond it), clamped to 0..1; 0 for every
// candidate without a list.
std::vector<float> clamped_entries(const std::optional<std::vector<float>>& list,
                                   std::span<const std::size_t> candidates) {
    std::vector<float> out(candidates.size(), 0.0f);
    if (!list) return out;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::size_t c = candidates[i];
        const float v = c < list->size() ? (*list)[c] : 0.0f;
        out[i] = v > 0.0f ? std::min(v, 1.0f) : 0.0f;  // NaN scores 0
    }
    return out;
}

// The costs are fixed at construction, so a price change needs a new scorer. Request and loads
// play no part in the score.
class Cheapest final : public TargetScorer {
public:
    explicit Cheapest(std::vector<double> costs) : costs_(std::move(costs)) {}
    std::string_view name() const override { return "cheapest"; }
    std::vector<float> score(const SelectionKey&, std::span<const std::size_t> candidates, Loads) const override {
        return score_inverse_minmax(costs_, candidates);
    }

private:
    std::vector<double> costs_;
};

// Asks the source again on every call, so scores follow the averages as they move. A target
// without a sample reports 0, which the converter treats as no value.
class Fastest final : public TargetScorer {
public:
    Fastest(std::shared_ptr<const LatencySource> source, std::size_t n) : source_(std::move(source)), n_(n) {}
    std::string_view name() const override { return "fastest"; }
    std::vector<float> score(const SelectionKey&, std::span<const std::size_t> candidates, Loads) const override {
        // Gives the same result as a list of zeros would: all candidates equal.
        if (!source_) return std::vector<float>(candidates.size(), 1.0f);
        // Fetches all n_ targets even for a few candidates, because the converter looks values up
        // by target index, not by position among the candidates.
        const std::vector<double> latencies = source_->latencies(n_);
        return score_inverse_minmax(latencies, candidates);
    }

private:
    std::shared_ptr<const LatencySource> source_;
    std::size_t n_;
};

// Unlike the other scorers here, this one uses both the loads and the size of the request, so the
// same target can score differently from one request to the next.
class PredictedLatency final : public TargetScorer {
public:
    PredictedLatency(std::shared_ptr<LatencyPredictor> predictor, std::size_t n)
        : predictor_(std::move(predictor)), n_(n) {}
    std::string_view name() const override { return "predicted_latency"; }
    std::vector<float> score(const SelectionKey& key, std::span<const std::size_t> candidates,
                             Loads loads) const override {
        // Starting from zeros covers three cases at once: no predictor, a reply shorter than n_,
        // and a target without a usable model. All of them reach the converter as "no value".
        std::vector<double> predictions(n_, 0.0);
        if (predictor_) {
            const auto predicted = predictor_->predict_latencies(n_, loads, key.token_estimate());
            for (std::size_t i = 0; i < n_ && i < predicted.size(); ++i) predictions[i] = predicted[i].value_or(0.0);
        }
        return score_inverse_minmax(predictions, candidates);
    }

private:
    std::shared_ptr<LatencyPredictor> predictor_;
    std::size_t n_;
};

// Works on token ids only. A request that carries just prompt text scores 0 for every candidate.
class PreciseKvCache final : public TargetScorer {
public:
    explicit PreciseKvCache(std::shared_ptr<const KvOverlapSource> source) : source_(std::move(source)) {}
    std::string_view name() const override { return "precise_kv_cache"; }
    std::vector<float> score(const SelectionKey& key, std::span<const std::size_t> candidates, Loads) const override {
        // The presence test must come before the dereference, and an empty id list is answered
        // here without asking the source.
        if (!source_ || !key.prompt_token_ids || key.prompt_token_ids->empty())
            return std::vector<float>(candidates.size(), 0.0f);
        return clamped_entries(source_->lookup_kv_overlap(*key.prompt_token_ids), candidates);
    }

private:
    std::shared_ptr<const KvOverlapSource> source_;
};

// The source's scores already rise with free cache space, so they are clamped and not inverted.
// They do not depend on the request.
class LmCache final : public TargetScorer {
public:
    explicit LmCache(std::shared_ptr<const LmCacheSource> source) : source_(std::move(source)) {}
    std::string_view name() const override { return "lmcache"; }
    std::vector<float> score(const SelectionKey&, std::span<const std::size_t> candidates, Loads) const override {
        if (!source_) return std::vector<float>(candidates.size(), 0.0f);
        return clamped_entries(source_->lookup_lmcache_score(), candidates);
    }

private:
    std::shared_ptr<const LmCacheSource> source_;
};

// The scorer at 1.0 and least_load at 0.25 under `name`.
std::unique_ptr<PipelineStrategy> with_least_load(std::string_view name, std::size_t n,
                                                  std::unique_ptr<TargetScorer> scorer,
                                                  std::shared_ptr<RandomSource> random) {
    std::vector<PipelineStage> stages;
    stages.push_back({std::move(scorer), 1.0f});
    stages.push_back({make_least_load_scorer(n), 0.25f});
    return std::make_unique<PipelineStrategy>(name, n, std::move(stages), std::move(random));
}

}  // namespace

std::unique_ptr<TargetScorer> make_cheapest_scorer(std::vector<double> costs) {
    return std::make_unique<Cheapest>(std::move(costs));
}
std::unique_ptr<TargetScorer> make_fastest_scorer(std::shared_ptr<const LatencySource> source, std::size_t n) {
    return std::make_unique<Fastest>(std::move(source), n);
}
std::unique_ptr<TargetScorer> make_predicted_latency_scorer(std::shared_ptr<LatencyPredictor> predictor,
                                                            std::size_t n) {
    return std::make_unique<PredictedLatency>(std::move(predictor), n);
}
std::unique_ptr<TargetScorer> make_precise_kv_cache_scorer(std::shared_ptr<const KvOverlapSource> source) {
    return std::make_unique<PreciseKvCache>(std::move(source));
}
std::unique_ptr<TargetScorer> make_lmcache_scorer(std::shared_ptr<const LmCacheSource> source) {
    return std::make_unique<LmCache>(std::move(source));
}

// Has no least_load-only fallback: with no costs at all, the padded zeros make the cheapest stage
// score every candidate 1.0.
std::unique_ptr<PipelineStrategy> build_cheapest_pipeline(std::vector<double> costs, std::size_t n,
                                                          std::shared_ptr<RandomSource> random) {
    // Only ever lengthens the list. Two costs with n = 3 become three, the last one without a
    // price; four costs with n = 3 stay four, and the pipeline is then built for four targets.
    if (costs.size() < n) costs.resize(n, 0.0);
    // Taken before the call because costs is moved from inside the argument list, where the order
    // of evaluation is not fixed.
    const std::size_t count = costs.size();
    return with_least_load("cheapest", count, make_cheapest_scorer(std::move(costs)), std::move(random));
}

std::unique_ptr<PipelineStrategy> build_fastest_pipeline(std::shared_ptr<const LatencySource> source, std::size_t n,
                                                         std::shared_ptr<RandomSource> random) {
    // Only a null source takes this path. A LatencySource that has no stats behind it still gets
    // both stages, and its zeros make the fastest stage score all candidates alike.
    if (!source) return build_least_load_pipeline("fastest", n, std::move(random));
    return with_least_load("fastest", n, make_fastest_scorer(std::move(source), n), std::move(random));
}

std::unique_ptr<PipelineStrategy> build_precise_cache_aware_pipeline(std::shared_ptr<const KvOverlapSource> source,
                                                                     std::size_t n,
                                                                     std::shared_ptr<RandomSource> random) {
    // Decided once, at build time, by the source alone. Requests without token ids still run
    // through both stages, with the first giving each candidate 0.
    if (!source) return build_least_load_pipeline("precise_cache_aware", n, std::move(random));
    return with_least_load("precise_cache_aware", n, make_precise_kv_cache_scorer(std::move(source)),
                           std::move(random));
}

std::unique_ptr<PipelineStrategy> build_lmcache_aware_pipeline(std::shared_ptr<const LmCacheSource> source,
                                                               std::size_t n, std::shared_ptr<RandomSource> random) {
    if (!source) return build_least_load_pipeline("lmcache_aware", n, std::move(random));
    return with_least_load("lmcache_aware", n, make_lmcache_scorer(std::move(source)), std::move(random));
}

std::unique_ptr<PipelineStrategy> build_predicted_latency_pipeline(std::shared_ptr<LatencyPredictor> predictor,
                                                                   std::size_t n,
                                                                   std::shared_ptr<RandomSource> random) {
    // The test has to precede the move below, which leaves predictor empty.
    if (!predictor) return build_least_load_pipeline("predicted_latency", n, std::move(random));
    return with_least_load("predicted_latency", n, make_predicted_latency_scorer(std::move(predictor), n),
                           std::move(random));
}

}  // namespace zarvex::balancer
