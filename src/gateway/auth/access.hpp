#pragma once
// What a resolved caller may use: the requested model (`key_allows_model`), a route's
// visibility (`model_visible_to_key`) and a route's access policy and providers
// (`key_allows_route`), with the refusals the pipeline answers for each, and the copies of
// the caller's scope ids that the admission, cache and registry steps key their data by.
// All pure; an absent identity (null) is the anonymous caller.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/auth/credentials.hpp"
#include "gateway/auth/refusal.hpp"

namespace zarvex::gateway::runtime {
struct CompiledRoute;
}  // namespace zarvex::gateway::runtime

namespace zarvex::gateway::auth {


// The key's `models` list (exact names; empty = all), then its access policy's model lists.
bool key_allows_model(const KeyIdentity& identity, std::string_view model);
// Routes with no visibility list are visible to everyone; otherwise only to a key whose
// team id is in `allowed_team_ids` or whose id is in `allowed_key_ids`. An empty id never
// matches an entry, so a file key (ids empty) sees only unrestricted routes.
bool model_visible_to_key(const KeyIdentity* identity, const runtime::CompiledRoute& route);
// The access policy's route lists, then the key's `providers` against every direct and
// variant target; a route without any target is refused.
bool key_allows_route(const KeyIdentity& identity, const runtime::CompiledRoute& route);

// A direct target or a variant (even one without targets).
bool route_has_targets_or_variants(const runtime::CompiledRoute& route);

// 403 "model_not_allowed" when the key's model access refuses `model`; the anonymous
// caller is never refused here.
std::optional<AccessRefusal> check_model_access(const KeyIdentity* identity, std::string_view model);
// The three route checks in the pipeline's order (visibility, policy route lists,
// providers), skipped for a route with neither targets nor variants. The anonymous
// caller is subject to visibility only.
std::optional<AccessRefusal> check_route_access(const KeyIdentity* identity, const runtime::CompiledRoute& route);
// Whether a complexity tier's route may serve this caller: it has a target or variant,
// the caller passes `key_allows_route` (anonymous does) and `model_visible_to_key`.
bool tier_route_usable(const KeyIdentity* identity, const runtime::CompiledRoute& route);

// The caller's ids in `QuotaScope` order (org, team, project, key, business unit,
// customer) for budget and rate-limit keys: the key slot holds `scope_id`, so a key
// without an id still has one. None for the anonymous caller.
std::optional<std::array<std::string, 6>> key_scope_ids(const KeyIdentity* identity);
// The same as views of the key's own texts.
std::array<std::string_view, 6> key_scope_views(const KeyIdentity& identity);
// (business-unit id, customer id); two empty texts for the anonymous caller.
std::pair<std::string, std::string> key_billing_scope(const KeyIdentity* identity);
// The owner under which a caller's stored responses and per-key cache entries are kept:
// the key's `scope_id`, or "anonymous".
std::string_view caller_scope(const KeyIdentity* identity);

}  // namespace zarvex::gateway::auth
