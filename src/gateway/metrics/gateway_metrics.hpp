/*
 * Ties each unlabelled metric to a fixed slot: an enum member's value is its index into a row
 * table that holds the name and help text, and compile-time checks keep the two the same length.
 * Labelled metrics instead live in families whose series are found by label values. Request
 * threads write through the small methods and the record functions, and collect() reads the same
 * storage. The optional GenAI recorder is shared by an atomic pointer, with a separate owner that
 * keeps it alive.
 */
#pragma once
// The data plane's own metrics: its unlabelled counters and gauges, the per-target,
// per-variant and complexity-route outcome families, and the per-model latency and
// time-to-first-token histograms. `GatewayMetrics` is the collector that puts them on the
// metrics page (counters, gauges, then the families); other page blocks (upstream pool,
// engine gauges, cache telemetry, routing strategies) are registered by their owners. The
// rows of the content policies' counters are in the counter table (its page order is
// fixed); the policies add their own counts to them (policy/policy_metrics.hpp).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "telemetry/labelled_family.hpp"
#include "telemetry/metrics.hpp"

namespace zarvex::gateway::metrics {

// Unlabelled counters; each member's row in kCounterRows gives its name and help text.
enum class Counter : std::size_t {
    // Members take consecutive values from 0, and each value picks the row at the same position in
    // kCounterRows. A new member therefore needs its row at the matching place, and moving one
    // means moving the other.
    requests_total,
    auth_failures_total,
    client_disconnects_total,
    budget_blocks_total,
    rate_limit_blocks_total,
    // This and the next member split the same case, a model with no price, by result: refused
    // here, served there.
    unpriced_blocks_total,
    unpriced_served_total,
    // Counts records lost, while the gauge usage_records_queued shows those still waiting.
    usage_records_dropped_total,
    // This and the next two are three ways a request leaves a provider queue without being sent:
    // turned away on entry, timed out while waiting, or dropped because its client had gone.
    provider_queue_rejections_total,
    provider_queue_timeouts_total,
    provider_queue_abandoned_total,
    // Counts attempts, not requests: a request that succeeds on its third try stands for two
    // retries.
    retries_total,
    // Cooldowns are counted apart by what was parked: a target here, a single API key in the next
    // member.
    cooldowns_tripped_total,
    key_cooldowns_tripped_total,
    breaker_opened_total,
    breaker_closed_total,
    // Counts requests that ended in an error, not each failed attempt, so a request rescued by a
    // retry does not belong here.
    upstream_errors_total,
    cache_hits_total,
    // Only cache-eligible requests count as misses, so hits over hits plus misses is the rate
    // among eligible ones: 30 hits and 10 misses give 75%, whatever the total traffic.
    cache_misses_total,
    cache_stores_total,
    cache_too_large_total,
    semantic_cache_hits_total,
    // A miss here is a lookup whose best match fell below the similarity threshold, which is
    // separate from a miss in the response cache above.
    semantic_cache_misses_total,
    semantic_cache_stores_total,
    guardrail_blocks_total,
    // Counts redactions applied, so one request can add several; compare it with the block counter
    // with that in mind.
    guardrail_redactions_total,
    // The "output" members cover responses; the two before them cover requests.
    guardrail_output_blocks_total,
    guardrail_output_redactions_total,
    guardrail_stream_rejections_total,
    // Counts injected messages, not decorated requests.
    prompt_template_decorations_total,
    prompt_template_rejections_total,
    guardrail_webhook_blocks_total,
    guardrail_webhook_transforms_total,
    // Failed transport only; a webhook that answers with a refusal belongs to the block counter.
    guardrail_webhook_errors_total,
    guardrail_webhook_too_large_total,
    // Counts entities, so a single request with three replaced values stands for three.
    pii_entities_redacted_total,
    pii_sanitizer_errors_total,
    // Counts refused requests, where the member above counts failed calls; a failed call leads to
    // a refusal only when the deployment is fail-closed.
    pii_sanitizer_blocks_total,
    pii_restorations_total,
    pii_stream_rejections_total,
    pii_restore_errors_total,
    pii_too_large_total,
    plugin_blocks_total,
    // Covers request and response bodies together, so one exchange can count twice.
    plugin_transforms_total,
    plugin_errors_total,
    plugin_too_large_total,
    kv_events_total,
    // Counts batches, while the member above counts single events, so dividing one by the other
    // does not give an error rate.
    kv_events_malformed_total,
    kv_event_stream_failures_total,
    kv_cache_decisions_total,
    lmcache_refreshes_total,
    lmcache_refresh_failures_total,
    lmcache_decisions_total,
    // One per completed sweep, not per upstream scraped.
    metrics_scrapes_total,
    // This and the next member count rows, not probes or providers.
    health_events_written_total,
    health_events_dropped_total,
    // Down and recovered count changes of state, so neither alone tells how many providers are
    // unhealthy now.
    health_down_total,
    health_recovered_total,
    // Counts polls, so one long outage adds again at each poll that sees it.
    status_page_degraded_total,
    // Only reloads that were applied count; a rejected one leaves it unchanged.
    config_reloads_total,
    // The static_assert below names this member as the last one. A member added after it must take
    // its place there, or the check no longer covers the end of the enum.
    logs_dropped_total,
};

// The order must match Counter by hand: a swapped pair of rows still compiles and publishes values
// under the wrong names. The size is written out, so adding a row means raising it too, since
// surplus rows do not compile.
inline constexpr std::array<telemetry::MetricInfo, 61> kCounterRows = {{
    {"zarvex_requests_total", "total proxied requests"},
    {"zarvex_auth_failures_total", "requests rejected due to auth"},
    {"zarvex_client_disconnects_total", "requests whose client disconnected before the response completed"},
    {"zarvex_budget_blocks_total", "requests rejected due to an exhausted budget"},
    {"zarvex_rate_limit_blocks_total", "requests rejected due to an exhausted rate limit"},
    {"zarvex_unpriced_blocks_total", "requests refused because the model has no price (unpriced policy = block)"},
    {"zarvex_unpriced_served_total", "requests served against a model with no price row"},
    {"zarvex_usage_records_dropped_total", "budget/rate-limit usage records dropped because the recording queue was full"},
    {"zarvex_provider_queue_rejections_total", "requests rejected because a provider queue was full or unavailable"},
    {"zarvex_provider_queue_timeouts_total", "requests that timed out waiting for a provider queue slot"},
    {"zarvex_provider_queue_abandoned_total", "requests dropped from a provider queue unsent because their client had gone away"},
    {"zarvex_retries_total", "upstream attempts retried after a transient failure"},
    {"zarvex_cooldowns_tripped_total", "targets parked on a cooldown after a transient failure"},
    {"zarvex_key_cooldowns_tripped_total", "api keys parked on a cooldown after a key-level failure"},
    {"zarvex_breaker_opened_total", "targets tripped open by the circuit breaker after sustained failures"},
    {"zarvex_breaker_closed_total", "targets closed by the circuit breaker after a successful half-open probe"},
    {"zarvex_upstream_errors_total", "requests answered with an error because no upstream attempt succeeded"},
    {"zarvex_cache_hits_total", "requests served from the response cache"},
    {"zarvex_cache_misses_total", "cache-eligible requests not found in the response cache"},
    {"zarvex_cache_stores_total", "successful responses written into the response cache"},
    {"zarvex_cache_too_large_total", "cacheable responses skipped for exceeding cache.max_entry_bytes"},
    {"zarvex_semantic_cache_hits_total", "responses served from semantic cache"},
    {"zarvex_semantic_cache_misses_total", "semantic cache lookups below the similarity threshold"},
    {"zarvex_semantic_cache_stores_total", "responses stored in semantic cache indexes"},
    {"zarvex_guardrail_blocks_total", "requests rejected by a built-in guardrail block rule"},
    {"zarvex_guardrail_redactions_total", "guardrail redactions applied to request content"},
    {"zarvex_guardrail_output_blocks_total", "responses withheld by a post-call guardrail block rule"},
    {"zarvex_guardrail_output_redactions_total", "guardrail redactions applied to response content"},
    {"zarvex_guardrail_stream_rejections_total", "streamed requests refused because the route has post-call rules"},
    {"zarvex_prompt_template_decorations_total", "decorator messages injected by prompt templates at admission"},
    {"zarvex_prompt_template_rejections_total", "requests rejected for invalid prompt-template variables"},
    {"zarvex_guardrail_webhook_blocks_total", "requests rejected by the custom guardrail webhook"},
    {"zarvex_guardrail_webhook_transforms_total", "request bodies transformed by the custom guardrail webhook"},
    {"zarvex_guardrail_webhook_errors_total", "custom-guardrail-webhook calls that failed transport"},
    {"zarvex_guardrail_webhook_too_large_total", "custom-guardrail-webhook transforms not applied because the request body exceeded guardrail_webhook.max_body_bytes"},
    {"zarvex_pii_entities_redacted_total", "entities replaced with placeholders by the external PII sanitizer"},
    {"zarvex_pii_sanitizer_errors_total", "PII sanitizer calls that failed transport"},
    {"zarvex_pii_sanitizer_blocks_total", "requests rejected because the PII sanitizer was unavailable and the deployment is fail-closed"},
    {"zarvex_pii_restorations_total", "responses whose PII placeholders were restored to plaintext"},
    {"zarvex_pii_stream_rejections_total", "streamed requests refused because the PII sanitizer's response leg is active"},
    {"zarvex_pii_restore_errors_total", "PII restore calls that failed"},
    {"zarvex_pii_too_large_total", "PII sanitizer calls not made because the content exceeded pii_sanitizer.max_body_bytes"},
    {"zarvex_plugin_blocks_total", "requests rejected by a webhook plugin instance"},
    {"zarvex_plugin_transforms_total", "request/response bodies transformed by a webhook plugin instance"},
    {"zarvex_plugin_errors_total", "webhook plugin calls that failed transport"},
    {"zarvex_plugin_too_large_total", "webhook plugin transforms not applied because the content exceeded the 65536-byte plugin limit"},
    {"zarvex_kv_events_total", "validated vLLM KV events consumed"},
    {"zarvex_kv_events_malformed_total", "malformed vLLM KV event batches ignored"},
    {"zarvex_kv_event_stream_failures_total", "vLLM KV event stream disconnects and connection failures"},
    {"zarvex_kv_cache_decisions_total", "routing decisions using fresh exact KV residency"},
    {"zarvex_lmcache_refreshes_total", "successful LMCache controller refreshes"},
    {"zarvex_lmcache_refresh_failures_total", "failed or malformed LMCache controller refreshes"},
    {"zarvex_lmcache_decisions_total", "routing decisions using fresh LMCache signals"},
    {"zarvex_metrics_scrapes_total", "upstream /metrics scrape sweeps completed"},
    {"zarvex_health_events_written_total", "provider-health-event rows written to clickhouse"},
    {"zarvex_health_events_dropped_total", "provider-health-event rows dropped (queue full or write failed)"},
    {"zarvex_health_down_total", "providers marked unhealthy by an active health probe"},
    {"zarvex_health_recovered_total", "providers restored to healthy by an active health probe"},
    {"zarvex_status_page_degraded_total", "status-page polls that saw a non-operational provider (secondary signal)"},
    {"zarvex_config_reloads_total", "successful config hot-reloads applied"},
    {"zarvex_logs_dropped_total", "request-log and payload rows dropped (queue full or write failed)"},
}};

// Unlabelled gauges; each member's row in kGaugeRows gives its name and help text.
enum class Gauge : std::size_t {
    // Gauges have their own numbering from 0 and their own table, under the same position rule as
    // the counters.
    config_version,
    // Refreshed at a config reload, so between reloads it can lag behind the real number of
    // entries.
    breaker_entries,
    inflight_requests,
    // Named as the last member by the second static_assert below.
    usage_records_queued,
};

// Rows stand in the order of Gauge; the explicit size has to grow with them.
inline constexpr std::array<telemetry::MetricInfo, 4> kGaugeRows = {{
    {"zarvex_config_version", "config version applied to the live snapshot"},
    {"zarvex_breaker_entries", "per-target circuit-breaker entries held, measured at the last config reload"},
    {"zarvex_inflight_requests", "requests currently in flight to upstream targets"},
    {"zarvex_usage_records_queued", "usage records waiting to be written to the counter store"},
}};

// Derived from the tables, so the storage in GatewayMetrics is sized by the rows and follows them.
inline constexpr std::size_t kCounterCount = kCounterRows.size();
inline constexpr std::size_t kGaugeCount = kGaugeRows.size();
// The last member's value plus one is the member count: logs_dropped_total is 60, and 60 + 1
// matches the 61 rows. Growing only one side stops the build; the order of the rows is not
// checked.
static_assert(static_cast<std::size_t>(Counter::logs_dropped_total) + 1 == kCounterCount);
static_assert(static_cast<std::size_t>(Gauge::usage_records_queued) + 1 == kGaugeCount);

// The labelled families.
inline constexpr telemetry::MetricInfo kTargetRequests{"zarvex_target_requests_total",
                                                       "proxied requests per upstream target by outcome"};
inline constexpr telemetry::MetricInfo kVariantRequests{"zarvex_variant_requests_total",
                                                        "proxied requests per route variant by outcome"};
// Tier and route are separate labels, so the same tier shows up as different series when the route
// in force differs.
inline constexpr telemetry::MetricInfo kComplexityRoutes{
    "zarvex_complexity_route_requests_total", "requests routed by a complexity tier, by the route in force and outcome"};
// This and the next metric are fed from one family of ModelHistograms, not from a family each.
inline constexpr telemetry::MetricInfo kRequestLatency{"zarvex_request_latency_ms",
                                                       "request latency in milliseconds, per model"};
inline constexpr telemetry::MetricInfo kRequestTtft{"zarvex_request_ttft_ms",
                                                    "time to first token in milliseconds, per model"};

// Kept as a pair so that one lookup by model reaches both histograms; collect() splits them into
// two metrics.
struct ModelHistograms {
    telemetry::LatencyHistogram latency;
    telemetry::LatencyHistogram ttft;
};

class GatewayMetrics : public telemetry::MetricsCollector {
public:
    GatewayMetrics() = default;
    // Copying is ruled out because the object holds live atomics and a raw pointer to a recorder
    // it owns; a second copy would split the counts.
    GatewayMetrics(const GatewayMetrics&) = delete;
    GatewayMetrics& operator=(const GatewayMetrics&) = delete;

