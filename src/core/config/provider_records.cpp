#include "core/config/provider_records.hpp"

#include "core/env.hpp"


namespace zarvex::core::config {
namespace {



std::optional<std::string> entry_credential(const ApiKeyConfig& e) {
    if (e.key) return *e.key;
    if (e.env) return core::env_var(*e.env);
    return std::nullopt;
}

using KvEventsOpt = DefaultCodec<std::optional<KvEventsConfig>>::type;
using LmCacheOpt = DefaultCodec<std::optional<LmCacheConfig>>::type;
using ProviderList = ListCodec<RecordCodec<ProviderConfig>, ProviderConfig>;
using GroupList = ListCodec<RecordCodec<ProviderGroupConfig>, ProviderGroupConfig>;

}  // namespace

// --- kinds and role profiles -------------------------------------------------------------

std::variant<ProviderKind, std::string> parse_provider_kind(std::string_view text) {
    return parse_enum_text<ProviderKind>(text);
}
TomlResult<ProviderKind> read_provider_kind_toml(const TomlValue& v) { return read_toml<ProviderKind>(v); }
Result<ProviderKind> read_provider_kind_json(json::PullReader& r) { return read_json<ProviderKind>(r); }
json::Value provider_kind_to_value(ProviderKind kind) { return std::string(provider_kind_name(kind)); }
void write_provider_kind_json(json::TextWriter& w, ProviderKind kind) { w.string(provider_kind_name(kind)); }

std::variant<RoleProfile, std::string> parse_role_profile(std::string_view text) {
    return parse_enum_text<RoleProfile>(text);
}
TomlResult<RoleProfile> read_role_profile_toml(const TomlValue& v) { return read_toml<RoleProfile>(v); }
Result<RoleProfile> read_role_profile_json(json::PullReader& r) { return read_json<RoleProfile>(r); }
Result<std::optional<RoleProfile>> read_optional_role_profile_json(json::PullReader& r) {
    return read_json<std::optional<RoleProfile>>(r);
}
json::Value role_profile_to_value(RoleProfile p) { return std::string(role_profile_name(p)); }
void write_role_profile_json(json::TextWriter& w, RoleProfile p) { w.string(role_profile_name(p)); }

TomlResult<ModelRoleProfiles> read_model_role_profiles_toml(const TomlValue& v) {
    return read_toml<ModelRoleProfiles, ModelRoleProfilesCodec>(v);
}
Result<ModelRoleProfiles> read_model_role_profiles_json(json::PullReader& r) {
    return read_json<ModelRoleProfiles, ModelRoleProfilesCodec>(r);
}

// --- KV events and LMCache ---------------------------------------------------------------

std::string default_kv_events_topic() { return "kv-events"; }

const RecordDesc<KvEventsConfig>& KvEventsConfig::describe() {
    using R = KvEventsConfig;
    static const RecordDesc<R> d{"KvEventsConfig",
                                 {
                                     field<&R::endpoint, void, required>("endpoint"),
                                     field<&R::topic>("topic"),
                                     field<&R::max_blocks>("max_blocks"),
                                     field<&R::stale_secs>("stale_secs"),
                                 }};
    return d;
}
TomlResult<KvEventsConfig> read_kv_events_config_toml(const TomlValue& v) { return read_toml<KvEventsConfig>(v); }
Result<std::optional<KvEventsConfig>> read_kv_events_config_json(json::PullReader& r) {
    return read_json<std::optional<KvEventsConfig>>(r);
}
void kv_events_config_to_value(const std::optional<KvEventsConfig>& x, json::Value& provider) {
    (void)put_value<KvEventsOpt>(provider, "kv_events", x);
}
void write_kv_events_config_json(json::TextWriter& w, const std::optional<KvEventsConfig>& x) {
    w.key("kv_events");
    (void)KvEventsOpt::write_text(w, x);
}

const RecordDesc<LmCacheConfig>& LmCacheConfig::describe() {
    using R = LmCacheConfig;
    static const RecordDesc<R> d{"LmCacheConfig",
                                 {
                                     field<&R::endpoint, void, required>("endpoint"),
                                     field<&R::refresh_secs>("refresh_secs"),
                                     field<&R::stale_secs>("stale_secs"),
                                 }};
    return d;
}
TomlResult<LmCacheConfig> read_lmcache_config_toml(const TomlValue& v) { return read_toml<LmCacheConfig>(v); }
Result<std::optional<LmCacheConfig>> read_lmcache_config_json(json::PullReader& r) {
    return read_json<std::optional<LmCacheConfig>>(r);
}
void lmcache_config_to_value(const std::optional<LmCacheConfig>& x, json::Value& provider) {
    (void)put_value<LmCacheOpt>(provider, "lmcache", x);
}
void write_lmcache_config_json(json::TextWriter& w, const std::optional<LmCacheConfig>& x) {
    w.key("lmcache");
    (void)LmCacheOpt::write_text(w, x);
}

// --- API keys ----------------------------------------------------------------------------

const RecordDesc<ApiKeyConfig>& ApiKeyConfig::describe() {
    using R = ApiKeyConfig;
    static const RecordDesc<R> d{"ApiKeyConfig",
                                 {
                                     field<&R::key, CredentialCodec>("key"),
                                     field<&R::env>("env"),
                                     field<&R::weight>("weight"),
                                 }};
    return d;
}
TomlResult<std::vector<ApiKeyConfig>> read_api_key_configs_toml(const TomlValue& v) {
    return read_toml<std::vector<ApiKeyConfig>>(v);
}
Result<std::vector<ApiKeyConfig>> read_api_key_configs_json(json::PullReader& r) {
    return read_json<std::vector<ApiKeyConfig>>(r);
}
void api_key_config_to_value(const ApiKeyConfig& x, json::Value& api_keys) {
    json::Value v;
    (void)RecordCodec<ApiKeyConfig>::to_value(x, v);
    api_keys.push_back(std::move(v));
}
void write_api_key_config_json(json::TextWriter& w, const ApiKeyConfig& x) {
    (void)RecordCodec<ApiKeyConfig>::write_text(w, x);
}

std::optional<std::string> provider_credential(const std::vector<ApiKeyConfig>& api_keys,
                                               const std::optional<std::string>& api_key,
                                               const std::optional<std::string>& api_key_env) {
    if (!api_keys.empty()) {
        for (const auto& e : api_keys)
            if (auto c = entry_credential(e)) return c;
        return std::nullopt;
    }
    if (api_key) return *api_key;
    if (api_key_env) return core::env_var(*api_key_env);
    return std::nullopt;
}

std::vector<KeyPoolEntry> provider_key_pool(const std::vector<ApiKeyConfig>& api_keys,
                                            const std::optional<std::string>& api_key,
                                            const std::optional<std::string>& api_key_env) {
    std::vector<KeyPoolEntry> pool;
    if (!api_keys.empty()) {
        for (const auto& e : api_keys)
            if (auto c = entry_credential(e)) pool.push_back({std::move(*c), e.weight == 0 ? 1u : e.weight});
        return pool;
    }
    if (auto c = provider_credential(api_keys, api_key, api_key_env)) pool.push_back({std::move(*c), 1});
    return pool;
}

std::vector<std::string> unset_key_variables(const std::vector<ApiKeyConfig>& api_keys,
                                             const std::optional<std::string>& api_key,
                                             const std::optional<std::string>& api_key_env,
                                             const core::EnvLookup& env) {
    std::vector<std::string> out;
    if (!api_keys.empty()) {
        for (const auto& e : api_keys)
            if (!e.key && e.env && !core::env_var(*e.env, env)) out.push_back(*e.env);
    } else if (!api_key && api_key_env && !core::env_var(*api_key_env, env)) {
        out.push_back(*api_key_env);
    }
    return out;
}

// --- providers ---------------------------------------------------------------------------

RoleProfile ProviderConfig::role_profile_for_model(std::optional<std::string_view> model) const {
    return config::role_profile_for_model(kind, role_profile, model_role_profiles, model);
}

std::vector<std::string_view> ProviderConfig::egress_proxy_list() const {
    std::vector<std::string_view> out;
    if (!egress_proxies.empty()) {
        out.assign(egress_proxies.begin(), egress_proxies.end());
    } else if (egress_proxy) {
        out.push_back(*egress_proxy);
    }
    return out;
}

RoleProfile role_profile_for_model(const ProviderConfig& provider, std::optional<std::string_view> model) {
    return provider.role_profile_for_model(model);
}
std::vector<std::string_view> egress_proxy_list(const ProviderConfig& provider) { return provider.egress_proxy_list(); }

const RecordDesc<ProviderConfig>& ProviderConfig::describe() {
    using R = ProviderConfig;
    static const RecordDesc<R> d{
        "ProviderConfig",
        {
            field<&R::name, void, required>("name"),
            field<&R::slug>("slug"),
            field<&R::kind, void, required>("kind"),
            field<&R::api_base, void, required>("api_base"),
            field<&R::api_key, CredentialCodec>("api_key"),
            field<&R::api_key_env>("api_key_env"),
            field<&R::egress_proxy>("egress_proxy"),
            field<&R::egress_proxies>("egress_proxies"),
            field<&R::kv_events>("kv_events"),
            field<&R::lmcache>("lmcache"),
            field<&R::ca_bundles, OptionalCodec<PathList, std::vector<std::string>>>("ca_bundles"),
            field<&R::api_keys>("api_keys"),
            field<&R::also_track_via_llm_call>("also_track_via_llm_call"),
            field<&R::llm_probe_model>("llm_probe_model"),
            field<&R::status_page_url>("status_page_url"),
            field<&R::role_profile>("role_profile"),
            field<&R::model_role_profiles, ModelRoleProfilesCodec>("model_role_profiles"),
            field<&R::allow_custom_api_base>("allow_custom_api_base"),
        }};
    return d;
}

TomlResult<ProviderConfig> read_provider_config_toml(const TomlValue& v) { return read_toml<ProviderConfig>(v); }
Result<ProviderConfig> read_provider_config_json(json::PullReader& r) { return read_json<ProviderConfig>(r); }
TomlResult<std::vector<ProviderConfig>> read_provider_configs_toml(const TomlValue& v) {
    return read_toml<std::vector<ProviderConfig>>(v);
}
Result<std::vector<ProviderConfig>> read_provider_configs_json(json::PullReader& r) {
    return read_json<std::vector<ProviderConfig>>(r);
}

Result<void> provider_config_to_value(std::string_view key, const std::vector<ProviderConfig>& providers,
                                      json::Value& root) {
    if (!put_value<ProviderList>(root, key, providers)) return CoreError::config(kInvalidPathText);
    return {};
}

Result<void> write_provider_config_json(json::TextWriter& w, std::string_view key,
                                        const std::vector<ProviderConfig>& providers) {
    if (!put_text<ProviderList>(w, key, providers)) return CoreError::config(kInvalidPathText);
    return {};
}

// --- provider groups ---------------------------------------------------------------------

const RecordDesc<GroupMember>& GroupMember::describe() {
    using R = GroupMember;
    static const RecordDesc<R> d{"GroupMember",
                                 {
                                     field<&R::provider, void, required>("provider"),
                                     field<&R::model>("model"),
                                     field<&R::weight>("weight"),
                                 }};
    return d;
}
TomlResult<std::vector<GroupMember>> read_group_members_toml(const TomlValue& v) {
    return read_toml<std::vector<GroupMember>>(v);
}
Result<std::vector<GroupMember>> read_group_members_json(json::PullReader& r) {
    return read_json<std::vector<GroupMember>>(r);
}

const RecordDesc<ProviderGroupConfig>& ProviderGroupConfig::describe() {
    using R = ProviderGroupConfig;
    static const RecordDesc<R> d{"ProviderGroupConfig",
                                 {
                                     field<&R::name, void, required>("name"),
                                     field<&R::slug>("slug"),
                                     field<&R::strategy>("strategy"),
                                     field<&R::members>("members"),
                                 }};
    return d;
}
TomlResult<std::vector<ProviderGroupConfig>> read_provider_group_configs_toml(const TomlValue& v) {
    return read_toml<std::vector<ProviderGroupConfig>>(v);
}
Result<std::vector<ProviderGroupConfig>> read_provider_group_configs_json(json::PullReader& r) {
    return read_json<std::vector<ProviderGroupConfig>>(r);
}
void provider_group_config_to_value(std::string_view key, const std::vector<ProviderGroupConfig>& groups,
                                    json::Value& root) {
    (void)put_value<GroupList>(root, key, groups);
}
void write_provider_group_config_json(json::TextWriter& w, std::string_view key,
                                      const std::vector<ProviderGroupConfig>& groups) {
    w.key(key);
    (void)GroupList::write_text(w, groups);
}

}  // namespace zarvex::core::config
