#include "core/config/server_records.hpp"

namespace zarvex::core::config {

const RecordDesc<ServerConfig>& ServerConfig::describe() {
    using R = ServerConfig;
    static const RecordDesc<R> d{"ServerConfig",
                                 {
                                     field<&R::host>("host"),
                                     field<&R::port>("port"),
                                     field<&R::key_pepper, void, secret>("key_pepper"),
                                     field<&R::metrics_path>("metrics_path"),
                                     field<&R::max_body_bytes, Usize>("max_body_bytes"),
                                     field<&R::require_auth>("require_auth"),
                                 }};
    return d;
}
ServerConfig default_server_config() { return {}; }
std::string default_metrics_path() { return "/metrics"; }
const RecordDesc<TlsConfig>& TlsConfig::describe() {
    static const RecordDesc<TlsConfig> d{"TlsConfig", {field<&TlsConfig::ca_bundles, PathList>("ca_bundles")}};
    return d;
}
TlsConfig default_tls_config() { return {}; }
TomlResult<TlsConfig> read_tls_config_toml(const TomlValue& v) { return read_toml<TlsConfig>(v); }
Result<TlsConfig> read_tls_config_json(json::PullReader& r) { return read_json<TlsConfig>(r); }
Result<void> tls_config_to_value(const TlsConfig& x, json::Value& root) {
    auto v = to_value(x);
    if (!v) return std::move(v).error();
    root["tls"] = std::move(*v);
    return {};
}
Result<void> write_tls_config_json(json::TextWriter& w, const TlsConfig& x) {
    // Checked first so that nothing is appended for a configuration that cannot be written.
    json::TextWriter probe;
    if (!RecordCodec<TlsConfig>::write_text(probe, x)) return CoreError::config(kInvalidPathText);
    w.key("tls");
    w.raw(probe.text());
    return {};
}

const RecordDesc<ClientConfig>& ClientConfig::describe() {
    using R = ClientConfig;
    static const RecordDesc<R> d{"ClientConfig",
                                 {
                                     field<&R::public_base_url>("public_base_url"),
                                     field<&R::forwarded_headers>("forwarded_headers"),
                                     field<&R::injected_headers>("injected_headers"),
                                     field<&R::request_id_header>("request_id_header"),
                                 }};
    return d;
}
ClientConfig default_client_config() { return {}; }
std::string default_request_id_header() { return "x-request-id"; }
const RecordDesc<RetryConfig>& RetryConfig::describe() {
    using R = RetryConfig;
    static const RecordDesc<R> d{"RetryConfig",
                                 {
                                     field<&R::max_retries>("max_retries"),
                                     field<&R::base_backoff_ms>("base_backoff_ms"),
                                     field<&R::max_backoff_ms>("max_backoff_ms"),
                                 }};
    return d;
}
RetryConfig default_retry_config() { return {}; }
const RecordDesc<CooldownConfig>& CooldownConfig::describe() {
    using R = CooldownConfig;
    static const RecordDesc<R> d{"CooldownConfig", {field<&R::base_secs>("base_secs"), field<&R::max_secs>("max_secs")}};
    return d;
}
CooldownConfig default_cooldown_config() { return {}; }
const RecordDesc<TimeoutConfig>& TimeoutConfig::describe() {
    using R = TimeoutConfig;
    static const RecordDesc<R> d{"TimeoutConfig",
                                 {field<&R::connect_secs>("connect_secs"), field<&R::request_secs>("request_secs")}};
    return d;
}
TimeoutConfig default_timeout_config() { return {}; }
const RecordDesc<BreakerConfig>& BreakerConfig::describe() {
    using R = BreakerConfig;
    static const RecordDesc<R> d{"BreakerConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::failure_threshold>("failure_threshold"),
                                     field<&R::open_secs>("open_secs"),
                                 }};
    return d;
}
BreakerConfig default_breaker_config() { return {}; }
const RecordDesc<CacheConfig>& CacheConfig::describe() {
    using R = CacheConfig;
    static const RecordDesc<R> d{"CacheConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::default_ttl_secs>("default_ttl_secs"),
                                     field<&R::namespace_>("namespace"),
                                     field<&R::max_entry_bytes>("max_entry_bytes"),
                                 }};
    return d;
}
CacheConfig default_cache_config() { return {}; }
std::string default_cache_namespace() { return "zarvex:cache"; }
const RecordDesc<SemanticCacheConfig>& SemanticCacheConfig::describe() {
    using R = SemanticCacheConfig;
    static const RecordDesc<R> d{"SemanticCacheConfig",
                                 {
                                     field<&R::provider, void, required>("provider"),
                                     field<&R::model, void, required>("model"),
                                     field<&R::threshold>("threshold"),
                                     field<&R::max_candidates, Usize>("max_candidates"),
                                 }};
    return d;
}
TomlResult<SemanticCacheConfig> read_semantic_cache_config_toml(const TomlValue& v) {
    return read_toml<SemanticCacheConfig>(v);
}
Result<std::optional<SemanticCacheConfig>> read_semantic_cache_config_json(json::PullReader& r) {
    return read_json<std::optional<SemanticCacheConfig>>(r);
}

