/*
 * Holds the operational settings as plain value types whose member initialisers are the defaults.
 * Each record offers describe(), the table that links its members to configuration keys, and a
 * memberwise comparison, so two loaded configurations can be compared section by section. Records
 * nest by value or through an optional, as in LoggingConfig with its capture settings and
 * RouteCache with its semantic part. An optional member keeps "not given" apart from any real
 * value.
 */
#pragma once
// Records of the server and operational sections: server, tls, client, retry, cooldown,
// timeouts, breaker, cache (and a route's cache table), queue, health, metrics_scrape,
// logging (with payload capture), usage_recording, egress, responses, realtime and
// feature_flags. A missing key, a missing section and the default record are identical.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/codec.hpp"

namespace zarvex::core::config {

struct ServerConfig {
    std::string host = "0.0.0.0";
    // Sixteen bits limit the value to 0 through 65535.
    std::uint16_t port = 4000;
    std::optional<std::string> key_pepper;  // credential
    std::string metrics_path = "/metrics";
    // 32 MiB: 32 * 1024 * 1024 = 33554432.
    std::uint64_t max_body_bytes = 33554432;
    // Three states: unset, true and false. Code that reads it must handle the empty case instead
    // of taking it for false.
    std::optional<bool> require_auth;

    static const RecordDesc<ServerConfig>& describe();
    // Compares all members in order, so a new member takes part without further work, provided its
    // type has an operator== of its own.
    bool operator==(const ServerConfig&) const = default;
};

struct TlsConfig {
    std::vector<std::string> ca_bundles;

    static const RecordDesc<TlsConfig>& describe();
    bool operator==(const TlsConfig&) const = default;
};

struct ClientConfig {
    std::optional<std::string> public_base_url;
    std::vector<std::string> forwarded_headers;
    std::map<std::string, std::string> injected_headers;  // ordered by name bytes
    std::string request_id_header = "x-request-id";

    static const RecordDesc<ClientConfig>& describe();
    bool operator==(const ClientConfig&) const = default;
};
// Gives the same value as a default-constructed ClientConfig.
ClientConfig default_client_config();

struct RetryConfig {
    std::uint32_t max_retries = 2;
    std::uint64_t base_backoff_ms = 100;
    std::uint64_t max_backoff_ms = 2000;

    static const RecordDesc<RetryConfig>& describe();
    bool operator==(const RetryConfig&) const = default;
};

struct CooldownConfig {
    std::uint64_t base_secs = 5;
    // 300 seconds is five minutes, 60 times the base of 5.
    std::uint64_t max_secs = 300;

    static const RecordDesc<CooldownConfig>& describe();
    bool operator==(const CooldownConfig&) const = default;
};

struct TimeoutConfig {
    std::uint64_t connect_secs = 10;
    std::uint64_t request_secs = 60;

    static const RecordDesc<TimeoutConfig>& describe();
    bool operator==(const TimeoutConfig&) const = default;
};

struct BreakerConfig {
    bool enabled = false;
    std::uint32_t failure_threshold = 5;
    std::uint64_t open_secs = 30;

    static const RecordDesc<BreakerConfig>& describe();
    bool operator==(const BreakerConfig&) const = default;
};

struct CacheConfig {
    bool enabled = false;
    std::uint64_t default_ttl_secs = 60;
    std::string namespace_ = "zarvex:cache";  // key `namespace`
    // 1 MiB, 1024 * 1024 bytes, well below the 32 MiB default for a request body in ServerConfig.
    std::uint64_t max_entry_bytes = 1048576;

    static const RecordDesc<CacheConfig>& describe();
    bool operator==(const CacheConfig&) const = default;
};

struct SemanticCacheConfig {
    std::string provider;  // required
    std::string model;     // required
    // Stored as float, so 0.92f is not exactly equal to the double 0.92. Compare it with float
    // values.
    float threshold = 0.92f;
    std::uint64_t max_candidates = 256;

    static const RecordDesc<SemanticCacheConfig>& describe();
    bool operator==(const SemanticCacheConfig&) const = default;
};

struct RouteCache {
    // On by default, unlike CacheConfig::enabled. An empty cache table on a route therefore yields
    // an enabled record, while a route without the table has an empty optional.
    bool enabled = true;
    // Empty means the route names no lifetime of its own, which differs from a lifetime of 0.
    std::optional<std::uint64_t> ttl_secs;
    bool per_key = false;
    std::optional<SemanticCacheConfig> semantic;

