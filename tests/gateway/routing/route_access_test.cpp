// Requested model texts × callers: the route the request runs on (configured, provider-slug
// or group addressing) or the exact refusal of the access checks, in the pipeline's order:
// model access, route resolution, route access.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/loading.hpp"
#include "gateway/admission/scope_ids.hpp"
#include "gateway/auth/access.hpp"
#include "gateway/routing/route_resolution.hpp"
#include "gateway/state/compile_runtime.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::routing;
namespace config = zarvex::core::config;

namespace {

// Member local has weight 3 and no model, so it takes the model from the request text, while
// anthropic pins claude-x and gets weight 1 by default. The text pool/llama3 therefore prints as
// local:llama3/3 anthropic:claude-x/1.
constexpr const char* kProviders =
    "[[providers]]\nname = \"openai\"\nkind = \"openai\"\napi_base = \"https://api.openai.com\"\n"
    "[[providers]]\nname = \"anthropic\"\nkind = \"anthropic\"\napi_base = \"https://api.anthropic.com\"\n"
    "[[providers]]\nname = \"local\"\nkind = \"ollama\"\napi_base = \"http://127.0.0.1:11434\"\n"
    "[[provider_groups]]\nname = \"pool\"\nstrategy = \"weighted\"\n"
    "members = [{ provider = \"local\", weight = 3 }, { provider = \"anthropic\", model = \"claude-x\" }]\n";

// The empty strings in two visibility lists equal the empty team and id of a key built with
// key("", ""), so a plain string comparison would let such a key in. The last three routes all
// lack direct targets but differ beneath: in-variants has a variant with a provider, hollow has a
// variant with none, and bare has no variant at all.
constexpr const char* kRoutes =
    "[[routes]]\nmodel = \"gpt-4o\"\ntargets = [{ provider = \"openai\" }]\n"
    "[[routes]]\nmodel = \"team-only\"\ntargets = [{ provider = \"openai\" }]\n"
    "advanced = { visibility = { allowed_team_ids = [\"team-a\", \"\"] } }\n"
    "[[routes]]\nmodel = \"key-only\"\ntargets = [{ provider = \"openai\" }]\n"
    "advanced = { visibility = { allowed_key_ids = [\"\", \"k-ops\"] } }\n"
    "[[routes]]\nmodel = \"users-only\"\ntargets = [{ provider = \"openai\" }]\n"
    "advanced = { visibility = { allowed_user_ids = [\"u-1\"] } }\n"
    "[[routes]]\nmodel = \"in-variants\"\ntargets = []\n"
    "[[routes.variants]]\nname = \"a\"\ntargets = [{ provider = \"anthropic\" }]\n"
    "[[routes]]\nmodel = \"hollow\"\ntargets = []\n"
    "[[routes.variants]]\nname = \"none\"\ntargets = []\n"
    "[[routes]]\nmodel = \"bare\"\ntargets = []\n";

// Builds the tables from config text as the gateway would, then inserts two groups by hand so that
// resolution meets states the config path does not produce. Tests hold the result as const and
// share it between cases.
runtime::CompiledRuntime make_runtime() {
    auto cfg = config::parse_config(std::string(kProviders) + kRoutes);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().debug());
    runtime::CompiledRuntime rt = state::compile_runtime(*cfg, state::CompileContext{});
    // Groups the compilation would not keep: one without members, one under a provider slug.
    config::ProviderGroupConfig empty;
    // A request for void/x finds this group but no member to send to, and has to end as "no route"
    // rather than as a route with an empty target list.
    empty.name = "void";
    rt.provider_groups.emplace("void", empty);
    config::ProviderGroupConfig shadow;
    shadow.name = "openai";
    // The sole member is anthropic on purpose. If this group won over the provider slug,
    // openai/gpt-4o would resolve to anthropic and the key limited to anthropic would be let
    // through; the expected provider refusal shows that the slug won.
    shadow.members = {config::GroupMember{"anthropic", std::nullopt, 1}};
    rt.provider_groups.emplace("openai", shadow);
    return rt;
}

