#include "core/config/guardrail_records.hpp"

#include <gtest/gtest.h>

#include "record_test_util.hpp"

namespace zarvex::core::config {
namespace {

using testing::make;
using testing::ReadCase;
using testing::run_cases;

TEST(GuardrailRecords, RouteGuardrailsRead) {
    const ReadCase<RouteGuardrails> cases[] = {
        {"[v]\n", "{}", RouteGuardrails{}},
        {"v = { disable = [\"a\", \"b\"], enable = [\"b\"], other = 1 }",
         R"({"disable": ["a", "b"], "enable": ["b"], "other": {"x": [1]}})",
         make<RouteGuardrails>([](auto& g) {
             g.disable = {"a", "b"};
             g.enable = {"b"};
         })},
        {"v = [[\"a\"]]", R"([["a"]])", make<RouteGuardrails>([](auto& g) { g.disable = {"a"}; })},
        {"v = [[], [], []]", "[[], [], []]", {}, "invalid length 3, expected fewer elements in array",
         "trailing characters at line 1 column 10"},
        {"v = \"a\"", R"("a")", {}, "invalid type: string \"a\", expected struct RouteGuardrails",
         "invalid type: string \"a\", expected struct RouteGuardrails at line 1 column 3"},
        {"[v]\ndisable = \"a\"", R"({"disable": "a"})", {},
         "invalid type: string \"a\", expected a sequence\nin `disable`",
         "invalid type: string \"a\", expected a sequence at line 1 column 15"},
        {"[v]\nenable = [1]", R"({"enable": [1]})", {}, "invalid type: integer `1`, expected a string\nin `enable`",
         "invalid type: integer `1`, expected a string at line 1 column 13"},
        {"", R"({"disable": null})", {}, {}, "invalid type: null, expected a sequence at line 1 column 16"},
        {"", R"({"enable": [], "enable": []})", {}, {}, "duplicate field `enable` at line 1 column 23"},
    };
    run_cases(cases);
}

TEST(GuardrailRecords, RouteGuardrailsWrite) {
    json::Value advanced = json::Value::object();
    testing::member_to_value<RouteGuardrails>("guardrails", RouteGuardrails{}, advanced);
    EXPECT_EQ(json::to_text(advanced), R"({"guardrails":{}})");

    RouteGuardrails g;
    g.enable = {"y"};
    g.disable = {"x", "z"};
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<RouteGuardrails>("guardrails", w, g);
    w.end_object();
    EXPECT_EQ(std::move(w).text(), R"({"guardrails":{"disable":["x","z"],"enable":["y"]}})");
    testing::expect_round_trip<RouteGuardrails>("[v]\ndisable = [\"x\", \" y \"]\nenable = [\"x\"]");
}

TEST(GuardrailRecords, RouteOverridesCompareTrimmedNames) {
    RouteGuardrails g;
    g.disable = {"email", " phone", "card", "ssn"};
    g.enable = {"card"};
    EXPECT_FALSE(route_guardrails_runs(g, "email"));
    EXPECT_FALSE(route_guardrails_runs(g, " email\t"));
    EXPECT_FALSE(route_guardrails_runs(g, "\xE3\x80\x80" "email"));
    EXPECT_TRUE(route_guardrails_runs(g, "card"));
    EXPECT_TRUE(route_guardrails_runs(g, " card "));
    EXPECT_FALSE(route_guardrails_runs(g, "ssn"));
    EXPECT_TRUE(route_guardrails_runs(g, "SSN"));
    // An entry with blanks names no rule, at run time as in validation.
    EXPECT_TRUE(route_guardrails_runs(g, "phone"));
    EXPECT_EQ(guardrail_rule_name_key(" \xC2\xA0 a b\xE2\x80\x8A\n"), "a b");
    EXPECT_EQ(guardrail_rule_name_key(" \t "), "");
}

}  // namespace
}  // namespace zarvex::core::config

