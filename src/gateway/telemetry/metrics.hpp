#pragma once
// The gateway's metrics registry and its Prometheus text page.
//
// Plain counters and gauges are atomics indexed by an enum, so the request path raises them
// with one atomic addition. Labelled series live in four sharded families: per-target
// outcomes, per-variant outcomes, per-model latency histograms and complexity-route
// decisions. `snapshot` turns everything into `MetricSample`s; `render_prometheus` writes
// samples as the text exposition format (version 0.0.4).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/telemetry/labelled_family.hpp"

namespace zarvex::gateway::telemetry {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

// Unlabelled counters: enum member, metric name, help text.
#define ZARVEX_TELEMETRY_COUNTERS(X)                                                                    \
    X(requests_total, "zarvex_requests_total", "total proxied requests")                                \
    X(auth_failures_total, "zarvex_auth_failures_total", "requests rejected due to auth")               \
    X(client_disconnects_total, "zarvex_client_disconnects_total",                                      \
      "requests whose client disconnected before the response completed")                              \
    X(budget_blocks_total, "zarvex_budget_blocks_total", "requests rejected due to an exhausted budget") \
    X(rate_limit_blocks_total, "zarvex_rate_limit_blocks_total",                                        \
      "requests rejected due to an exhausted rate limit")                                               \
    X(unpriced_blocks_total, "zarvex_unpriced_blocks_total",                                            \
      "requests refused because the model has no price (unpriced policy = block)")                     \
    X(unpriced_served_total, "zarvex_unpriced_served_total",                                            \
      "requests served against a model with no price row")                                             \
    X(usage_records_dropped_total, "zarvex_usage_records_dropped_total",                                \
      "budget/rate-limit usage records dropped because the recording queue was full")                  \
    X(provider_queue_rejections_total, "zarvex_provider_queue_rejections_total",                        \
      "requests rejected because a provider queue was full or unavailable")                            \
    X(provider_queue_timeouts_total, "zarvex_provider_queue_timeouts_total",                            \
      "requests that timed out waiting for a provider queue slot")                                     \
    X(retries_total, "zarvex_retries_total", "upstream attempts retried after a transient failure")     \
    X(cooldowns_tripped_total, "zarvex_cooldowns_tripped_total",                                        \
      "targets parked on a cooldown after a transient failure")                                        \
    X(key_cooldowns_tripped_total, "zarvex_key_cooldowns_tripped_total",                                \
      "api keys parked on a cooldown after a key-level failure")                                       \
    X(breaker_opened_total, "zarvex_breaker_opened_total",                                              \
      "targets tripped open by the circuit breaker after sustained failures")                          \
    X(breaker_closed_total, "zarvex_breaker_closed_total",                                              \
      "targets closed by the circuit breaker after a successful half-open probe")                      \
    X(upstream_errors_total, "zarvex_upstream_errors_total",                                            \
      "requests answered with an error because no upstream attempt succeeded")                         \
    X(cache_hits_total, "zarvex_cache_hits_total", "requests served from the response cache")           \
    X(cache_misses_total, "zarvex_cache_misses_total",                                                  \
      "cache-eligible requests not found in the response cache")                                       \
    X(cache_stores_total, "zarvex_cache_stores_total",                                                  \
      "successful responses written into the response cache")                                          \
    X(cache_too_large_total, "zarvex_cache_too_large_total",                                            \
      "cacheable responses skipped for exceeding cache.max_entry_bytes")                               \
    X(semantic_cache_hits_total, "zarvex_semantic_cache_hits_total", "responses served from semantic cache") \
    X(semantic_cache_misses_total, "zarvex_semantic_cache_misses_total",                                \
      "semantic cache lookups below the similarity threshold")                                         \
    X(semantic_cache_stores_total, "zarvex_semantic_cache_stores_total",                                \
      "responses stored in semantic cache indexes")                                                    \
    X(guardrail_blocks_total, "zarvex_guardrail_blocks_total",                                          \
      "requests rejected by a built-in guardrail block rule")                                          \
    X(guardrail_redactions_total, "zarvex_guardrail_redactions_total",                                  \
      "guardrail redactions applied to request content")                                               \
    X(guardrail_output_blocks_total, "zarvex_guardrail_output_blocks_total",                            \
      "responses withheld by a post-call guardrail block rule")                                        \
    X(guardrail_output_redactions_total, "zarvex_guardrail_output_redactions_total",                    \
      "guardrail redactions applied to response content")                                              \
    X(guardrail_stream_rejections_total, "zarvex_guardrail_stream_rejections_total",                    \
      "streamed requests refused because the route has post-call rules")                               \
    X(prompt_template_decorations_total, "zarvex_prompt_template_decorations_total",                    \
      "decorator messages injected by prompt templates at admission")                                  \
    X(prompt_template_rejections_total, "zarvex_prompt_template_rejections_total",                      \
      "requests rejected for invalid prompt-template variables")                                       \
    X(guardrail_webhook_blocks_total, "zarvex_guardrail_webhook_blocks_total",                          \
      "requests rejected by the custom guardrail webhook")                                             \
    X(guardrail_webhook_transforms_total, "zarvex_guardrail_webhook_transforms_total",                  \
      "request bodies transformed by the custom guardrail webhook")                                    \
    X(guardrail_webhook_errors_total, "zarvex_guardrail_webhook_errors_total",                          \
      "custom-guardrail-webhook calls that failed transport")                                          \
    X(pii_entities_redacted_total, "zarvex_pii_entities_redacted_total",                                \
      "entities replaced with placeholders by the external PII sanitizer")                             \
    X(pii_sanitizer_errors_total, "zarvex_pii_sanitizer_errors_total",                                  \
      "PII sanitizer calls that failed transport")                                                     \
    X(pii_sanitizer_blocks_total, "zarvex_pii_sanitizer_blocks_total",                                  \
      "requests rejected because the PII sanitizer was unavailable and the deployment is fail-closed") \
    X(pii_restorations_total, "zarvex_pii_restorations_total",                                          \
      "responses whose PII placeholders were restored to plaintext")                                   \
    X(pii_stream_rejections_total, "zarvex_pii_stream_rejections_total",                                \
      "streamed requests refused because the PII sanitizer's response leg is active")                  \
    X(pii_restore_errors_total, "zarvex_pii_restore_errors_total", "PII restore calls that failed")     \
    X(plugin_blocks_total, "zarvex_plugin_blocks_total", "requests rejected by a webhook plugin instance") \
    X(plugin_transforms_total, "zarvex_plugin_transforms_total",                                        \
      "request/response bodies transformed by a webhook plugin instance")                              \
    X(plugin_errors_total, "zarvex_plugin_errors_total", "webhook plugin calls that failed transport")  \
    X(kv_events_total, "zarvex_kv_events_total", "validated vLLM KV events consumed")                   \
    X(kv_events_malformed_total, "zarvex_kv_events_malformed_total",                                    \
      "malformed vLLM KV event batches ignored")                                                       \
    X(kv_event_stream_failures_total, "zarvex_kv_event_stream_failures_total",                          \
      "vLLM KV event stream disconnects and connection failures")                                      \
    X(kv_cache_decisions_total, "zarvex_kv_cache_decisions_total",                                      \
      "routing decisions using fresh exact KV residency")                                              \
    X(lmcache_refreshes_total, "zarvex_lmcache_refreshes_total", "successful LMCache controller refreshes") \
    X(lmcache_refresh_failures_total, "zarvex_lmcache_refresh_failures_total",                          \
      "failed or malformed LMCache controller refreshes")                                              \
    X(lmcache_decisions_total, "zarvex_lmcache_decisions_total",                                        \
      "routing decisions using fresh LMCache signals")                                                 \
    X(metrics_scrapes_total, "zarvex_metrics_scrapes_total", "upstream /metrics scrape sweeps completed") \
    X(health_events_written_total, "zarvex_health_events_written_total",                                \
      "provider-health-event rows written to clickhouse")                                              \
    X(health_events_dropped_total, "zarvex_health_events_dropped_total",                                \
      "provider-health-event rows dropped (queue full or write failed)")                               \
    X(health_down_total, "zarvex_health_down_total",                                                    \
      "providers marked unhealthy by an active health probe")                                          \
    X(health_recovered_total, "zarvex_health_recovered_total",                                          \
      "providers restored to healthy by an active health probe")                                       \
    X(status_page_degraded_total, "zarvex_status_page_degraded_total",                                  \
      "status-page polls that saw a non-operational provider (secondary signal)")                      \
    X(config_reloads_total, "zarvex_config_reloads_total", "successful config hot-reloads applied")     \
    X(logs_dropped_total, "zarvex_logs_dropped_total",                                                  \
      "request-log and payload rows dropped (queue full or write failed)")

// Unlabelled gauges: enum member, metric name, help text.
#define ZARVEX_TELEMETRY_GAUGES(X)                                                                      \
    X(config_version, "zarvex_config_version", "config version applied to the live snapshot")          \
    X(breaker_entries, "zarvex_breaker_entries",                                                        \
      "per-target circuit-breaker entries held, measured at the last config reload")                   \
    X(inflight_requests, "zarvex_inflight_requests", "requests currently in flight to upstream targets") \
    X(usage_records_queued, "zarvex_usage_records_queued",                                              \
      "usage records waiting to be written to the counter store")

enum class Counter : std::size_t {
#define ZARVEX_X(member, name, help) member,
    ZARVEX_TELEMETRY_COUNTERS(ZARVEX_X)
#undef ZARVEX_X
        count_
};

enum class Gauge : std::size_t {
#define ZARVEX_X(member, name, help) member,
    ZARVEX_TELEMETRY_GAUGES(ZARVEX_X)
#undef ZARVEX_X
        count_
};

inline constexpr std::size_t kCounterCount = static_cast<std::size_t>(Counter::count_);
inline constexpr std::size_t kGaugeCount = static_cast<std::size_t>(Gauge::count_);

std::string_view counter_name(Counter c);
std::string_view counter_help(Counter c);
std::string_view gauge_name(Gauge g);
std::string_view gauge_help(Gauge g);

// Labelled families.
inline constexpr std::string_view kTargetRequestsName = "zarvex_target_requests_total";
inline constexpr std::string_view kTargetRequestsHelp = "proxied requests per upstream target by outcome";
inline constexpr std::string_view kVariantRequestsName = "zarvex_variant_requests_total";
inline constexpr std::string_view kVariantRequestsHelp = "proxied requests per route variant by outcome";
inline constexpr std::string_view kComplexityRouteName = "zarvex_complexity_route_requests_total";
inline constexpr std::string_view kComplexityRouteHelp =
    "requests routed by a complexity tier, by the route in force and outcome";
inline constexpr std::string_view kLatencyName = "zarvex_request_latency_ms";
inline constexpr std::string_view kLatencyHelp = "request latency in milliseconds, per model";
inline constexpr std::string_view kTtftName = "zarvex_request_ttft_ms";
inline constexpr std::string_view kTtftHelp = "time to first token in milliseconds, per model";

// Upper bounds of the per-model latency histograms, in milliseconds.
inline constexpr std::array<std::uint32_t, 13> kLatencyBucketsMs = {1,   2,   5,    10,   25,   50,  100,
                                                                     250, 500, 1000, 2500, 5000, 10000};

enum class MetricKind { counter, gauge, histogram };

// One series of the snapshot. Counters and gauges carry `value`; histograms carry the
// cumulative `buckets` (upper bound, observations at or below it), `sum` and `count`.
struct MetricSample {
    MetricKind kind = MetricKind::counter;
    std::string name;
    std::string help;
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
    std::vector<std::pair<double, std::uint64_t>> buckets;
    double sum = 0;
    std::uint64_t count = 0;
};

// A histogram over kLatencyBucketsMs: each bucket counts the observations whose first bound
// not below them is that bucket; a value above the last bound counts in sum and count only.
struct LatencyHistogram {
    std::array<std::atomic<std::uint64_t>, kLatencyBucketsMs.size()> buckets{};
    std::atomic<std::uint64_t> sum{0};
    std::atomic<std::uint64_t> count{0};

