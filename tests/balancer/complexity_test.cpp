/*
 * Checks how a complexity policy is read from a parameter map and how a body size then selects one
 * of its tiers. Parsing reports two kinds of error: a wrong JSON shape gives a message with a
 * prefix that names the parameter, while a broken tier rule gives a message without it. The result
 * nests an optional in a Result, so a missing key is a success that holds no policy. Selection
 * works on the parsed policy and returns a pointer to a tier, or null.
 */
#include "balancer/complexity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarvex::balancer {
namespace {

using Json = nlohmann::json;

// An unrelated parameter sits beside the policy, so each parse also has to pass over a key that is
// not its own.
core::Result<std::optional<ComplexityPolicy>, std::string> parse(const Json& value) {
    core::config::JsonMap params;
    params["temperature"] = 0.2;
    params[std::string(kComplexityParamKey)] = value;
    return parse_complexity_policy(params);
}

// The bound is a Json value rather than an integer so that null can stand for no limit and tests
// can pass wrong values such as -1 or 1.5.
Json tier(const std::string& name, Json bound, const std::string& route) {
    return Json{{"name", name}, {"max_input_bytes", bound}, {"route", route}};
}

TEST(ComplexityPolicy, SelectsTheFirstTierThatTakesTheBody) {
    auto parsed = parse(Json{{"tiers", Json::array({tier("small", 1000, "a"), tier("large", 8000, "b"),
                                                    tier("huge", nullptr, "c")})}});
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_TRUE(parsed->has_value());
    const ComplexityPolicy& policy = **parsed;
    struct Case {
        std::uint64_t bytes;
        const char* route;
    };
    // Bounds are inclusive: 1000 bytes still take route a and 1001 move on to b. The largest
    // 64-bit size lands in the tier without a bound.
    for (const Case& c : {Case{0, "a"}, Case{1000, "a"}, Case{1001, "b"}, Case{8000, "b"}, Case{8001, "c"},
                          Case{~0ull, "c"}}) {
        const ComplexityTier* t = select_complexity_tier(policy, c.bytes);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->route, c.route) << c.bytes;
    }
}

TEST(ComplexityPolicy, BoundedTiersOnlyCanChooseNone) {
    auto parsed = parse(Json{{"tiers", Json::array({tier("small", 1000, "a"), tier("large", 8000, "b")})}});
    ASSERT_TRUE(parsed.ok());
    // When the last bound is 8000, a body of 9000 bytes gets null rather than the largest tier, so
    // callers have to test the pointer before using it.
    EXPECT_EQ(select_complexity_tier(**parsed, 9000), nullptr);
    EXPECT_NE(select_complexity_tier(**parsed, 8000), nullptr);
}

TEST(ComplexityPolicy, AcceptedShapes) {
    // An absent bound and a null bound both become nullopt, which lets one expected value serve
    // both shapes.
    const ComplexityPolicy expected{{{"s", 10, "a"}, {"l", std::nullopt, "b"}}};
    // Json::array is spelled out because nlohmann turns a brace list into an object when each
    // element is a pair that starts with a string.
    const std::vector<Json> shapes{
        // object with extra keys; tiers by key with extra keys and an absent bound
        Json{{"tiers", Json::array({Json{{"name", "s"}, {"max_input_bytes", 10}, {"route", "a"}, {"x", 1}},
                                    Json{{"name", "l"}, {"route", "b"}}})},
             {"comment", "ignored"}},
        // the one-element array form, tiers by position
        Json::array({Json::array({Json::array({"s", 10, "a"}), Json::array({"l", nullptr, "b"})})}),
    };
    for (const auto& shape : shapes) {
        auto parsed = parse(shape);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        ASSERT_TRUE(parsed->has_value());
        EXPECT_EQ(**parsed, expected) << shape.dump();
    }
}

TEST(ComplexityPolicy, NoPolicyWithoutTheKey) {
    core::config::JsonMap params;
    auto empty = parse_complexity_policy(params);
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());
    params["other"] = 1;
    auto other = parse_complexity_policy(params);
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other->has_value());
}

