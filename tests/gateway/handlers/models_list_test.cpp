// The models list per caller: routes the key may use, the built-in fake model, and the
// provider- and group-qualified names, over one compiled runtime.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/auth/key_digest.hpp"
#include "gateway/handlers/models_list.hpp"
#include "handlers_fixture.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::handlers;

namespace {

// Compiles TOML text into a runtime, resolves a caller from an optional key and lists the models
// that caller may see, mostly without a server; the credentials test alone goes over HTTP. Runtime
// does the compiling and listing and hands back a Listed, which sorted_head and tail split into
// route names, compared after sorting, and the qualified names, compared in answer order. A test
// that changes the compiled records has to do so before it calls list, since the answer is
// computed from them at that moment.
constexpr const char* kProviders =
    "[[providers]]\nname = \"Alpha\"\nslug = \"al\"\nkind = \"openai\"\napi_base = \"http://127.0.0.1:9\"\n"
    "[[providers]]\nname = \"Beta\"\nslug = \"be\"\nkind = \"openai\"\napi_base = \"http://127.0.0.1:9\"\n"
    "[[providers]]\nname = \"Gamma\"\nkind = \"openai\"\napi_base = \"http://127.0.0.1:9\"\n"
    "[[providers]]\nname = \"Idle\"\nslug = \"idle\"\nkind = \"openai\"\napi_base = \"http://127.0.0.1:9\"\n";

// "chat" and "same" share Alpha's a-1, so al/a-1 may appear only once. A target without a model
// takes the route's name: Beta in "chat" gives be/chat. "split" reaches Beta through a variant
// alone.
constexpr const char* kRoutes =
    "[[routes]]\nmodel = \"chat\"\ntargets = [{ provider = \"Alpha\", model = \"a-1\" }, { provider = \"Beta\" }]\n"
    "[[routes]]\nmodel = \"same\"\ntargets = [{ provider = \"Alpha\", model = \"a-1\" }]\n"
    "[[routes]]\nmodel = \"hidden\"\ntargets = [{ provider = \"Gamma\" }]\n"
    "advanced = { visibility = { allowed_team_ids = [\"team-x\"] } }\n"
    "[[routes]]\nmodel = \"empty\"\ntargets = []\n"
    "[[routes]]\nmodel = \"split\"\n"
    "variants = [{ name = \"v\", targets = [{ provider = \"Beta\", model = \"b-2\" }] }]\n"
    "[[provider_groups]]\nname = \"Pool\"\nslug = \"pool\"\n"
    "members = [{ provider = \"Alpha\" }, { provider = \"Beta\", model = \"pinned\" }, { provider = \"Idle\" }]\n";

struct Listed {
    std::vector<std::string> ids;  // in answer order
    std::vector<std::string> owners;
};

struct Runtime {
    // Stays declared before rt: members are initialised in declaration order, and the constructor
    // passes this tracker into the compilation of rt.
    std::shared_ptr<routing::InFlightTracker> in_flight = std::make_shared<routing::InFlightTracker>();
    runtime::CompiledRuntime rt;  // tests may adjust it before listing
    explicit Runtime(const std::string& toml)
        : rt(state::compile_runtime(zarvex::gateway::testing::parse_gateway_config(toml), state::CompileContext{in_flight, nullptr})) {}

    // A null key sends no credential header at all, which makes the caller anonymous; a key
    // travels in x-api-key.
    Listed list(const char* key = nullptr) const {
        zarvex::net::http::Fields headers;
        if (key) headers.set("x-api-key", key);
        // A view of `rt`, which outlives the answer.
        const auth::RuntimeRef view(std::shared_ptr<void>(), &rt);
        // The view owns nothing, because it aliases an empty shared_ptr: it neither keeps rt alive
        // nor deletes it.
        const auth::Credentials caller = auth::resolve_credentials(view, headers, auth::CredentialContext{});
        EXPECT_FALSE(std::holds_alternative<auth::AccessRefusal>(caller));
        auto resp = list_models_for(rt, auth::caller_key(caller));
        EXPECT_EQ(resp.status_code(), 200u);
        const auto body = nlohmann::json::parse(resp.body());
        EXPECT_EQ(body.at("object"), "list");
        Listed out;
        for (const auto& m : body.at("data")) {
            EXPECT_EQ(m.at("object"), "model");
            out.ids.push_back(m.at("id"));
            out.owners.push_back(m.at("owned_by"));
        }
        return out;
    }
};

// The route names (order unfixed) and the fixed tail of the list.
std::vector<std::string> sorted_head(const Listed& l, std::size_t n) {
    // The clamp turns a list that is too short into a failed comparison instead of a read past its
    // end.
    std::vector<std::string> head(l.ids.begin(), l.ids.begin() + static_cast<std::ptrdiff_t>(std::min(n, l.ids.size())));
    std::sort(head.begin(), head.end());
    return head;
}
std::vector<std::string> tail(const Listed& l, std::size_t from) {
    return std::vector<std::string>(l.ids.begin() + static_cast<std::ptrdiff_t>(std::min(from, l.ids.size())), l.ids.end());
}

}  // namespace

