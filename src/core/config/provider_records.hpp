#pragma once
// Records of the provider sections: providers (with their API keys, KV-event and LMCache
// endpoints, kinds and role profiles) and provider groups with their members. The readers
// take values as written; checks belong to the configuration validator.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/balancing_strategy.hpp"
#include "core/config/codec.hpp"
#include "core/config/provider_kind.hpp"
#include "core/config/value_codecs.hpp"
#include "core/env.hpp"

namespace zarvex::core::config {

// --- kinds and role profiles -------------------------------------------------------------

using ModelRoleProfilesCodec = MapCodec<EnumCodec<RoleProfile>, ModelRoleProfiles>;

// --- KV events and LMCache ---------------------------------------------------------------

struct KvEventsConfig {
    std::string endpoint;  // required
    std::string topic = "kv-events";
    std::uint64_t max_blocks = 1000000;
    std::uint64_t stale_secs = 30;

    static const RecordDesc<KvEventsConfig>& describe();
    bool operator==(const KvEventsConfig&) const = default;
};

struct LmCacheConfig {
    std::string endpoint;  // required
    std::uint64_t refresh_secs = 2;
    std::uint64_t stale_secs = 10;

    static const RecordDesc<LmCacheConfig>& describe();
    bool operator==(const LmCacheConfig&) const = default;
};

// --- API keys ----------------------------------------------------------------------------

struct ApiKeyConfig {
    std::optional<std::string> key;  // credential: the placeholder in the management text
    std::optional<std::string> env;
    std::uint32_t weight = 1;

    static const RecordDesc<ApiKeyConfig>& describe();
    bool operator==(const ApiKeyConfig&) const = default;
};

struct KeyPoolEntry {
    std::string credential;
    std::uint32_t weight = 1;  // at least 1
    bool operator==(const KeyPoolEntry&) const = default;
};

// The provider's one credential: the first `api_keys` entry that yields one when the list
// is not empty (then `api_key` and `api_key_env` are not consulted), else `api_key`, else
// the variable named by `api_key_env`. An entry yields its inline `key`, else the value of
// the variable named by `env` when it is set and valid UTF-8. The environment is read on
// every call.
std::optional<std::string> provider_credential(const std::vector<ApiKeyConfig>& api_keys,
                                               const std::optional<std::string>& api_key,
                                               const std::optional<std::string>& api_key_env);
// The weighted pool: one entry per `api_keys` entry that yields a credential (weight 0
// counts as 1), or the single credential above with weight 1; possibly empty.
std::vector<KeyPoolEntry> provider_key_pool(const std::vector<ApiKeyConfig>& api_keys,
                                            const std::optional<std::string>& api_key,
                                            const std::optional<std::string>& api_key_env);

// The environment variables that these credential settings read and `env` finds unset
// (not valid UTF-8 counts as unset), in order: the `env` of each `api_keys` entry without
// an inline `key`; with no entries, `api_key_env` when no `api_key` is set.
std::vector<std::string> unset_key_variables(const std::vector<ApiKeyConfig>& api_keys,
                                             const std::optional<std::string>& api_key,
                                             const std::optional<std::string>& api_key_env,
                                             const core::EnvLookup& env);

// --- providers ---------------------------------------------------------------------------

struct ProviderConfig {
    std::string name;  // required
    std::optional<std::string> slug;
    ProviderKind kind = ProviderKind::openai;  // required
    std::string api_base;                      // required
    std::optional<std::string> api_key;        // credential: the placeholder in the management text
    std::optional<std::string> api_key_env;
    std::optional<std::string> egress_proxy;
    std::vector<std::string> egress_proxies;
    std::optional<KvEventsConfig> kv_events;
    std::optional<LmCacheConfig> lmcache;
    std::optional<std::vector<std::string>> ca_bundles;  // paths
    std::vector<ApiKeyConfig> api_keys;
    bool also_track_via_llm_call = false;
    std::optional<std::string> llm_probe_model;
    std::optional<std::string> status_page_url;
    std::optional<RoleProfile> role_profile;
    ModelRoleProfiles model_role_profiles;
    bool allow_custom_api_base = false;

    // The model's entry of `model_role_profiles`, else `role_profile`, else the kind's default.
    RoleProfile role_profile_for_model(std::optional<std::string_view> model) const;
    // `egress_proxies` when it has an entry, else `egress_proxy` when set, else nothing.
    std::vector<std::string_view> egress_proxy_list() const;
    std::optional<std::string> credential() const { return provider_credential(api_keys, api_key, api_key_env); }
    std::vector<KeyPoolEntry> key_pool() const { return provider_key_pool(api_keys, api_key, api_key_env); }
    std::vector<std::string> unset_key_variables(const core::EnvLookup& env) const {
        return config::unset_key_variables(api_keys, api_key, api_key_env, env);
    }

    static const RecordDesc<ProviderConfig>& describe();
    bool operator==(const ProviderConfig&) const = default;
};

// Lists (`providers`, `provider_defaults`, and each tier of the file's providers table).
TomlResult<std::vector<ProviderConfig>> read_provider_configs_toml(const TomlValue& v);

// --- provider groups ---------------------------------------------------------------------

struct GroupMember {
    std::string provider;  // required
    std::optional<std::string> model;
    std::uint32_t weight = 1;

    static const RecordDesc<GroupMember>& describe();
    bool operator==(const GroupMember&) const = default;
};

struct ProviderGroupConfig {
    std::string name;  // required
    std::optional<std::string> slug;
    BalancingStrategy strategy = BalancingStrategy::round_robin;
    std::vector<GroupMember> members;

    static const RecordDesc<ProviderGroupConfig>& describe();
    bool operator==(const ProviderGroupConfig&) const = default;
};
TomlResult<std::vector<ProviderGroupConfig>> read_provider_group_configs_toml(const TomlValue& v);

}  // namespace zarvex::core::config
