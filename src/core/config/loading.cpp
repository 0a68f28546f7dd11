/*
 * Turns configuration text into a checked `GatewayConfig`, and separately lists the keys that
 * reading would skip. Both paths parse the text to a tree and take `providers` and
 * `provider_groups` out of the root first, because these have a two-tier shape that the root
 * record does not read. The rest goes through the record's table, after which the tiers are put
 * into the result and names are compared across tiers. Loading from a path adds reading the file
 * before this and the CA bundle check after it, so that check sees only a configuration that
 * parsed.
 */
#include "core/config/loading.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/config/ca_bundles.hpp"
#include "core/config/slug.hpp"

namespace zarvex::core::config {
namespace {

constexpr const char* kTierShapeText = "expected an array or a { readonly, default } table";
constexpr std::string_view kTierKeys[] = {"readonly", "default"};

// The entries of one root member, split by tier; both lists stay empty when the member is absent.
template <class T>
struct Tiers {
    std::vector<T> readonly;
    std::vector<T> defaults;
};

// Takes the member `key` out of the root table, so that the root reader never sees it.
std::optional<TomlMember> take_member(TomlValue& root, std::string_view key) {
    // A linear search, since the table is a sequence of key and value pairs rather than a map.
    auto it = root.table.begin();
    while (it != root.table.end() && it->first != key) ++it;
    if (it == root.table.end()) return std::nullopt;
    // The pair is moved out before `erase` destroys its slot; the order of the remaining members
    // is kept.
    TomlMember member = std::move(*it);
    root.table.erase(it);
    return member;
}

// Takes `key` out of the root table and splits it into its two tiers: a bare array is the
// read-only tier, a table gives `readonly` and `default` (other keys ignored).
template <class T, class ReadList>
Result<Tiers<T>> take_tiers(TomlValue& root, std::string_view key, ReadList read_list, std::string_view source) {
    Tiers<T> out;
    auto member = take_member(root, key);
    if (!member) return out;
    TomlValue value = std::move(member->second);
    if (value.kind == TomlValue::Kind::Array) {
        auto list = read_list(value);
        // The error is placed under the root key, so that its path starts at the root although the
        // list reader saw only the array.
        if (!list) return std::move(list).error().under(std::string(key), value).to_core_error(source);
        out.readonly = std::move(*list);
        return out;
    }
    if (value.kind != TomlValue::Kind::Table) return CoreError::config(kTierShapeText);
    for (std::string_view tier : kTierKeys) {
        const TomlValue* v = value.find(tier);
        // Either tier may be left out, and its list then stays empty.
        if (v == nullptr) continue;
        auto list = read_list(*v);
        // The wrapping goes from the inside out, first the tier and then the root key, giving a
        // path such as providers.default.
        if (!list)
            return std::move(list).error().under(std::string(tier), *v).under(std::string(key)).to_core_error(source);
        (tier == "readonly" ? out.readonly : out.defaults) = std::move(*list);
    }
    return out;
}

// The keys of a tiered root member that its readers skip: those of the bare array's
// entries, or of the `readonly` and `default` lists and any other key of the table.
template <class T>
void walk_tiers(const TomlMember& member, KeyWalk& w) {
    using List = typename DefaultCodec<std::vector<T>>::type;
    // Held until the function returns, so that whatever is noted below has the root key at the
    // front of its path.
    const auto step = w.member(member.first);
    const TomlValue& value = member.second;
    if (value.kind == TomlValue::Kind::Array) {
        List::walk_toml(value, w);
        return;
    }
    // A value of another shape has no keys to report; `take_tiers` is what refuses it.
    if (value.kind != TomlValue::Kind::Table) return;
    const std::vector<std::string_view> tiers(std::begin(kTierKeys), std::end(kTierKeys));
    for (const auto& tier : value.table) {
        // An unlisted key is noted once and its contents are not walked, so nothing beneath it
        // gets an entry of its own.
        if (std::find(tiers.begin(), tiers.end(), tier.first) == tiers.end()) {
            w.unknown(tier, tiers);
            continue;
        }
        // Ends with each round of the loop, so that the next tier's path starts from the root key
        // again.
        const auto in_tier = w.member(tier.first);
        List::walk_toml(tier.second, w);
    }
}

// Compares only across the tiers: a key repeated inside one of the lists is not reported here. The
// result is the first entry of `defaults`, in written order, whose key is also in `readonly`.
template <class T, class KeyOf>
std::optional<std::string> first_collision(const std::vector<T>& readonly, const std::vector<T>& defaults,
                                           KeyOf key_of) {
    std::unordered_set<std::string> keys;
    for (const auto& e : readonly) keys.insert(key_of(e));
    for (const auto& e : defaults) {
        std::string k = key_of(e);
        if (keys.count(k) != 0) return k;
    }
    return std::nullopt;
}

}  // namespace

// A slug that is present but empty is used as it stands; only an absent one falls back to the
// name.
std::string provider_key(const ProviderConfig& provider) {
    return provider.slug ? *provider.slug : derive_slug(provider.name);
}

std::string provider_group_key(const ProviderGroupConfig& group) {
    return group.slug ? *group.slug : derive_slug(group.name);
}

Result<GatewayConfig> parse_config(std::string_view text) {
    auto tree = parse_toml(text);
    if (!tree) return std::move(tree).error();
    TomlValue root = std::move(*tree);

    // Only a table has keys to take; any other root is refused by the root reader.
    Tiers<ProviderConfig> providers;
    Tiers<ProviderGroupConfig> groups;
    if (root.kind == TomlValue::Kind::Table) {
        // Must run before the root reader, since it removes the member from `root`; a failure here
        // ends parsing before the other sections are read.
        auto p = take_tiers<ProviderConfig>(root, "providers", read_provider_configs_toml, text);
        if (!p) return std::move(p).error();
        providers = std::move(*p);
        auto g = take_tiers<ProviderGroupConfig>(root, "provider_groups", read_provider_group_configs_toml, text);
        if (!g) return std::move(g).error();
        groups = std::move(*g);
    }

    auto read = gateway_config_from_toml(root);
    if (!read) return std::move(read).error().to_core_error(text);
    GatewayConfig config = std::move(*read);
    // Assigned after the root read, because that read creates the whole record and saw neither of
    // these members.
    config.providers = std::move(providers.readonly);
    config.provider_defaults = std::move(providers.defaults);
    config.provider_groups = std::move(groups.readonly);
    config.provider_group_defaults = std::move(groups.defaults);

    // Keys are compared instead of names, so two differently named providers collide when their
    // slugs agree.
    if (auto k = first_collision(config.providers, config.provider_defaults, provider_key))
        return CoreError::config(fmt::format("providers.default slug '{}' collides with a readonly provider", *k));
    if (auto k = first_collision(config.provider_groups, config.provider_group_defaults, provider_group_key))
        return CoreError::config(fmt::format("provider_groups.default slug '{}' collides with a readonly group", *k));

    // The entries end up in `routes`, and the explicit `clear` leaves the source list empty
    // whatever state the move left it in.
    std::vector<ModelRoute> readonly_models = std::move(config.models.readonly);
    config.models.readonly.clear();
    std::unordered_set<std::string> models;
    for (const auto& r : config.routes) models.insert(r.model);
    for (auto& r : readonly_models) {
        // The set grows with each insert, so this refuses a model that has a route and also one
        // listed twice in models.readonly. With route "a" and read-only "b", "b", the second "b"
        // fails.
        if (!models.insert(r.model).second)
            return CoreError::config(fmt::format("models.readonly model '{}' duplicates an existing route", r.model));
        // Appended, so written routes keep their places ahead of the merged ones.
        config.routes.push_back(std::move(r));
    }
    // By now `models` covers the written routes and the merged read-only ones, so this check must
    // follow the merge. Default entries are not inserted, hence not compared with each other.
    for (const auto& r : config.models.default_)
        if (models.count(r.model) != 0)
            return CoreError::config(
                fmt::format("models.default model '{}' conflicts with a read-only/config route", r.model));
    return config;
}

Result<std::vector<UnknownKey>> unknown_config_keys(std::string_view text) {
    auto tree = parse_toml(text);
    if (!tree) return std::move(tree).error();
    TomlValue root = std::move(*tree);
    // A root without keys gives an empty list here, while `parse_config` leaves the refusal to the
    // root reader.
    if (root.kind != TomlValue::Kind::Table) return std::vector<UnknownKey>{};
    KeyWalk w;
    // As in `parse_config`: the tiered keys are taken out before the root record is walked.
    if (auto member = take_member(root, "providers")) walk_tiers<ProviderConfig>(*member, w);
    if (auto member = take_member(root, "provider_groups")) walk_tiers<ProviderGroupConfig>(*member, w);
    RecordCodec<GatewayConfig>::walk_toml(root, w);
    std::vector<UnknownKey> found = std::move(w).take();
    // The walk visits the two tiered members before the rest, so its order is not that of the
    // text. Sorting by line, then column, restores it; entries with the unknown position 0 come
    // first, and ties keep walk order.
    std::stable_sort(found.begin(), found.end(), [](const UnknownKey& a, const UnknownKey& b) {
        return std::pair(a.line, a.column) < std::pair(b.line, b.column);
    });
    return found;
}

Result<GatewayConfig> load_config(const std::string& path) {
    auto text = read_whole_file(path, true, kMaxConfigFileBytes);
    if (!text) return std::move(text).error();
    auto config = parse_config(*text);
    if (!config) return config;
    // A value here means there are problems, and they are joined into one message so that the
    // operator sees them together.
    if (auto problems = resolve_ca_bundles(*config)) {
        std::string joined;
        for (const auto& p : *problems) {
            if (!joined.empty()) joined += "; ";
            joined += p;
        }
        return CoreError::config("invalid CA bundle configuration: " + joined);
    }
    return config;
}

}  // namespace zarvex::core::config
