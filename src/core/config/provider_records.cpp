/*
 * Describes the provider records field by field for the codec and derives from them what a
 * provider uses: its credentials, key pool, egress proxies and role profile. Three functions walk
 * the same credential settings with the same precedence, in which a non-empty `api_keys` list
 * shuts out the two single-key settings. They must change together, or the report of unset
 * variables would no longer match the keys in use. Nothing derived is stored, so each call works
 * from the current fields.
 */
#include "core/config/provider_records.hpp"

#include "core/env.hpp"


namespace zarvex::core::config {
namespace {

// Presence decides, not content: an inline key that is an empty string is still returned, and
// `env` is then not read.
std::optional<std::string> entry_credential(const ApiKeyConfig& e) {
    if (e.key) return *e.key;
    if (e.env) return core::env_var(*e.env);
    return std::nullopt;
}

}  // namespace

// --- KV events and LMCache ---------------------------------------------------------------

const RecordDesc<KvEventsConfig>& KvEventsConfig::describe() {
    using R = KvEventsConfig;
    // Built on the first call and shared afterwards. `void` holds the codec's place where only the
    // required mark is to be given.
    static const RecordDesc<R> d{"KvEventsConfig",
                                 {
                                     field<&R::endpoint, void, required>("endpoint"),
                                     field<&R::topic>("topic"),
                                     field<&R::max_blocks>("max_blocks"),
                                     field<&R::stale_secs>("stale_secs"),
                                 }};
    return d;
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

// --- API keys ----------------------------------------------------------------------------

const RecordDesc<ApiKeyConfig>& ApiKeyConfig::describe() {
    using R = ApiKeyConfig;
    // `env` holds a variable's name rather than a secret, so only `key` goes through the
    // credential codec.
    static const RecordDesc<R> d{"ApiKeyConfig",
                                 {
                                     field<&R::key, CredentialCodec>("key"),
                                     field<&R::env>("env"),
                                     field<&R::weight>("weight"),
                                 }};
    return d;
}

std::optional<std::string> provider_credential(const std::vector<ApiKeyConfig>& api_keys,
                                               const std::optional<std::string>& api_key,
                                               const std::optional<std::string>& api_key_env) {
    if (!api_keys.empty()) {
        // List order decides here; weights play no part.
        for (const auto& e : api_keys)
            if (auto c = entry_credential(e)) return c;
        // No fallback: with one entry whose variable is unset and `api_key` set as well, the
        // result is none.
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
        // Entries without a credential are skipped, so positions in the pool need not match those
        // in `api_keys`. Weights 3, 0 and 2, with the last entry's variable unset, give a pool of
        // weights 3 and 1. Equal credentials stay separate entries.
        for (const auto& e : api_keys)
            if (auto c = entry_credential(e)) pool.push_back({std::move(*c), e.weight == 0 ? 1u : e.weight});
        return pool;
    }
    // The list is empty at this point, so the call goes straight to `api_key` and then
    // `api_key_env`.
    if (auto c = provider_credential(api_keys, api_key, api_key_env)) pool.push_back({std::move(*c), 1});
    return pool;
}

// Looks variables up through the given `env`, whereas the two functions above call the lookup
// without one.
std::vector<std::string> unset_key_variables(const std::vector<ApiKeyConfig>& api_keys,
                                             const std::optional<std::string>& api_key,
                                             const std::optional<std::string>& api_key_env,
                                             const core::EnvLookup& env) {
    std::vector<std::string> out;
    if (!api_keys.empty()) {
        // An entry with neither `key` nor `env` is not reported, as it names no variable. A
        // variable named by two entries is listed twice.
        for (const auto& e : api_keys)
            if (!e.key && e.env && !core::env_var(*e.env, env)) out.push_back(*e.env);
    } else if (!api_key && api_key_env && !core::env_var(*api_key_env, env)) {
        out.push_back(*api_key_env);
    }
    return out;
}

// --- providers ---------------------------------------------------------------------------

RoleProfile ProviderConfig::role_profile_for_model(std::optional<std::string_view> model) const {
    // The qualification is needed: inside the class the bare name would find this member, which
    // takes only the model.
    return config::role_profile_for_model(kind, role_profile, model_role_profiles, model);
}

// The views point into this record's own strings, so they must not outlive it or a change to its
// proxy fields.
std::vector<std::string_view> ProviderConfig::egress_proxy_list() const {
    std::vector<std::string_view> out;
    if (!egress_proxies.empty()) {
        out.assign(egress_proxies.begin(), egress_proxies.end());
    } else if (egress_proxy) {
        out.push_back(*egress_proxy);
    }
    return out;
}

const RecordDesc<ProviderConfig>& ProviderConfig::describe() {
    using R = ProviderConfig;
    // `ca_bundles` is an optional list, which keeps an absent setting distinct from an empty list.
    // Fields that name a codec need it kept: without CredentialCodec, `api_key` would lose the
    // handling that marks it as a credential.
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

TomlResult<std::vector<ProviderConfig>> read_provider_configs_toml(const TomlValue& v) {
    // The reader's result is passed on as it is; duplicate names, for example, are not looked for
    // here.
    return read_toml<std::vector<ProviderConfig>>(v);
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

const RecordDesc<ProviderGroupConfig>& ProviderGroupConfig::describe() {
    using R = ProviderGroupConfig;
    // Only `name` is marked required; in the record itself `strategy` starts as round_robin and
    // `members` as an empty list.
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

}  // namespace zarvex::core::config
