#include "core/config/access_records.hpp"

namespace zarvex::core::config {

const RecordDesc<VirtualKeyConfig>& VirtualKeyConfig::describe() {
    using R = VirtualKeyConfig;
    static const RecordDesc<R> d{"VirtualKeyConfig",
                                 {
                                     field<&R::key, void, required_secret>("key"),
                                     field<&R::name>("name"),
                                     field<&R::models>("models"),
                                     field<&R::providers>("providers"),
                                     field<&R::disabled>("disabled"),
                                     field<&R::expires_at>("expires_at"),
                                     field<&R::cache>("cache"),
                                 }};
    return d;
}
void write_expires_at_json(json::TextWriter& w, const std::optional<Timestamp>& expires_at) {
    w.key("expires_at");
    (void)DefaultCodec<std::optional<Timestamp>>::type::write_text(w, expires_at);
}

const RecordDesc<ModelPolicy>& ModelPolicy::describe() {
    using R = ModelPolicy;
    static const RecordDesc<R> d{"ModelPolicy",
                                 {
                                     field<&R::allowed_models, void, omit_empty>("allowed_models"),
                                     field<&R::denied_models, void, omit_empty>("denied_models"),
                                     field<&R::allowed_routes, void, omit_empty>("allowed_routes"),
                                     field<&R::denied_routes, void, omit_empty>("denied_routes"),
                                 }};
    return d;
}
TomlResult<ModelPolicy> read_model_policy_toml(const TomlValue& v) { return read_toml<ModelPolicy>(v); }
Result<ModelPolicy> read_model_policy_json(json::PullReader& r) { return read_json<ModelPolicy>(r); }
json::Value model_policy_to_value(const ModelPolicy& p) {
    json::Value v;
    (void)RecordCodec<ModelPolicy>::to_value(p, v);
    return v;
}
void write_model_policy_json(json::TextWriter& w, const ModelPolicy& p) { (void)RecordCodec<ModelPolicy>::write_text(w, p); }

bool model_policy_allows(std::string_view name, const std::vector<std::string>& allow,
                         const std::vector<std::string>& deny) {
    auto matches = [&](std::string_view pattern) {
        if (!pattern.empty() && pattern.back() == '*') {
            pattern.remove_suffix(1);
            return name.substr(0, pattern.size()) == pattern;
        }
        return name == pattern;
    };
    for (const auto& p : deny)
        if (matches(p)) return false;
    if (allow.empty()) return true;
    for (const auto& p : allow)
        if (matches(p)) return true;
    return false;
}

const RecordDesc<ModelVisibility>& ModelVisibility::describe() {
    using R = ModelVisibility;
    static const RecordDesc<R> d{"ModelVisibility",
                                 {
                                     field<&R::minimum_role, void, omit_none>("minimum_role"),
                                     field<&R::allowed_team_ids>("allowed_team_ids"),
                                     field<&R::allowed_key_ids>("allowed_key_ids"),
                                     field<&R::allowed_user_ids>("allowed_user_ids"),
                                 }};
    return d;
}
TomlResult<ModelVisibility> read_model_visibility_toml(const TomlValue& v) { return read_toml<ModelVisibility>(v); }
Result<ModelVisibility> read_model_visibility_json(json::PullReader& r) { return read_json<ModelVisibility>(r); }
void model_visibility_to_value(const ModelVisibility& v, json::Value& advanced) {
    json::Value out;
    (void)RecordCodec<ModelVisibility>::to_value(v, out);
    advanced["visibility"] = std::move(out);
}
void write_model_visibility_json(json::TextWriter& w, const ModelVisibility& v) {
    w.key("visibility");
    (void)RecordCodec<ModelVisibility>::write_text(w, v);
}

const RecordDesc<VirtualKeyRecord>& VirtualKeyRecord::describe() {
    using R = VirtualKeyRecord;
    static const RecordDesc<R> d{"VirtualKeyRecord",
                                 {
                                     field<&R::key_hash, void, required>("key_hash"),
                                     field<&R::id, void, required>("id"),
                                     field<&R::org_id>("org_id"),
                                     field<&R::team_id>("team_id"),
                                     field<&R::project_id>("project_id"),
                                     field<&R::user_id>("user_id"),
                                     field<&R::models>("models"),
                                     field<&R::providers>("providers"),
                                     field<&R::disabled>("disabled"),
                                     field<&R::expires_at>("expires_at"),
                                     field<&R::cache>("cache"),
                                     field<&R::business_unit_id>("business_unit_id"),
                                     field<&R::customer_id>("customer_id"),
                                     field<&R::access_policy, void, omit_none>("access_policy"),
                                 }};
    return d;
}
std::string_view quota_scope_diagnostic_name(QuotaScope s) {
    static constexpr std::string_view kNames[] = {"Org", "Team", "Project", "Key", "BusinessUnit", "Customer"};
    return kNames[static_cast<std::size_t>(s)];
}

std::variant<BudgetPeriod, std::string> parse_budget_period(std::string_view text) {
    return parse_enum_text<BudgetPeriod>(text);
}
std::variant<QuotaScope, std::string> parse_quota_scope(std::string_view text) { return parse_enum_text<QuotaScope>(text); }
std::variant<UnpricedPolicy, std::string> parse_unpriced_policy(std::string_view text) {
    return parse_enum_text<UnpricedPolicy>(text);
}
TomlResult<BudgetPeriod> read_budget_period_toml(const TomlValue& v) { return read_toml<BudgetPeriod>(v); }
Result<BudgetPeriod> read_budget_period_json(json::PullReader& r) { return read_json<BudgetPeriod>(r); }
TomlResult<QuotaScope> read_quota_scope_toml(const TomlValue& v) { return read_toml<QuotaScope>(v); }
Result<QuotaScope> read_quota_scope_json(json::PullReader& r) { return read_json<QuotaScope>(r); }
void quota_scope_to_value(QuotaScope s, json::Value& obj) { obj["scope"] = std::string(EnumCodec<QuotaScope>::text(s)); }
void write_quota_scope_json(json::TextWriter& w, QuotaScope s) {
    w.key("scope");
    w.string(EnumCodec<QuotaScope>::text(s));
}
TomlResult<UnpricedPolicy> read_unpriced_policy_toml(const TomlValue& v) { return read_toml<UnpricedPolicy>(v); }
Result<UnpricedPolicy> read_unpriced_policy_json(json::PullReader& r) { return read_json<UnpricedPolicy>(r); }
void unpriced_policy_to_value(UnpricedPolicy p, json::Value& root) {
    root["unpriced_policy"] = std::string(EnumCodec<UnpricedPolicy>::text(p));
}
void write_unpriced_policy_json(json::TextWriter& w, UnpricedPolicy p) {
    w.key("unpriced_policy");
    w.string(EnumCodec<UnpricedPolicy>::text(p));
}

const RecordDesc<BudgetConfig>& BudgetConfig::describe() {
    using R = BudgetConfig;
    static const RecordDesc<R> d{"BudgetConfig",
                                 {
                                     field<&R::scope, void, required>("scope"),
                                     field<&R::id, void, required>("id"),
                                     field<&R::limit_usd, void, required>("limit_usd"),
                                     field<&R::period>("period"),
                                 }};
    return d;
}
const RecordDesc<RateLimitConfig>& RateLimitConfig::describe() {
    using R = RateLimitConfig;
    static const RecordDesc<R> d{"RateLimitConfig",
                                 {
                                     field<&R::scope, void, required>("scope"),
                                     field<&R::id, void, required>("id"),
                                     field<&R::rpm, void, omit_none>("rpm"),
                                     field<&R::tpm, void, omit_none>("tpm"),
                                 }};
    return d;
}
const RecordDesc<McpServerConfig>& McpServerConfig::describe() {
    using R = McpServerConfig;
    static const RecordDesc<R> d{"McpServerConfig",
                                 {
                                     field<&R::id, void, required>("id"),
                                     field<&R::org_id, void, required>("org_id"),
                                     field<&R::slug, void, required>("slug"),
                                     field<&R::url, void, required_url_userinfo>("url"),
                                     field<&R::transport, void, required>("transport"),
                                     field<&R::required_scopes>("required_scopes"),
                                 }};
    return d;
}
const RecordDesc<McpOAuthSessionConfig>& McpOAuthSessionConfig::describe() {
    using R = McpOAuthSessionConfig;
    static const RecordDesc<R> d{"McpOAuthSessionConfig",
                                 {
                                     field<&R::id, void, required>("id"),
                                     field<&R::server_id, void, required>("server_id"),
                                     field<&R::user_id, void, required>("user_id"),
                                     field<&R::scopes>("scopes"),
                                     field<&R::expires_at, void, required>("expires_at"),
                                     field<&R::access_token, void, required_secret>("access_token"),
                                 }};
    return d;
}
const McpOAuthSessionConfig* find_live_mcp_oauth_session(const std::vector<McpOAuthSessionConfig>& sessions,
                                                         std::string_view server_id, std::string_view user_id,
                                                         const Timestamp& now) {
    const McpOAuthSessionConfig* found = nullptr;
    for (const auto& s : sessions)
        if (s.server_id == server_id && s.user_id == user_id && now < s.expires_at) found = &s;
    return found;
}

}  // namespace zarvex::core::config
