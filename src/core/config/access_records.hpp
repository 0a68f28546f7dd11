#pragma once
// Records of the access sections: virtual keys of the file, virtual key records, model
// policy and model visibility, budgets, quota scopes, the unpriced-model policy, rate
// limits, MCP servers and MCP OAuth sessions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/codec.hpp"
#include "core/config/timestamp.hpp"

namespace zarvex::core::config {

struct VirtualKeyConfig {
    std::string key;  // required; credential
    std::optional<std::string> name;
    std::vector<std::string> models;
    std::vector<std::string> providers;
    bool disabled = false;
    std::optional<Timestamp> expires_at;
    std::optional<bool> cache;

    static const RecordDesc<VirtualKeyConfig>& describe();
    bool operator==(const VirtualKeyConfig&) const = default;
};
// Appends the member `expires_at` (null or the timestamp text) to an object being written.
void write_expires_at_json(json::TextWriter& w, const std::optional<Timestamp>& expires_at);

// Only the non-empty lists are written.
struct ModelPolicy {
    std::vector<std::string> allowed_models;
    std::vector<std::string> denied_models;
    std::vector<std::string> allowed_routes;
    std::vector<std::string> denied_routes;

    static const RecordDesc<ModelPolicy>& describe();
    bool operator==(const ModelPolicy&) const = default;
};

// Whether `name` passes a deny list and then an allow list of patterns; a pattern ending
// in "*" matches every name with the text before it as prefix.
bool model_policy_allows(std::string_view name, const std::vector<std::string>& allow,
                         const std::vector<std::string>& deny);

struct ModelVisibility {
    std::optional<std::string> minimum_role;  // left out of both outputs when none
    std::vector<std::string> allowed_team_ids;
    std::vector<std::string> allowed_key_ids;
    std::vector<std::string> allowed_user_ids;

    static const RecordDesc<ModelVisibility>& describe();
    bool operator==(const ModelVisibility&) const = default;
};

struct VirtualKeyRecord {
    std::string key_hash;  // required
    std::string id;        // required
    std::string org_id;
    std::string team_id;
    std::string project_id;
    std::string user_id;
    std::vector<std::string> models;
    std::vector<std::string> providers;
    bool disabled = false;
    std::optional<Timestamp> expires_at;
    std::optional<bool> cache;
    std::string business_unit_id;
    std::string customer_id;
    std::optional<ModelPolicy> access_policy;  // left out of both outputs when none

    static const RecordDesc<VirtualKeyRecord>& describe();
    bool operator==(const VirtualKeyRecord&) const = default;
};

enum class BudgetPeriod { Monthly, Daily, Total };
template <>
struct EnumTraits<BudgetPeriod> {
    static constexpr std::array<std::string_view, 3> texts{"monthly", "daily", "total"};
};

enum class QuotaScope { Org, Team, Project, Key, BusinessUnit, Customer };
template <>
struct EnumTraits<QuotaScope> {
    static constexpr std::array<std::string_view, 6> texts{"org", "team", "project", "key", "business_unit", "customer"};
};
// "Org", "Team", "Project", "Key", "BusinessUnit", "Customer": the name in validator messages.
std::string_view quota_scope_diagnostic_name(QuotaScope s);

enum class UnpricedPolicy { Ignore, Warn, Block };
template <>
struct EnumTraits<UnpricedPolicy> {
    static constexpr std::array<std::string_view, 3> texts{"ignore", "warn", "block"};
};

struct BudgetConfig {
    QuotaScope scope = QuotaScope::Org;  // required
    std::string id;                      // required
    double limit_usd = 0.0;              // required
    BudgetPeriod period = BudgetPeriod::Monthly;

    static const RecordDesc<BudgetConfig>& describe();
    bool operator==(const BudgetConfig&) const = default;
};

struct RateLimitConfig {
    QuotaScope scope = QuotaScope::Org;  // required
    std::string id;                      // required
    std::optional<std::uint32_t> rpm;    // left out of both outputs when none
    std::optional<std::uint32_t> tpm;

    static const RecordDesc<RateLimitConfig>& describe();
    bool operator==(const RateLimitConfig&) const = default;
};

struct McpServerConfig {
    std::string id;         // required
    std::string org_id;     // required
    std::string slug;       // required
    std::string url;        // required; user information redacted in the management text
    std::string transport;  // required; free text
    std::vector<std::string> required_scopes;

    static const RecordDesc<McpServerConfig>& describe();
    bool operator==(const McpServerConfig&) const = default;
};

struct McpOAuthSessionConfig {
    std::string id;        // required
    std::string server_id; // required
    std::string user_id;   // required
    std::vector<std::string> scopes;
    Timestamp expires_at;      // required
    std::string access_token;  // required; credential

    static const RecordDesc<McpOAuthSessionConfig>& describe();
    bool operator==(const McpOAuthSessionConfig&) const = default;
};

// The session in use for a server and user at `now`: the last one in list order that is
// still live (now < expires_at). An expired later entry does not hide a live earlier one.
const McpOAuthSessionConfig* find_live_mcp_oauth_session(const std::vector<McpOAuthSessionConfig>& sessions,
                                                         std::string_view server_id, std::string_view user_id,
                                                         const Timestamp& now);

}  // namespace zarvex::core::config