    void observe(std::uint32_t ms);
};

struct ModelHistograms {
    LatencyHistogram latency;
    LatencyHistogram ttft;
};

// Receives the GenAI client measurements (seconds) once a metric exporter is set up.
class GenAiRecorder {
public:
    virtual ~GenAiRecorder() = default;
    // `time_per_output_token_s` is present when the response had more than one output token.
    virtual void record(std::string_view provider, std::string_view model, double latency_s, double ttft_s,
                        std::optional<double> time_per_output_token_s) = 0;
};

class MetricsRegistry {
public:
    MetricsRegistry() = default;
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    void inc(Counter c) { add(c, 1); }
    void add(Counter c, std::uint64_t n) {
        counters_[static_cast<std::size_t>(c)].fetch_add(n, std::memory_order_relaxed);
    }
    std::uint64_t get(Counter c) const {
        return counters_[static_cast<std::size_t>(c)].load(std::memory_order_relaxed);
    }
    void set(Gauge g, std::uint64_t v) { gauges_[static_cast<std::size_t>(g)].store(v, std::memory_order_relaxed); }
    std::uint64_t get(Gauge g) const { return gauges_[static_cast<std::size_t>(g)].load(std::memory_order_relaxed); }

    LabelledFamily<std::atomic<std::uint64_t>, 3>& target_requests() { return target_requests_; }
    LabelledFamily<std::atomic<std::uint64_t>, 3>& variant_requests() { return variant_requests_; }
    LabelledFamily<std::atomic<std::uint64_t>, 4>& complexity_routes() { return complexity_routes_; }
    LabelledFamily<ModelHistograms, 1>& model_histograms() { return model_histograms_; }

