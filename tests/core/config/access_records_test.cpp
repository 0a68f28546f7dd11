#include "core/config/access_records.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/config/record_checks.hpp"
#include "record_test_util.hpp"

namespace zarvex::core::config {
namespace {

using testing::make;
using testing::ReadCase;
using testing::run_cases;

Timestamp at(std::string_view text) { return std::get<Timestamp>(parse_timestamp(text)); }

TEST(AccessRecords, VirtualKeysRead) {
    using List = std::vector<VirtualKeyConfig>;
    const VirtualKeyConfig only_key = make<VirtualKeyConfig>([](auto& k) { k.key = "sk-1"; });
    const ReadCase<List> cases[] = {
        {"v = []", "[]", List{}},
        {"[[v]]\nkey = \"sk-1\"", R"([{"key": "sk-1"}])", List{only_key}},
        {"v = [[\"sk-1\"]]", R"([["sk-1"]])", List{only_key}},
        {"[v]\nkey = \"sk-1\"",
         R"({"key": "sk-1"})",
         {},
         "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence at line 1 column 0"},
        {"", "null", {}, {}, "invalid type: null, expected a sequence at line 1 column 4"},
        {"v = [5]",
         "[5]",
         {},
         "invalid type: integer `5`, expected struct VirtualKeyConfig",
         "invalid type: integer `5`, expected struct VirtualKeyConfig at line 1 column 2"},
        {"v = [1979-05-27T00:00:00Z]",
         "",
         {},
         "invalid type: string \"1979-05-27T00:00:00Z\", expected struct VirtualKeyConfig"},
        {"[[v]]\nname = \"n\"\ndisabled = true",
         R"([{"name": "n", "disabled": true}])",
         {},
         "missing field `key`",
         "missing field `key` at line 1 column 32"},
        {"v = [[]]",
         "[[]]",
         {},
         "invalid length 0, expected struct VirtualKeyConfig with 7 elements",
         "invalid length 0, expected struct VirtualKeyConfig with 7 elements at line 1 column 3"},
        {"v = [[\"k\", \"n\", [], [], false, \"2030-01-01T00:00:00Z\", true, 8]]",
         R"([["k", "n", [], [], false, "2030-01-01T00:00:00Z", true, 8]])",
         {},
         "invalid length 8, expected fewer elements in array",
         "trailing characters at line 1 column 58"},
        {"[[v]]\nkey = \"k\"\nexpires_at = 2030-01-01T02:00:00+02:00\ncache = false\nmodels = [\"a\", \"a\"]",
         R"([{"key": "k", "expires_at": "2030-01-01T00:00:00Z", "cache": false, "models": ["a", "a"], "id": 1}])",
         List{make<VirtualKeyConfig>([](auto& k) {
             k.key = "k";
             k.expires_at = at("2030-01-01T00:00:00Z");
             k.cache = false;
             k.models = {"a", "a"};
         })}},
        {"[[v]]\nkey = \"k\"\nexpires_at = 2030-01-01T02:00:00", "", {}, "premature end of input\nin `expires_at`"},
        {"[[v]]\nkey = \"k\"\nexpires_at = 5",
         R"([{"key": "k", "expires_at": 5}])",
         {},
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string\nin `expires_at`",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 29"},
        {"", R"([{"key": "k", "expires_at": "2030-01-01"}])", {}, {}, "premature end of input at line 1 column 40"},
        {"", R"([{"key": "sk-1", "name": null, "expires_at": null, "cache": null}])", List{only_key}},
        {"", R"([{"key": null}])", {}, {}, "invalid type: null, expected a string at line 1 column 13"},
        {"",
         R"([{"key": "k", "disabled": null}])",
         {},
         {},
         "invalid type: null, expected a boolean at line 1 column 30"},
        {"",
         R"([{"key": "k", "models": null}])",
         {},
         {},
         "invalid type: null, expected a sequence at line 1 column 28"},
        {"[[v]]\nkey = \"k\"\nmodels = \"a\"", "", {}, "invalid type: string \"a\", expected a sequence\nin `models`"},
        {"", R"([{"key": "k", "key": "j"}])", {}, {}, "duplicate field `key` at line 1 column 19"},
    };
    run_cases(cases);

    // Writers: the key is redacted in the management text only.
    List keys{make<VirtualKeyConfig>([](auto& k) {
                  k.key = "sk-secret";
                  k.expires_at = at("2030-01-01T00:00:00.5+00:00");
              }),
              make<VirtualKeyConfig>([](auto& k) { k.key = ""; })};
    json::Value root = json::Value::object();
    testing::member_to_value<std::vector<VirtualKeyConfig>>("virtual_keys", keys, root);
    EXPECT_EQ(
        json::to_text(root),
        R"({"virtual_keys":[{"cache":null,"disabled":false,"expires_at":"2030-01-01T00:00:00.500Z","key":"sk-secret","models":[],"name":null,"providers":[]},)"
        R"({"cache":null,"disabled":false,"expires_at":null,"key":"","models":[],"name":null,"providers":[]}]})");
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<std::vector<VirtualKeyConfig>>("virtual_keys", w, keys);
    w.end_object();
    EXPECT_EQ(
        w.text(),
        R"({"virtual_keys":[{"key":"[REDACTED]","name":null,"models":[],"providers":[],"disabled":false,"expires_at":"2030-01-01T00:00:00.500Z","cache":null},)"
        R"({"key":"","name":null,"models":[],"providers":[],"disabled":false,"expires_at":null,"cache":null}]})");

    // Checks.
    List checked{make<VirtualKeyConfig>([](auto& k) { k.key = "a"; }),
                 make<VirtualKeyConfig>([](auto& k) {
                     k.key = "a";
                     k.name = "second";
                     k.providers = {"p", "q"};
                 }),
                 make<VirtualKeyConfig>([](auto& k) { k.key = "a"; }),
                 make<VirtualKeyConfig>([](auto& k) { k.key = " a "; }),
                 make<VirtualKeyConfig>([](auto& k) {
                     k.key = "\xE3\x80\x80 ";
                     k.providers = {"q"};
                 })};
    EXPECT_EQ(
        check_virtual_key_configs(checked, {"p"}),
        (std::vector<std::string>{"duplicate virtual key value", "virtual key 'second' allows unknown provider 'q'",
                                  "duplicate virtual key value", "virtual key has an empty key value",
                                  "virtual key '<unnamed>' allows unknown provider 'q'"}));
}

TEST(AccessRecords, KeyRecordsPolicyVisibilityRead) {
    using List = std::vector<VirtualKeyRecord>;
    const VirtualKeyRecord minimal = make<VirtualKeyRecord>([](auto& r) {
        r.key_hash = "h";
        r.id = "i";
    });
    const ReadCase<List> records[] = {
        {"[[v]]\nkey_hash = \"h\"\nid = \"i\"", R"([{"key_hash": "h", "id": "i"}])", List{minimal}},
        {"v = [[\"h\", \"i\"]]", R"([["h", "i"]])", List{minimal}},
        {"v = [[\"h\"]]",
         R"([["h"]])",
         {},
         "invalid length 1, expected struct VirtualKeyRecord with 14 elements",
         "invalid length 1, expected struct VirtualKeyRecord with 14 elements at line 1 column 6"},
        {"[[v]]\nid = \"i\"",
         R"([{"id": "i"}])",
         {},
         "missing field `key_hash`",
         "missing field `key_hash` at line 1 column 12"},
        {"[[v]]\nkey_hash = \"h\"", "", {}, "missing field `id`"},
        {"[[v]]\nkey_hash = \"h\"\nid = \"i\"\naccess_policy = {}",
         R"([{"key_hash": "h", "id": "i", "access_policy": {}}])", List{make<VirtualKeyRecord>([&](auto& r) {
             r = minimal;
             r.access_policy = ModelPolicy{};
         })}},
        {"", R"([{"key_hash": "h", "id": "i", "access_policy": null, "org_id": "o"}])",
         List{make<VirtualKeyRecord>([&](auto& r) {
             r = minimal;
             r.org_id = "o";
         })}},
        {"",
         R"([{"key_hash": "h", "id": "i", "org_id": null}])",
         {},
         {},
         "invalid type: null, expected a string at line 1 column 44"},
    };
    run_cases(records);

    const ReadCase<ModelPolicy> policy[] = {
        {"v = [[\"a\"], [\"b\"]]", R"([["a"], ["b"]])", make<ModelPolicy>([](auto& p) {
             p.allowed_models = {"a"};
             p.denied_models = {"b"};
         })},
        {"v = [[], [], [], [], []]", "[[], [], [], [], []]", {}, "invalid length 5, expected fewer elements in array",
         "trailing characters at line 1 column 18"},
        {"[v]\nallowed_models = \"a\"", R"({"allowed_models": "a"})", {},
         "invalid type: string \"a\", expected a sequence\nin `allowed_models`",
         "invalid type: string \"a\", expected a sequence at line 1 column 22"},
        {"v = 1", "1", {}, "invalid type: integer `1`, expected struct ModelPolicy",
         "invalid type: integer `1`, expected struct ModelPolicy at line 1 column 1"},
    };
    run_cases(policy);
    const ReadCase<ModelVisibility> visibility[] = {
        {"[v]\n", "{}", ModelVisibility{}},
        {"[v]\nminimum_role = \"admin\"", R"({"minimum_role": "admin", "roles": ["x"]})",
         make<ModelVisibility>([](auto& v) { v.minimum_role = "admin"; })},
        {"", R"({"minimum_role": null})", ModelVisibility{}},
        {"", R"({"allowed_key_ids": null})", {}, {}, "invalid type: null, expected a sequence at line 1 column 24"},
        {"", R"({"allowed_team_ids": [], "allowed_team_ids": []})", {}, {},
         "duplicate field `allowed_team_ids` at line 1 column 43"},
        {"[v]\nallowed_user_ids = [1]", "", {}, "invalid type: integer `1`, expected a string\nin `allowed_user_ids`"},
    };
    run_cases(visibility);

    // Writers: empty policy lists and an absent policy or role are left out.
    List out{make<VirtualKeyRecord>([&](auto& r) {
                 r = minimal;
                 r.access_policy = make<ModelPolicy>([](auto& p) { p.denied_routes = {"x*"}; });
             }),
             minimal};
    json::Value root = json::Value::object();
    testing::member_to_value<std::vector<VirtualKeyRecord>>("db_virtual_keys", out, root);
    EXPECT_EQ(
        json::to_text(root),
        R"({"db_virtual_keys":[{"access_policy":{"denied_routes":["x*"]},"business_unit_id":"","cache":null,"customer_id":"","disabled":false,"expires_at":null,"id":"i","key_hash":"h","models":[],"org_id":"","project_id":"","providers":[],"team_id":"","user_id":""},)"
        R"({"business_unit_id":"","cache":null,"customer_id":"","disabled":false,"expires_at":null,"id":"i","key_hash":"h","models":[],"org_id":"","project_id":"","providers":[],"team_id":"","user_id":""}]})");
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<std::vector<VirtualKeyRecord>>("db_virtual_keys", w, out);
    w.end_object();
    EXPECT_EQ(
        w.text(),
        R"({"db_virtual_keys":[{"key_hash":"h","id":"i","org_id":"","team_id":"","project_id":"","user_id":"","models":[],"providers":[],"disabled":false,"expires_at":null,"cache":null,"business_unit_id":"","customer_id":"","access_policy":{"denied_routes":["x*"]}},)"
        R"({"key_hash":"h","id":"i","org_id":"","team_id":"","project_id":"","user_id":"","models":[],"providers":[],"disabled":false,"expires_at":null,"cache":null,"business_unit_id":"","customer_id":""}]})");
    json::Value adv = json::Value::object();
    testing::member_to_value<ModelVisibility>("visibility", ModelVisibility{}, adv);
    EXPECT_EQ(json::to_text(adv),
              R"({"visibility":{"allowed_key_ids":[],"allowed_team_ids":[],"allowed_user_ids":[]}})");
    EXPECT_EQ(json::to_text(*to_value(ModelPolicy{})), "{}");

    // The policy test.
    struct Allow {
        std::string_view name;
        std::vector<std::string> allow, deny;
        bool allowed;
    };
    const Allow allows[] = {
        {"gpt-4", {}, {"*"}, false},
        {"gpt-4", {"gpt-*"}, {}, true},
        {"gpt-", {"gpt-*"}, {}, true},
        {"claude", {"gpt-*"}, {}, false},
        {"g*t", {"g*t"}, {}, true},
        {"gpt", {"g*t"}, {}, false},
        {"GPT-4", {"gpt-4"}, {}, false},
        {"b", {}, {"a"}, true},
        {"", {""}, {}, true},
        {"x", {""}, {}, false},
    };
    for (const auto& a : allows) EXPECT_EQ(model_policy_allows(a.name, a.allow, a.deny), a.allowed) << a.name;
}

TEST(AccessRecords, BudgetsRateLimitsUnpricedRead) {
    using Budgets = std::vector<BudgetConfig>;
    const ReadCase<Budgets> budgets[] = {
        {"[[v]]\nscope = \"team\"\nid = \"t\"\nlimit_usd = 500", R"([{"scope": "team", "id": "t", "limit_usd": 500}])",
         Budgets{BudgetConfig{QuotaScope::Team, "t", 500.0, BudgetPeriod::Monthly}}},
        {"v = [[\"team\", \"t\", 50.0]]", R"([["team", "t", 50.0]])",
         Budgets{BudgetConfig{QuotaScope::Team, "t", 50.0, BudgetPeriod::Monthly}}},
        {"v = [[\"team\", \"t\"]]",
         R"([["team", "t"]])",
         {},
         "invalid length 2, expected struct BudgetConfig with 4 elements",
         "invalid length 2, expected struct BudgetConfig with 4 elements at line 1 column 14"},
        {"[budgets]\n", "", {}, "no key v"},
        {"[v]\nscope = \"org\"", "", {}, "invalid type: map, expected a sequence"},
        {"[[v]]\nlimit_usd = 1",
         R"([{"limit_usd": 1}])",
         {},
         "missing field `scope`",
         "missing field `scope` at line 1 column 17"},
        {"[[v]]\nscope = \"Org\"\nid = \"o\"\nlimit_usd = 1",
         "",
         {},
         "unknown variant `Org`, expected one of `org`, `team`, `project`, `key`, `business_unit`, `customer`\nin "
         "`scope`"},
        {"[[v]]\nscope = \"org\"\nid = \"o\"\nlimit_usd = 1\nperiod = \"Monthly\"",
         "",
         {},
         "unknown variant `Monthly`, expected one of `monthly`, `daily`, `total`\nin `period`"},
        {"[[v]]\nscope = \"org\"\nid = \"o\"\nlimit_usd = \"500\"",
         R"([{"scope": "org", "id": "o", "limit_usd": "500"}])",
         {},
         "invalid type: string \"500\", expected f64\nin `limit_usd`",
         "invalid type: string \"500\", expected f64 at line 1 column 47"},
        {"",
         R"([{"scope": "org", "id": "o", "limit_usd": null}])",
         {},
         {},
         "invalid type: null, expected f64 at line 1 column 46"},
        {"[[v]]\nscope = \"org\"\nid = 5\nlimit_usd = 1",
         "",
         {},
         "invalid type: integer `5`, expected a string\nin `id`"},
        {"", R"([{"scope": {"key": null}, "id": "k", "limit_usd": 1, "period": {"daily": null}, "name": "x"}])",
         Budgets{BudgetConfig{QuotaScope::Key, "k", 1.0, BudgetPeriod::Daily}}},
    };
    run_cases(budgets);

    using Limits = std::vector<RateLimitConfig>;
    const ReadCase<Limits> limits[] = {
        {"[[v]]\nscope = \"key\"\nid = \"k\"\nrpm = 4294967295",
         R"([{"scope": "key", "id": "k", "rpm": 4294967295, "tpm": null}])",
         Limits{RateLimitConfig{QuotaScope::Key, "k", 4294967295u, std::nullopt}}},
        {"v = [[\"key\", \"k\"]]", R"([["key", "k", null, null]])",
         Limits{RateLimitConfig{QuotaScope::Key, "k", {}, {}}}},
        {"v = [[\"key\"]]",
         R"([["key"]])",
         {},
         "invalid length 1, expected struct RateLimitConfig with 4 elements",
         "invalid length 1, expected struct RateLimitConfig with 4 elements at line 1 column 8"},
        {"[[v]]\nscope = \"key\"\nid = \"k\"\nrpm = 4294967296",
         R"([{"scope": "key", "id": "k", "rpm": 4294967296}])",
         {},
         "invalid value: integer `4294967296`, expected u32\nin `rpm`",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 46"},
        {"[[v]]\nscope = \"key\"\nid = \"k\"\ntpm = 600.0",
         "",
         {},
         "invalid type: floating point `600.0`, expected u32\nin `tpm`"},
        {"[[v]]\nscope = \"Key\"\nid = \"k\"",
         "",
         {},
         "unknown variant `Key`, expected one of `org`, `team`, `project`, `key`, `business_unit`, `customer`\nin "
         "`scope`"},
        {"[[v]]\nrpm = 1", "", {}, "missing field `scope`"},
    };
    run_cases(limits);

    const ReadCase<UnpricedPolicy> unpriced[] = {
        {"v = \"warn\"", R"("warn")", UnpricedPolicy::Warn},
        {"v = \"Warn\"", R"("Warn")", {}, "unknown variant `Warn`, expected one of `ignore`, `warn`, `block`",
         "unknown variant `Warn`, expected one of `ignore`, `warn`, `block` at line 1 column 6"},
        {"v = { block = {} }", R"({"block": null})", UnpricedPolicy::Block},
    };
    run_cases(unpriced);

    // Writers.
    Budgets b{BudgetConfig{QuotaScope::BusinessUnit, "bu", INFINITY, BudgetPeriod::Total}};
    Limits l{RateLimitConfig{QuotaScope::Customer, "c", 5u, std::nullopt}};
    json::Value root = json::Value::object();
    testing::member_to_value<std::vector<BudgetConfig>>("budgets", b, root);
    testing::member_to_value<UnpricedPolicy>("unpriced_policy", UnpricedPolicy::Ignore, root);
    testing::member_to_value<std::vector<RateLimitConfig>>("rate_limits", l, root);
    EXPECT_EQ(
        json::to_text(root),
        R"({"budgets":[{"id":"bu","limit_usd":null,"period":"total","scope":"business_unit"}],"rate_limits":[{"id":"c","rpm":5,"scope":"customer"}],"unpriced_policy":"ignore"})");
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<std::vector<BudgetConfig>>("budgets", w, b);
    testing::write_member_json<UnpricedPolicy>("unpriced_policy", w, UnpricedPolicy::Ignore);
    testing::write_member_json<std::vector<RateLimitConfig>>("rate_limits", w, l);
    w.end_object();
    EXPECT_EQ(
        w.text(),
        R"({"budgets":[{"scope":"business_unit","id":"bu","limit_usd":null,"period":"total"}],"unpriced_policy":"ignore","rate_limits":[{"scope":"customer","id":"c","rpm":5}]})");

    // Checks.
    Budgets checked{BudgetConfig{QuotaScope::Org, "a", 0.0}, BudgetConfig{QuotaScope::Team, "b", -1.0},
                    BudgetConfig{QuotaScope::Project, "c", NAN}, BudgetConfig{QuotaScope::Key, "d", INFINITY},
                    BudgetConfig{QuotaScope::Customer, "e", 1.0}};
    EXPECT_EQ(check_budgets(checked),
              (std::vector<std::string>{"budget for Org 'a' has a non-positive limit_usd",
                                        "budget for Team 'b' has a non-positive limit_usd",
                                        "budget for Project 'c' has a non-positive limit_usd"}));
    Limits lc{RateLimitConfig{QuotaScope::BusinessUnit, "x", {}, {}}, RateLimitConfig{QuotaScope::Key, "y", 0u, {}}};
    EXPECT_EQ(check_rate_limits(lc),
              std::vector<std::string>{"rate limit for BusinessUnit 'x' sets neither rpm nor tpm (never caps)"});
}

TEST(AccessRecords, McpServersAndSessions) {
    using Servers = std::vector<McpServerConfig>;
    const McpServerConfig server{"s1", "o", "files", "https://mcp.example", "sse", {}};
    const ReadCase<Servers> servers[] = {
        {"v = [[\"s1\", \"o\", \"files\", \"https://mcp.example\", \"sse\"]]",
         R"([{"id": "s1", "org_id": "o", "slug": "files", "url": "https://mcp.example", "transport": "sse", "x": 1}])",
         Servers{server}},
        {"v = [[\"s1\", \"o\", \"files\", \"u\"]]",
         R"([["s1", "o", "files", "u"]])",
         {},
         "invalid length 4, expected struct McpServerConfig with 6 elements",
         "invalid length 4, expected struct McpServerConfig with 6 elements at line 1 column 26"},
        {"[[v]]\nid = \"s\"\norg_id = \"o\"\ntransport = \"sse\"", "", {}, "missing field `slug`"},
        {"", R"([{"slug": "a", "slug": "b"}])", {}, {}, "duplicate field `slug` at line 1 column 21"},
        {"[[v]]\nid = \"s\"\norg_id = \"o\"\nslug = \"f\"\nurl = \"u\"\ntransport = \"t\"\nrequired_scopes = \"r\"",
         "",
         {},
         "invalid type: string \"r\", expected a sequence\nin `required_scopes`"},
    };
    run_cases(servers);

    using Sessions = std::vector<McpOAuthSessionConfig>;
    const McpOAuthSessionConfig session{"a", "s1", "u", {}, at("2030-01-01T00:00:00Z"), "tok"};
    const ReadCase<Sessions> sessions[] = {
        {"[[v]]\nid = \"a\"\nserver_id = \"s1\"\nuser_id = \"u\"\nexpires_at = 2030-01-01T02:00:00+02:00\naccess_token "
         "= \"tok\"",
         R"([{"id": "a", "server_id": "s1", "user_id": "u", "expires_at": "2030-01-01T00:00:00Z", "access_token": "tok"}])",
         Sessions{session}},
        {"v = [[\"a\", \"s1\", \"u\", [], \"2030-01-01T00:00:00Z\", \"tok\"]]",
         R"([["a", "s1", "u", [], "2030-01-01T00:00:00Z", "tok"]])", Sessions{session}},
        {"v = [[\"a\", \"s1\", \"u\"]]",
         R"([["a", "s1", "u"]])",
         {},
         "invalid length 4, expected struct McpOAuthSessionConfig with 6 elements",
         "invalid length 4, expected struct McpOAuthSessionConfig with 6 elements at line 1 column 17"},
        {"[[v]]\nid = \"a\"\nserver_id = \"s1\"", "", {}, "missing field `user_id`"},
        {"[[v]]\nid = \"a\"\nserver_id = \"s1\"\nuser_id = \"u\"\nexpires_at = 2030-01-01T00:00:00\naccess_token = "
         "\"t\"",
         "",
         {},
         "premature end of input\nin `expires_at`"},
        {"v = [[\"a\", \"s1\", \"u\", [], \"2030-01-01T00:00:00Z\", \"tok\", 7]]",
         "",
         {},
         "invalid length 7, expected fewer elements in array"},
    };
    run_cases(sessions);

    // Writers: the token and URL user information are redacted in the management text.
    Servers with_auth{McpServerConfig{"s1", "o", "files", "https://user:pw@mcp.example/x", "sse", {"r"}},
                      McpServerConfig{"s2", "o", "f2", "https://token@mcp.example", "sse", {}}};
    Sessions tokens{session, McpOAuthSessionConfig{"b", "s1", "v", {"r"}, at("2030-01-01T00:00:00.000001Z"), ""}};
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<std::vector<McpServerConfig>>("mcp_servers", w, with_auth);
    testing::write_member_json<std::vector<McpOAuthSessionConfig>>("mcp_oauth_sessions", w, tokens);
    w.end_object();
    EXPECT_EQ(
        w.text(),
        R"({"mcp_servers":[{"id":"s1","org_id":"o","slug":"files","url":"https://user:[REDACTED]@mcp.example/x","transport":"sse","required_scopes":["r"]},)"
        R"({"id":"s2","org_id":"o","slug":"f2","url":"https://[REDACTED]@mcp.example","transport":"sse","required_scopes":[]}],)"
        R"("mcp_oauth_sessions":[{"id":"a","server_id":"s1","user_id":"u","scopes":[],"expires_at":"2030-01-01T00:00:00Z","access_token":"[REDACTED]"},)"
        R"({"id":"b","server_id":"s1","user_id":"v","scopes":["r"],"expires_at":"2030-01-01T00:00:00.000001Z","access_token":""}]})");
    json::Value root = json::Value::object();
    testing::member_to_value<std::vector<McpServerConfig>>("mcp_servers", with_auth, root);
    testing::member_to_value<std::vector<McpOAuthSessionConfig>>("mcp_oauth_sessions", tokens, root);
    EXPECT_EQ(root["mcp_servers"][0]["url"], "https://user:pw@mcp.example/x");
    EXPECT_EQ(
        json::to_text(root["mcp_oauth_sessions"][0]),
        R"({"access_token":"tok","expires_at":"2030-01-01T00:00:00Z","id":"a","scopes":[],"server_id":"s1","user_id":"u"})");

    // Server checks.
    EgressPolicy egress;
    egress.block_private = true;
    Servers bad{McpServerConfig{"  ", "o", "a", "HTTPS://x", "SSE", {"r", "r", "", " "}},
                McpServerConfig{"s", "o", "a", "https:///x", "websocket", {}},
                McpServerConfig{"s", "p", "a", "http://10.0.0.1/mcp", "streamable_http", {}}};
    EXPECT_EQ(
        check_mcp_servers(bad, egress),
        (std::vector<std::string>{
            "MCP server id, org_id and slug must be non-empty",
            "MCP server 'a' has an invalid URL 'HTTPS://x'",
            "MCP server 'a' has unsupported transport 'SSE'",
            "MCP server 'a' required scopes must be non-empty and unique",
            "MCP server 'a' required scopes must be non-empty and unique",
            "MCP server 'a' required scopes must be non-empty and unique",
            "duplicate MCP server slug 'a' in org 'o'",
            "MCP server 'a' has an invalid URL 'https:///x'",
            "duplicate MCP server id 's'",
            "MCP server 'a' URL 'http://10.0.0.1/mcp' resolves to a private address, which the egress policy denies "
            "(allow it explicitly via egress.allow_hosts if this is intentional)",
        }));

    // Session checks: only live sessions collide, and an expired later session does not
    // hide a live earlier one.
    const Timestamp now = at("2026-06-01T00:00:00Z");
    const Servers known{McpServerConfig{"s1", "o", "files", "https://m", "sse", {"read"}}};
    Sessions checked{McpOAuthSessionConfig{"live", "s1", "u", {"read"}, at("2027-01-01T00:00:00Z"), "t"},
                     McpOAuthSessionConfig{"old", "s1", "u", {"read"}, at("2020-01-01T00:00:00Z"), "t"},
                     McpOAuthSessionConfig{"live2", "s1", "u", {}, at("2028-01-01T00:00:00Z"), " "},
                     McpOAuthSessionConfig{" ", "nope", "u", {}, at("2028-01-01T00:00:00Z"), ""}};
    EXPECT_EQ(check_mcp_oauth_sessions(checked, known, now),
              (std::vector<std::string>{"multiple live MCP OAuth sessions exist for server 's1' and user 'u'",
                                        "MCP OAuth session 'live2' does not cover server 'files' required scopes",
                                        "MCP OAuth session id, user_id and access_token must be non-empty",
                                        "MCP OAuth session ' ' references unknown server 'nope'"}));
    Sessions pair{checked[0], checked[1]};
    EXPECT_TRUE(check_mcp_oauth_sessions(pair, known, now).empty());
    const auto* in_use = find_live_mcp_oauth_session(pair, "s1", "u", now);
    ASSERT_NE(in_use, nullptr);
    EXPECT_EQ(in_use->id, "live");
    EXPECT_EQ(find_live_mcp_oauth_session(pair, "s1", "u", at("2029-01-01T00:00:00Z")), nullptr);
    EXPECT_EQ(find_live_mcp_oauth_session(checked, "s1", "u", now)->id, "live2");

    // Two servers with one id: the later one is in effect, and its scopes are checked.
    const Servers twice{McpServerConfig{"s1", "o", "first", "https://m", "sse", {"read"}},
                        McpServerConfig{"s1", "o", "second", "https://m", "sse", {"write"}}};
    Sessions writer{McpOAuthSessionConfig{"w", "s1", "u", {"write"}, at("2027-01-01T00:00:00Z"), "t"}};
    EXPECT_TRUE(check_mcp_oauth_sessions(writer, twice, now).empty());
    Sessions reader{McpOAuthSessionConfig{"r", "s1", "u", {"read"}, at("2027-01-01T00:00:00Z"), "t"}};
    EXPECT_EQ(check_mcp_oauth_sessions(reader, twice, now),
              (std::vector<std::string>{"MCP OAuth session 'r' does not cover server 'second' required scopes"}));
}

TEST(AccessRecords, RoundTrips) {
    testing::expect_round_trip<std::vector<VirtualKeyConfig>>(
        "[[v]]\nkey = \"\"\nname = \"n\"\nexpires_at = \"2030-01-01T00:00:00.000000001+01:00\"\ncache = true", true);
    testing::expect_round_trip<std::vector<VirtualKeyRecord>>(
        "[[v]]\nkey_hash = \"h\"\nid = \"i\"\nteam_id = \"t\"\naccess_policy = [[\"a*\"], [], [\"r\"]]\nexpires_at = "
        "1999-12-31T23:59:59.5Z");
    testing::expect_round_trip<ModelVisibility>("[v]\nminimum_role = \"viewer\"\nallowed_user_ids = [\"u\"]");
    testing::expect_round_trip<std::vector<BudgetConfig>>("v = [[\"customer\", \"c\", 1e300, \"daily\"]]");
    testing::expect_round_trip<std::vector<RateLimitConfig>>("v = [[\"org\", \"o\", 0], [\"team\", \"t\", 1, 2]]");
    testing::expect_round_trip<std::vector<McpServerConfig>>(
        "v = [[\"i\", \"o\", \"s\", \"https://h\", \"sse\", [\"a\"]]]");
    testing::expect_round_trip<std::vector<McpOAuthSessionConfig>>(
        "v = [[\"i\", \"s\", \"u\", [\"a\"], \"2030-01-01T00:00:00Z\", \"\"]]");
}

}  // namespace
}  // namespace zarvex::core::config