namespace zarvex::core::config {
namespace {

using testing::make;
using testing::ReadCase;
using testing::run_cases;

GuardrailRule rule_named(std::string name) {
    GuardrailRule r;
    r.name = std::move(name);
    return r;
}

TEST(GuardrailRecords, RuleRead) {
    const ReadCase<GuardrailRule> cases[] = {
        {"v = { name = \"card\" }", R"({"name": "card"})", rule_named("card")},
        {"v = [\"email\", \"email\"]", R"(["email", "email"])", make<GuardrailRule>([](auto& r) {
             r.name = "email";
             r.builtin = BuiltinDetector::Email;
         })},
        {"v = [\"a\", \"phone\", \"x+\", \"post_call\", \"redact\", \"#\", true]",
         R"(["a", "phone", "x+", "post_call", "redact", "#", true])", make<GuardrailRule>([](auto& r) {
             r.name = "a";
             r.builtin = BuiltinDetector::Phone;
             r.pattern = "x+";
             r.stage = GuardrailStage::PostCall;
             r.action = GuardrailAction::Redact;
             r.replacement = "#";
             r.include_system = true;
         })},
        {"v = []", "[]", {}, "invalid length 0, expected struct GuardrailRule with 7 elements",
         "invalid length 0, expected struct GuardrailRule with 7 elements at line 1 column 2"},
        {"v = [\"a\", \"phone\", \"x\", \"pre_call\", \"block\", \"#\", true, 1]",
         R"(["a", "phone", "x", "pre_call", "block", "#", true, 1])", {},
         "invalid length 8, expected fewer elements in array", "trailing characters at line 1 column 53"},
        {"v = \"card\"", R"("card")", {}, "invalid type: string \"card\", expected struct GuardrailRule",
         "invalid type: string \"card\", expected struct GuardrailRule at line 1 column 6"},
        {"v = { builtin = \"email\" }", R"({"builtin": "email"})", {}, "missing field `name`",
         "missing field `name` at line 1 column 20"},
        {"[v]\nname = \"a\"\nstage = { post_call = {} }", R"({"name": "a", "stage": {"post_call": null}})",
         make<GuardrailRule>([](auto& r) {
             r.name = "a";
             r.stage = GuardrailStage::PostCall;
         })},
        {"[v]\nname = \"a\"\nstage = { post_call = [] }", "", make<GuardrailRule>([](auto& r) {
             r.name = "a";
             r.stage = GuardrailStage::PostCall;
         })},
        {"[v]\nname = \"a\"\nstage = \"Pre_call\"", R"({"name": "a", "stage": "Pre_call"})", {},
         "unknown variant `Pre_call`, expected `pre_call` or `post_call`\nin `stage`",
         "unknown variant `Pre_call`, expected `pre_call` or `post_call` at line 1 column 33"},
        {"[v]\nname = \"a\"\naction = \"deny\"", R"({"name": "a", "action": "deny"})", {},
         "unknown variant `deny`, expected one of `annotate`, `block`, `redact`\nin `action`",
         "unknown variant `deny`, expected one of `annotate`, `block`, `redact` at line 1 column 30"},
        {"[v]\nname = \"a\"\nbuiltin = \"ssn\"", "", {},
         "unknown variant `ssn`, expected one of `email`, `phone`, `api_token`, `payment_card`\nin `builtin`"},
        {"", R"({"name": "a", "builtin": null, "pattern": null, "replacement": null})", rule_named("a")},
        {"", R"({"name": "a", "include_system": null})", {}, {},
         "invalid type: null, expected a boolean at line 1 column 36"},
        {"", R"({"name": "a", "name": "b"})", {}, {}, "duplicate field `name` at line 1 column 20"},
        {"[v]\nname = \"a\"\nseverity = { x = 1 }", R"({"name": "a", "severity": [1, {"x": null}]})",
         rule_named("a")},
    };
    run_cases(cases);
}

