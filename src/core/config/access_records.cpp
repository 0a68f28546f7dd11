/*
 * Holds the field tables that tie the text keys of the access records to their struct members, and
 * the small lookups that work on the loaded records. Each `describe()` builds its table on the
 * first call in a function-local static, so the returned reference stays valid for the rest of the
 * program and concurrent first calls are safe by the language. The flags on a field set how it is
 * treated when it is absent, empty or confidential. A key in a table is part of the file format,
 * so renaming one changes which files can be read.
 */
#include "core/config/access_records.hpp"

namespace zarvex::core::config {

const RecordDesc<VirtualKeyConfig>& VirtualKeyConfig::describe() {
    using R = VirtualKeyConfig;
    // `key` is the one member here with a flag: it is required and is also marked as a secret.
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
    // The caller must have an object open in `w`, since this adds a key and its value and neither
    // opens nor closes anything.
    w.key("expires_at");
    (void)DefaultCodec<std::optional<Timestamp>>::type::write_text(w, expires_at);
}

const RecordDesc<ModelPolicy>& ModelPolicy::describe() {
    using R = ModelPolicy;
    // With `omit_empty` on all four lists, a policy without any entries is written with no
    // members.
    static const RecordDesc<R> d{"ModelPolicy",
                                 {
                                     field<&R::allowed_models, void, omit_empty>("allowed_models"),
                                     field<&R::denied_models, void, omit_empty>("denied_models"),
                                     field<&R::allowed_routes, void, omit_empty>("allowed_routes"),
                                     field<&R::denied_routes, void, omit_empty>("denied_routes"),
                                 }};
    return d;
}

// Deny patterns are tried first, so a match there wins over any allow pattern. With deny
// ["chat-large*"] and allow ["chat-*"], "chat-small" passes, "chat-large-2" is refused by the deny
// list, and "embed-1" is refused because no allow pattern matches it.
bool model_policy_allows(std::string_view name, const std::vector<std::string>& allow,
                         const std::vector<std::string>& deny) {
    auto matches = [&](std::string_view pattern) {
        // Only a final "*" is special; elsewhere it is an ordinary character. A lone "*" leaves an
        // empty prefix and so matches every name, while an empty pattern matches only an empty
        // name. A name shorter than the prefix does not match, as `substr` then returns just the
        // whole name.
        if (!pattern.empty() && pattern.back() == '*') {
            pattern.remove_suffix(1);
            return name.substr(0, pattern.size()) == pattern;
        }
        return name == pattern;
    };
    for (const auto& p : deny)
        if (matches(p)) return false;
    // An empty allow list sets no limit: whatever was not denied passes.
    if (allow.empty()) return true;
    for (const auto& p : allow)
        if (matches(p)) return true;
    return false;
}

const RecordDesc<ModelVisibility>& ModelVisibility::describe() {
    using R = ModelVisibility;
    // Only `minimum_role` is left out when unset; the three ID lists carry no such flag, unlike
    // the lists of `ModelPolicy`.
    static const RecordDesc<R> d{"ModelVisibility",
                                 {
                                     field<&R::minimum_role, void, omit_none>("minimum_role"),
                                     field<&R::allowed_team_ids>("allowed_team_ids"),
                                     field<&R::allowed_key_ids>("allowed_key_ids"),
                                     field<&R::allowed_user_ids>("allowed_user_ids"),
                                 }};
    return d;
}

const RecordDesc<VirtualKeyRecord>& VirtualKeyRecord::describe() {
    using R = VirtualKeyRecord;
    // Identified by `key_hash` and `id`, both required, where `VirtualKeyConfig` has the key
    // itself. Of the three optional members only `access_policy` carries `omit_none`; `expires_at`
    // and `cache` do not.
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
    // Indexed by the enumerator's value, so the order must follow `QuotaScope`, and a new scope
    // needs an entry here as well as in `EnumTraits`. The two spellings differ: "BusinessUnit"
    // here, "business_unit" in the configuration.
    static constexpr std::string_view kNames[] = {"Org", "Team", "Project", "Key", "BusinessUnit", "Customer"};
    return kNames[static_cast<std::size_t>(s)];
}


const RecordDesc<BudgetConfig>& BudgetConfig::describe() {
    using R = BudgetConfig;
    // The limit is required, so the struct's 0.0 cannot stand in for a forgotten one. `period` is
    // not required, and its member default is monthly.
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
    // The two limits are independent: either can be unset, and it is then left out while the other
    // is still written.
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
    // `url` has a flag of its own because user information may be embedded in it, which the other
    // required fields are not marked for.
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
    // `expires_at` is required and not optional, so the session lookup below can compare it
    // without a case for sessions that have no end.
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
    // Scans the whole list with no early exit, so a later live match replaces an earlier one. At
    // 09:30, matching sessions that expire at 10:00, 12:00 and 09:00 give the second. A session is
    // already over at the exact moment of `expires_at`. The result points into `sessions`, so it
    // lasts only as long as that vector is unchanged; it is null when nothing matches.
    const McpOAuthSessionConfig* found = nullptr;
    for (const auto& s : sessions)
        if (s.server_id == server_id && s.user_id == user_id && now < s.expires_at) found = &s;
    return found;
}

}  // namespace zarvex::core::config
