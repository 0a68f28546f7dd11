/*
 * Counts upstream attempts in flight per (route key, target) and learns how long answered ones
 * take. acquire_inflight() adds one to an atomic in the route's PredictorArray when that array
 * covers the target, else to the tracker's locked table, and the guard remembers which. release()
 * gives the count back to the same place and, for an answered attempt, feeds the elapsed time to
 * the moving average and the linear latency model. Readers such as inflight_loads() and
 * latency_stats_for_targets() merge both places, as an array is made on request and may appear
 * while attempts are already counted in the table. Each thread caches the predictors it found, so
 * repeated lookups skip the predictor lock.
 */
#include "gateway/routing/in_flight.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "net/async/swap_cell.hpp"
#include "net/async/worker_local.hpp"

namespace zarvex::gateway::routing {

// ---- latency predictor --------------------------------------------------------------------

std::vector<std::optional<double>> PredictorArray::predict_latencies(std::size_t n, std::span<const std::uint64_t> loads,
                                                                     std::uint64_t tokens) const {
    // Targets past the array's length, or with too few samples, stay empty; callers must tell that
    // from a prediction of 0.
    std::vector<std::optional<double>> out(n);
    // The same scaling as in learn(): the token coefficient is only meaningful per 1000 tokens, so
    // both must change together.
    const double x2 = static_cast<double>(tokens) / 1000.0;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n && i < slots_.size(); ++i) {
        const PredictorSlot& m = slots_[i];
        if (m.samples < 8) continue;
        const double x1 = i < loads.size() ? static_cast<double>(loads[i]) : 0.0;
        // A linear model can dip below zero, hence the floor. With intercept 120, in-flight
        // coefficient 10 and token coefficient 40, a load of 3 and 2000 tokens give 120 + 30 + 80
        // = 230 ms.
        out[i] = std::max(0.0, m.intercept + m.in_flight_coefficient * x1 + m.token_coefficient * x2);
    }
    return out;
}

// Moves the model a fraction of the way towards one observed latency and tells whether the sample
// was used; the caller holds mutex_. From a zero model, a sample of 200 ms at load 1 with 1000
// tokens gives e = 30 and q = 3.001, so each coefficient becomes about 10, and the same input then
// predicts about 30 ms, 15% of the error.
bool PredictorArray::learn(std::size_t target, std::uint64_t in_flight, std::uint64_t tokens, double latency_ms) {
    // A NaN let in here would pass through std::clamp and stay in the coefficients for good.
    if (!std::isfinite(latency_ms) || latency_ms < 0 || target >= slots_.size()) return false;
    static constexpr double kLimit = 600000.0;
    auto clamp = [](double v) { return std::clamp(v, -kLimit, kLimit); };
    PredictorSlot& m = slots_[target];
    const double h = static_cast<double>(in_flight);
    const double l = static_cast<double>(tokens) / 1000.0;
    const double p = m.intercept + m.in_flight_coefficient * h + m.token_coefficient * l;
    // The error is taken against the floored prediction, the one predict_latencies() reports: at p
    // = -50 and a latency of 0 the model does not move.
    const double e = (latency_ms - std::max(p, 0.0)) * 0.15;
    // The 1.0 is the intercept's constant input. Dividing by the squared input size keeps a step
    // stable for large loads or prompts, and q is never below 1.001.
    const double q = l * l + (h * h + 1.0) + 0.001;
    m.intercept = clamp(m.intercept + e / q);
    m.in_flight_coefficient = clamp(m.in_flight_coefficient + h * e / q);
    m.token_coefficient = clamp(m.token_coefficient + l * e / q);
    // Stops at the maximum, since wrapping to 0 would silence predictions until 8 more samples
    // came.
    if (m.samples != std::numeric_limits<std::uint64_t>::max()) ++m.samples;
    return true;
}

void PredictorArray::record_latency_sample(std::size_t target, std::uint64_t in_flight, std::uint64_t tokens,
                                           double latency_ms) {
    bool learnt = false;
    {
        std::lock_guard lock(mutex_);
        learnt = learn(target, in_flight, tokens, latency_ms);
    }
    // Only samples that learn() accepted are counted; the counter is atomic, so it needs no lock.
    if (learnt) applied_.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The first value is taken whole, so that the average does not climb slowly from zero. After 200,
// a sample of 100 gives 200 - 30 = 170.
void blend(std::optional<double>& average, double ms) {
    if (!average) average = ms;
    else *average += (ms - *average) * 0.3;
}

}  // namespace