TEST(GuardrailRecords, SectionRead) {
    const ReadCase<GuardrailsConfig> cases[] = {
        {"[v]\n", "{}", GuardrailsConfig{}},
        {"[v]\nmax_scan_bytes = 0", R"({"max_scan_bytes": 0})",
         make<GuardrailsConfig>([](auto& g) { g.max_scan_bytes = 0; })},
        {"", R"({"max_scan_bytes": null})", GuardrailsConfig{}},
        {"[v]\nmax_scan_bytes = -1", R"({"max_scan_bytes": -1})", {},
         "invalid value: integer `-1`, expected u64\nin `max_scan_bytes`",
         "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {"[v]\nmax_scan_bytes = 1.5", R"({"max_scan_bytes": 1.5})", {},
         "invalid type: floating point `1.5`, expected u64\nin `max_scan_bytes`",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
        {"[v]\nstreaming_post_call = \"Reject\"", R"({"streaming_post_call": "Reject"})", {},
         "unknown variant `Reject`, expected `reject` or `passthrough`\nin `streaming_post_call`",
         "unknown variant `Reject`, expected `reject` or `passthrough` at line 1 column 32"},
        {"[v]\nenabled = true\n[[v.rules]]\nname = \"email\"\nbuiltin = \"email\"\n[[v.rules]]\nname = \"k\"\n"
         "pattern = \"sk-[a-z]+\"\naction = \"block\"",
         R"({"enabled": true, "rules": [{"name": "email", "builtin": "email"},
             {"name": "k", "pattern": "sk-[a-z]+", "action": "block"}]})",
         make<GuardrailsConfig>([](auto& g) {
             g.enabled = true;
             g.rules = {make<GuardrailRule>([](auto& r) {
                            r.name = "email";
                            r.builtin = BuiltinDetector::Email;
                        }),
                        make<GuardrailRule>([](auto& r) {
                            r.name = "k";
                            r.pattern = "sk-[a-z]+";
                            r.action = GuardrailAction::Block;
                        })};
         })},
        {"v = [true, 10, \"passthrough\"]", R"([true, 10, "passthrough"])", make<GuardrailsConfig>([](auto& g) {
             g.enabled = true;
             g.max_scan_bytes = 10;
             g.streaming_post_call = StreamingPostCallMode::Passthrough;
         })},
        {"v = [false, 1, \"reject\", [], 5]", "", {}, "invalid length 5, expected fewer elements in array"},
        {"[v]\n[v.rules]\nname = \"a\"", R"({"rules": {"name": "a"}})", {},
         "invalid type: map, expected a sequence\nin `rules`",
         "invalid type: map, expected a sequence at line 1 column 10"},
        {"v = 1", "1", {}, "invalid type: integer `1`, expected struct GuardrailsConfig",
         "invalid type: integer `1`, expected struct GuardrailsConfig at line 1 column 1"},
        {"", R"({"enabled": null})", {}, {}, "invalid type: null, expected a boolean at line 1 column 16"},
    };
    run_cases(cases);
}

TEST(GuardrailRecords, Writers) {
    GuardrailsConfig g;
    json::Value root = json::Value::object();
    testing::member_to_value<GuardrailsConfig>("guardrails", g, root);
    EXPECT_EQ(json::to_text(root), R"({"guardrails":{"enabled":false,"streaming_post_call":"reject"}})");

    g.max_scan_bytes = 0;
    g.rules.push_back(make<GuardrailRule>([](auto& r) {
        r.name = "card";
        r.builtin = BuiltinDetector::PaymentCard;
        r.action = GuardrailAction::Block;
    }));
    root = json::Value::object();
    testing::member_to_value<GuardrailsConfig>("guardrails", g, root);
    EXPECT_EQ(
        json::to_text(root),
        R"({"guardrails":{"enabled":false,"max_scan_bytes":0,"rules":[{"action":"block","builtin":"payment_card",)"
        R"("include_system":false,"name":"card","stage":"pre_call"}],"streaming_post_call":"reject"}})");
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<GuardrailsConfig>("guardrails", w, g);
    w.end_object();
    EXPECT_EQ(
        std::move(w).text(),
        R"({"guardrails":{"enabled":false,"max_scan_bytes":0,"streaming_post_call":"reject","rules":[{"name":"card",)"
        R"("builtin":"payment_card","stage":"pre_call","action":"block","include_system":false}]}})");

    json::TextWriter s;
    s.begin_object();
    testing::write_member_json<StreamingPostCallMode>("streaming", s, StreamingPostCallMode::Passthrough);
    s.end_object();
    EXPECT_EQ(std::move(s).text(), R"({"streaming":"passthrough"})");

    testing::expect_round_trip<GuardrailsConfig>(
        "[v]\nenabled = true\nmax_scan_bytes = 262144\nstreaming_post_call = \"passthrough\"\n"
        "[[v.rules]]\nname = \" spaced \"\npattern = \"\\\\d{4}\"\nstage = \"post_call\"\naction = \"redact\"\n"
        "replacement = \"[N]\"\ninclude_system = true\n[[v.rules]]\nname = \"e\"\nbuiltin = \"api_token\"");
    EXPECT_EQ(builtin_detector_placeholder(BuiltinDetector::PaymentCard), "[REDACTED:CARD]");
    EXPECT_EQ(builtin_detector_placeholder(BuiltinDetector::ApiToken), "[REDACTED:API_TOKEN]");
}

}  // namespace
}  // namespace zarvex::core::config
