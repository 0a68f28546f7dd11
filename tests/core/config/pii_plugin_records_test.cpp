/*
 * Reads and writes the PII sanitizer and plugin records, using the same tables of TOML text, JSON
 * text, expected value and error messages as the other config tests. Reading covers enums,
 * optional fields, integer limits and records given as arrays. Writing goes through both a value
 * tree with alphabetical keys and a text writer with a fixed field order, so the same record has
 * two expected strings. The `instance` helper supplies the plugin record that both plugin tests
 * build on, and its values are repeated literally in the table texts, so the two must be changed
 * together.
 */
#include <gtest/gtest.h>

#include "core/config/pii_records.hpp"
#include "core/config/plugin_records.hpp"
#include "record_test_util.hpp"

namespace zarvex::core::config {
namespace {

using testing::make;
using testing::ReadCase;
using testing::run_cases;

TEST(PiiRecords, Read) {
    const PiiSanitizerConfig defaults;
    // The long case sets the twelve fields together and adds an unknown key, which is skipped. Its
    // two texts spell the shared secret differently, as an array in TOML and as an object with
    // `secret_env` in JSON, and both must give the same `WebhookAuth`. Null means unset for the
    // optional `auth` but is an error for the plain string `url`. The array with 13 elements is
    // one too long. A bare TOML date is reported as a string in the type error.
    const ReadCase<PiiSanitizerConfig> cases[] = {
        {"[v]\n", "{}", defaults},
        {"v = [true]", "[true]", make<PiiSanitizerConfig>([](auto& p) { p.enabled = true; })},
        {"[v]\nenabled = true\nurl = \"http://pii/sanitize\"\nrestore_url = \"http://pii/restore\"\ndirection = "
         "\"both\"\n"
         "restoration = \"caller_authorized\"\nstreaming = \"passthrough\"\ntimeout_ms = 7\nmax_retries = 4294967295\n"
         "failure_mode = \"fail_closed\"\nmax_body_bytes = 9\nentities = [\"EMAIL_ADDRESS\", \"PERSON\"]\n"
         "auth = { shared_secret = [\"PII_SECRET\"] }\nunknown = [1, 2]",
         R"({"enabled": true, "url": "http://pii/sanitize", "restore_url": "http://pii/restore", "direction": "both",
             "restoration": "caller_authorized", "streaming": "passthrough", "timeout_ms": 7, "max_retries": 4294967295,
             "failure_mode": "fail_closed", "max_body_bytes": 9, "entities": ["EMAIL_ADDRESS", "PERSON"],
             "auth": {"shared_secret": {"secret_env": "PII_SECRET"}}, "unknown": {}})",
         make<PiiSanitizerConfig>([](auto& p) {
             p.enabled = true;
             p.url = "http://pii/sanitize";
             p.restore_url = "http://pii/restore";
             p.direction = PiiDirection::Both;
             p.restoration = PiiRestoration::CallerAuthorized;
             p.streaming = StreamingPostCallMode::Passthrough;
             p.timeout_ms = 7;
             // This is the largest u32, so it must survive reading unchanged. The table also tries
             // 4294967296, one more, and expects a range error.
             p.max_retries = 4294967295u;
             p.failure_mode = FailureMode::FailClosed;
             p.max_body_bytes = 9;
             p.entities = {"EMAIL_ADDRESS", "PERSON"};
             p.auth = WebhookAuth::shared_secret("PII_SECRET");
         })},
        {"", R"({"auth": null})", defaults},
        {"", R"({"url": null})", {}, {}, "invalid type: null, expected a string at line 1 column 12"},
        {"[v]\ndirection = \"Request\"",
         R"({"direction": "Request"})",
         {},
         "unknown variant `Request`, expected one of `request`, `response`, `both`\nin `direction`",
         "unknown variant `Request`, expected one of `request`, `response`, `both` at line 1 column 23"},
        {"[v]\nrestoration = \"always\"",
         "",
         {},
         "unknown variant `always`, expected one of `never`, `trusted_downstream`, `caller_authorized`\nin "
         "`restoration`"},
        {"[v]\nrestoration = { trusted_downstream = {} }", R"({"restoration": {"trusted_downstream": null}})",
         make<PiiSanitizerConfig>([](auto& p) { p.restoration = PiiRestoration::TrustedDownstream; })},
        {"[v]\nmax_retries = 4294967296",
         "",
         {},
         "invalid value: integer `4294967296`, expected u32\nin `max_retries`"},
        {"[v]\ntimeout_ms = -1", "", {}, "invalid value: integer `-1`, expected u64\nin `timeout_ms`"},
        {"[v]\ntimeout_ms = 1.5",
         R"({"timeout_ms": 1.5})",
         {},
         "invalid type: floating point `1.5`, expected u64\nin `timeout_ms`",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
        {"[v]\nentities = \"PERSON\"", "", {}, "invalid type: string \"PERSON\", expected a sequence\nin `entities`"},
        {"v = [false, \"\", \"\", \"request\", \"never\", \"reject\", 1, 0, \"fail_open\", 1, [], {bearer = [\"T\"]}, "
         "0]",
         "",
         {},
         "invalid length 13, expected fewer elements in array"},
        {"v = 1979-05-27",
         "null",
         {},
         "invalid type: string \"1979-05-27\", expected struct PiiSanitizerConfig",
         "invalid type: null, expected struct PiiSanitizerConfig at line 1 column 4"},
    };
    run_cases(cases);
}

TEST(PiiRecords, Write) {
    json::TextWriter t;
    t.begin_object();
    // With no auth configured the `auth` key is left out altogether and not written as null. Since
    // the defaults are spelled out in the expected text, changing any of them means changing this
    // string.
    testing::write_member_json<PiiSanitizerConfig>("pii_sanitizer", t, PiiSanitizerConfig{});
    t.end_object();
    EXPECT_EQ(
        std::move(t).text(),
        R"({"pii_sanitizer":{"enabled":false,"url":"","restore_url":"","direction":"request","restoration":"never",)"
        R"("streaming":"reject","timeout_ms":5000,"max_retries":0,"failure_mode":"fail_open","max_body_bytes":262144,)"
        R"("entities":[]}})");
    PiiSanitizerConfig p;
    // The `auth` object names the variant and, inside it, the environment variable that holds the
    // token. In the tree output it comes first because keys are sorted there.
    p.auth = WebhookAuth::bearer("T");
    json::Value root = json::Value::object();
    testing::member_to_value<PiiSanitizerConfig>("pii_sanitizer", p, root);
    EXPECT_EQ(
        json::to_text(root),
        R"({"pii_sanitizer":{"auth":{"bearer":{"token_env":"T"}},"direction":"request","enabled":false,"entities":[],)"
        R"("failure_mode":"fail_open","max_body_bytes":262144,"max_retries":0,"restoration":"never",)"
        R"("restore_url":"","streaming":"reject","timeout_ms":5000,"url":""}})");
    // An enum can be written as a member on its own and comes out as its snake_case name, the same
    // spelling the reader accepts.
    json::TextWriter r;
    r.begin_object();
    testing::write_member_json<PiiRestoration>("restoration", r, PiiRestoration::TrustedDownstream);
    r.end_object();
    EXPECT_EQ(std::move(r).text(), R"({"restoration":"trusted_downstream"})");

    // The blanks around the URL are deliberate test data: a reader or writer that trimmed strings
    // would change the value.
    testing::expect_round_trip<PiiSanitizerConfig>(
        "[v]\nenabled = true\nurl = \" http://p \"\ndirection = \"response\"\nrestoration = \"trusted_downstream\"\n"
        "entities = [\"CREDIT_CARD\"]\n[v.auth.bearer]\ntoken_env = \"PII\"");

    // The comparison ignores case and surrounding blanks, but the word must match as a whole. `y`,
    // `on` and `truee` are therefore false, as is an empty header.
    for (std::string_view yes : {"true", " TRUE ", "Yes", "1"})
        EXPECT_TRUE(pii_restore_header_value_is_true(yes)) << yes;
    for (std::string_view no : {"", "0", "no", "y", "truee", "on"})
        EXPECT_FALSE(pii_restore_header_value_is_true(no)) << no;
}

// Builds a valid plugin record without auth. The negative position exercises the signed type, and
// the blanks around the endpoint show that strings are kept exactly as given. Several expected
// JSON texts below contain these values.
PluginInstanceConfig instance(std::string slug, std::optional<std::string> project = std::nullopt) {
    PluginInstanceConfig i;
    i.slug = std::move(slug);
    i.org_id = "acme";
    i.project_id = std::move(project);
    i.stage = PluginStage::PreUpstream;
    i.position = -3;
    i.failure_mode = FailureMode::FailClosed;
    i.endpoint = " https://plugins/redact ";
    return i;
}

TEST(PluginRecords, Read) {
    const auto base = instance("redact");
    // The array form has eight places, and the last one, `auth`, may be left off: seven elements
    // are read, while six are refused because the endpoint is missing. `failure_mode` is required
    // here, although the PII record has a default for it. Rows such as `position = 2147483648`
    // omit the required fields yet expect the range error, so a bad value is reported before
    // missing fields are looked for. One row has no expected value, as its two texts describe
    // different records and a single value could not fit both.
    const ReadCase<PluginInstanceConfig> cases[] = {
        {"v = { slug = \"redact\", org_id = \"acme\", stage = \"pre_upstream\", position = -3, failure_mode = "
         "\"fail_closed\", endpoint = \" https://plugins/redact \", x = 1 }",
         R"({"slug": "redact", "org_id": "acme", "stage": "pre_upstream", "position": -3, "failure_mode": "fail_closed",
             "endpoint": " https://plugins/redact ", "project_id": null, "auth": null, "x": 1})",
         base},
        {"v = [\"redact\", \"acme\", \"p1\", \"pre_upstream\", -3, \"fail_closed\", \" https://plugins/redact \", "
         "{ bearer = [\"PLUGIN_TOKEN\"] }]",
         R"(["redact", "acme", null, "pre_upstream", -3, "fail_closed", " https://plugins/redact "])", std::nullopt},
        {"v = [\"redact\", \"acme\"]",
         R"(["redact", "acme"])",
         {},
         "invalid length 2, expected struct PluginInstanceConfig with 8 elements",
         "invalid length 2, expected struct PluginInstanceConfig with 8 elements at line 1 column 18"},
        {"v = [\"a\", \"b\", \"p\", \"pre_route\", 1, \"fail_open\"]",
         "",
         {},
         "invalid length 6, expected struct PluginInstanceConfig with 8 elements"},
        {"v = [\"a\", \"b\", \"p\", \"pre_route\", 1, \"fail_open\", \"e\", {bearer = [\"T\"]}, 9]",
         "",
         {},
         "invalid length 9, expected fewer elements in array"},
        {"v = { slug = \"s\", org_id = \"o\", stage = \"pre_route\", position = 0, endpoint = \"e\" }",
         R"({"slug": "s", "org_id": "o", "stage": "pre_route", "position": 0, "endpoint": "e"})",
         {},
         "missing field `failure_mode`",
         "missing field `failure_mode` at line 1 column 82"},
        {"v = { org_id = \"o\", stage = \"pre_route\", position = 0, failure_mode = \"fail_open\" }",
         "",
         {},
         "missing field `slug`"},
        {"[v]\nslug = \"s\"\norg_id = \"o\"\nstage = \"pre_route\"\nposition = 2147483647\nfailure_mode = "
         "\"fail_open\"\n"
         "endpoint = \"e\"\nproject_id = \"\"",
         "", make<PluginInstanceConfig>([](auto& i) {
             // Stage and failure mode appear in the text but are not set here, so this comparison
             // also relies on their defaults being `pre_route` and `fail_open`.
             i.slug = "s";
             i.org_id = "o";
             i.position = 2147483647;
             i.endpoint = "e";
             // An empty project id is a value of its own and must not be turned into an absent
             // one.
             i.project_id = "";
         })},
        {"[v]\nslug = \"s\"\norg_id = \"o\"\nstage = \"post_response\"\nposition = -2147483648\n"
         "failure_mode = \"fail_open\"\nendpoint = \"e\"",
         R"({"slug": "s", "org_id": "o", "stage": "post_response", "position": -2147483648, "failure_mode": "fail_open",
             "endpoint": "e"})",
         make<PluginInstanceConfig>([](auto& i) {
             i.slug = "s";
             i.org_id = "o";
             i.stage = PluginStage::PostResponse;
             // The digits alone do not fit a 32-bit int, so the literal gets a wider type before
             // it is negated. The result is the lowest i32 and fits the field. The table's next
             // number down, -2147483649, is refused.
             i.position = -2147483648;
             i.endpoint = "e";
         })},
        {"[v]\nposition = 2147483648",
         R"({"position": 2147483648})",
         {},
         "invalid value: integer `2147483648`, expected i32\nin `position`",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
        {"[v]\nposition = -2147483649",
         R"({"position": -2147483649})",
         {},
         "invalid value: integer `-2147483649`, expected i32\nin `position`",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 24"},
        {"[v]\nposition = 1.0",
         R"({"position": 1.0})",
         {},
         "invalid type: floating point `1.0`, expected i32\nin `position`",
         "invalid type: floating point `1.0`, expected i32 at line 1 column 16"},
        {"[v]\nposition = \"1\"",
         R"({"position": 1e0})",
         {},
         "invalid type: string \"1\", expected i32\nin `position`",
         "invalid type: floating point `1.0`, expected i32 at line 1 column 16"},
        {"[v]\nstage = \"Pre_route\"",
         "",
         {},
         "unknown variant `Pre_route`, expected one of `pre_route`, `pre_upstream`, `post_response`\nin `stage`"},
        {"[v]\nendpoint = 80", "", {}, "invalid type: integer `80`, expected a string\nin `endpoint`"},
        {"", R"({"slug": "a", "slug": "a"})", {}, {}, "duplicate field `slug` at line 1 column 20"},
        {"", R"({"slug": null})", {}, {}, "invalid type: null, expected a string at line 1 column 13"},
    };
    run_cases(cases);

    // The array forms above, read in full.
    PluginInstanceConfig got;
    ASSERT_EQ(testing::read_toml_doc("v = [\"redact\", \"acme\", \"p1\", \"pre_upstream\", -3, \"fail_closed\", \"e\", "
                                     "{ bearer = [\"PLUGIN_TOKEN\"] }]",
                                     got),
              "ok");
    EXPECT_EQ(got.project_id, "p1");
    EXPECT_EQ(got.auth, WebhookAuth::bearer("PLUGIN_TOKEN"));
    // `got` still holds project `p1` and a bearer token from the TOML read. The JSON has null for
    // the project and no auth, so the comparison with `base` also shows that nothing is left over
    // from the earlier read.
    ASSERT_EQ(testing::read_json_text(
                  R"(["redact", "acme", null, "pre_upstream", -3, "fail_closed", " https://plugins/redact "])", got),
              "ok");
    EXPECT_TRUE(got == base);

    // In `[[]]` the outer array is the record in positional form and the inner one is its
    // `instances` list. That is why `[[], 1]` fails on length: it offers a second field where the
    // record has one. An empty table is not accepted as an empty list.
    const ReadCase<PluginsConfig> sections[] = {
        {"[v]\n", "{}", PluginsConfig{}},
        {"v = []", "[]", PluginsConfig{}},
        {"v = [[]]", "[[]]", PluginsConfig{}},
        {"[v]\nother = 1\ninstances = []", R"({"instances": [], "other": 1})", PluginsConfig{}},
        {"[[v.instances]]\nslug = \"redact\"\norg_id = \"acme\"\nstage = \"pre_upstream\"\nposition = -3\n"
         "failure_mode = \"fail_closed\"\nendpoint = \" https://plugins/redact \"",
         "", make<PluginsConfig>([&](auto& p) { p.instances = {base}; })},
        {"[v]\ninstances = {}", R"({"instances": {}})", {}, "invalid type: map, expected a sequence\nin `instances`",
         "invalid type: map, expected a sequence at line 1 column 14"},
        {"", R"({"instances": [], "instances": []})", {}, {}, "duplicate field `instances` at line 1 column 29"},
        {"v = [[], 1]", "", {}, "invalid length 2, expected fewer elements in array"},
        {"v = \"x\"", "", {}, "invalid type: string \"x\", expected struct PluginsConfig"},
    };
    run_cases(sections);
}

TEST(PluginRecords, Write) {
    json::Value root = json::Value::object();
    // An empty list is still written as `[]`, unlike the optional fields of an instance, which are
    // dropped when unset.
    testing::member_to_value<PluginsConfig>("plugins", PluginsConfig{}, root);
    EXPECT_EQ(json::to_text(root), R"({"plugins":{"instances":[]}})");

    PluginsConfig p;
    // The pair covers both shapes of an instance. The first has neither project nor auth and its
    // output lacks both keys, while the second has both. List order is kept by both writers.
    p.instances = {instance("redact"), instance("audit", "p1")};
    p.instances[1].auth = WebhookAuth::bearer("T");
    // A fresh object drops the earlier entry, so the expected text depends on this write alone.
    root = json::Value::object();
    testing::member_to_value<PluginsConfig>("plugins", p, root);
    EXPECT_EQ(
        json::to_text(root),
        R"({"plugins":{"instances":[{"endpoint":" https://plugins/redact ","failure_mode":"fail_closed","org_id":"acme",)"
        R"("position":-3,"slug":"redact","stage":"pre_upstream"},{"auth":{"bearer":{"token_env":"T"}},)"
        R"("endpoint":" https://plugins/redact ","failure_mode":"fail_closed","org_id":"acme","position":-3,)"
        R"("project_id":"p1","slug":"audit","stage":"pre_upstream"}]}})");
    json::TextWriter t;
    t.begin_object();
    // Here `project_id` stands between `org_id` and `stage` and `auth` comes last, the same order
    // the array form uses when reading. The tree output above sorts the keys instead.
    testing::write_member_json<PluginsConfig>("plugins", t, p);
    t.end_object();
    EXPECT_EQ(std::move(t).text(),
              R"({"plugins":{"instances":[{"slug":"redact","org_id":"acme","stage":"pre_upstream","position":-3,)"
              R"("failure_mode":"fail_closed","endpoint":" https://plugins/redact "},{"slug":"audit","org_id":"acme",)"
              R"("project_id":"p1","stage":"pre_upstream","position":-3,"failure_mode":"fail_closed",)"
              R"("endpoint":" https://plugins/redact ","auth":{"bearer":{"token_env":"T"}}}]}})");
    // The two instances carry the lowest and highest i32 positions, and the first has an empty
    // project id that must stay distinct from the missing one in the second.
    testing::expect_round_trip<PluginsConfig>(
        "[[v.instances]]\nslug = \"a\"\norg_id = \"o\"\nproject_id = \"\"\nstage = \"post_response\"\nposition = "
        "-2147483648\n"
        "failure_mode = \"fail_open\"\nendpoint = \"http://x\"\nauth = { shared_secret = { secret_env = \"S\" } }\n"
        "[[v.instances]]\nslug = \"b\"\norg_id = \"o\"\nstage = \"pre_route\"\nposition = 2147483647\n"
        "failure_mode = \"fail_closed\"\nendpoint = \"http://y\"");
    EXPECT_EQ(plugin_unavailable_text("redact"), "plugin 'redact' is unavailable");
}

}  // namespace
}  // namespace zarvex::core::config