    static const RecordDesc<RouteCache>& describe();
    bool operator==(const RouteCache&) const = default;
};

enum class QueueBackpressure { Drop, Block, Error };
template <>
struct EnumTraits<QueueBackpressure> {
    // The texts stand in the order of the enumerators: Block has the value 1 and texts[1] is
    // "block". Add or move an enumerator and its text together, and adjust the array size.
    static constexpr std::array<std::string_view, 3> texts{"drop", "block", "error"};
};

struct QueueConfig {
    bool enabled = true;
    std::uint64_t capacity = 256;
    std::uint64_t workers = 8;
    // A default queue has room for 256 entries, 8 workers and the Error choice.
    QueueBackpressure backpressure = QueueBackpressure::Error;
    std::uint64_t block_timeout_ms = 1000;

    static const RecordDesc<QueueConfig>& describe();
    bool operator==(const QueueConfig&) const = default;
};

struct HealthConfig {
    bool enabled = false;
    std::uint64_t interval_secs = 10;
    std::uint64_t timeout_secs = 2;
    std::string path = "/";
    std::uint64_t probe_concurrency = 2;
    std::uint32_t consecutive_failure_threshold = 3;
    std::uint32_t recovery_success_threshold = 2;
    std::uint64_t status_page_interval_secs = 60;

    static const RecordDesc<HealthConfig>& describe();
    bool operator==(const HealthConfig&) const = default;
};

struct MetricsScrapeConfig {
    bool enabled = false;
    std::uint64_t interval_secs = 5;
    std::uint64_t timeout_secs = 2;
    std::string path = "/metrics";

    static const RecordDesc<MetricsScrapeConfig>& describe();
    bool operator==(const MetricsScrapeConfig&) const = default;
};

// Must be declared before PayloadCaptureConfig, whose member initialiser calls it.
std::vector<std::string> default_redact_fields();

struct PayloadCaptureConfig {
    bool enabled = false;
    // 32 KiB, 32 * 1024 bytes.
    std::uint64_t max_bytes = 32768;
    std::vector<std::string> redact_fields = default_redact_fields();
    std::vector<std::string> models;
    std::vector<std::string> virtual_key_ids;

    static const RecordDesc<PayloadCaptureConfig>& describe();
    bool operator==(const PayloadCaptureConfig&) const = default;
};

struct LoggingConfig {
    std::optional<std::string> clickhouse_url;  // user information redacted in the management text
    std::uint64_t batch_max = 1000;
    std::uint64_t flush_ms = 1000;
    std::uint64_t queue_capacity = 10000;
    // A double, so the comparison below follows floating-point rules: a NaN here would make a
    // record unequal even to itself.
    double sample_rate = 1.0;
    PayloadCaptureConfig payload_capture;
    bool ui_events = true;

    static const RecordDesc<LoggingConfig>& describe();
    bool operator==(const LoggingConfig&) const = default;
};

struct UsageRecordingConfig {
    std::uint64_t queue_capacity = 10000;
    std::uint64_t workers = 4;

    static const RecordDesc<UsageRecordingConfig>& describe();
    bool operator==(const UsageRecordingConfig&) const = default;
};

struct EgressPolicy {
    // The only one of the three block switches that starts as true.
    bool block_link_local = true;
    bool block_loopback = false;
    bool block_private = false;
    std::vector<std::string> allow_hosts;

    static const RecordDesc<EgressPolicy>& describe();
    bool operator==(const EgressPolicy&) const = default;
};
EgressPolicy default_egress_policy();

struct ResponsesConfig {
    // 86400 seconds is 24 hours.
    std::uint64_t registry_ttl_secs = 86400;
    std::uint64_t registry_max_entries = 100000;

    static const RecordDesc<ResponsesConfig>& describe();
    bool operator==(const ResponsesConfig&) const = default;
};

struct RealtimeConfig {
    std::uint64_t max_connections = 1000;
    // One hour; the idle limit of 300 seconds is five minutes.
    std::uint64_t max_session_secs = 3600;
    std::uint64_t idle_timeout_secs = 300;

    static const RecordDesc<RealtimeConfig>& describe();
    bool operator==(const RealtimeConfig&) const = default;
};

// All flags start as true, so a configuration has to name a feature to turn its flag off.
struct FeatureFlagsConfig {
    bool response_cache = true;
    bool cache_aware_routing = true;
    bool circuit_breaker = true;
    bool active_health_checks = true;
    bool complexity_routing = true;
    bool guardrails = true;

    static const RecordDesc<FeatureFlagsConfig>& describe();
    bool operator==(const FeatureFlagsConfig&) const = default;
};

}  // namespace zarvex::core::config
