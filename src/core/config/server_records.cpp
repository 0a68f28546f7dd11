/*
 * Supplies the key tables of the server and operational sections, plus a few functions that
 * produce default values. A table pairs each configuration key with a struct member and, where
 * needed, a codec or a flag such as required or secret. The tables are built on first use and
 * shared by all later callers, so they hold no per-request state. Default values are not repeated
 * here: they come from the member initialisers of the records.
 */
#include "core/config/server_records.hpp"

namespace zarvex::core::config {

// To add a setting, give the struct a member with an initialiser and list it here; a member left
// out of the table has no key through which the codecs could reach it.
const RecordDesc<ServerConfig>& ServerConfig::describe() {
    using R = ServerConfig;
    // The secret flag marks key_pepper as a credential, so keep it when editing this entry. Usize
    // is named for max_body_bytes, whereas port has no codec named and is handled according to its
    // own 16-bit type.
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
const RecordDesc<TlsConfig>& TlsConfig::describe() {
    // PathList is named because the entries are paths; without it the member would be treated like
    // any other list of strings, such as forwarded_headers in ClientConfig.
    static const RecordDesc<TlsConfig> d{"TlsConfig", {field<&TlsConfig::ca_bundles, PathList>("ca_bundles")}};
    return d;
}

const RecordDesc<ClientConfig>& ClientConfig::describe() {
    using R = ClientConfig;
    // injected_headers is a map, so a header name can occur once in it, while forwarded_headers is
    // a plain list that keeps its order and any duplicates.
    static const RecordDesc<R> d{"ClientConfig",
                                 {
                                     field<&R::public_base_url>("public_base_url"),
                                     field<&R::forwarded_headers>("forwarded_headers"),
                                     field<&R::injected_headers>("injected_headers"),
                                     field<&R::request_id_header>("request_id_header"),
                                 }};
    return d;
}
// The empty braces apply the member initialisers: no public base URL, no forwarded or injected
// headers, and "x-request-id" as the request id header. The result is returned by value, so a
// caller can change its own copy freely.
ClientConfig default_client_config() { return {}; }
const RecordDesc<RetryConfig>& RetryConfig::describe() {
    using R = RetryConfig;
    // The keys are independent of each other. A section that gives only base_backoff_ms = 500
    // still has max_retries 2 and max_backoff_ms 2000 from the initialisers.
    static const RecordDesc<R> d{"RetryConfig",
                                 {
                                     field<&R::max_retries>("max_retries"),
                                     field<&R::base_backoff_ms>("base_backoff_ms"),
                                     field<&R::max_backoff_ms>("max_backoff_ms"),
                                 }};
    return d;
}
const RecordDesc<CooldownConfig>& CooldownConfig::describe() {
    using R = CooldownConfig;
    // Both values are in seconds, unlike the backoff of RetryConfig, which is in milliseconds. The
    // suffix of the key is what tells the units apart.
    static const RecordDesc<R> d{"CooldownConfig", {field<&R::base_secs>("base_secs"), field<&R::max_secs>("max_secs")}};
    return d;
}
const RecordDesc<TimeoutConfig>& TimeoutConfig::describe() {
    using R = TimeoutConfig;
    // Giving only connect_secs = 3 leaves request_secs at 60, since each key falls back on its
    // own.
    static const RecordDesc<R> d{"TimeoutConfig",
                                 {field<&R::connect_secs>("connect_secs"), field<&R::request_secs>("request_secs")}};
    return d;
}
const RecordDesc<BreakerConfig>& BreakerConfig::describe() {
    using R = BreakerConfig;
    // Setting the threshold or the open time does not switch the breaker on: enabled is a key of
    // its own and starts as false.
    static const RecordDesc<R> d{"BreakerConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::failure_threshold>("failure_threshold"),
                                     field<&R::open_secs>("open_secs"),
                                 }};
    return d;
}
const RecordDesc<CacheConfig>& CacheConfig::describe() {
    using R = CacheConfig;
    // namespace is a C++ keyword, hence the underscore on the member but not on the key. Renaming
    // the string would make existing configuration files lose their setting.
    static const RecordDesc<R> d{"CacheConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::default_ttl_secs>("default_ttl_secs"),
                                     field<&R::namespace_>("namespace"),
                                     field<&R::max_entry_bytes>("max_entry_bytes"),
                                 }};
    return d;
}
const RecordDesc<SemanticCacheConfig>& SemanticCacheConfig::describe() {
    using R = SemanticCacheConfig;
    // The struct starts with empty provider and model strings, and the required flags are what
    // make a reader ask for both. This matters only once a semantic table is present, because
    // RouteCache holds this record in an optional.
    static const RecordDesc<R> d{"SemanticCacheConfig",
                                 {
                                     field<&R::provider, void, required>("provider"),
                                     field<&R::model, void, required>("model"),
                                     field<&R::threshold>("threshold"),
                                     field<&R::max_candidates, Usize>("max_candidates"),
                                 }};
    return d;
}

