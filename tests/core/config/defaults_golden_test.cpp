// The management-API text of every default section, in the root's key order.

#include <gtest/gtest.h>

#include "core/config/access_records.hpp"
#include "core/config/server_records.hpp"

namespace zarvex::core::config {
namespace {

TEST(DefaultsGolden, ManagementText) {
    json::TextWriter w;
    w.begin_object();
    write_server_config_json(w, default_server_config());
    ASSERT_TRUE(write_tls_config_json(w, TlsConfig{}).ok());
    write_virtual_key_config_json(w, {});
    write_virtual_key_record_json(w, {});
    write_mcp_server_config_json(w, {});
    write_mcp_o_auth_session_config_json(w, {});
    write_budget_config_json(w, {});
    write_unpriced_policy_json(w, UnpricedPolicy::Ignore);
    write_rate_limit_config_json(w, {});
    write_retry_config_json(w, RetryConfig{});
    write_cooldown_config_json(w, CooldownConfig{});
    write_cache_config_json(w, default_cache_config());
    write_responses_config_json(w, ResponsesConfig{});
    write_timeout_config_json(w, TimeoutConfig{});
    write_client_config_json(w, default_client_config());
    write_queue_config_json(w, QueueConfig{});
    write_health_config_json(w, default_health_config());
    write_breaker_config_json(w, BreakerConfig{});
    write_metrics_scrape_config_json(w, default_metrics_scrape_config());
    write_realtime_config_json(w, RealtimeConfig{});
    write_logging_config_json(w, default_logging_config());
    write_usage_recording_config_json(w, UsageRecordingConfig{});
    write_feature_flags_config_json(w, FeatureFlagsConfig{});
    write_egress_policy_json(w, EgressPolicy{});
    w.end_object();
    EXPECT_EQ(w.text(),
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

TEST(DefaultsGolden, SnapshotMembersSorted) {
    json::Value root = json::Value::object();
    logging_config_to_value(default_logging_config(), root);
    health_config_to_value(default_health_config(), root);
    EXPECT_EQ(json::to_text(root),
              R"({"health":{"consecutive_failure_threshold":3,"enabled":false,"interval_secs":10,"path":"/","probe_concurrency":2,"recovery_success_threshold":2,"status_page_interval_secs":60,"timeout_secs":2},)"
              R"("logging":{"batch_max":1000,"clickhouse_url":null,"flush_ms":1000,"payload_capture":{"enabled":false,"max_bytes":32768,"models":[],"redact_fields":["api_key","authorization","password","secret","token"],"virtual_key_ids":[]},"queue_capacity":10000,"sample_rate":1.0,"ui_events":true}})");
}

}  // namespace
}  // namespace zarvex::core::config