    void inc(Counter c) { counters_.inc(c); }
    void add(Counter c, std::uint64_t n) { counters_.add(c, n); }
    std::uint64_t get(Counter c) const { return counters_.get(c); }
    // Counter and Gauge are scoped enums with no implicit conversion, so the overloads of get()
    // cannot be mixed up and a counter cannot be passed to set().
    void set(Gauge g, std::uint64_t v) { gauges_.set(g, v); }
    std::uint64_t get(Gauge g) const { return gauges_.get(g); }

    // Hands out the live family for writing. Label values go in by position: provider, target,
    // outcome.
    telemetry::LabelledFamily<std::atomic<std::uint64_t>, 3>& target_requests() { return target_requests_; }
    telemetry::LabelledFamily<std::atomic<std::uint64_t>, 3>& variant_requests() { return variant_requests_; }
    // Four label values by position: model, tier, route, outcome.
    telemetry::LabelledFamily<std::atomic<std::uint64_t>, 4>& complexity_routes() { return complexity_routes_; }
    telemetry::LabelledFamily<ModelHistograms, 1>& model_histograms() { return model_histograms_; }

    // The once-cell for GenAI measurements: the first call wins; later calls return false.
    bool set_genai_recorder(std::shared_ptr<telemetry::GenAiRecorder> recorder);
    // The raw pointer is null until a recorder is installed. After that it stays valid as long as
    // this object lives, because the owner is set once and not replaced.
    telemetry::GenAiRecorder* genai_recorder() const { return genai_recorder_.load(std::memory_order_acquire); }
    // Switches the GenAI measurements off (or on again); on by default.
    void set_otel_recording(bool on) { otel_recording_.store(on, std::memory_order_relaxed); }
    // Relaxed order is enough since the flag guards no other data; a request already past the
    // check may still be recorded just after a switch-off.
    bool otel_recording() const { return otel_recording_.load(std::memory_order_relaxed); }