const RecordDesc<RouteCache>& RouteCache::describe() {
    using R = RouteCache;
    static const RecordDesc<R> d{"RouteCache",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::ttl_secs>("ttl_secs"),
                                     field<&R::per_key>("per_key"),
                                     field<&R::semantic>("semantic"),
                                 }};
    return d;
}
TomlResult<RouteCache> read_route_cache_toml(const TomlValue& v) { return read_toml<RouteCache>(v); }
Result<std::optional<RouteCache>> read_route_cache_json(json::PullReader& r) {
    return read_json<std::optional<RouteCache>>(r);
}
void route_cache_to_value(const std::optional<RouteCache>& cache, json::Value& route) {
    json::Value v;
    (void)DefaultCodec<std::optional<RouteCache>>::type::to_value(cache, v);
    route["cache"] = std::move(v);
}
void write_route_cache_json(json::TextWriter& w, const std::optional<RouteCache>& cache) {
    w.key("cache");
    (void)DefaultCodec<std::optional<RouteCache>>::type::write_text(w, cache);
}

std::variant<QueueBackpressure, std::string> parse_queue_backpressure(std::string_view text) {
    return parse_enum_text<QueueBackpressure>(text);
}

const RecordDesc<QueueConfig>& QueueConfig::describe() {
    using R = QueueConfig;
    static const RecordDesc<R> d{"QueueConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::capacity, Usize>("capacity"),
                                     field<&R::workers, Usize>("workers"),
                                     field<&R::backpressure>("backpressure"),
                                     field<&R::block_timeout_ms>("block_timeout_ms"),
                                 }};
    return d;
}
QueueConfig default_queue_config() { return {}; }
const RecordDesc<HealthConfig>& HealthConfig::describe() {
    using R = HealthConfig;
    static const RecordDesc<R> d{"HealthConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::interval_secs>("interval_secs"),
                                     field<&R::timeout_secs>("timeout_secs"),
                                     field<&R::path>("path"),
                                     field<&R::probe_concurrency, Usize>("probe_concurrency"),
                                     field<&R::consecutive_failure_threshold>("consecutive_failure_threshold"),
                                     field<&R::recovery_success_threshold>("recovery_success_threshold"),
                                     field<&R::status_page_interval_secs>("status_page_interval_secs"),
                                 }};
    return d;
}
HealthConfig default_health_config() { return {}; }
std::string default_health_path() { return "/"; }
const RecordDesc<MetricsScrapeConfig>& MetricsScrapeConfig::describe() {
    using R = MetricsScrapeConfig;
    static const RecordDesc<R> d{"MetricsScrapeConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::interval_secs>("interval_secs"),
                                     field<&R::timeout_secs>("timeout_secs"),
                                     field<&R::path>("path"),
                                 }};
    return d;
}
MetricsScrapeConfig default_metrics_scrape_config() { return {}; }
std::vector<std::string> default_redact_fields() { return {"api_key", "authorization", "password", "secret", "token"}; }