TEST(ComplexityPolicy, MalformedValuesNameTheProblem) {
    const std::string prefix = "_zarvex_complexity must be a complexity policy object: ";
    struct Case {
        Json value;
        std::string problem;
    };
    // A null policy is an error here, unlike a missing key or a null bound inside a tier. Only
    // name and route are demanded of a tier object, but the positional form needs all 3 elements,
    // so a bound left out there is a length error.
    const std::vector<Case> cases{
        {Json("cheap"), "invalid type: string \"cheap\", expected struct ComplexityPolicy"},
        {Json(nullptr), "invalid type: null, expected struct ComplexityPolicy"},
        {Json(true), "invalid type: boolean `true`, expected struct ComplexityPolicy"},
        {Json(5), "invalid type: integer `5`, expected struct ComplexityPolicy"},
        {Json::object(), "missing field `tiers`"},
        {Json{{"tiers", Json::array({Json{{"route", "a"}}})}}, "missing field `name`"},
        {Json{{"tiers", Json::array({Json{{"name", "a"}}})}}, "missing field `route`"},
        {Json{{"tiers", Json::array({tier("a", -1, "r")})}}, "invalid value: integer `-1`, expected u64"},
        {Json{{"tiers", Json::array({tier("a", 1.5, "r")})}}, "invalid type: floating point `1.5`, expected u64"},
        {Json{{"tiers", Json::array({Json::array({"a", 10})})}},
         "invalid length 2, expected struct ComplexityTier with 3 elements"},
        {Json::array(), "invalid length 0, expected struct ComplexityPolicy with 1 element"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.value);
        ASSERT_FALSE(parsed.ok()) << c.value.dump();
        EXPECT_EQ(parsed.error(), prefix + c.problem) << c.value.dump();
    }
    // A longer array than the one element is refused too.
    EXPECT_FALSE(parse(Json::array({Json::array(), Json::array()})).ok());
}

TEST(ComplexityPolicy, ValidationRulesInOrder) {
    std::vector<Json> seventeen, sixteen;
    // Unique names and bounds rising from 10 to 170 satisfy the other rules, so only the count can
    // be refused. Dropping the last tier leaves 16, which the final check accepts.
    for (int i = 0; i < 17; ++i) seventeen.push_back(tier("t" + std::to_string(i), 10 * (i + 1), "r"));
    sixteen.assign(seventeen.begin(), seventeen.end() - 1);
    struct Case {
        Json tiers;
        std::string message;
    };
    // An empty name is reported by its zero-based position, later problems by the tier's name.
    // Whitespace alone counts as empty, including a tab and the wide space U+3000. Bounds must
    // rise strictly, so 1000 after 1000 fails.
    const std::vector<Case> cases{
        {Json::array(), "complexity policy must define at least one tier"},
        {seventeen, "complexity policy supports at most 16 tiers"},
        {Json::array({tier("   ", 10, "a")}), "complexity tier 0 has an empty name"},
        {Json::array({tier("ok", 10, "a"), tier("\t\u3000", 20, "a")}), "complexity tier 1 has an empty name"},
        {Json::array({tier("x", 10, "a"), tier("x", 20, "b")}), "complexity tier 'x' is duplicated"},
        {Json::array({tier("x", 10, " ")}), "complexity tier 'x' has an empty route"},
        {Json::array({tier("zero", 0, "a")}), "complexity tier 'zero' max_input_bytes must be greater than zero"},
        {Json::array({tier("a", 1000, "r"), tier("b", 1000, "r")}),
         "complexity tier 'b' max_input_bytes must be greater than the preceding tier"},
        {Json::array({tier("a", 1000, "r"), tier("u", nullptr, "r"), tier("c", 5000, "r")}),
         "complexity tier 'u' is unbounded but not last"},
        // The first failing rule decides: the duplicate comes before the bad bound.
        {Json::array({tier("d", 10, "r"), tier("d", 0, "r")}), "complexity tier 'd' is duplicated"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(Json{{"tiers", c.tiers}});
        ASSERT_FALSE(parsed.ok()) << c.tiers.dump();
        EXPECT_EQ(parsed.error(), c.message);
    }
    EXPECT_TRUE(parse(Json{{"tiers", sixteen}}).ok());
}

}  // namespace
}  // namespace zarvex::balancer