// Empty both for a target without samples and for one beyond the array.
std::optional<double> PredictorArray::average(std::size_t target) const {
    std::lock_guard lock(mutex_);
    return target < averages_.size() ? averages_[target] : std::nullopt;
}

void PredictorArray::record_average(std::size_t target, double ms) {
    std::lock_guard lock(mutex_);
    if (target < averages_.size()) blend(averages_[target], ms);
}

void PredictorArray::record_answered(std::size_t target, std::uint64_t in_flight, std::uint64_t tokens,
                                     double latency_ms) {
    bool learnt = false;
    {
        std::lock_guard lock(mutex_);
        if (target < averages_.size()) blend(averages_[target], latency_ms);
        learnt = learn(target, in_flight, tokens, latency_ms);
    }
    if (learnt) applied_.fetch_add(1, std::memory_order_relaxed);
}

std::size_t PredictorArray::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

std::vector<PredictorSlot> PredictorArray::slots() const {
    std::lock_guard lock(mutex_);
    return slots_;
}

// ---- in-flight tracker --------------------------------------------------------------------

namespace {

// The values of (route key, 0..n-1) under one hold of the table's lock, added to `out`.
template <class V>
void add_table_values(std::mutex& mutex, const detail::TargetMap<V>& table, std::string_view route_key,
                      std::vector<V>& out) {
    // Adds to `out` rather than assigning, because inflight_loads() has already put the
    // predictor's counts there.
    std::lock_guard lock(mutex);
    if (table.empty()) return;
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto it = table.find(detail::TargetKeyView{route_key, i});
        if (it != table.end()) out[i] += it->second;
    }
}

// The route key alone would not do: a thread's cache is shared by all trackers it uses, and the
// serial keeps their entries apart.
struct PredictorKey {
    std::uint64_t tracker = 0;
    std::string route_key;
};
// The predictors each worker has found, by tracker and route key.
struct FoundPredictors : net::WorkerCache<PredictorKey, std::shared_ptr<PredictorArray>, 16> {};

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

InFlightTracker::InFlightTracker(ClockFn clock) : clock_(std::move(clock)), serial_(net::detail::next_cell_serial()) {}

// Counts an attempt in the table and returns the count before it, so the first attempt on a pair
// gets 0.
std::uint64_t InFlightTracker::begin(std::string_view route_key, std::size_t target) {
    const detail::TargetKeyView key{route_key, target};
    std::lock_guard lock(counts_mutex_);
    auto it = counts_.find(key);
    if (it == counts_.end()) {
        it = counts_.emplace(detail::TargetKey{std::string(route_key), target}, 0).first;
        // Stored while the lock is held, so it follows every change of the table's size.
        // inflight_loads() reads it to skip the lock when the table is empty.
        count_entries_.store(counts_.size(), std::memory_order_release);
    }
    const std::uint64_t before = it->second;
    if (it->second != std::numeric_limits<std::uint64_t>::max()) ++it->second;
    return before;
}

// A pair that is not in the table is ignored. A count of 2 becomes 1 and stays; a count of 1
// removes the entry.
void InFlightTracker::end(std::string_view route_key, std::size_t target) {
    std::lock_guard lock(counts_mutex_);
    auto it = counts_.find(detail::TargetKeyView{route_key, target});
    if (it == counts_.end()) return;
    if (it->second <= 1) {
        counts_.erase(it);
        count_entries_.store(counts_.size(), std::memory_order_release);
    } else {
        --it->second;
    }
}

std::vector<std::uint64_t> InFlightTracker::inflight_loads(std::string_view route_key, std::size_t n) const {
    std::vector<std::uint64_t> out(n, 0);
    if (const auto predictor = find_predictor(route_key)) {
        for (std::size_t i = 0; i < n && i < predictor->tracked(); ++i)
            out[i] = predictor->count(i).load(std::memory_order_relaxed);
    }
    // Attempts counted here: targets beyond the predictor, keys without one, and attempts
    // begun before their key's predictor was made.
    if (count_entries_.load(std::memory_order_acquire) != 0) add_table_values(counts_mutex_, counts_, route_key, out);
    return out;
}

