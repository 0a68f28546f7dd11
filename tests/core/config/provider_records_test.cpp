/*
 * Checks how provider and provider-group records are read from TOML and JSON, written back as
 * JSON, and turned into credentials, role profiles and proxy lists. The read tests fill tables of
 * ReadCase rows and pass them to run_cases, which compares the resulting record or the exact error
 * text. The writer tests build records in code, or read them from TOML, and check two outputs: the
 * management text, which hides inline credentials, and the snapshot, which keeps them. The tests
 * share no records, but the credential test works on the process environment, so its variables
 * must be set before the lookups that read them.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/config/provider_records.hpp"
#include "record_test_util.hpp"
#include "support/env_of.hpp"

namespace zarvex::core::config {
namespace {

using testing::expect_round_trip;
using testing::make;
using testing::ReadCase;
using testing::run_cases;

// Fills the three keys the readers demand and leaves the other fifteen fields at their defaults,
// so each test sets just the fields it is about.
ProviderConfig provider(std::string name, ProviderKind kind, std::string api_base) {
    ProviderConfig p;
    p.name = std::move(name);
    p.kind = kind;
    p.api_base = std::move(api_base);
    return p;
}

// Goes through to_value, so the result has sorted keys and real credential values. The template
// argument must be spelled out because T cannot be deduced from the braced list {p}.
std::string snapshot_text(const ProviderConfig& p) {
    json::Value root = json::Value::object();
    testing::member_to_value<std::vector<ProviderConfig>>("providers", {p}, root);
    return json::to_text(root);
}

// Goes through write_text, which streams keys in declaration order and masks inline credentials.
// The helper writes a key followed by its value, so it has to run between begin_object and
// end_object.
std::string management_text(const ProviderConfig& p) {
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<std::vector<ProviderConfig>>("providers", w, {p});
    w.end_object();
    // The writer is given up here as an rvalue, so this has to be its last use.
    return std::move(w).text();
}

// Spliced into the expected "unknown variant" errors, which are compared as whole strings. Names,
// order and punctuation must therefore match the reader's own list, and a kind added there has to
// be added here in the same place.
constexpr std::string_view kAllKinds =
    "`openai`, `anthropic`, `openai_compatible`, `ollama`, `ollama_cloud`, `llama_cpp`, `openrouter`, `tei`, "
    "`azure_openai`, `bedrock`, `vertex`, `gemini`, `gemini_native`, `gemini_interactions`, `mistral`, `groq`, "
    "`xai`, `meta_llama_api`, `cohere`, `perplexity`, `together`, `fireworks`, `databricks`, `aleph_alpha`, "
    "`nebius`, `ovhcloud`, `scaleway`, `deepseek`, `qwen`, `zhipu`, `kimi`, `ernie`, `doubao`, `hunyuan`, `yi`, "
    "`minimax`, `baichuan`, `gigachat`, `yandex_gpt`, `cloud_ru`, `mts_ai`, `naver`, `upstage`, `rinna`, "
    "`rakuten`, `sarvam`, `krutrim`, `falcon`";

TEST(ProviderRecords, ProviderRead) {
    const auto base = provider("p", ProviderKind::openai, "https://api.openai.com");
    // TOML errors name the key on a second line, while JSON errors give a column. A missing field
    // is noticed at the closing brace, so {"name": "p"} fails for `kind` at column 13. A repeated
    // field is noticed at the end of the second key, which is column 20 in {"name": "p", "name":
    // "q"}. Required fields are reported one at a time in the order name, kind, api_base, so an
    // empty table names only `name`.
    const ReadCase<ProviderConfig> cases[] = {
        {"[v]\nname = \"p\"\nkind = \"openai\"\napi_base = \"https://api.openai.com\"",
         R"({"name": "p", "kind": "openai", "api_base": "https://api.openai.com"})", base},
        // Values are kept as written; unknown keys are ignored; null is none for optional keys.
        {"[v]\nname = \" P\"\nslug = \"My-Slug\"\nkind = \"tei\"\napi_base = \" http://x\"\npriority = 3",
         R"({"name": " P", "slug": "My-Slug", "kind": "tei", "api_base": " http://x", "priority": [3, {}]})",
         make<ProviderConfig>([](auto& p) {
             // The whole default record is replaced first, so slug has to be set after this
             // assignment or it would be lost.
             p = provider(" P", ProviderKind::tei, " http://x");
             p.slug = "My-Slug";
         })},
        {"", R"({"name": "p", "slug": null, "kind": "openai", "api_base": "https://api.openai.com", "role_profile": null,
                 "kv_events": null, "lmcache": null, "ca_bundles": null})",
         base},
        {"[v]\n", "{}", {}, "missing field `name`", "missing field `name` at line 1 column 2"},
        {"[v]\nname = \"p\"", R"({"name": "p"})", {}, "missing field `kind`", "missing field `kind` at line 1 column 13"},
        {"[v]\nname = \"p\"\nkind = \"groq\"", R"({"name": "p", "kind": "groq"})", {}, "missing field `api_base`",
         "missing field `api_base` at line 1 column 29"},
        {"v = []", "[]", {}, "invalid length 0, expected struct ProviderConfig with 18 elements",
         "invalid length 0, expected struct ProviderConfig with 18 elements at line 1 column 2"},
        {"v = [\"p\", \"s\", \"openai\"]", R"(["p", "s", "openai"])", {},
         "invalid length 3, expected struct ProviderConfig with 18 elements",
         "invalid length 3, expected struct ProviderConfig with 18 elements at line 1 column 20"},
        // The array form: null at an optional position is none (JSON only).
        {"v = [\"p\", \"s\", \"openai\", \"https://api.openai.com\", \"k\"]",
         R"(["p", "s", "openai", "https://api.openai.com", "k"])", make<ProviderConfig>([&](auto& p) {
             // Array elements map to fields in declaration order: name, slug, kind, api_base,
             // api_key, api_key_env and so on. The fifth element "k" is thus api_key, and the
             // fields past the end of the array keep their defaults.
             p = base;
             p.slug = "s";
             p.api_key = "k";
         })},
        {"", R"(["p", null, "openai", "https://api.openai.com", null, "ENV"])", make<ProviderConfig>([&](auto& p) {
             // The nulls stand at positions two and five, so slug and api_key stay none while
             // "ENV" still lands in the sixth field, api_key_env.
             p = base;
             p.api_key_env = "ENV";
         })},
        {"v = [\"p\", \"s\", \"openai\", \"b\", \"k\", \"e\", \"x\", [], [\"tcp://h\"], [\"http://l\"], [], [], false, "
         "\"m\", \"u\", \"openai\", {}, false, 1]",
         "", {}, "invalid length 19, expected fewer elements in array"},
        {"v = \"p\"", R"("p")", {}, "invalid type: string \"p\", expected struct ProviderConfig",
         "invalid type: string \"p\", expected struct ProviderConfig at line 1 column 3"},
        {"", "null", {}, {}, "invalid type: null, expected struct ProviderConfig at line 1 column 4"},
        {"", R"({"name": "p", "name": "q"})", {}, {}, "duplicate field `name` at line 1 column 20"},
        {"", R"({"name": "p", "kind": "openai", "api_base": "b", "egress_proxies": null})", {}, {},
         "invalid type: null, expected a sequence at line 1 column 71"},
        {"[v]\nname = \"p\"\nkind = \"openai\"\napi_base = \"b\"\negress_proxies = \"http://proxy\"", "", {},
         "invalid type: string \"http://proxy\", expected a sequence\nin `egress_proxies`"},
        {"[v]\nname = \"p\"\nkind = \"openai\"\napi_base = \"b\"\nca_bundles = [1]", "", {},
         "invalid type: integer `1`, expected path string\nin `ca_bundles`"},
    };
    // An array may stop early once api_base, the fourth element, is present: three elements fail
    // with "invalid length 3", five are accepted. The upper limit is the 18 declared fields, so
    // the row with 19 elements is refused. Adding a field to ProviderConfig changes the 18 in
    // these messages and makes that 19-element row fit.
    run_cases(cases);
}

TEST(ProviderRecords, KindsAndRoleProfilesRead) {
    // These messages need named strings because ReadCase stores string views. A temporary built
    // inside the table would be destroyed at the end of the initializer, leaving run_cases with a
    // dangling view.
    const std::string unknown_kind = "unknown variant `OpenAI`, expected one of " + std::string(kAllKinds);
    // Column 8 is the closing quote of "OpenAI": six letters and two quotes.
    const std::string unknown_kind_at = unknown_kind + " at line 1 column 8";
    // Kind names match exactly. A dash for an underscore, a leading blank or a different letter
    // case is an unknown variant and is not normalized.
    const std::string unknown_dash = "unknown variant `openai-compatible`, expected one of " + std::string(kAllKinds);
    const std::string unknown_blank = "unknown variant ` openai`, expected one of " + std::string(kAllKinds);
    const std::string unknown_x = "unknown variant `x`, expected one of " + std::string(kAllKinds);
    // Here the bad name is a map key, {"x": null}, so the column is the end of the key, 4. The
    // name is rejected before its value is looked at, which is why the TOML row gets the same
    // error even though its value is the integer 1.
    const std::string unknown_x_at = unknown_x + " at line 1 column 4";
    // A kind is written either as a string or as a map with exactly one entry whose key is the
    // name and whose value is empty. In JSON the empty value must be null, and even {} is refused.
    // In TOML it is an empty table or an empty array, since TOML has no null.
    const ReadCase<ProviderKind> kinds[] = {
        {"v = \"yi\"", R"("yi")", ProviderKind::yi},
        {"v = { yi = {} }", R"({"yi": null})", ProviderKind::yi},
        {"v = { openai = [] }", R"( {"openai" : null} )", ProviderKind::openai},
        {"v = \"OpenAI\"", R"("OpenAI")", {}, unknown_kind, unknown_kind_at},
        {"v = \"openai-compatible\"", "", {}, unknown_dash},
        {"v = \" openai\"", "", {}, unknown_blank},
        {"v = {}", R"({})", {}, "wanted exactly 1 element, found 0 elements", "expected value at line 1 column 2"},
        {"v = { openai = {}, anthropic = {} }", R"({"openai": null, "anthropic": null})", {},
         "wanted exactly 1 element, more than 1 element", "expected value at line 1 column 28"},
        {"v = { groq = 1 }", R"({"groq": 1})", {}, "expected table, found integer",
         "invalid type: integer `1`, expected unit at line 1 column 10"},
        {"v = { groq = { a = 1 } }", R"({"yi": {}})", {}, "expected empty table",
         "invalid type: map, expected unit at line 1 column 7"},
        {"v = { groq = [1] }", "", {}, "expected empty array"},
        {"v = { x = 1 }", R"({"x": null})", {}, unknown_x, unknown_x_at},
        {"v = 7", "7", {}, "invalid type: unit variant, expected string only", "expected value at line 1 column 1"},
        {"v = 2024-01-01", "null", {}, "invalid type: unit variant, expected string only",
         "expected value at line 1 column 1"},
    };
    run_cases(kinds);

    // The record type here is an optional inside an optional. Writing std::optional<RoleProfile>{}
    // gives an outer value that holds none, so run_cases compares it. A bare {} would leave the
    // outer one empty and the comparison would be skipped.
    const ReadCase<std::optional<RoleProfile>> profiles[] = {
        {"v = \"system_only\"", R"("system_only")", RoleProfile::system_only},
        {"", "null", std::optional<RoleProfile>{}},
        {"v = \"System_Only\"", R"("System_Only")", {},
         "unknown variant `System_Only`, expected one of `openai`, `system_only`, `anthropic`",
         "unknown variant `System_Only`, expected one of `openai`, `system_only`, `anthropic` at line 1 column 13"},
    };
    run_cases(profiles);

    // A repeated key in this map is accepted and the last value wins, so "m" ends as anthropic.
    // That differs from record fields, where a repeat is an error. Keys are free text, but the
    // values are still checked as role profiles.
    const ReadCase<ModelRoleProfiles> maps[] = {
        {"[v]\n\"custom-developer-template\" = \"openai\"", R"({"custom-developer-template": "openai"})",
         ModelRoleProfiles{{"custom-developer-template", RoleProfile::openai}}},
        {"", R"({"m": "openai", "m": "anthropic"})", ModelRoleProfiles{{"m", RoleProfile::anthropic}}},
        {"[v]\n", "{}", ModelRoleProfiles{}},
        {"v = \"openai\"", "null", {}, "invalid type: string \"openai\", expected a map",
         "invalid type: null, expected a map at line 1 column 4"},
        {"", "[]", {}, {}, "invalid type: sequence, expected a map at line 1 column 0"},
        {"[v]\nm = \"Openai\"", R"({"m": null})", {},
         "unknown variant `Openai`, expected one of `openai`, `system_only`, `anthropic`\nin `m`",
         "expected value at line 1 column 7"},
    };
    // Repeats the steps of run_cases by hand, because that helper reads through the default codec
    // and cannot be given another one. An ASSERT failure here ends the whole test, so later rows
    // and the write-back loops below would not run.
    for (const auto& c : maps) {
        // ModelRoleProfiles has no default codec of its own; read through the field's codec.
        SCOPED_TRACE(std::string(c.toml) + " | " + std::string(c.json));
        if (!c.toml.empty()) {
            auto tree = parse_toml(c.toml);
            ASSERT_TRUE(tree.ok());
            // The result of find is dereferenced directly, so each TOML document in this table has
            // to define `v`.
            auto r = read_toml<ModelRoleProfiles, ModelRoleProfilesCodec>(*tree->find("v"));
            if (c.toml_error.empty()) {
                ASSERT_TRUE(r.ok()) << r.error().display();
                // The expected record is dereferenced without a check, so a row that expects
                // success must supply one. In run_cases a missing record would just skip the
                // comparison.
                EXPECT_EQ(*r, *c.record);
            } else {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().display(), c.toml_error);
            }
        }
        if (!c.json.empty()) {
            json::PullReader p(c.json);
            // The codec is named explicitly here too, so both formats are tested through the one
            // the record field uses.
            auto r = read_json<ModelRoleProfiles, ModelRoleProfilesCodec>(p);
            if (c.json_error.empty()) {
                ASSERT_TRUE(r.ok()) << r.error().message();
                EXPECT_EQ(*r, *c.record);
            } else {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().message(), c.json_error);
            }
        }
    }

    // Every kind and profile reads back from both writers' output.
    for (auto k : all_provider_kinds()) {
        // A failed read would have no value to compare, so this loop relies on the writers
        // emitting exactly the spellings the reader accepts. Walking all_provider_kinds() brings a
        // new kind under test once it is in that list.
        const std::string text = to_json_text(k);
        json::PullReader p(text);
        EXPECT_EQ(*read_json<ProviderKind>(p), k);
        const std::string snap = json::to_text(*to_value(k));
        json::PullReader q(snap);
        EXPECT_EQ(*read_json<ProviderKind>(q), k);
    }
    for (auto rp : {RoleProfile::openai, RoleProfile::system_only, RoleProfile::anthropic}) {
        const std::string text = to_json_text(rp);
        json::PullReader p(text);
        EXPECT_EQ(*read_json<RoleProfile>(p), rp);
        // A bare enum has no keys to sort and nothing to mask, so the snapshot and management
        // forms must be the same text.
        EXPECT_EQ(json::to_text(*to_value(rp)), text);
    }
}

TEST(ProviderRecords, RoleProfileForModelAndEgressProxies) {
    auto p = provider("p", ProviderKind::openai_compatible, "http://x");
    // With neither a model entry nor a provider-wide profile set, the answer falls back to
    // system_only for this kind.
    EXPECT_EQ(p.role_profile_for_model("any"), RoleProfile::system_only);
    p.model_role_profiles = {{"custom-developer-template", RoleProfile::openai}};
    EXPECT_EQ(p.role_profile_for_model("custom-developer-template"), RoleProfile::openai);
    // Model names are compared with case, so this spelling misses the entry just added and gets
    // the fallback.
    EXPECT_EQ(p.role_profile_for_model("Custom-Developer-Template"), RoleProfile::system_only);
    // A request without a model cannot match an entry and takes the same fallback path.
    EXPECT_EQ(p.role_profile_for_model(std::nullopt), RoleProfile::system_only);
    // The provider-wide profile replaces the fallback for models that have no entry in the map,
    // and the empty name is one of these.
    p.role_profile = RoleProfile::anthropic;
    EXPECT_EQ(p.role_profile_for_model(""), RoleProfile::anthropic);

    auto q = provider("q", ProviderKind::ollama, "http://x");
    EXPECT_TRUE(q.egress_proxy_list().empty());
    q.egress_proxy = "http://one";
    // The single key counts as a list of one as long as egress_proxies is empty.
    EXPECT_EQ(q.egress_proxy_list(), (std::vector<std::string_view>{"http://one"}));
    q.egress_proxies = {"socks5://a", "${PROXY}"};
    EXPECT_EQ(q.egress_proxy_list(), (std::vector<std::string_view>{"socks5://a", "${PROXY}"}));
    // Both keys are still written.
    const std::string text = management_text(q);
    // The writer emits the stored fields, not the effective list computed above. The search text
    // also requires the two keys to be next to each other, which follows from their declaration
    // order.
    EXPECT_NE(text.find(R"("egress_proxy":"http://one","egress_proxies":["socks5://a","${PROXY}"])"),
              std::string::npos);
}

TEST(ProviderRecords, KvEventsAndLmCacheRead) {
    // Only endpoint is required; the others default to "kv-events", 1000000 and 30. The misspelled
    // `stale_sec` is ignored as an unknown key, so stale_secs stays 30 in that row. Zero is a
    // valid max_blocks and is not replaced by the default.
    const ReadCase<KvEventsConfig> kv[] = {
        {"[v]\nendpoint = \"tcp://h:5557\"", R"({"endpoint": "tcp://h:5557"})",
         KvEventsConfig{"tcp://h:5557", "kv-events", 1000000, 30}},
        {"v = [\"tcp://h\", \"t\", 500]", R"(["tcp://h", "t", 500])", KvEventsConfig{"tcp://h", "t", 500, 30}},
        {"[v]\nendpoint = \"e\"\nmax_blocks = 0\nstale_sec = 1", R"({"endpoint": "e", "max_blocks": 0, "stale_sec": 1})",
         KvEventsConfig{"e", "kv-events", 0, 30}},
        {"[v]\ntopic = \"t\"\nmax_blocks = 1\nstale_secs = 1", R"({"topic": "t", "max_blocks": 1, "stale_secs": 1})", {},
         "missing field `endpoint`", "missing field `endpoint` at line 1 column 48"},
        {"v = []", "[]", {}, "invalid length 0, expected struct KvEventsConfig with 4 elements",
         "invalid length 0, expected struct KvEventsConfig with 4 elements at line 1 column 2"},
        {"v = [\"e\", \"t\", 1, 2, 3]", R"(["e", "t", 1, 2, 3])", {}, "invalid length 5, expected fewer elements in array",
         "trailing characters at line 1 column 18"},
        {"[v]\nendpoint = \"e\"\nstale_secs = -1", R"({"endpoint": "e", "stale_secs": -1})", {},
         "invalid value: integer `-1`, expected u64\nin `stale_secs`",
         "invalid value: integer `-1`, expected u64 at line 1 column 34"},
        {"[v]\nendpoint = \"e\"\nstale_secs = 1.5", R"({"endpoint": "e", "stale_secs": 1.5})", {},
         "invalid type: floating point `1.5`, expected u64\nin `stale_secs`",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
        {"v = 2024-01-01T00:00:00Z", R"(true)", {},
         "invalid type: string \"2024-01-01T00:00:00Z\", expected struct KvEventsConfig",
         "invalid type: boolean `true`, expected struct KvEventsConfig at line 1 column 4"},
    };
    // For five elements where four fit, TOML knows the array's size and reports length 5. The JSON
    // reader stops at the first extra element instead, here the 3 at column 18.
    run_cases(kv);
    const ReadCase<std::optional<LmCacheConfig>> lm[] = {
        {"[v]\nendpoint = \"http://l\"", R"({"endpoint": "http://l"})", LmCacheConfig{"http://l", 2, 10}},
        {"v = [\"http://l\", 5]", R"(["http://l", 5])", LmCacheConfig{"http://l", 5, 10}},
        {"", "null", std::optional<LmCacheConfig>{}},
        {"", R"({"endpoint": "e", "stale_secs": 1, "stale_secs": 2})", {}, {},
         "duplicate field `stale_secs` at line 1 column 47"},
        {"v = []", "[]", {}, "invalid length 0, expected struct LmCacheConfig with 3 elements",
         "invalid length 0, expected struct LmCacheConfig with 3 elements at line 1 column 2"},
    };
    run_cases(lm);
}

TEST(ProviderRecords, ApiKeysRead) {
    // No field of a key entry is required: an empty table is a valid entry, and a weight left out
    // reads as 1. A plain string is not shorthand for a key, and a lone table is not taken as a
    // list of one.
    const ReadCase<std::vector<ApiKeyConfig>> cases[] = {
        {"v = []", "[]", std::vector<ApiKeyConfig>{}},
        {"[[v]]\n", "[{}]", std::vector<ApiKeyConfig>{ApiKeyConfig{}}},
        {"[[v]]\nkey = \"k\"\nenv = \"E\"\nweight = 0", R"([{"key": "k", "env": "E", "weight": 0}])",
         std::vector<ApiKeyConfig>{{"k", "E", 0}}},
        {"v = [[\"k\"]]", R"([["k"]])", std::vector<ApiKeyConfig>{{"k", std::nullopt, 1}}},
        {"", R"([[null, "E", 3], {"key": null}])",
         std::vector<ApiKeyConfig>{{std::nullopt, "E", 3}, ApiKeyConfig{}}},
        {"v = [[\"k\", \"e\", 1, 2]]", R"([["k", "e", 1, 2]])", {}, "invalid length 4, expected fewer elements in array",
         "trailing characters at line 1 column 16"},
        {"v = [\"k1\", \"k2\"]", R"(["k1"])", {}, "invalid type: string \"k1\", expected struct ApiKeyConfig",
         "invalid type: string \"k1\", expected struct ApiKeyConfig at line 1 column 5"},
        {"[v]\nkey = \"k\"", R"({"key": "k"})", {}, "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence at line 1 column 0"},
        {"[[v]]\nweight = -1", R"([{"weight": -1}])", {}, "invalid value: integer `-1`, expected u32\nin `weight`",
         "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {"[[v]]\nweight = 4294967296", R"([{"weight": 4294967296}])", {},
         "invalid value: integer `4294967296`, expected u32\nin `weight`",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        {"[[v]]\nweight = 3.0", R"([{"weight": null}])", {}, "invalid type: floating point `3.0`, expected u32\nin `weight`",
         "invalid type: null, expected u32 at line 1 column 16"},
        {"", R"([{"env": "a", "env": "b"}])", {}, {}, "duplicate field `env` at line 1 column 19"},
    };
    // The weight rows mark the edges of an unsigned 32-bit number: 0 is accepted, -1 is below the
    // range and 4294967296 is one past the largest value, 4294967295. 3.0 is refused although it
    // is whole, because a float is not converted.
    run_cases(cases);
}

// The four variables cover a usable value, an empty one, bytes that are not UTF-8 and an absent
// one. Passing 1 to setenv overwrites an inherited value, and unsetenv clears one, so the outcome
// does not depend on the shell that starts the tests.
TEST(ProviderRecords, CredentialAndKeyPool) {
    ::setenv("ZARVEX_TEST_PK_SET", "from-env", 1);
    ::setenv("ZARVEX_TEST_PK_EMPTY", "", 1);
    ::setenv("ZARVEX_TEST_PK_BAD", "\xff\xfe", 1);
    ::unsetenv("ZARVEX_TEST_PK_UNSET");
    using Keys = std::vector<ApiKeyConfig>;
    using Pool = std::vector<KeyPoolEntry>;
    using Names = std::vector<std::string>;
    // One row gives the inputs for three functions and what each must return, which keeps their
    // rules in step.
    struct Case {
        Keys keys;
        std::optional<std::string> api_key;
        std::optional<std::string> api_key_env;
        // None means nothing resolved, which is different from an empty string: an empty inline
        // key or an empty variable still counts as a credential.
        std::optional<std::string> credential;
        // Holds the resolved entries in list order with their weights. A credential from api_key
        // or api_key_env forms a pool of one with weight 1.
        Pool pool;
        Names unset;  // the variables read and found unset
    };
    // An inline key beats a variable, both at the top level and within an entry. In the
    // three-entry row, the blank entry is dropped, "k" with weight 0 enters the pool with weight
    // 1, and the variable gives "from-env" with weight 5. The credential is the first entry that
    // resolves, "k". In the last row the first variable is unset, so the credential comes from the
    // second entry.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt, std::nullopt, {}, {}},
        {{}, "inline", "ZARVEX_TEST_PK_SET", "inline", {{"inline", 1}}, {}},
        {{}, "", std::nullopt, "", {{"", 1}}, {}},
        {{}, std::nullopt, "ZARVEX_TEST_PK_SET", "from-env", {{"from-env", 1}}, {}},
        {{}, std::nullopt, "ZARVEX_TEST_PK_EMPTY", "", {{"", 1}}, {}},
        {{}, std::nullopt, "ZARVEX_TEST_PK_UNSET", std::nullopt, {}, {"ZARVEX_TEST_PK_UNSET"}},
        {{}, std::nullopt, "ZARVEX_TEST_PK_BAD", std::nullopt, {}, {"ZARVEX_TEST_PK_BAD"}},
        // A non-empty list wins even when nothing in it resolves.
        {{{std::nullopt, "ZARVEX_TEST_PK_UNSET", 1}}, "inline", std::nullopt, std::nullopt, {}, {"ZARVEX_TEST_PK_UNSET"}},
        {{ApiKeyConfig{}, {"k", "ZARVEX_TEST_PK_SET", 0}, {std::nullopt, "ZARVEX_TEST_PK_SET", 5}},
         std::nullopt,
         std::nullopt,
         "k",
         {{"k", 1}, {"from-env", 5}},
         {}},
        {{{std::nullopt, "ZARVEX_TEST_PK_UNSET", 2}, {std::nullopt, "ZARVEX_TEST_PK_SET", 3}},
         std::nullopt,
         std::nullopt,
         "from-env",
         {{"from-env", 3}},
         {"ZARVEX_TEST_PK_UNSET"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        EXPECT_EQ(provider_credential(c.keys, c.api_key, c.api_key_env), c.credential);
        EXPECT_EQ(provider_key_pool(c.keys, c.api_key, c.api_key_env), c.pool);
        // This function takes its lookup as an argument, while the two above read the process
        // environment themselves. Passing process_env makes all three look at the same variables.
        EXPECT_EQ(unset_key_variables(c.keys, c.api_key, c.api_key_env, core::process_env), c.unset);
    }
    // The environment is read on every call.
    auto p = provider("p", ProviderKind::groq, "https://api.groq.com");
    p.api_key_env = "ZARVEX_TEST_PK_SET";
    EXPECT_EQ(p.credential(), "from-env");
    ::setenv("ZARVEX_TEST_PK_SET", "rotated", 1);
    // The same record gives the new value without being rebuilt, so a changed variable takes
    // effect on the next call.
    EXPECT_EQ(p.credential(), "rotated");
    EXPECT_EQ(p.key_pool(), (Pool{{"rotated", 1}}));
    // The variables are looked up in the lookup given.
    EXPECT_EQ(p.unset_key_variables(test::env_of({})), (Names{"ZARVEX_TEST_PK_SET"}));
    // A value that is not valid UTF-8 is reported like an absent one, whereas the empty value in
    // the next check counts as set.
    EXPECT_EQ(p.unset_key_variables(test::env_of({{"ZARVEX_TEST_PK_SET", "\xff"}})), (Names{"ZARVEX_TEST_PK_SET"}));
    EXPECT_EQ(p.unset_key_variables(test::env_of({{"ZARVEX_TEST_PK_SET", ""}})), Names{});
}

TEST(ProviderRecords, GroupsRead) {
    // Only name is required. The strategy defaults to round_robin, the member list to empty and a
    // member's weight to 1. Records and arrays can be mixed in one list, as in the second row,
    // where the array ["b", "m", 0] gives provider, model and weight.
    const ReadCase<std::vector<ProviderGroupConfig>> groups[] = {
        {"[[v]]\nname = \"g\"", R"([{"name": "g"}])", std::vector<ProviderGroupConfig>{{"g", std::nullopt, BalancingStrategy::round_robin, {}}}},
        {"[[v]]\nname = \"g\"\nslug = \"s\"\nstrategy = \"weighted\"\n[[v.members]]\nprovider = \"a\"\n"
         "[[v.members]]\nprovider = \"b\"\nmodel = \"m\"\nweight = 0",
         R"([{"name": "g", "slug": "s", "strategy": {"weighted": null},
              "members": [{"provider": "a", "model": null}, ["b", "m", 0]]}])",
         std::vector<ProviderGroupConfig>{
             {"g", "s", BalancingStrategy::weighted, {{"a", std::nullopt, 1}, {"b", "m", 0}}}}},
        {"v = [[\"g\"]]", R"([["g", null]])", std::vector<ProviderGroupConfig>{{"g", std::nullopt, BalancingStrategy::round_robin, {}}}},
        {"[[v]]\n", "[{}]", {}, "missing field `name`", "missing field `name` at line 1 column 3"},
        {"v = [[]]", "[[]]", {}, "invalid length 0, expected struct ProviderGroupConfig with 4 elements",
         "invalid length 0, expected struct ProviderGroupConfig with 4 elements at line 1 column 3"},
        {"v = [[\"g\", \"s\", \"random\", [], 1]]", R"([["g", "s", "random", [], 1]])", {},
         "invalid length 5, expected fewer elements in array", "trailing characters at line 1 column 27"},
        {"[[v]]\nname = \"g\"\nstrategy = \"Round_Robin\"", "", {},
         "unknown variant `Round_Robin`, expected one of `round_robin`, `random`, `power_of_two`, "
         "`consistent_hash`, `cache_aware`, `weighted`, `pipeline`, `cheapest`, `fastest`, `precise_cache_aware`, "
         "`lmcache_aware`, `adaptive`, `lora_aware`, `predicted_latency`\nin `strategy`"},
        {"[[v]]\nname = \"g\"\nstrategy = 3", R"([{"name": "g", "strategy": 3}])", {},
         "invalid type: unit variant, expected string only\nin `strategy`", "expected value at line 1 column 28"},
        {"[[v]]\nname = \"g\"\n[v.members]\nprovider = \"a\"", R"([{"name": "g", "members": null}])", {},
         "invalid type: map, expected a sequence\nin `members`",
         "invalid type: null, expected a sequence at line 1 column 30"},
        {"[[v]]\nname = \"g\"\nmembers = [\"a\"]", R"([{"name": "g", "members": ["a"]}])", {},
         "invalid type: string \"a\", expected struct GroupMember\nin `members`",
         "invalid type: string \"a\", expected struct GroupMember at line 1 column 30"},
        {"[[v]]\nname = \"g\"\nmembers = [{}]", R"([{"name": "g", "members": [[]]}])", {},
         "missing field `provider`\nin `members`",
         "invalid length 0, expected struct GroupMember with 3 elements at line 1 column 29"},
        {"[[v]]\nname = \"g\"\nmembers = [{ provider = \"a\", weight = 2.5 }]",
         R"([{"name": "g", "members": [{"provider": "a", "provider": "b"}]}])", {},
         "invalid type: floating point `2.5`, expected u32\nin `members.weight`",
         "duplicate field `provider` at line 1 column 55"},
        {"v = \"g\"", R"({})", {}, "invalid type: string \"g\", expected a sequence",
         "invalid type: map, expected a sequence at line 1 column 0"},
    };
    // Nested TOML errors join the keys with a dot, as in `members.weight`, and leave out the
    // position in the list. In JSON, a map or array of the wrong type is reported before its
    // bracket is consumed, hence column 0 for a top-level {}.
    run_cases(groups);
}

TEST(ProviderRecords, RoundTrips) {
    // Sets every key but api_key and uses the alternative spellings too: the kind as a table,
    // lmcache as an array and a profile as a one-entry table. The pool entries hold no inline key,
    // so nothing is masked and the management text can be read back. The plain keys must come
    // before [v.model_role_profiles], since in TOML any key after that header belongs to that
    // table.
    expect_round_trip<ProviderConfig>(
        "[v]\nname = \"p\"\nslug = \"s\"\nkind = { gemini_native = {} }\napi_base = \"https://g\"\n"
        "api_key_env = \"GEMINI_KEY\"\negress_proxy = \"http://p1\"\negress_proxies = [\"socks5h://p2\"]\n"
        "ca_bundles = [\"/etc/ca.pem\"]\nalso_track_via_llm_call = true\nllm_probe_model = \"m\"\n"
        "status_page_url = \"https://status\"\nrole_profile = \"openai\"\nallow_custom_api_base = true\n"
        "kv_events = { endpoint = \"tcp://h:1\", max_blocks = 7 }\nlmcache = [\"http://l\", 1, 2]\n"
        "[v.model_role_profiles]\n\"a/b\" = \"anthropic\"\nc = { system_only = [] }\n"
        "[[v.api_keys]]\nenv = \"K1\"\nweight = 3\n[[v.api_keys]]\n");
    // With inline keys the management text carries placeholders, so only the snapshot reads back.
    expect_round_trip<ProviderConfig>(
        "[v]\nname = \"p\"\nkind = \"openai\"\napi_base = \"b\"\napi_key = \"sk-1\"\n[[v.api_keys]]\nkey = \"sk-2\"",
        false);
    // Groups refer to providers by name and hold no credentials, so both texts must read back to
    // the same record.
    expect_round_trip<std::vector<ProviderGroupConfig>>(
        "[[v]]\nname = \"g\"\nstrategy = \"predicted_latency\"\nmembers = [[\"a\", \"m\", 4], { provider = \"b\" }]");
    // The cast relies on the strategies being numbered from 0 without gaps up to the count. A new
    // strategy is covered only when kBalancingStrategyCount grows with it.
    for (std::size_t i = 0; i < kBalancingStrategyCount; ++i) {
        const auto s = static_cast<BalancingStrategy>(i);
        const std::string text = to_json_text(s);
        EXPECT_EQ(json::to_text(*to_value(s)), text);
        json::PullReader p(text);
        EXPECT_EQ(*read_json<BalancingStrategy>(p), s);
    }
}

TEST(ProviderRecords, WrittenForms) {
    // Only the three required keys: every key is written, in declaration order in the
    // management text and in byte order in the snapshot.
    const auto bare = provider("p", ProviderKind::openai_compatible, "http://h");
    EXPECT_EQ(management_text(bare),
              R"({"providers":[{"name":"p","slug":null,"kind":"openai_compatible","api_base":"http://h",)"
              R"("api_key":null,"api_key_env":null,"egress_proxy":null,"egress_proxies":[],"kv_events":null,)"
              R"("lmcache":null,"ca_bundles":null,"api_keys":[],"also_track_via_llm_call":false,)"
              R"("llm_probe_model":null,"status_page_url":null,"role_profile":null,"model_role_profiles":{},)"
              R"("allow_custom_api_base":false}]})");
    // Byte order places "api_key_env" before "api_keys", because an underscore (0x5F) sorts below
    // "s" (0x73), and "egress_proxies" before "egress_proxy", because "i" sorts below "y".
    EXPECT_EQ(snapshot_text(bare),
              R"({"providers":[{"allow_custom_api_base":false,"also_track_via_llm_call":false,"api_base":"http://h",)"
              R"("api_key":null,"api_key_env":null,"api_keys":[],"ca_bundles":null,"egress_proxies":[],)"
              R"("egress_proxy":null,"kind":"openai_compatible","kv_events":null,"llm_probe_model":null,)"
              R"("lmcache":null,"model_role_profiles":{},"name":"p","role_profile":null,"slug":null,)"
              R"("status_page_url":null}]})");

    // Golden management text: inline credentials become the placeholder (an empty key
    // too), variable names stay; nested records in declaration order.
    auto p = provider("vllm", ProviderKind::openai_compatible, "http://10.0.0.5:8000");
    // The word "secret" is in both non-empty inline keys on purpose, since the search for it
    // further down is what shows that neither leaks.
    p.api_key = "sk-live-secret";
    p.kv_events = KvEventsConfig{"tcp://10.0.0.5:5557", "kv-events", 1000000, 30};
    p.lmcache = LmCacheConfig{"http://10.0.0.5:9000", 2, 10};
    // Covers three shapes: an inline key, a variable name and an empty inline key. The entry with
    // only a variable must keep "key":null, so that the placeholder appears only where an inline
    // key was set.
    p.api_keys = {{"sk-pool-secret", std::nullopt, 2}, {std::nullopt, "POOL_KEY", 1}, {"", std::nullopt, 1}};
    p.role_profile = RoleProfile::system_only;
    p.model_role_profiles = {{"llama-dev", RoleProfile::openai}};
    const std::string text = management_text(p);
    EXPECT_EQ(text,
              R"({"providers":[{"name":"vllm","slug":null,"kind":"openai_compatible","api_base":"http://10.0.0.5:8000",)"
              R"("api_key":"[REDACTED]","api_key_env":null,"egress_proxy":null,"egress_proxies":[],)"
              R"("kv_events":{"endpoint":"tcp://10.0.0.5:5557","topic":"kv-events","max_blocks":1000000,"stale_secs":30},)"
              R"("lmcache":{"endpoint":"http://10.0.0.5:9000","refresh_secs":2,"stale_secs":10},"ca_bundles":null,)"
              R"("api_keys":[{"key":"[REDACTED]","env":null,"weight":2},{"key":null,"env":"POOL_KEY","weight":1},)"
              R"({"key":"[REDACTED]","env":null,"weight":1}],"also_track_via_llm_call":false,"llm_probe_model":null,)"
              R"("status_page_url":null,"role_profile":"system_only","model_role_profiles":{"llama-dev":"openai"},)"
              R"("allow_custom_api_base":false}]})");
    // Backs up the exact comparison: even if the expected text is edited later, no part of either
    // inline key may show up in it.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // The snapshot carries the values, since gateways authenticate with them.
    const std::string snap = snapshot_text(p);
    EXPECT_NE(snap.find(R"("api_key":"sk-live-secret")"), std::string::npos);
    // Sorting applies inside nested records as well, so "env" comes before "key" here, although
    // the management text starts with "key".
    EXPECT_NE(snap.find(R"({"env":null,"key":"sk-pool-secret","weight":2})"), std::string::npos);
    // For the same reason "topic" moves from second place to last.
    EXPECT_NE(snap.find(R"("kv_events":{"endpoint":"tcp://10.0.0.5:5557","max_blocks":1000000,"stale_secs":30,)"
                        R"("topic":"kv-events"})"),
              std::string::npos);

    // A CA bundle path that is not valid UTF-8 fails both writers.
    auto bad = bare;
    // The byte 0xFF cannot occur in UTF-8. The hex escape ends at the dot, since a dot is not a
    // hex digit, so exactly one bad byte goes into the path.
    bad.ca_bundles = std::vector<std::string>{"/etc/\xff.pem"};
    // Wrapping the record in a list checks that the error passes up through both the record and
    // the list codec. The writers are called directly because the member helpers discard the
    // result.
    const std::vector<ProviderConfig> bad_list{bad};
    auto v = to_value(bad_list);
    // Has to be an ASSERT, since the next line reads error(), which is meaningful only after a
    // failure.
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "path contains invalid UTF-8 characters");
    json::TextWriter w;
    auto t = write_json(w, bad_list);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "path contains invalid UTF-8 characters");

    // Groups: all four keys; members with null model.
    json::TextWriter gw;
    gw.begin_object();
    // A member's missing model is written as null and not left out, the same treatment the
    // optional provider keys get.
    testing::write_member_json<std::vector<ProviderGroupConfig>>(
        "provider_groups", gw, {{"g", std::nullopt, BalancingStrategy::round_robin, {{"a", std::nullopt, 1}}}});
    gw.end_object();
    EXPECT_EQ(gw.text(),
              R"({"provider_groups":[{"name":"g","slug":null,"strategy":"round_robin",)"
              R"("members":[{"provider":"a","model":null,"weight":1}]}]})");
    json::Value groot = json::Value::object();
    // The member name is just the key to store under; the list goes through the same codec as
    // above. In sorted form "members" comes first, ahead of "name".
    testing::member_to_value<std::vector<ProviderGroupConfig>>(
        "provider_group_defaults", {{"g", std::nullopt, BalancingStrategy::round_robin, {}}}, groot);
    EXPECT_EQ(json::to_text(groot),
              R"({"provider_group_defaults":[{"members":[],"name":"g","slug":null,"strategy":"round_robin"}]})");

    // Lists of providers.
    const ReadCase<std::vector<ProviderConfig>> lists[] = {
        {"", "[]", std::vector<ProviderConfig>{}},
        {"v = \"x\"", "null", {}, "invalid type: string \"x\", expected a sequence",
         "invalid type: null, expected a sequence at line 1 column 4"},
        {"", R"({"name": "p"})", {}, {}, "invalid type: map, expected a sequence at line 1 column 0"},
        {"", R"("p")", {}, {}, "invalid type: string \"p\", expected a sequence at line 1 column 3"},
    };
    run_cases(lists);
}

}  // namespace
}  // namespace zarvex::core::config