const RecordDesc<RouteCache>& RouteCache::describe() {
    using R = RouteCache;
    // The semantic entry brings in the table of SemanticCacheConfig, so its required keys apply
    // inside that nested object and not to the route cache itself.
    static const RecordDesc<R> d{"RouteCache",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::ttl_secs>("ttl_secs"),
                                     field<&R::per_key>("per_key"),
                                     field<&R::semantic>("semantic"),
                                 }};
    return d;
}

const RecordDesc<QueueConfig>& QueueConfig::describe() {
    using R = QueueConfig;
    // backpressure is an enum, and its accepted spellings are the lower-case texts in
    // EnumTraits<QueueBackpressure>, for example "block" for QueueBackpressure::Block.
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
const RecordDesc<HealthConfig>& HealthConfig::describe() {
    using R = HealthConfig;
    // Two intervals live side by side: interval_secs, 10 by default, and
    // status_page_interval_secs, 60 by default. Changing one leaves the other as it was.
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
const RecordDesc<MetricsScrapeConfig>& MetricsScrapeConfig::describe() {
    using R = MetricsScrapeConfig;
    // The path key exists in HealthConfig too, with a different default: "/metrics" here and "/"
    // there.
    static const RecordDesc<R> d{"MetricsScrapeConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::interval_secs>("interval_secs"),
                                     field<&R::timeout_secs>("timeout_secs"),
                                     field<&R::path>("path"),
                                 }};
    return d;
}
// Builds a new vector on each call, so every capture record owns its list and can edit it without
// affecting others. The names are in lower case.
std::vector<std::string> default_redact_fields() { return {"api_key", "authorization", "password", "secret", "token"}; }

const RecordDesc<PayloadCaptureConfig>& PayloadCaptureConfig::describe() {
    using R = PayloadCaptureConfig;
    // redact_fields begins with the five names from default_redact_fields(), while models and
    // virtual_key_ids begin empty.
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
    // url_userinfo is a narrower mark than secret: it concerns the user information inside the
    // URL, not the whole value. Keep it on any URL that may carry a login. payload_capture is a
    // nested record with its own keys, so its enabled flag is separate from the logging settings
    // around it.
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
const RecordDesc<UsageRecordingConfig>& UsageRecordingConfig::describe() {
    using R = UsageRecordingConfig;
    // queue_capacity appears in LoggingConfig as well, with the same default of 10000, but the two
    // are separate members and are set separately.
    static const RecordDesc<R> d{"UsageRecordingConfig",
                                 {field<&R::queue_capacity, Usize>("queue_capacity"), field<&R::workers, Usize>("workers")}};
    return d;
}
const RecordDesc<EgressPolicy>& EgressPolicy::describe() {
    using R = EgressPolicy;
    // The three block switches are independent, so turning on block_private does not turn on
    // block_loopback.
    static const RecordDesc<R> d{"EgressPolicy",
                                 {
                                     field<&R::block_link_local>("block_link_local"),
                                     field<&R::block_loopback>("block_loopback"),
                                     field<&R::block_private>("block_private"),
                                     field<&R::allow_hosts>("allow_hosts"),
                                 }};
    return d;
}
// Yields the policy of an absent section: link-local blocked, loopback and private ranges not
// blocked, and an empty allow_hosts.
EgressPolicy default_egress_policy() { return {}; }
const RecordDesc<ResponsesConfig>& ResponsesConfig::describe() {
    using R = ResponsesConfig;
    // The lifetime has no codec named, while the entry count uses Usize, the same split as between
    // flush_ms and batch_max in LoggingConfig.
    static const RecordDesc<R> d{"ResponsesConfig",
                                 {field<&R::registry_ttl_secs>("registry_ttl_secs"),
                                  field<&R::registry_max_entries, Usize>("registry_max_entries")}};
    return d;
}
const RecordDesc<RealtimeConfig>& RealtimeConfig::describe() {
    using R = RealtimeConfig;
    // max_connections names no codec, although it is a count like the Usize fields elsewhere.
    static const RecordDesc<R> d{"RealtimeConfig",
                                 {
                                     field<&R::max_connections>("max_connections"),
                                     field<&R::max_session_secs>("max_session_secs"),
                                     field<&R::idle_timeout_secs>("idle_timeout_secs"),
                                 }};
    return d;
}
const RecordDesc<FeatureFlagsConfig>& FeatureFlagsConfig::describe() {
    using R = FeatureFlagsConfig;
    // These switches are separate from the enabled members of the section records. By default
    // circuit_breaker is true here while BreakerConfig::enabled is false.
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
}  // namespace zarvex::core::config