    // The once-cell for GenAI measurements: the first call wins; later calls return false.
    bool set_genai_recorder(std::shared_ptr<GenAiRecorder> recorder);
    GenAiRecorder* genai_recorder() const { return genai_recorder_.load(std::memory_order_acquire); }
    // Switches the GenAI measurements off (or on again); on by default.
    void set_otel_recording(bool on) { otel_recording_.store(on, std::memory_order_relaxed); }
    bool otel_recording() const { return otel_recording_.load(std::memory_order_relaxed); }

    // Every metric of the registry: the counters and gauges in declaration order, then the
    // labelled families (series sorted by label values).
    std::vector<MetricSample> snapshot() const;

private:
    std::array<std::atomic<std::uint64_t>, kCounterCount> counters_{};
    std::array<std::atomic<std::uint64_t>, kGaugeCount> gauges_{};
    LabelledFamily<std::atomic<std::uint64_t>, 3> target_requests_;
    LabelledFamily<std::atomic<std::uint64_t>, 3> variant_requests_;
    LabelledFamily<std::atomic<std::uint64_t>, 4> complexity_routes_;
    LabelledFamily<ModelHistograms, 1> model_histograms_;
    std::atomic<GenAiRecorder*> genai_recorder_{nullptr};
    std::shared_ptr<GenAiRecorder> genai_owner_;
    std::atomic<bool> genai_claimed_{false};
    std::atomic<bool> otel_recording_{true};
};

// Counts one request of a provider's target under outcome "ok" or "error".
void record_keyed_outcome(MetricsRegistry& m, std::string_view provider, std::string_view target, bool success);
// Counts one request of a route variant under outcome "ok" or "error".
void record_variant_outcome(MetricsRegistry& m, std::string_view model, std::string_view variant, bool success);
// Adds a request's latency and time to first token to the model's histograms.
void record_keyed_histograms(MetricsRegistry& m, std::string_view provider, std::string_view model,
                             std::uint32_t latency_ms, std::uint32_t ttft_ms, std::uint32_t output_tokens);
// Counts one complexity-tier decision; `outcome` is "selected" or "fallback".
void record_route_decision(MetricsRegistry& m, std::string_view model, std::string_view tier,
                           std::string_view route, std::string_view outcome);

// ---- Prometheus text ----

// Writes samples as text exposition: one HELP and TYPE group per metric name (samples of a
// name that appears apart are gathered under its first group), label values escaped.
void append_prometheus(std::string& out, const std::vector<MetricSample>& samples);
std::string render_prometheus(const std::vector<MetricSample>& samples);

// Sample value text: integers without a fraction, other numbers in shortest form, "NaN",
// "+Inf", "-Inf".
std::string format_sample_value(double v);

// One inference engine's gauges from the engine-metrics scraper.
struct EngineGaugeRow {
    std::string provider;
    double queue_depth = 0;
    double running_requests = 0;
    std::optional<double> kv_cache_utilization;
    std::optional<double> generation_throughput;
    bool scrape_up = false;
};
// The five upstream-engine gauges, one group per gauge, providers in the given order;
// nothing at all when `rows` is empty.
std::vector<MetricSample> upstream_gauge_samples(const std::vector<EngineGaugeRow>& rows);

// One cache-telemetry signal: its provider, source ("vllm" or "lmcache") and age.
struct CacheTelemetryRow {
    std::string provider;
    std::string source;
    std::uint64_t age_seconds = 0;
};
// Whole seconds from `stored_ms` to `now_ms`, 0 when the stored time is later.
std::uint64_t telemetry_age_seconds(std::uint64_t now_ms, std::uint64_t stored_ms);
std::vector<MetricSample> cache_telemetry_samples(const std::vector<CacheTelemetryRow>& rows);

// The upstream client pool's process-wide connection counters.
struct UpstreamConnectionCounts {
    std::uint64_t established = 0;
    std::uint64_t failed = 0;
};

// One egress-proxy member of the upstream pool.
struct EgressProxyRow {
    std::string label;
    std::uint64_t successes = 0;
    std::uint64_t failures = 0;
    bool quarantined = false;
};
// `zarvex_upstream_connections_total`, `zarvex_upstream_connect_errors_total`, then per
// member `zarvex_egress_proxy_requests_total` (labels proxy, outcome "ok"/"error") and
// `zarvex_egress_proxy_quarantined` (1 or 0); no member series without members.
std::vector<MetricSample> egress_samples(const std::optional<UpstreamConnectionCounts>& connections,
                                         const std::vector<EgressProxyRow>& proxies);

// What the metrics page shows beside the registry, each block produced by its owner.
struct MetricsPageBlocks {
    std::vector<EngineGaugeRow> upstream_engines;
    std::optional<UpstreamConnectionCounts> upstream_connections;
    std::vector<EgressProxyRow> egress_proxies;
    std::vector<CacheTelemetryRow> cache_telemetry;
    std::vector<MetricSample> adaptive_routing;  // written by the routing strategies
};

// The page: the registry's metrics, then the upstream-engine, egress-proxy, cache-telemetry
// and adaptive-routing blocks.
std::string render_metrics_page(const MetricsRegistry& m, const MetricsPageBlocks& blocks);

}  // namespace zarvex::gateway::telemetry
