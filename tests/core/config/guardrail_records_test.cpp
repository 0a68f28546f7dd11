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
    route_guardrails_to_value(RouteGuardrails{}, advanced);
    EXPECT_EQ(json::to_text(advanced), R"({"guardrails":{}})");

    RouteGuardrails g;
    g.enable = {"y"};
    g.disable = {"x", "z"};
    json::TextWriter w;
    w.begin_object();
    write_route_guardrails_json(w, g);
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
