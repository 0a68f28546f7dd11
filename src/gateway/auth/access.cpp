/*
 * Decides whether a caller may use a model or route, and derives the scope ids that go with a key.
 * A null identity stands for a caller without a key: key-specific limits are skipped, but a
 * route's visibility lists still apply. The check_ functions turn the yes/no rules into a refusal,
 * where an empty optional means no objection. Empty allow-lists on a key mean no restriction, not
 * that nothing is allowed.
 */
#include "gateway/auth/access.hpp"

#include <algorithm>

#include "gateway/runtime/compiled_runtime.hpp"

namespace zarvex::gateway::auth {

namespace {

constexpr AccessRefusal kModelNotAllowed{403, "model not allowed for this key", "model_not_allowed", "model"};
// Shares its error code with kModelNotAllowed, so a client can tell the two apart only by the
// message.
constexpr AccessRefusal kNotVisible{403, "model is not visible to this key", "model_not_allowed", "model"};
constexpr AccessRefusal kRouteNotAllowed{403, "route is not allowed for this key's access profile",
                                         "route_not_allowed", "model"};
constexpr AccessRefusal kProviderNotAllowed{403, "no provider on this route is allowed for this key",
                                            "provider_not_allowed", "model"};

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// An empty id stands for "none" and matches no entry, not even an empty one.
bool id_listed(const std::vector<std::string>& list, std::string_view id) {
    return !id.empty() && contains(list, id);
}

// Tests the route's own model name against the key's policy. A key without a policy passes.
bool policy_allows_route(const KeyIdentity& identity, const runtime::CompiledRoute& route) {
    const auto& policy = identity.access_policy;
    return !policy || core::config::model_policy_allows(route.model, policy->allowed_routes, policy->denied_routes);
}

// A variant counts only if it has targets itself, which makes this stricter than
// route_has_targets_or_variants: a route with one empty variant passes that test but fails this
// one.
bool any_target(const runtime::CompiledRoute& route) {
    if (!route.targets.empty()) return true;
    return std::any_of(route.variants.begin(), route.variants.end(), [](const auto& v) { return !v.targets.empty(); });
}

bool any_target_of(const std::vector<core::config::Target>& targets, const std::vector<std::string>& providers) {
    return std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return contains(providers, t.provider); });
}

}  // namespace

// The key's own list and its access policy both have to agree. With models {"a"}, a request for
// "b" fails before the policy is looked at.
bool key_allows_model(const KeyIdentity& identity, std::string_view model) {
    if (!identity.models.empty() && !contains(identity.models, model)) return false;
    if (!identity.access_policy) return true;
    return core::config::model_policy_allows(model, identity.access_policy->allowed_models,
                                             identity.access_policy->denied_models);
}

// Without any visibility list the route is open, even to a caller without a key. Once restricted,
// it needs an identity, and a match on either the team or the key id is enough.
bool model_visible_to_key(const KeyIdentity* identity, const runtime::CompiledRoute& route) {
    const auto& vis = route.advanced.visibility;
    if (vis.allowed_team_ids.empty() && vis.allowed_key_ids.empty() && vis.allowed_user_ids.empty()) return true;
    if (!identity) return false;
    if (id_listed(vis.allowed_team_ids, identity->team_id)) return true;
    return id_listed(vis.allowed_key_ids, identity->id);
}

bool key_allows_route(const KeyIdentity& identity, const runtime::CompiledRoute& route) {
    if (!policy_allows_route(identity, route)) return false;
    if (identity.providers.empty()) return any_target(route);
    // One permitted target anywhere is enough: with providers {"p1"}, a route whose main targets
    // use "p2" still passes if a variant has a "p1" target.
    if (any_target_of(route.targets, identity.providers)) return true;
    return std::any_of(route.variants.begin(), route.variants.end(),
                       [&](const auto& v) { return any_target_of(v.targets, identity.providers); });
}

bool route_has_targets_or_variants(const runtime::CompiledRoute& route) {
    return !route.targets.empty() || !route.variants.empty();
}

std::optional<AccessRefusal> check_model_access(const KeyIdentity* identity, std::string_view model) {
    if (identity && !key_allows_model(*identity, model)) return kModelNotAllowed;
    return std::nullopt;
}

std::optional<AccessRefusal> check_route_access(const KeyIdentity* identity, const runtime::CompiledRoute& route) {
    // A route with nothing to send to is not refused here, so an empty result does not prove that
    // the route can serve a request.
    if (!route_has_targets_or_variants(route)) return std::nullopt;
    if (!model_visible_to_key(identity, route)) return kNotVisible;
    if (!identity) return std::nullopt;
    // key_allows_route repeats this policy test. Running it first gives a policy refusal its own
    // error code, and leaves the next line to fail only over targets and providers.
    if (!policy_allows_route(*identity, route)) return kRouteNotAllowed;
    if (!key_allows_route(*identity, route)) return kProviderNotAllowed;
    return std::nullopt;
}

// Applies the rules of check_route_access as a plain yes or no, except that a route without
// targets or variants counts as unusable.
bool tier_route_usable(const KeyIdentity* identity, const runtime::CompiledRoute& route) {
    return route_has_targets_or_variants(route) && (!identity || key_allows_route(*identity, route)) &&
           model_visible_to_key(identity, route);
}

// Returns owned copies, so the result may outlive the identity.
std::optional<std::array<std::string, 6>> key_scope_ids(const KeyIdentity* identity) {
    if (!identity) return std::nullopt;
    const auto views = key_scope_views(*identity);
    std::array<std::string, 6> ids;
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = views[i];
    return ids;
}

// The views borrow the identity's text and must not outlive it. Position is the only label, so
// reordering changes what each slot means.
std::array<std::string_view, 6> key_scope_views(const KeyIdentity& identity) {
    return {identity.org_id,   identity.team_id,          identity.project_id,
            identity.scope_id, identity.business_unit_id, identity.customer_id};
}

std::pair<std::string, std::string> key_billing_scope(const KeyIdentity* identity) {
    if (!identity) return {};
    return {identity->business_unit_id, identity->customer_id};
}

std::string_view caller_scope(const KeyIdentity* identity) {
    // Both branches are views, so no temporary string is created whose text would be gone on
    // return.
    return identity ? std::string_view(identity->scope_id) : std::string_view("anonymous");
}

}  // namespace zarvex::gateway::auth