// An empty id stands for a key from the config file, a non-empty one for a key with a stored
// record. Empty models and providers lists set no limit, which is why the plain file key can reach
// gpt-4o.
auth::KeyIdentity key(std::string id, std::string team, std::vector<std::string> models = {},
                std::vector<std::string> providers = {}, std::optional<config::ModelPolicy> policy = std::nullopt) {
    auth::KeyIdentity k;
    // The hash has a fixed, recognisable text because a key without an id gets its scope id from
    // it: "vk_" followed by the first 24 characters.
    k.key_hash = std::string(64, 'a');
    k.id = std::move(id);
    k.team_id = std::move(team);
    k.models = std::move(models);
    k.providers = std::move(providers);
    k.access_policy = std::move(policy);
    // Computed last, since key_scope_id reads the record and must find the id and hash already
    // filled in.
    k.scope_id = auth::key_scope_id(k);
    return k;
}

// "route NAME [provider:model ...] (fly)" or "403 code: message" or "no route".
std::string decide(const runtime::CompiledRuntime& rt, const std::string& requested, const auth::KeyIdentity* who) {
    auto refusal = [](const auth::AccessRefusal& r) {
        // Each refusal, from either check, has to name "model" as the offending request parameter.
        // Checking it here covers all refused rows without a column of its own.
        EXPECT_EQ(r.param, std::optional<std::string_view>("model"));
        return std::to_string(r.status) + " " + std::string(*r.code) + ": " + std::string(r.message);
    };
    // Looks at the requested text alone, before anything is resolved. A key limited to gpt-4o that
    // asks for gpt-4o-mini is told the model is refused, not that no route exists.
    if (auto r = auth::check_model_access(who, requested)) return refusal(*r);
    const ResolvedRoute route = resolve_route(rt, requested);
    if (!route) return "no route";
    if (auto r = auth::check_route_access(who, *route)) return refusal(*r);
    std::string out = "route " + route->model + " [";
    for (std::size_t i = 0; i < route->targets.size(); ++i) {
        const auto& t = route->targets[i];
        // Prints provider:model/weight, with "-" for a target that sets no model. A configured
        // target reads openai:-/1, while an on-the-fly one carries the rest of the request text,
        // as in openai:gpt-4o/mini/1.
        out += (i ? " " : "") + t.provider + ":" + t.model.value_or("-") + "/" + std::to_string(t.weight);
    }
    out += "]";
    // The strategy name shows which kind of address was matched: a provider slug gives
    // round_robin, and the group pool gives its configured weighted.
    if (route.on_the_fly()) out += " (fly " + std::string(route->balancer->name()) + ")";
    return out;
}

}  // namespace

