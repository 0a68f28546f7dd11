// The keys of a configuration file that no reader looks at, found beside the records' tables.

#include <gtest/gtest.h>

#include "core/config/ca_bundles.hpp"
#include "core/config/loading.hpp"

namespace zarvex::core::config {
namespace {

const std::string kData = std::string(ZARVEX_SOURCE_DIR) + "/tests/core/config/data/";

constexpr const char* kProvider = "name = \"p\"\nkind = \"openai\"\napi_base = \"https://api.openai.com\"\n";

}  // namespace

// The example that sets something in every section uses no key the readers skip: the walk
// knows each section, tier, list of tables, map and tagged union the readers read.
TEST(UnknownConfigKeys, TheFullExampleHasNone) {
    const auto file = read_whole_file(kData + "full_config.toml", true, kMaxConfigFileBytes);
    ASSERT_TRUE(file);
    const std::string& text = *file;
    ASSERT_TRUE(parse_config(text)) << parse_config(text).error().display();
    const auto found = unknown_config_keys(text);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty()) << found->front().path;
}

TEST(UnknownConfigKeys, EachSkippedKeyWithItsPathPositionAndNearestName) {
    struct Case {
        std::string toml;
        UnknownKey key;
    };
    const std::string p = kProvider;
    const Case cases[] = {
        {"[server]\nrequire_auht = true\n", {"server.require_auht", "require_auth", false, 2, 16}},
        {"unpriced_polcy = \"warn\"\n", {"unpriced_polcy", "unpriced_policy", false, 1, 18}},
        {"[servr]\nport = 1\n", {"servr", "server", true, 1, 1}},
        {"[Server]\nport = 1\n", {"Server", "server", true, 1, 1}},
        {"[nothing_like_it]\n", {"nothing_like_it", "", true, 1, 1}},
        // The provider tiers: a bare list, the two lists of the table form, other keys of it.
        {"[[providers]]\n" + p + "api_kye_env = \"K\"\n", {"providers[0].api_kye_env", "api_key_env", false, 5, 15}},
        {"[[providers.default]]\n" + p + "[providers.default.lmcache]\nendpont = \"http://h\"\n",
         {"providers.default[0].lmcache.endpont", "endpoint", false, 6, 11}},
        {"[providers]\nreadonyl = []\n", {"providers.readonyl", "readonly", false, 2, 12}},
        {"[[provider_groups]]\nname = \"g\"\nmembers = [{ provider = \"p\", wieght = 2 }]\n",
         {"provider_groups[0].members[0].wieght", "weight", false, 3, 39}},
        // Lists of tables inside lists of tables, and an inline table.
        {"[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"p\" }, { provider = \"p\", wieght = 1 }]\n",
         {"routes[0].targets[1].wieght", "weight", false, 3, 59}},
        {"[[routes]]\nmodel = \"m\"\n[routes.advanced]\ncapabilites = [\"chat\"]\n",
         {"routes[0].advanced.capabilites", "capabilities", false, 4, 15}},
        // Tagged unions: the variant's own fields.
        {"[guardrail_webhook.auth]\nbearer = { token_env = \"T\", tokenenv = \"U\" }\n",
         {"guardrail_webhook.auth.bearer.tokenenv", "token_env", false, 2, 40}},
        {"[[prompt_templates.templates]]\nid = \"t\"\nversion = 1\n"
         "scopes = [{ type = \"route\", project_id = \"p\", model = \"m\", modle = \"x\" }]\n",
         {"prompt_templates.templates[0].scopes[0].modle", "model", false, 4, 68}},
        // A key that needs quotes in a path.
        {"[server]\n\"a.b\" = 1\n", {"server.\"a.b\"", "", false, 2, 9}},
    };
    for (const auto& c : cases) {
        const auto found = unknown_config_keys(c.toml);
        ASSERT_TRUE(found) << c.toml;
        ASSERT_EQ(found->size(), 1u) << c.toml;
        const UnknownKey& k = found->front();
        EXPECT_EQ(k, c.key) << c.toml << "got " << k.path << " near " << k.nearest << " at " << k.line << ":" << k.column;
    }
}

TEST(UnknownConfigKeys, FreeFormValuesAreNotWalkedAndFindingsComeInFileOrder) {
    const std::string text =
        "zzz = 1\n"
        "[[routes]]\nmodel = \"m\"\nparams = { anything = 1, nested = { at_all = true } }\n"
        "[server]\naaa = 1\n";
    const auto found = unknown_config_keys(text);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].path, "zzz");
    EXPECT_EQ((*found)[1].path, "server.aaa");

    EXPECT_FALSE(unknown_config_keys("[server\n"));
}

TEST(NearestKnownKey, CloseEnoughOrNothing) {
    const std::vector<std::string_view> known{"require_auth", "port", "host", "metrics_path"};
    EXPECT_EQ(nearest_known_key("require_auht", known), "require_auth");  // one swap
    EXPECT_EQ(nearest_known_key("requireauth", known), "require_auth");
    EXPECT_EQ(nearest_known_key("PORT", known), "port");
    EXPECT_EQ(nearest_known_key("prot", known), "port");
    EXPECT_EQ(nearest_known_key("pirt", known), "port");
    EXPECT_EQ(nearest_known_key("xyzt", known), "");  // two edits on a four-letter key
    EXPECT_EQ(nearest_known_key("timeout", known), "");
}

}  // namespace zarvex::core::config
