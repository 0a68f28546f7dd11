#pragma once
// Checks of the server, operational and access records, for the configuration validator.
// Each gives the problem texts of its records, in order; none stops at the first problem
// or changes a record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/access_records.hpp"
#include "core/config/server_records.hpp"

namespace zarvex::core::config {

// server.metrics_path must start with "/" and must not be a built-in route.
std::vector<std::string> check_server_config(const ServerConfig& server);

// A route's semantic-cache table; `route_model` names the route, `providers` are the
// names of the configured providers.
std::vector<std::string> check_route_cache(std::string_view route_model, const RouteCache& cache,
                                           const std::vector<std::string>& providers);

std::vector<std::string> check_queue_config(const QueueConfig& queue);
std::vector<std::string> check_logging_config(const LoggingConfig& logging);

// The egress address check of a configured URL: a problem when its host is an IP literal
// of a class the policy blocks and not listed in `allow_hosts`. Host names pass.
std::optional<std::string> check_egress_address(const EgressPolicy& policy, std::string_view url,
                                                std::string_view label);

// The class text ("link-local (cloud instance metadata lives here)", "loopback",
// "private") of an IP address in text form when the policy blocks its class; none for
// other addresses and for texts that are not an IP address. An IPv4-mapped IPv6 address
// is classified as the IPv4 address it carries. `allow_hosts` is not consulted.
std::optional<std::string_view> blocked_address_class(const EgressPolicy& policy, std::string_view ip);

std::vector<std::string> check_virtual_key_configs(const std::vector<VirtualKeyConfig>& keys,
                                                   const std::vector<std::string>& providers);
std::vector<std::string> check_budgets(const std::vector<BudgetConfig>& budgets);
std::vector<std::string> check_rate_limits(const std::vector<RateLimitConfig>& limits);
std::vector<std::string> check_mcp_servers(const std::vector<McpServerConfig>& servers, const EgressPolicy& egress);
// Sessions against the servers; only sessions live at `now` count as duplicates of each
// other (the runtime serves the last live one).
std::vector<std::string> check_mcp_oauth_sessions(const std::vector<McpOAuthSessionConfig>& sessions,
                                                  const std::vector<McpServerConfig>& servers, const Timestamp& now);

// The current time as a Timestamp.
Timestamp timestamp_now();

}  // namespace zarvex::core::config