// The two places are read one after the other, so under concurrent attempts the sum is not a
// snapshot of a single instant.
std::uint64_t InFlightTracker::total_in_flight() const {
    std::uint64_t sum = 0;
    {
        std::lock_guard lock(counts_mutex_);
        for (const auto& [key, count] : counts_) sum = saturating_sum(sum, count);
    }
    std::lock_guard lock(predictor_mutex_);
    for (const auto& [key, predictor] : predictors_) {
        for (std::size_t i = 0; i < predictor->tracked(); ++i)
            sum = saturating_sum(sum, predictor->count(i).load(std::memory_order_relaxed));
    }
    return sum;
}

std::size_t InFlightTracker::in_flight_entries() const {
    // Keys are copied so that counts_mutex_ is free again before predictor_mutex_ is taken; the
    // tracker's locks are never nested.
    std::vector<detail::TargetKey> table_keys;
    {
        std::lock_guard lock(counts_mutex_);
        for (const auto& [key, count] : counts_) table_keys.push_back(key);
    }
    std::lock_guard lock(predictor_mutex_);
    // Reads predictors_ directly, so it may only be called while predictor_mutex_ is held.
    auto counted_by_predictor = [&](std::string_view route, std::size_t i) {
        auto it = predictors_.find(route);
        return it != predictors_.end() && i < it->second->tracked() &&
               it->second->count(i).load(std::memory_order_relaxed) != 0;
    };
    std::size_t n = 0;
    for (const auto& [key, predictor] : predictors_) {
        for (std::size_t i = 0; i < predictor->tracked(); ++i)
            if (predictor->count(i).load(std::memory_order_relaxed) != 0) ++n;
    }
    // A pair counted in both places (attempts begun before its key's predictor) is one pair.
    for (const auto& key : table_keys)
        if (!counted_by_predictor(key.route, key.index)) ++n;
    return n;
}

// The table is read first and the predictor overwrites it, unlike the sum in inflight_loads():
// averages cannot be added. For a tracked target the predictor's answer wins even when it has no
// sample yet, giving 0.0.
std::vector<double> InFlightTracker::latency_stats_for_targets(std::string_view route_key, std::size_t n) const {
    std::vector<double> out(n, 0.0);
    add_table_values(latency_mutex_, latencies_, route_key, out);
    if (const auto predictor = find_predictor(route_key)) {
        for (std::size_t i = 0; i < n && i < predictor->tracked(); ++i) out[i] = predictor->average(i).value_or(0.0);
    }
    return out;
}

void InFlightTracker::record_latency(std::string_view route_key, std::size_t target, double ms) {
    // Averages go where latency_stats_for_targets() will look: a tracked target's table entry
    // would be overwritten there.
    if (const auto predictor = find_predictor(route_key); predictor && target < predictor->tracked()) {
        predictor->record_average(target, ms);
        return;
    }
    std::lock_guard lock(latency_mutex_);
    auto it = latencies_.find(detail::TargetKeyView{route_key, target});
    if (it == latencies_.end()) latencies_.emplace(detail::TargetKey{std::string(route_key), target}, ms);
    else it->second += (ms - it->second) * 0.3;
}

// An existing array is returned whatever `target_count` says. Made with 3 and asked for again with
// 5, it still has length 3, and targets 3 and 4 are counted in the tracker's tables.
std::shared_ptr<PredictorArray> InFlightTracker::latency_predictor_for_route(std::string_view route_key,
                                                                             std::size_t target_count) {
    std::lock_guard lock(predictor_mutex_);
    auto it = predictors_.find(route_key);
    if (it == predictors_.end())
        it = predictors_.emplace(std::string(route_key), std::make_shared<PredictorArray>(target_count)).first;
    return it->second;
}

// Gives a bare address, which spares the caller a reference count. It stays valid after the
// temporary shared_ptr is gone because predictors_ holds the array, so the caller must keep the
// tracker alive.
PredictorArray* InFlightTracker::predictor_of(std::string_view route_key) const {
    auto& found = net::worker_local<FoundPredictors>();
    const auto* kept =
        found.find([&](const PredictorKey& k) { return k.tracker == serial_ && k.route_key == route_key; });
    return kept ? kept->get() : find_predictor(route_key).get();
}

