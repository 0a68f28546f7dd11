// Plugin selection, content previews, slugs, budget buckets and the key pepper.

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/config/budget_period_key.hpp"
#include "core/config/key_pepper.hpp"
#include "core/config/plugin_selection.hpp"
#include "core/config/slug.hpp"

namespace zarvex::core::config {
namespace {

// Takes just the fields that selection depends on; the others keep their defaults.
PluginInstanceConfig plugin(std::string slug, PluginStage stage, std::string org, std::optional<std::string> project,
                            std::int32_t position) {
    PluginInstanceConfig p;
    p.slug = std::move(slug);
    p.stage = stage;
    p.org_id = std::move(org);
    p.project_id = std::move(project);
    p.position = position;
    return p;
}

// Reduces the selected references to their slugs, so that one comparison checks both membership
// and order.
std::vector<std::string> slugs(const std::vector<std::reference_wrapper<const PluginInstanceConfig>>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.get().slug);
    return out;
}

TEST(SelectStagePlugins, OrderAndScope) {
    // Positions are out of order on purpose of the checks below: -1 sorts first, and `a` and `c`
    // tie at 5.
    const std::vector<PluginInstanceConfig> instances = {
        plugin("a", PluginStage::PreRoute, "o", std::nullopt, 5),
        plugin("b", PluginStage::PreRoute, "o", std::nullopt, -1),
        plugin("c", PluginStage::PreRoute, "o", std::nullopt, 5),
        plugin("p1", PluginStage::PreRoute, "o", "p1", 0),
        plugin("other-stage", PluginStage::PostResponse, "o", std::nullopt, 0),
        plugin("case", PluginStage::PreRoute, "O", std::nullopt, 0),
        plugin("no-org", PluginStage::PreRoute, "", std::nullopt, 0),
    };
    using V = std::vector<std::string>;
    // Sorted by position, with ties in list order. Org ids match by case, so `O` is not `o`.
    // Without a project, or with one that has no plugin, just the org-wide entries remain.
    EXPECT_EQ(slugs(select_stage_plugins(instances, PluginStage::PreRoute, "o", std::nullopt)), (V{"b", "a", "c"}));
    EXPECT_EQ(slugs(select_stage_plugins(instances, PluginStage::PreRoute, "o", "p2")), (V{"b", "a", "c"}));
    // Project `p1` adds its own plugin to the org-wide ones, and its position 0 places it between
    // -1 and 5.
    EXPECT_EQ(slugs(select_stage_plugins(instances, PluginStage::PreRoute, "o", "p1")), (V{"b", "p1", "a", "c"}));
    EXPECT_EQ(slugs(select_stage_plugins(instances, PluginStage::PreRoute, "", std::nullopt)), (V{"no-org"}));
    // The result refers to the caller's elements and copies nothing, so the vector must outlive
    // it.
    EXPECT_EQ(&select_stage_plugins(instances, PluginStage::PostResponse, "o", std::nullopt)[0].get(), &instances[4]);
}

TEST(ContentPreview, Limits) {
    // Eight letters plus two quotes make ten characters of JSON text, exactly the limit. The
    // preview then refers to the original value.
    const json::Value eight = "abcdefgh";
    auto fits = build_content_preview(eight, 10);
    EXPECT_FALSE(fits.truncated);
    EXPECT_EQ(&fits.content(), &eight);
    // Nine letters make eleven characters, so the closing quote is cut off and the rest is kept as
    // a string.
    auto cut = build_content_preview(json::Value("abcdefghi"), 10);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.content(), json::Value("\"abcdefghi"));
    // The limit counts characters, not bytes: one quote and three euro signs are 4 characters but
    // 10 bytes.
    auto wide = build_content_preview(json::Value("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"), 4);
    EXPECT_EQ(wide.content().get<std::string>(), "\"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
    // The object's text `{"k":1}` is cut after three characters, so the preview is a string and
    // not an object.
    auto obj = build_content_preview(json::Value::object({{"k", 1}}), 3);
    EXPECT_EQ(obj.content(), json::Value("{\"k"));
}

TEST(Slug, IsValid) {
    // Trailing and doubled hyphens are allowed, and 63 characters is the longest valid length.
    for (std::string s : std::vector<std::string>{"a", "0", "a-", "a--b", std::string(63, 'z')}) EXPECT_TRUE(is_valid_slug(s)) << s;
    for (std::string s : std::vector<std::string>{"", "-a", "A", "a_b", "\xC3\xA9", std::string(64, 'z')}) EXPECT_FALSE(is_valid_slug(s)) << s;
}

TEST(BudgetPeriodKey, UtcBuckets) {
    // 2024-01-31T23:59:59Z, then one second later.
    const auto last = Timestamp::from_unix(1706745599);
    const auto next = Timestamp::from_unix(1706745600);
    // One second moves the time into a new day and a new month, so both keys change.
    EXPECT_EQ(budget_period_key(BudgetPeriod::Monthly, last), "202401");
    EXPECT_EQ(budget_period_key(BudgetPeriod::Daily, last), "20240131");
    EXPECT_EQ(budget_period_key(BudgetPeriod::Monthly, next), "202402");
    EXPECT_EQ(budget_period_key(BudgetPeriod::Daily, next), "20240201");
    EXPECT_EQ(budget_period_key(BudgetPeriod::Total, next), "all");
}

TEST(KeyPepper, ConfigThenEnvironment) {
    // Environment variables are shared by the whole process, so the test clears this one before it
    // starts and again at the end.
    ServerConfig server;
    ::unsetenv(kKeyPepperEnv);
    EXPECT_EQ(key_pepper_from_env(server), "");
    ::setenv(kKeyPepperEnv, "from-env", 1);
    EXPECT_EQ(key_pepper_from_env(server), "from-env");
    server.key_pepper = "";
    EXPECT_EQ(key_pepper_from_env(server), "");
    // The variable is still set to `from-env` here, so this shows that the configured pepper wins.
    server.key_pepper = "from-config";
    EXPECT_EQ(key_pepper_from_env(server), "from-config");
    ::unsetenv(kKeyPepperEnv);
}

}  // namespace
}  // namespace zarvex::core::config