    // The counters and gauges in table order, then the labelled families (series sorted by
    // label values).
    void collect(std::vector<telemetry::MetricSample>& out) const override;

private:
    // Bound to its row table at construction, so a slot's name and its value share one index.
    telemetry::ScalarTable<Counter, kCounterCount> counters_{telemetry::MetricKind::counter, kCounterRows};
    telemetry::ScalarTable<Gauge, kGaugeCount> gauges_{telemetry::MetricKind::gauge, kGaugeRows};
    telemetry::LabelledFamily<std::atomic<std::uint64_t>, 3> target_requests_;
    telemetry::LabelledFamily<std::atomic<std::uint64_t>, 3> variant_requests_;
    telemetry::LabelledFamily<std::atomic<std::uint64_t>, 4> complexity_routes_;
    telemetry::LabelledFamily<ModelHistograms, 1> model_histograms_;
    // What request threads read. It is stored last during installation, after the owner below is
    // in place.
    std::atomic<telemetry::GenAiRecorder*> genai_recorder_{nullptr};
    // Written only by the caller that wins the claim, and held to keep the recorder alive; readers
    // go through the atomic pointer, because a plain shared_ptr may not be read while another
    // thread writes it.
    std::shared_ptr<telemetry::GenAiRecorder> genai_owner_;
    // Goes from false to true once and is never reset, which is what lets a single caller write
    // the owner without a lock.
    std::atomic<bool> genai_claimed_{false};
    std::atomic<bool> otel_recording_{true};
};

// Makes the gateway's metrics and registers them as the first block of `registry`.
std::shared_ptr<GatewayMetrics> register_gateway_metrics(telemetry::MetricsRegistry& registry);

// Counts one request of a provider's target under outcome "ok" or "error".
void record_keyed_outcome(GatewayMetrics& m, std::string_view provider, std::string_view target, bool success);
// Counts one request of a route variant under outcome "ok" or "error".
void record_variant_outcome(GatewayMetrics& m, std::string_view model, std::string_view variant, bool success);
// Adds a request's latency and time to first token to the model's histograms.
void record_keyed_histograms(GatewayMetrics& m, std::string_view provider, std::string_view model,
                             std::uint32_t latency_ms, std::uint32_t ttft_ms, std::uint32_t output_tokens);
// Counts one complexity-tier decision; `outcome` is "selected" or "fallback".
void record_route_decision(GatewayMetrics& m, std::string_view model, std::string_view tier,
                           std::string_view route, std::string_view outcome);

}  // namespace zarvex::gateway::metrics