// A cached hit needs no check against the table, since entries of predictors_ are neither replaced
// nor erased. Code that starts dropping predictors must deal with these caches and with the
// addresses held by guards.
std::shared_ptr<PredictorArray> InFlightTracker::find_predictor(std::string_view route_key) const {
    auto& found = net::worker_local<FoundPredictors>();
    const auto* kept =
        found.find([&](const PredictorKey& k) { return k.tracker == serial_ && k.route_key == route_key; });
    if (kept) return *kept;
    std::shared_ptr<PredictorArray> predictor;
    {
        std::lock_guard lock(predictor_mutex_);
        auto it = predictors_.find(route_key);
        if (it == predictors_.end()) return nullptr;  // one may be made later: not kept
        predictor = it->second;
    }
    // Kept under a count of this thread's own, so that copying it writes no shared line.
    return found.keep(PredictorKey{serial_, std::string(route_key)}, net::detail::own_count(std::move(predictor)));
}

std::size_t InFlightTracker::predictor_keys() const {
    std::lock_guard lock(predictor_mutex_);
    return predictors_.size();
}

// ---- guard --------------------------------------------------------------------------------

InFlightGuard acquire_inflight(const std::shared_ptr<InFlightTracker>& tracker, std::string_view route_key,
                               std::size_t target) {
    InFlightGuard g;
    if (!tracker) return g;
    // Kept even when the target lies beyond the array, because release() uses it to decide whether
    // the latency is recorded at all.
    g.predictor_ = tracker->predictor_of(route_key);
    if (g.predictor_ && target < g.predictor_->tracked()) {
        g.before_ = g.predictor_->count(target).fetch_add(1, std::memory_order_relaxed);
        g.counted_by_predictor_ = true;
    } else {
        g.before_ = tracker->begin(route_key, target);  // in-flight lock, released here
    }
    // Set only after the slot is counted: a non-empty tracker_ is what makes release() give one
    // back, so if begin() throws, the guard holds nothing.
    g.tracker_ = net::detail::local_share(tracker, tracker->serial_);
    if (!g.counted_by_predictor_) g.route_ = std::string(route_key);
    g.target_ = target;
    g.start_ = tracker->now();
    return g;
}

void InFlightGuard::take(InFlightGuard& other) noexcept {
    // Called after release(), which leaves the tracker pointer empty: a swap moves it.
    tracker_.swap(other.tracker_);
    // Cleared because this guard may still carry the route key of an earlier slot.
    if (other.counted_by_predictor_) route_.clear();
    else route_ = std::move(other.route_);
    target_ = other.target_;
    start_ = other.start_;
    predictor_ = other.predictor_;
    before_ = other.before_;
    prompt_tokens_ = other.prompt_tokens_;
    record_latency_ = other.record_latency_;
    counted_by_predictor_ = other.counted_by_predictor_;
}

void InFlightGuard::release() noexcept {
    if (!tracker_) return;
    // Moved out first: a second call finds nothing to give back.
    const std::shared_ptr<InFlightTracker> tracker = std::move(tracker_);
    // The predictor found at acquire. One made for the route key since then is not fed by this
    // attempt.
    PredictorArray* const predictor = predictor_;
    // Follows the flag set at acquire, not the present state: a predictor may have appeared
    // meanwhile, and taking the count from it would wrap its atomic below zero and leave the
    // table's entry behind.
    if (counted_by_predictor_) predictor->count(target_).fetch_sub(1, std::memory_order_relaxed);
    else tracker->end(route_, target_);
    // Failed attempts and attempts that never got a status feed nothing. Averages are kept
    // only for route keys that have a predictor, that is configured routes and variants:
    // their strategies are the only readers, and on-the-fly keys are client text that
    // would otherwise grow the table without bound.
    if (!record_latency_ || !predictor) return;
    // Runs from acquire to release, so it covers the time the guard was held. Fractions of a
    // millisecond are cut off (12.9 ms counts as 12), and a clock that went backwards gives 0.
    const auto elapsed = tracker->now() - start_;
    const double sample =
        elapsed.count() < 0 ? 0.0
                            : static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (target_ < predictor->tracked()) {
        predictor->record_answered(target_, before_, prompt_tokens_, sample);
    } else {
        // A target beyond the array was counted in the table, so route_ is filled here and its
        // average goes to the tracker's own table.
        tracker->record_latency(route_, target_, sample);
        predictor->record_latency_sample(target_, before_, prompt_tokens_, sample);
    }
}

}  // namespace zarvex::gateway::routing
