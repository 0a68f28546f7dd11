/*
 * Reduces a configuration in place to what can be served and reports what was dropped. The steps
 * depend on their order: providers are validated first, the names of the failing ones then drive
 * the removal of references, and only after that are routes judged by the targets they have left.
 * Each step rebuilds its list by moving the survivors, which keeps their relative order. A
 * separate read-only pass produces warnings about custom base URLs.
 */
#include "core/config/pruning.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/config/provider_validation.hpp"
#include "core/text/whitespace.hpp"

namespace zarvex::core::config {
namespace {

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += "; ";
        out += p;
    }
    return out;
}

}  // namespace

std::vector<std::string> prune_unservable_providers(GatewayConfig& config) {
    std::vector<std::string> provider_texts;
    std::unordered_set<std::string> removed;
    std::vector<ProviderConfig> kept;
    for (auto& p : config.providers) {
        // Calling this while earlier elements of config.providers are already moved from works
        // only because validation reads nothing of `config` but its egress section. A check that
        // looked at other providers would see emptied entries.
        auto problems = validate_providers(config, p);
        if (problems.empty()) {
            kept.push_back(std::move(p));
            continue;
        }
        provider_texts.push_back(fmt::format("provider '{}' omitted from the snapshot: {}", p.name, join(problems)));
        removed.insert(p.name);
    }
    config.providers = std::move(kept);

    // Built from the surviving providers only. Blank names are left out, so a target with a blank
    // provider name cannot make a route servable.
    std::unordered_set<std::string> known;
    for (const auto& p : config.providers)
        if (!text::is_blank(p.name)) known.insert(p.name);

    // References to a removed provider would make the pruned configuration fail
    // validation, so they go with it. A name that was never configured stays: that is the
    // operator's error and validation reports it.
    std::vector<std::string> reference_texts;
    if (!removed.empty()) {
        for (auto& r : config.routes) {
            std::vector<Target> targets;
            for (auto& t : r.targets) {
                if (removed.count(t.provider) != 0) {
                    reference_texts.push_back(fmt::format(
                        "route '{}' target '{}' omitted from the snapshot: its provider was omitted", r.model, t.provider));
                } else {
                    targets.push_back(std::move(t));
                }
            }
            r.targets = std::move(targets);
            std::vector<Variant> variants;
            for (auto& v : r.variants) {
                // Must be read before the targets are replaced. It separates a variant emptied by
                // this pruning, which is dropped, from one configured without targets, which
                // stays.
                const bool had_targets = !v.targets.empty();
                std::vector<Target> vt;
                for (auto& t : v.targets) {
                    if (removed.count(t.provider) != 0) {
                        reference_texts.push_back(
                            fmt::format("route '{}' variant '{}' target '{}' omitted from the snapshot: its provider was "
                                        "omitted",
                                        r.model, v.name, t.provider));
                    } else {
                        vt.push_back(std::move(t));
                    }
                }
                v.targets = std::move(vt);
                if (had_targets && v.targets.empty()) {
                    reference_texts.push_back(fmt::format(
                        "route '{}' variant '{}' omitted from the snapshot: it has no targets left", r.model, v.name));
                } else {
                    variants.push_back(std::move(v));
                }
            }
            r.variants = std::move(variants);
            if (r.cache && r.cache->semantic && removed.count(r.cache->semantic->provider) != 0) {
                reference_texts.push_back(fmt::format(
                    "route '{}' semantic cache omitted from the snapshot: its embeddings provider '{}' was omitted",
                    r.model, r.cache->semantic->provider));
                // Clears only the semantic part; the rest of the route's cache settings stay in
                // place.
                r.cache->semantic.reset();
            }
        }
    }

    // Runs even when no provider was removed, so a route with no known provider from the start is
    // dropped here too.
    std::vector<std::string> route_texts;
    std::vector<ModelRoute> routes;
    for (auto& r : config.routes) {
        bool servable = false;
        // A direct target counts only with a positive weight: a route whose single target has a
        // known provider and weight 0 is not servable through it.
        for (const auto& t : r.targets)
            if (known.count(t.provider) != 0 && t.weight > 0) servable = true;
        // Weight is not looked at for variants; one known target in a variant with a non-blank
        // name is enough to keep the route.
        for (const auto& v : r.variants) {
            if (text::is_blank(v.name)) continue;
            for (const auto& t : v.targets)
                if (known.count(t.provider) != 0) servable = true;
        }
        if (servable) {
            routes.push_back(std::move(r));
        } else {
            route_texts.push_back(fmt::format(
                "route '{}' omitted from the snapshot: it has no target that references a known provider with a positive "
                "weight",
                r.model));
        }
    }
    config.routes = std::move(routes);

    std::vector<std::string> out = std::move(provider_texts);
    for (auto& t : reference_texts) out.push_back(std::move(t));
    for (auto& t : route_texts) out.push_back(std::move(t));
    return out;
}

// Goes by the flag alone, whatever the provider's kind and even if api_base equals the pinned one.
// Run after pruning, it covers only the providers that were kept.
std::vector<std::string> custom_api_base_warnings(const GatewayConfig& config) {
    std::vector<std::string> out;
    for (const auto& p : config.providers)
        if (p.allow_custom_api_base)
            out.push_back(fmt::format(
                "provider '{}' ({}) sets allow_custom_api_base and points at {}, so its key travels to a host zarvex "
                "cannot vouch for",
                p.name, provider_kind_display_name(p.kind), p.api_base));
    return out;
}

}  // namespace zarvex::core::config