TEST(RouteAccess, RouteTextTimesCaller) {
    const runtime::CompiledRuntime rt = make_runtime();
    const auth::KeyIdentity file_key = key("", "");
    const auth::KeyIdentity team_a = key("k-1", "team-a");
    const auth::KeyIdentity ops = key("k-ops", "team-b");
    const auth::KeyIdentity only_4o = key("k-2", "", {"gpt-4o"});
    const auth::KeyIdentity anthropic_only = key("k-3", "", {}, {"anthropic"});
    // The same pattern sits in the policy's fourth list here and in its second list in the next
    // key. The fourth is matched against routes and the second against the requested model, so
    // gpt-4o is refused as route_not_allowed for this key and as model_not_allowed for the next.
    const auth::KeyIdentity no_gpt_routes = key("k-4", "", {}, {}, config::ModelPolicy{{}, {}, {}, {"gpt-*"}});
    const auth::KeyIdentity no_gpt_models = key("k-5", "", {}, {}, config::ModelPolicy{{}, {"gpt-*"}, {}, {}});
    const auth::KeyIdentity deny_all = key("k-6", "", {}, {}, config::ModelPolicy{{}, {"*"}, {}, {}});

    const std::string not_visible = "403 model_not_allowed: model is not visible to this key";
    const std::string model_refused = "403 model_not_allowed: model not allowed for this key";
    const std::string provider_refused = "403 provider_not_allowed: no provider on this route is allowed for this key";
    struct Case {
        std::string requested;
        const auth::KeyIdentity* who;
        std::string expected;
    };
    // A few rows need care. The key limited to anthropic may use pool/llama3 because one permitted
    // provider is enough, and the local target still stays in the list. For in-variants the
    // printed list is empty, yet access is granted through the variant's provider. For hollow, a
    // caller with a key is refused even without a provider limit, while a caller with no key
    // passes. Slugs end at the first slash, so openai/gpt-4o/mini asks openai for gpt-4o/mini.
    const std::vector<Case> cases = {
        // configured routes
        {"gpt-4o", nullptr, "route gpt-4o [openai:-/1]"},
        {"gpt-4o", &file_key, "route gpt-4o [openai:-/1]"},
        {"gpt-4o", &only_4o, "route gpt-4o [openai:-/1]"},
        {"gpt-4o-mini", &only_4o, model_refused},  // exact names only, before any route
        {"gpt-4o", &no_gpt_models, model_refused},
        {"anything", &deny_all, model_refused},
        {"gpt-4o", &no_gpt_routes, "403 route_not_allowed: route is not allowed for this key's access profile"},
        {"gpt-4o", &anthropic_only, provider_refused},
        // visibility: an empty entry admits nobody, a file key sees only unrestricted routes
        {"team-only", nullptr, not_visible},
        {"team-only", &file_key, not_visible},
        {"team-only", &team_a, "route team-only [openai:-/1]"},
        {"team-only", &ops, not_visible},
        {"key-only", &file_key, not_visible},
        {"key-only", &ops, "route key-only [openai:-/1]"},
        {"users-only", &team_a, not_visible},
        {"users-only", nullptr, not_visible},
        // targets only inside variants; a variant without targets; no targets at all
        {"in-variants", &anthropic_only, "route in-variants []"},
        {"in-variants", &file_key, "route in-variants []"},
        {"hollow", &file_key, provider_refused},
        {"hollow", nullptr, "route hollow []"},
        {"bare", &anthropic_only, "route bare []"},  // checks skipped; the pipeline answers later
        // provider slug / model
        {"openai/gpt-4o/mini", nullptr, "route openai/gpt-4o/mini [openai:gpt-4o/mini/1] (fly round_robin)"},
        {"anthropic/claude-3", &anthropic_only, "route anthropic/claude-3 [anthropic:claude-3/1] (fly round_robin)"},
        {"openai/gpt-4o", &anthropic_only, provider_refused},  // a slug wins over the group "openai"
        {"openai/", nullptr, "no route"},
        {"openai", nullptr, "no route"},
        {"/gpt-4o", nullptr, "no route"},
        {"nobody/gpt-4o", nullptr, "no route"},
        // group slug / model
        {"pool/llama3", nullptr, "route pool/llama3 [local:llama3/3 anthropic:claude-x/1] (fly weighted)"},
        {"pool/llama3", &anthropic_only, "route pool/llama3 [local:llama3/3 anthropic:claude-x/1] (fly weighted)"},
        {"void/x", nullptr, "no route"},
        {"pool/x", &no_gpt_routes, "route pool/x [local:x/3 anthropic:claude-x/1] (fly weighted)"},
    };
    for (const auto& c : cases) EXPECT_EQ(decide(rt, c.requested, c.who), c.expected) << c.requested;
}

// Usability as a tier is stricter than plain access: bare passes the checks in the table above,
// but with no targets and no variants it cannot serve as a tier. Visibility and the key's provider
// list still count, and targets inside variants are enough.
TEST(RouteAccess, TierRouteUsable) {
    const runtime::CompiledRuntime rt = make_runtime();
    const auth::KeyIdentity anthropic_only = key("k-3", "", {}, {"anthropic"});
    const auth::KeyIdentity team_a = key("k-1", "team-a");
    EXPECT_TRUE(auth::tier_route_usable(nullptr, rt.routes.at("gpt-4o")));
    EXPECT_FALSE(auth::tier_route_usable(&anthropic_only, rt.routes.at("gpt-4o")));
    EXPECT_TRUE(auth::tier_route_usable(&anthropic_only, rt.routes.at("in-variants")));
    EXPECT_FALSE(auth::tier_route_usable(nullptr, rt.routes.at("bare")));
    EXPECT_FALSE(auth::tier_route_usable(nullptr, rt.routes.at("team-only")));
    EXPECT_TRUE(auth::tier_route_usable(&team_a, rt.routes.at("team-only")));
}

