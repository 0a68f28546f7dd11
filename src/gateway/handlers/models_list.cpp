/*
 * Builds the JSON list of model names one caller can use. list_models resolves the caller from the
 * request headers and either renders the refusal or passes the key, null for an anonymous caller,
 * to list_models_for. That writes the permitted routes and the built-in model, then walks the
 * route targets once to collect both the provider-qualified names and a table of the models each
 * provider serves. The group pass reads that table, so it has to come after. The maps hold views
 * into the runtime, which must outlive the call.
 */
#include "gateway/handlers/models_list.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <variant>

#include "core/json/writer.hpp"
#include "gateway/auth/access.hpp"
#include "gateway/auth/credentials.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/fake_llm/fake_llm.hpp"
#include "gateway/pipeline/refusal_errors.hpp"

namespace zarvex::gateway::handlers {

namespace http = net::http;

namespace {

bool list_holds(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The key tests of a name that is no configured route: the key's model lists.
bool name_allowed(const auth::KeyIdentity* identity, std::string_view name) {
    return identity == nullptr || auth::key_allows_model(*identity, name);
}

// A provider-qualified or group-qualified name: the model lists and the key's providers.
bool qualified_allowed(const auth::KeyIdentity* identity, std::string_view name, std::string_view provider) {
    if (identity == nullptr) return true;
    // An empty provider list on the key means no provider limit; a non-empty one must hold this
    // provider.
    return auth::key_allows_model(*identity, name) && (identity->providers.empty() || list_holds(identity->providers, provider));
}

void write_model(core::json::TextWriter& w, std::string_view id, std::string_view owner) {
    w.begin_object();
    w.key("id").string(id);
    w.key("object").string("model");
    w.key("owned_by").string(owner);
    w.end_object();
}

// Each target of a route, direct ones first, then every variant's in order.
template <class Fn>
void for_each_route_target(const runtime::CompiledRoute& route, Fn&& fn) {
    // Variant targets count too, so a model reached through a variant alone is still listed.
    for (const auto& target : route.targets) fn(target);
    for (const auto& variant : route.variants)
        for (const auto& target : variant.targets) fn(target);
}

}  // namespace

http::Response list_models_for(const runtime::CompiledRuntime& runtime, const auth::KeyIdentity* identity) {
    core::json::TextWriter w;
    w.begin_object().key("data").begin_array();

    for (const auto& [name, route] : runtime.routes) {
        if (identity != nullptr &&
            !(auth::key_allows_route(*identity, route) && auth::model_visible_to_key(identity, route) &&
              auth::key_allows_model(*identity, name)))
            continue;
        write_model(w, name, "zarvex");
    }
    // A route with this name was already handled above, listed or refused, so it is not written a
    // second time.
    if (!runtime.routes.contains(std::string(fake_llm::kFakeModelName)) &&
        name_allowed(identity, fake_llm::kFakeModelName))
        write_model(w, fake_llm::kFakeModelName, "zarvex");

    std::unordered_map<std::string_view, std::string_view> slug_of;  // provider name -> a slug
    // emplace keeps the first slug met for a provider; its further slugs give no
    // provider-qualified names.
    for (const auto& [slug, provider] : runtime.provider_slugs) slug_of.emplace(provider, slug);

    std::map<std::string_view, std::set<std::string>> served;  // provider name -> models of its targets
    std::map<std::string, std::string_view> qualified;         // name -> provider name
    for (const auto& entry : runtime.routes) {
        const auto& route = entry.second;  // a named reference: clang 14 lambdas cannot capture bindings
        for_each_route_target(route, [&](const core::config::Target& target) {
            const std::string& model = target.model ? *target.model : route.model;
            // Recorded before the slug and key checks, since a group may offer this model even
            // when the provider has no slug.
            served[target.provider].insert(model);
            const auto slug = slug_of.find(target.provider);
            if (slug == slug_of.end()) return;
            // Slug "p1" and model "m1" give "p1/m1". Several targets can produce the same name;
            // the map keeps one entry.
            std::string name = std::string(slug->second) + "/" + model;
            if (qualified_allowed(identity, name, target.provider)) qualified.emplace(std::move(name), target.provider);
        });
    }
    for (const auto& [name, provider] : qualified) write_model(w, name, provider);

    std::map<std::string, std::string_view> grouped;  // name -> group name
    for (const auto& entry : runtime.provider_groups) {
        const auto& slug = entry.first;  // named references: clang 14 lambdas cannot capture bindings
        const auto& group = entry.second;
        for (const auto& member : group.members) {
            auto admit = [&](const std::string& model) {
                std::string name = slug + "/" + model;
                // The key is tested against the member's provider, while the prefix and the owner
                // shown are the group's.
                if (qualified_allowed(identity, name, member.provider)) grouped.emplace(std::move(name), group.name);
            };
            if (member.model) {
                // A member without a model, handled below, stands for each model that some route
                // sends to its provider; a provider no route targets adds nothing.
                admit(*member.model);
            } else if (const auto it = served.find(member.provider); it != served.end()) {
                for (const auto& model : it->second) admit(model);
            }
        }
    }
    for (const auto& [name, owner] : grouped) write_model(w, name, owner);

    w.end_array();
    w.key("object").string("list");
    w.end_object();
    return http::Response::json(http::Status::ok, std::move(w).text());
}

http::Response list_models(const state::GatewayState& state, const http::Fields& headers) {
    // The local pointer keeps one runtime alive for both the credential check and the listing,
    // even if the state switches to another meanwhile.
    const std::shared_ptr<const runtime::CompiledRuntime> runtime = state.current_runtime();
    const auth::Credentials caller = auth::resolve_credentials(runtime, headers, state.managed, state.metrics.get());
    if (const auto* refusal = std::get_if<auth::AccessRefusal>(&caller))
        return edge::render_api_error(pipeline::to_api_error(*refusal));
    return list_models_for(*runtime, auth::caller_key(caller));
}

}  // namespace zarvex::gateway::handlers