const RecordDesc<PayloadCaptureConfig>& PayloadCaptureConfig::describe() {
    using R = PayloadCaptureConfig;
    static const RecordDesc<R> d{"PayloadCaptureConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::max_bytes, Usize>("max_bytes"),
                                     field<&R::redact_fields>("redact_fields"),
                                     field<&R::models>("models"),
                                     field<&R::virtual_key_ids>("virtual_key_ids"),
                                 }};
    return d;
}

const RecordDesc<LoggingConfig>& LoggingConfig::describe() {
    using R = LoggingConfig;
    static const RecordDesc<R> d{"LoggingConfig",
                                 {
                                     field<&R::clickhouse_url, void, url_userinfo>("clickhouse_url"),
                                     field<&R::batch_max, Usize>("batch_max"),
                                     field<&R::flush_ms>("flush_ms"),
                                     field<&R::queue_capacity, Usize>("queue_capacity"),
                                     field<&R::sample_rate>("sample_rate"),
                                     field<&R::payload_capture>("payload_capture"),
                                     field<&R::ui_events>("ui_events"),
                                 }};
    return d;
}
LoggingConfig default_logging_config() { return {}; }
const RecordDesc<UsageRecordingConfig>& UsageRecordingConfig::describe() {
    using R = UsageRecordingConfig;
    static const RecordDesc<R> d{"UsageRecordingConfig",
                                 {field<&R::queue_capacity, Usize>("queue_capacity"), field<&R::workers, Usize>("workers")}};
    return d;
}
UsageRecordingConfig default_usage_recording_config() { return {}; }
const RecordDesc<EgressPolicy>& EgressPolicy::describe() {
    using R = EgressPolicy;
    static const RecordDesc<R> d{"EgressPolicy",
                                 {
                                     field<&R::block_link_local>("block_link_local"),
                                     field<&R::block_loopback>("block_loopback"),
                                     field<&R::block_private>("block_private"),
                                     field<&R::allow_hosts>("allow_hosts"),
                                 }};
    return d;
}
EgressPolicy default_egress_policy() { return {}; }
const RecordDesc<ResponsesConfig>& ResponsesConfig::describe() {
    using R = ResponsesConfig;
    static const RecordDesc<R> d{"ResponsesConfig",
                                 {field<&R::registry_ttl_secs>("registry_ttl_secs"),
                                  field<&R::registry_max_entries, Usize>("registry_max_entries")}};
    return d;
}
ResponsesConfig default_responses_config() { return {}; }
const RecordDesc<RealtimeConfig>& RealtimeConfig::describe() {
    using R = RealtimeConfig;
    static const RecordDesc<R> d{"RealtimeConfig",
                                 {
                                     field<&R::max_connections>("max_connections"),
                                     field<&R::max_session_secs>("max_session_secs"),
                                     field<&R::idle_timeout_secs>("idle_timeout_secs"),
                                 }};
    return d;
}
RealtimeConfig default_realtime_config() { return {}; }
const RecordDesc<FeatureFlagsConfig>& FeatureFlagsConfig::describe() {
    using R = FeatureFlagsConfig;
    static const RecordDesc<R> d{"FeatureFlagsConfig",
                                 {
                                     field<&R::response_cache>("response_cache"),
                                     field<&R::cache_aware_routing>("cache_aware_routing"),
                                     field<&R::circuit_breaker>("circuit_breaker"),
                                     field<&R::active_health_checks>("active_health_checks"),
                                     field<&R::complexity_routing>("complexity_routing"),
                                     field<&R::guardrails>("guardrails"),
                                 }};
    return d;
}
FeatureFlagsConfig default_feature_flags_config() { return {}; }
}  // namespace zarvex::core::config