TEST(ModelsList, AnonymousCallersSeeEveryRouteAndEveryQualifiedName) {
    Runtime r(std::string(kProviders) + kRoutes);
    const Listed l = r.list();
    // Without a key the visibility setting does not apply, so "hidden" is listed despite its team,
    // and "empty" despite having no target.
    EXPECT_EQ(sorted_head(l, 5), (std::vector<std::string>{"chat", "empty", "hidden", "same", "split"}));
    EXPECT_EQ(tail(l, 5), (std::vector<std::string>{
                              "fake-llm",
                              // provider-qualified, ascending; one entry for the model two routes share
                              "al/a-1", "be/b-2", "be/chat", "gamma/hidden",  // Gamma's slug is its name's
                              // group-qualified: Alpha serves a-1 only; Idle serves nothing
                              "pool/a-1", "pool/pinned"}));
    // The owners are placed in the ids field so that tail can slice them; entry i here belongs to
    // id i above.
    EXPECT_EQ(tail(Listed{l.owners, {}}, 5),
              (std::vector<std::string>{"zarvex", "Alpha", "Beta", "Beta", "Gamma", "Pool", "Pool"}));
}

TEST(ModelsList, AKeySeesWhatItsListsAllow) {
    const std::string keys =
        "[[virtual_keys]]\nkey = \"sk-one\"\nmodels = [\"chat\"]\n"
        "[[virtual_keys]]\nkey = \"sk-two\"\nmodels = [\"chat\", \"fake-llm\", \"al/a-1\"]\n"
        "[[virtual_keys]]\nkey = \"sk-beta\"\nproviders = [\"Beta\"]\n"
        "[[virtual_keys]]\nkey = \"sk-none\"\nproviders = [\"Nobody\"]\n"
        "[[virtual_keys]]\nkey = \"sk-deny\"\n";
    Runtime r(std::string(kProviders) + kRoutes + keys);
    // Access profiles come with database keys; this one is set on the compiled record.
    r.rt.virtual_keys.at(auth::compute_key_digest("", "sk-deny")).access_policy =
        zarvex::core::config::ModelPolicy{{}, {"be/*", "fake-*"}, {}, {}};
    // The model list is matched against each listed name: "chat" does not bring in al/a-1 or
    // be/chat, although its targets serve them.
    EXPECT_EQ(r.list("sk-one").ids, (std::vector<std::string>{"chat"}));
    EXPECT_EQ(r.list("sk-two").ids, (std::vector<std::string>{"chat", "fake-llm", "al/a-1"}));
    // Beta's routes only ("chat" has a Beta target, "split" a Beta variant target); the hidden
    // route is visible to team-x alone and an empty route to nobody with a key.
    const Listed beta = r.list("sk-beta");
    EXPECT_EQ(sorted_head(beta, 2), (std::vector<std::string>{"chat", "split"}));
    // pool/a-1 is missing because Alpha alone serves a-1 in the group, while pool/pinned comes
    // from the Beta member.
    EXPECT_EQ(tail(beta, 2), (std::vector<std::string>{"fake-llm", "be/b-2", "be/chat", "pool/pinned"}));
    // A provider list that matches no provider still leaves the built-in model, which belongs to
    // none of them.
    EXPECT_EQ(r.list("sk-none").ids, (std::vector<std::string>{"fake-llm"}));
    // The two patterns take out be/b-2, be/chat and fake-llm. pool/pinned stays although Beta
    // serves it, and gamma/hidden stays although the route "hidden" itself is not shown to this
    // key.
    const Listed deny = r.list("sk-deny");
    EXPECT_EQ(sorted_head(deny, 3), (std::vector<std::string>{"chat", "same", "split"}));
    EXPECT_EQ(tail(deny, 3), (std::vector<std::string>{"al/a-1", "gamma/hidden", "pool/a-1", "pool/pinned"}));
}

TEST(ModelsList, AConfiguredFakeRouteReplacesTheBuiltInEntry) {
    const std::string config =
        std::string(kProviders) + "[[routes]]\nmodel = \"fake-llm\"\ntargets = [{ provider = \"Gamma\" }]\n";
    EXPECT_EQ(Runtime(config).list().ids, (std::vector<std::string>{"fake-llm", "gamma/fake-llm"}));
    Runtime keyed(config + "[[virtual_keys]]\nkey = \"sk-alpha\"\nproviders = [\"Alpha\"]\n");
    // The configured route is bound to Gamma, so a key limited to Alpha loses it, and the built-in
    // entry does not come back in its place. Compare "sk-none" above, which keeps the built-in
    // model.
    EXPECT_EQ(keyed.list("sk-alpha").ids, (std::vector<std::string>{}));
}

TEST(ModelsList, AnEmptyRuntimeListsTheFakeModelAlone) {
    Runtime r("");
    EXPECT_EQ(r.list().ids, (std::vector<std::string>{"fake-llm"}));
}

TEST(ModelsList, CredentialsAreCheckedFirst) {
    zarvex::gateway::testing::ServedGateway gw("[server]\nrequire_auth = true\n[[virtual_keys]]\nkey = \"sk-k\"\n");
    const auto missing = gw.call("GET", "/v1/models");
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.body,
              R"({"error":{"code":null,"message":"missing api key","param":null,"type":"authentication_error"}})");
    // The same key is accepted as a bearer token here, where Runtime::list uses x-api-key.
    const auto ok = gw.call("GET", "/v1/models", {"Authorization: Bearer sk-k"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"data":[{"id":"fake-llm","object":"model","owned_by":"zarvex"}],"object":"list"})");
}
