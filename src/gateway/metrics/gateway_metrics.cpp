/*
 * Records request outcomes and timings and turns the stored values into samples for the metrics
 * page. The record functions find a series by its label values and update it in place, while
 * collect() reads the same families when the page is built. Timings also go to an optional GenAI
 * recorder, which can be installed once and is published through an atomic pointer, so recording
 * threads need no lock to read it.
 */
#include "gateway/metrics/gateway_metrics.hpp"

#include <optional>

namespace zarvex::gateway::metrics {

namespace {
// Names pair with values by position, so the order here must match the braces in
// record_keyed_outcome; the two arrays below are tied to their record functions in the same way.
constexpr std::array<std::string_view, 3> kTargetLabels = {"provider", "target", "outcome"};
constexpr std::array<std::string_view, 3> kVariantLabels = {"model", "variant", "outcome"};
constexpr std::array<std::string_view, 4> kComplexityLabels = {"model", "tier", "route", "outcome"};
// The outcome label as a view of known length: a conditional of two literals would be
// measured with strlen on every request.
std::string_view outcome_label(bool success) {
    static constexpr std::string_view kOk = "ok";
    static constexpr std::string_view kError = "error";
    return success ? kOk : kError;
}
}  // namespace

// A null recorder is refused before the claim, so it does not use up the single chance. Between
// the winner's claim and its store, readers still see null and skip the recorder.
bool GatewayMetrics::set_genai_recorder(std::shared_ptr<telemetry::GenAiRecorder> recorder) {
    bool expected = false;
    if (!recorder || !genai_claimed_.compare_exchange_strong(expected, true)) return false;
    genai_owner_ = std::move(recorder);
    // The owner is set first; this release store pairs with the acquire load in genai_recorder(),
    // so a thread that sees the pointer also sees a fully built recorder.
    genai_recorder_.store(genai_owner_.get(), std::memory_order_release);
    return true;
}

void GatewayMetrics::collect(std::vector<telemetry::MetricSample>& out) const {
    counters_.collect(out);
    gauges_.collect(out);
    telemetry::collect_counter_family(out, kTargetRequests, kTargetLabels, target_requests_);
    telemetry::collect_counter_family(out, kVariantRequests, kVariantLabels, variant_requests_);
    telemetry::collect_counter_family(out, kComplexityRoutes, kComplexityLabels, complexity_routes_);
    // One list is walked twice so that all latency series come before all first-token series,
    // keeping each metric's samples together.
    const auto models = model_histograms_.series();
    for (const auto& [labels, h] : models)
        out.push_back(telemetry::latency_histogram_sample(kRequestLatency, "model", labels[0], h->latency));
    for (const auto& [labels, h] : models)
        out.push_back(telemetry::latency_histogram_sample(kRequestTtft, "model", labels[0], h->ttft));
}

std::shared_ptr<GatewayMetrics> register_gateway_metrics(telemetry::MetricsRegistry& registry) {
    auto metrics = std::make_shared<GatewayMetrics>();
    registry.add(metrics);
    return metrics;
}

void record_keyed_outcome(GatewayMetrics& m, std::string_view provider, std::string_view target, bool success) {
    m.target_requests().get({provider, target, outcome_label(success)}).fetch_add(1, std::memory_order_relaxed);
}

void record_variant_outcome(GatewayMetrics& m, std::string_view model, std::string_view variant, bool success) {
    m.variant_requests().get({model, variant, outcome_label(success)}).fetch_add(1, std::memory_order_relaxed);
}

void record_keyed_histograms(GatewayMetrics& m, std::string_view provider, std::string_view model,
                             std::uint32_t latency_ms, std::uint32_t ttft_ms, std::uint32_t output_tokens) {
    // The histograms are updated before the recorder is looked at, so they fill even with GenAI
    // recording off.
    ModelHistograms& h = m.model_histograms().get({model});
    h.latency.observe(latency_ms);
    h.ttft.observe(ttft_ms);
    if (!m.otel_recording()) return;
    telemetry::GenAiRecorder* rec = m.genai_recorder();
    if (rec == nullptr) return;
    std::optional<double> per_token;
    // The first token has no gap before it, hence the minus one: 1200 ms latency, 200 ms to first
    // token and 101 tokens give 1000 ms over 100 gaps, 0.01 s each. With one token or none the
    // value stays empty.
    if (output_tokens > 1) {
        // The operands are unsigned, so a first-token time above the latency would wrap to a huge
        // number; it yields 0 instead.
        const double decode_ms = latency_ms > ttft_ms ? static_cast<double>(latency_ms - ttft_ms) : 0.0;
        per_token = decode_ms / 1000.0 / static_cast<double>(output_tokens - 1);
    }
    rec->record(provider, model, latency_ms / 1000.0, ttft_ms / 1000.0, per_token);
}

void record_route_decision(GatewayMetrics& m, std::string_view model, std::string_view tier,
                           std::string_view route, std::string_view outcome) {
    m.complexity_routes().get({model, tier, route, outcome}).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zarvex::gateway::metrics