// The ids a request's admission reads are views of the key's record, which they share: they
// stay readable after every other handle on the record has gone, as usage records need.
TEST(RouteAccess, ScopeViewsKeepTheKeysRecord) {
    auth::KeyIdentity record = key("db-7", "t-2");
    record.org_id = "org-1";
    // Forty characters exceed the inline buffer of the common std::string implementations, so this
    // text lives on the heap while the short ids sit inside the string objects. The views have to
    // survive for both kinds.
    record.project_id = std::string(40, 'p');
    record.business_unit_id = "bu";
    record.customer_id = "cu";
    // Taken from the local record, which outlives the whole test, so these are a sound reference
    // for the views compared below.
    const auto copies = auth::key_scope_ids(&record);
    ASSERT_TRUE(copies);
    auto shared = std::make_shared<const auth::KeyIdentity>(record);
    const admission::ScopeIds ids(shared, auth::key_scope_views(*shared));
    const admission::ScopeIds copy = ids;
    // Drops the test's own handle. From here on only ids and its copy can keep the shared record
    // alive, and views into a freed record would dangle.
    shared.reset();
    for (std::size_t i = 0; i < copies->size(); ++i) {
        EXPECT_EQ(ids.ids[i], (*copies)[i]) << i;
        EXPECT_EQ(copy.ids[i], (*copies)[i]) << i;
    }
    EXPECT_EQ(copy.at(admission::QuotaScope::Key), "db-7");
    // Equality goes by the text of the ids: an object built from plain copies equals one built
    // from views over a shared record.
    EXPECT_EQ(admission::ScopeIds(*copies), ids);
}

TEST(RouteAccess, ScopeCopiesOfTheCaller) {
    auth::KeyIdentity file_key = key("", "");
    file_key.business_unit_id = "bu";
    file_key.customer_id = "cu";
    const auto ids = auth::key_scope_ids(&file_key);
    ASSERT_TRUE(ids);
    // Positions in the array are fixed: 3 is the key's scope and 5 the customer. A level the key
    // does not set stays in place as an empty string, so later positions do not shift.
    EXPECT_EQ((*ids)[3], file_key.scope_id);
    EXPECT_EQ((*ids)[3], "vk_" + std::string(24, 'a'));
    EXPECT_EQ((*ids)[0], "");
    EXPECT_EQ((*ids)[5], "cu");
    EXPECT_FALSE(auth::key_scope_ids(nullptr));
    EXPECT_EQ(auth::key_billing_scope(&file_key), std::make_pair(std::string("bu"), std::string("cu")));
    // Without a key the billing scope is a pair of empty strings, whereas key_scope_ids returns an
    // empty optional; callers must handle the two differently.
    EXPECT_EQ(auth::key_billing_scope(nullptr), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(auth::caller_scope(&file_key), file_key.scope_id);
    EXPECT_EQ(auth::caller_scope(nullptr), "anonymous");
    // With an id present, the scope is that id and the hash plays no part.
    const auth::KeyIdentity db = key("db-1", "t");
    EXPECT_EQ(auth::caller_scope(&db), "db-1");
}

TEST(RouteAccess, OnTheFlyRoutesHaveNoSectionsAndStartFresh) {
    const runtime::CompiledRuntime rt = make_runtime();
    auto route = resolve_model_route(rt, "local/llama3");
    ASSERT_TRUE(route);
    EXPECT_TRUE(route->variants.empty());
    EXPECT_TRUE(route->params.empty());
    EXPECT_TRUE(route->advanced.visibility.allowed_team_ids.empty());
    EXPECT_FALSE(route->cache);
    // Two requests for the same group text each get a rotation of their own.
    zarvex::balancer::SelectionKey k;
    auto first = resolve_model_route(rt, "pool/a");
    ASSERT_TRUE(first);
    const auto pick = first->balancer->select(k, {});
    // The first pick and these three make four selections, one full round for weights 3 and 1. A
    // rotation shared between requests would reach the other member within that round, so four
    // equal picks show that each request starts afresh.
    for (int i = 0; i < 3; ++i) {
        auto again = resolve_model_route(rt, "pool/a");
        EXPECT_EQ(again->balancer->select(k, {}), pick);
    }
}
