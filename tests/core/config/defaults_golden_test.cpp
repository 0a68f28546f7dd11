// The management-API text of every default section, in the root's key order.

#include <gtest/gtest.h>

#include "core/config/access_records.hpp"
#include "core/config/server_records.hpp"
#include "record_test_util.hpp"

namespace zarvex::core::config {
namespace {

// One writer gathers all sections, and the result is compared as a single string. The order of the
// calls is therefore part of the test: moving a line, or adding a section without extending the
// expected text, makes it fail.
TEST(DefaultsGolden, ManagementText) {
    json::TextWriter w;
    // The object has to be open before the first member is written, since the members go straight
    // into this writer.
    w.begin_object();
    // The expected text shows the keys in the order host, port, key_pepper and so on, not sorted,
    // and unset optional values such as key_pepper and require_auth appear as null instead of
    // being left out.
    testing::write_member_json<ServerConfig>("server", w, ServerConfig{});
    testing::write_member_json<TlsConfig>("tls", w, TlsConfig{});
    // The bare braces take their type from the template argument, giving an empty vector, which is
    // written as []. The other list sections work the same way.
    testing::write_member_json<std::vector<VirtualKeyConfig>>("virtual_keys", w, {});
    testing::write_member_json<std::vector<VirtualKeyRecord>>("db_virtual_keys", w, {});
    testing::write_member_json<std::vector<McpServerConfig>>("mcp_servers", w, {});
    testing::write_member_json<std::vector<McpOAuthSessionConfig>>("mcp_oauth_sessions", w, {});
    testing::write_member_json<std::vector<BudgetConfig>>("budgets", w, {});
    // This section is a single enum value, not a record, so the expected member is the string
    // "ignore" and not an object.
    testing::write_member_json<UnpricedPolicy>("unpriced_policy", w, UnpricedPolicy::Ignore);
    testing::write_member_json<std::vector<RateLimitConfig>>("rate_limits", w, {});
    testing::write_member_json<RetryConfig>("retry", w, RetryConfig{});
    testing::write_member_json<CooldownConfig>("cooldown", w, CooldownConfig{});
    testing::write_member_json<CacheConfig>("cache", w, CacheConfig{});
    testing::write_member_json<ResponsesConfig>("responses", w, ResponsesConfig{});
    testing::write_member_json<TimeoutConfig>("timeouts", w, TimeoutConfig{});
    // The defaults come from a function here, not from a value-initialized ClientConfig, and the
    // expected x-request-id header name is checked against what that function returns.
    testing::write_member_json<ClientConfig>("client", w, default_client_config());
    testing::write_member_json<QueueConfig>("queue", w, QueueConfig{});
    testing::write_member_json<HealthConfig>("health", w, HealthConfig{});
    testing::write_member_json<BreakerConfig>("breaker", w, BreakerConfig{});
    testing::write_member_json<MetricsScrapeConfig>("metrics_scrape", w, MetricsScrapeConfig{});
    testing::write_member_json<RealtimeConfig>("realtime", w, RealtimeConfig{});
    // This section nests a second record, payload_capture, whose list of redacted field names is
    // not empty by default. The sample rate keeps its fraction and is written as 1.0, not 1.
    testing::write_member_json<LoggingConfig>("logging", w, LoggingConfig{});
    testing::write_member_json<UsageRecordingConfig>("usage_recording", w, UsageRecordingConfig{});
    testing::write_member_json<FeatureFlagsConfig>("feature_flags", w, FeatureFlagsConfig{});
    testing::write_member_json<EgressPolicy>("egress", w, EgressPolicy{});
    // The closing brace must be written before text() is compared, because the expected string
    // ends with it.
    w.end_object();
    // The adjacent raw strings join into one text without line breaks. The comma between two
    // sections sits inside the literals, at the end of a piece, so a section added here needs its
    // own comma.
    EXPECT_EQ(
        w.text(),
        R"({"server":{"host":"0.0.0.0","port":4000,"key_pepper":null,"metrics_path":"/metrics","max_body_bytes":33554432,"require_auth":null},)"
        R"("tls":{"ca_bundles":[]},"virtual_keys":[],"db_virtual_keys":[],"mcp_servers":[],"mcp_oauth_sessions":[],)"
        R"("budgets":[],"unpriced_policy":"ignore","rate_limits":[],)"
        R"("retry":{"max_retries":2,"base_backoff_ms":100,"max_backoff_ms":2000},)"
        R"("cooldown":{"base_secs":5,"max_secs":300},)"
        R"("cache":{"enabled":false,"default_ttl_secs":60,"namespace":"zarvex:cache","max_entry_bytes":1048576},)"
        R"("responses":{"registry_ttl_secs":86400,"registry_max_entries":100000},)"
        R"("timeouts":{"connect_secs":10,"request_secs":60},)"
        R"("client":{"public_base_url":null,"forwarded_headers":[],"injected_headers":{},"request_id_header":"x-request-id"},)"
        R"("queue":{"enabled":true,"capacity":256,"workers":8,"backpressure":"error","block_timeout_ms":1000},)"
        R"("health":{"enabled":false,"interval_secs":10,"timeout_secs":2,"path":"/","probe_concurrency":2,"consecutive_failure_threshold":3,"recovery_success_threshold":2,"status_page_interval_secs":60},)"
        R"("breaker":{"enabled":false,"failure_threshold":5,"open_secs":30},)"
        R"("metrics_scrape":{"enabled":false,"interval_secs":5,"timeout_secs":2,"path":"/metrics"},)"
        R"("realtime":{"max_connections":1000,"max_session_secs":3600,"idle_timeout_secs":300},)"
        R"("logging":{"clickhouse_url":null,"batch_max":1000,"flush_ms":1000,"queue_capacity":10000,"sample_rate":1.0,)"
        R"("payload_capture":{"enabled":false,"max_bytes":32768,"redact_fields":["api_key","authorization","password","secret","token"],"models":[],"virtual_key_ids":[]},"ui_events":true},)"
        R"("usage_recording":{"queue_capacity":10000,"workers":4},)"
        R"("feature_flags":{"response_cache":true,"cache_aware_routing":true,"circuit_breaker":true,"active_health_checks":true,"complexity_routing":true,"guardrails":true},)"
        R"("egress":{"block_link_local":true,"block_loopback":false,"block_private":false,"allow_hosts":[]}})");
}

// Covers the other output path, where sections become members of a value tree and are turned into
// text only at the end. Keys come out sorted at each level, unlike in the management text above.
TEST(DefaultsGolden, SnapshotMembersSorted) {
    json::Value root = json::Value::object();
    // Logging is added before health on purpose: the expected text starts with health, which shows
    // that insertion order has no effect.
    testing::member_to_value<LoggingConfig>("logging", LoggingConfig{}, root);
    testing::member_to_value<HealthConfig>("health", HealthConfig{}, root);
    // The sorting reaches into nested records too: in payload_capture, models now precedes
    // redact_fields. Array elements keep their order, and unset values are still written as null.
    EXPECT_EQ(
        json::to_text(root),
        R"({"health":{"consecutive_failure_threshold":3,"enabled":false,"interval_secs":10,"path":"/","probe_concurrency":2,"recovery_success_threshold":2,"status_page_interval_secs":60,"timeout_secs":2},)"
        R"("logging":{"batch_max":1000,"clickhouse_url":null,"flush_ms":1000,"payload_capture":{"enabled":false,"max_bytes":32768,"models":[],"redact_fields":["api_key","authorization","password","secret","token"],"virtual_key_ids":[]},"queue_capacity":10000,"sample_rate":1.0,"ui_events":true}})");
}

}  // namespace
}  // namespace zarvex::core::config
