/*
 * Checks how routing records are read from TOML and JSON, how they are written, and how a variant
 * is picked by weight. A read test is a table: a row holds a TOML text with the record under key
 * `v`, a JSON text of the record itself, the expected value, then the TOML and the JSON error.
 * TOML errors name the key path after `in`, while JSON errors give line and column. Writer tests
 * compare two outputs of one record: text in the record's own field order, and a value tree whose
 * keys come out sorted.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/route_records.hpp"
#include "core/config/variant_pick.hpp"
#include "record_test_util.hpp"

namespace zarvex::core::config {
namespace {

using testing::expect_round_trip;
using testing::make;
using testing::read_toml_doc;
using testing::ReadCase;
using testing::run_cases;

// Gives a route with only its model set, so a comparison with it also checks that the other seven
// fields were left at their defaults.
ModelRoute route(std::string model) {
    ModelRoute r;
    r.model = std::move(model);
    return r;
}

// Renders a record by way of to_value. Object keys come out sorted here, while to_json_text keeps
// the record's own field order, so one record gives two different strings.
template <class T>
std::string snapshot_of(const T& v) {
    auto value = to_value(v);
    EXPECT_TRUE(value.ok());
    return json::to_text(*value);
}

// Both records read from a keyed table or from an array by position. The array may stop early once
// the required fields are filled: `["openai"]` is a full Target, but `["a", 1]` is not a full
// Variant, since its targets come third.
TEST(RouteRecords, TargetsAndVariantsRead) {
    using Targets = std::vector<Target>;
    // A target needs only `provider`; the model may be null or absent, and an absent weight
    // becomes 1. A weight of 0 is kept as 0 at this stage. Unknown keys such as `priority` are
    // ignored, but a known key given twice is an error. Weights are u32, so -1 and 4294967296
    // (2^32) are invalid values, while 2.0 is already the wrong type.
    const ReadCase<Targets> targets[] = {
        {"[[v]]\nprovider = \"openai\"\npriority = 3", R"([{"provider": "openai", "model": null}])",
         Targets{{"openai", std::nullopt, 1}}},
        {"v = [[\"openai\"], { provider = \"b\", model = \"m\", weight = 0 }]", R"([["openai"], ["b", "m", 0]])",
         Targets{{"openai", std::nullopt, 1}, {"b", "m", 0}}},
        {"v = [[]]", "[[]]", {}, "invalid length 0, expected struct Target with 3 elements",
         "invalid length 0, expected struct Target with 3 elements at line 1 column 3"},
        {"v = [[\"a\", \"m\", 1, 2]]", R"([["a", "m", 1, 2]])", {}, "invalid length 4, expected fewer elements in array",
         "trailing characters at line 1 column 16"},
        {"[[v]]\nprovider = \"a\"\nweight = -1", R"([{"provider": "a", "weight": -1}])", {},
         "invalid value: integer `-1`, expected u32\nin `weight`",
         "invalid value: integer `-1`, expected u32 at line 1 column 31"},
        {"[[v]]\nprovider = \"a\"\nweight = 4294967296", R"([{"provider": "a", "weight": 4294967296}])", {},
         "invalid value: integer `4294967296`, expected u32\nin `weight`",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
        {"[[v]]\nprovider = \"a\"\nweight = 2.0", R"([{"provider": "a", "weight": "2"}])", {},
         "invalid type: floating point `2.0`, expected u32\nin `weight`",
         "invalid type: string \"2\", expected u32 at line 1 column 32"},
        {"", R"([{"provider": "a", "provider": "b"}])", {}, {}, "duplicate field `provider` at line 1 column 29"},
        {"[[v]]\nmodel = \"m\"", R"([{"model": "m"}])", {}, "missing field `provider`",
         "missing field `provider` at line 1 column 15"},
        {"[v]\nprovider = \"a\"", R"("a")", {}, "invalid type: map, expected a sequence",
         "invalid type: string \"a\", expected a sequence at line 1 column 3"},
        {"v = [\"a\"]", R"(["a"])", {}, "invalid type: string \"a\", expected struct Target",
         "invalid type: string \"a\", expected struct Target at line 1 column 4"},
    };
    // JSON columns count from 1 and mark where reading stopped. In `[{"provider": "a", "weight":
    // -1}]` the digit 1 is the 31st character, which gives column 31. For a missing field it is
    // the closing brace, and for a repeated field the closing quote of the second key.
    run_cases(targets);

    using Variants = std::vector<Variant>;
    // Expected value for a variant that gives no weight and no params: weight 1 and an empty map.
    const Variant blue{"blue", 1, {}, {}};
    // `targets` may be an empty list but may not be left out. Too short an array reports the
    // number of elements found, so `["a", 1]` is length 2 against a struct of 4. A fifth element
    // is refused too, and `params` takes neither a number nor null.
    const ReadCase<Variants> variants[] = {
        {"[[v]]\nname = \"blue\"\ntargets = []", R"([{"name": "blue", "targets": []}])", Variants{blue}},
        {"[[v]]\nname = \"a\"\nweight = 3\ntargets = [{ provider = \"p\" }]\n[v.params]\ntemperature = 0.5",
         R"([["a", 3, [["p"]], {"temperature": 0.5}]])",
         Variants{{"a", 3, {{"p", std::nullopt, 1}}, {{"temperature", 0.5}}}}},
        {"[[v]]\ntargets = []", R"([{"targets": []}])", {}, "missing field `name`",
         "missing field `name` at line 1 column 16"},
        {"[[v]]\nname = \"a\"", R"([{"name": "a"}])", {}, "missing field `targets`",
         "missing field `targets` at line 1 column 14"},
        {"v = [[\"a\", 1]]", R"([["a", 1]])", {}, "invalid length 2, expected struct Variant with 4 elements",
         "invalid length 2, expected struct Variant with 4 elements at line 1 column 9"},
        {"v = [[]]", "[[]]", {}, "invalid length 0, expected struct Variant with 4 elements",
         "invalid length 0, expected struct Variant with 4 elements at line 1 column 3"},
        {"v = [[\"a\", 1, [], {}, 5]]", "", {}, "invalid length 5, expected fewer elements in array"},
        {"[[v]]\nname = \"a\"\ntargets = []\nparams = 1", R"([{"name": "a", "targets": [], "params": null}])", {},
         "invalid type: integer `1`, expected a map\nin `params`",
         "invalid type: null, expected a map at line 1 column 44"},
    };
    // The error path starts below the list: a bad params value in the first variant is reported as
    // `params`, with neither `v` nor an index in front.
    run_cases(variants);
}

// Params are free-form, so TOML values that JSON lacks need a mapping. NaN and infinities become
// null, at the top level as well as inside a nested list, and dates and times become strings.
TEST(RouteRecords, ParamsConvertedFromToml) {
    // Starts from a default route that the reader fills in.
    ModelRoute r;
    // ASSERT stops the test here on a failed read, as the `at` lookups further down need the
    // params to be present.
    ASSERT_EQ(read_toml_doc("[v]\nmodel = \"m\"\n[v.params]\ntemperature = 0.0\nmax_tokens = 1024\nbad = nan\n"
                            "minus = -inf\nwhen = 2024-05-06T07:08:09Z\nday = 2024-05-06\nflag = true\n"
                            "list = [1, \"a\", [nan]]\nnested = { z = 1, a = { b = \"c\" } }",
                            r),
              "ok");
    // The params are gathered into one JSON object so that a single string comparison covers
    // names, values and order. The text lists `bad` first although `temperature` leads in the
    // TOML, because keys are sorted, and the same holds inside `nested`.
    json::Value obj = json::Value::object();
    for (const auto& [k, v] : r.params) obj[k] = v;
    EXPECT_EQ(json::to_text(obj),
              R"({"bad":null,"day":"2024-05-06","flag":true,"list":[1,"a",[null]],"max_tokens":1024,"minus":null,)"
              R"("nested":{"a":{"b":"c"},"z":1},"temperature":0.0,"when":"2024-05-06T07:08:09Z"})");
    // The number kind must survive as well as the amount: 1024 stays an integer and 0.0 stays a
    // float, which is why the text above shows `0.0` and not `0`.
    EXPECT_TRUE(r.params.at("max_tokens").is_number_integer());
    EXPECT_TRUE(r.params.at("temperature").is_number_float());

    // JSON: values as parsed; a repeated name inside the map keeps the later value.
    ModelRoute j;
    ASSERT_EQ(testing::read_json_text(R"({"model": "m", "params": {"a": 1, "a": {"y": [true], "x": null}}})", j), "ok");
    // The second `a` replaces the first value 1 entirely. This differs from a repeated record
    // field, which is an error.
    EXPECT_EQ(json::to_text(j.params.at("a")), R"({"x":null,"y":[true]})");
    EXPECT_EQ(j.params.size(), 1u);
}

// A policy has no required field, so an empty table and an empty array both give the default,
// which is allow mode with two empty lists.
TEST(RouteRecords, ParamPolicyRead) {
    // Shared by the rows that spell deny mode in different ways: as a keyed string, as the first
    // array element, and as a table with the single key `deny`.
    const ParamPolicy deny_mode{ParamPolicyMode::deny, {}, {}};
    // In the table spelling the content must be empty in the format's own sense: TOML takes `{}`
    // and refuses `{ a = 1 }`, while JSON takes null and refuses even `{}`. Mode names are
    // case-sensitive, so `Deny` is unknown. Repeated names in the lists are kept as given, and a
    // fourth positional element is refused.
    const ReadCase<ParamPolicy> cases[] = {
        {"[v]\nmode = \"deny\"", R"({"mode": "deny"})", deny_mode},
        {"[v]\n", "{}", ParamPolicy{}},
        {"v = []", "[]", ParamPolicy{}},
        {"v = [\"deny\"]", R"(["deny"])", deny_mode},
        {"[v]\nmode = { deny = {} }", R"({"mode": {"deny": null}})", deny_mode},
        {"[v]\nallow = [\"t\", \"t\"]\ndeny = [\"max_tokens\"]", R"({"allow": ["t", "t"], "deny": ["max_tokens"]})",
         ParamPolicy{ParamPolicyMode::allow, {"t", "t"}, {"max_tokens"}}},
        {"[v]\nmode = \"Deny\"", R"({"mode": "Deny"})", {},
         "unknown variant `Deny`, expected `allow` or `deny`\nin `mode`",
         "unknown variant `Deny`, expected `allow` or `deny` at line 1 column 15"},
        {"[v]\nmode = { deny = { a = 1 } }", R"({"mode": {"deny": {}}})", {}, "expected empty table\nin `mode`",
         "invalid type: map, expected unit at line 1 column 18"},
        {"[v]\nmode = {}", R"({"mode": {}})", {}, "wanted exactly 1 element, found 0 elements\nin `mode`",
         "expected value at line 1 column 11"},
        {"[v]\nmode = 1", R"({"mode": 1})", {}, "invalid type: unit variant, expected string only\nin `mode`",
         "expected value at line 1 column 10"},
        {"[v]\nallow = [5]", R"({"allow": [5]})", {}, "invalid type: integer `5`, expected a string\nin `allow`",
         "invalid type: integer `5`, expected a string at line 1 column 12"},
        {"v = [\"allow\", [], [], 1]", R"(["allow", [], [], 1])", {}, "invalid length 4, expected fewer elements in array",
         "trailing characters at line 1 column 19"},
        {"", R"({"deny": [], "deny": []})", {}, {}, "duplicate field `deny` at line 1 column 19"},
        {"v = true", "null", {}, "invalid type: boolean `true`, expected struct ParamPolicy",
         "invalid type: null, expected struct ParamPolicy at line 1 column 4"},
    };
    run_cases(cases);

    // In allow mode the deny list holds the exceptions: with `t` denied, `top_p` may be overridden
    // and `t` may not.
    EXPECT_TRUE((ParamPolicy{ParamPolicyMode::allow, {}, {"t"}}).allows_override("top_p"));
    EXPECT_FALSE((ParamPolicy{ParamPolicyMode::allow, {}, {"t"}}).allows_override("t"));
    // In deny mode the allow list holds the exceptions, so the answers flip: `top_p` is refused
    // and `t` passes.
    EXPECT_FALSE((ParamPolicy{ParamPolicyMode::deny, {"t"}, {}}).allows_override("top_p"));
    EXPECT_TRUE((ParamPolicy{ParamPolicyMode::deny, {"t"}, {}}).allows_override("t"));
}

// Prices are floating-point and limits are u32, which decides the numbers each accepts: an integer
// 2 reads as the price 2.0, but 60.0 is refused as a limit although it is whole.
TEST(RouteRecords, PricingAndLimitsRead) {
    // Pricing is read as an optional: null means no pricing, while `{}` means a pricing record
    // with no price set. The row with four positional prices names neither a value nor an error,
    // as its TOML and JSON texts hold different numbers. A fifth price is refused.
    const ReadCase<std::optional<ModelUsagePricing>> pricing[] = {
        {"[v]\nimage_per_unit = 2", R"({"image_per_unit": 2})",
         make<ModelUsagePricing>([](auto& p) { p.image_per_unit = 2.0; })},
        {"[v]\n", "{}", ModelUsagePricing{}},
        {"", "null", std::optional<ModelUsagePricing>{}},
        {"v = [1, 2, 3, 4]", "[1, null, 3.5, null]", {}},
        {"v = [1, 2, 3, 4, 5]", "[1, 2, 3, 4, 5]", {}, "invalid length 5, expected fewer elements in array",
         "trailing characters at line 1 column 14"},
        {"[v]\nimage_per_unit = \"2\"", R"({"image_per_unit": true})", {},
         "invalid type: string \"2\", expected f64\nin `image_per_unit`",
         "invalid type: boolean `true`, expected f64 at line 1 column 23"},
        {"v = 1", "1", {}, "invalid type: integer `1`, expected struct ModelUsagePricing",
         "invalid type: integer `1`, expected struct ModelUsagePricing at line 1 column 1"},
    };
    run_cases(pricing);

    // The top of the range, 4294967295, reads, and one more is an invalid value. The misspelled
    // key `output_token` is ignored like any unknown key, and a null limit reads as unset. The
    // record itself is not optional, so a bare null is an error, and an eighth positional element
    // is one too many.
    const ReadCase<ModelLimits> limits[] = {
        {"[v]\n", "{}", ModelLimits{}},
        {"v = [600, 150000]", "[600, 150000]", make<ModelLimits>([](auto& l) {
             // By position, the first element is rpm and the second is tpm; the limits after them
             // stay unset.
             l.rpm = 600;
             l.tpm = 150000;
         })},
        {"[v]\ntpm = 4294967295\noutput_token = 5", R"({"tpm": 4294967295, "output_tokens": null})",
         make<ModelLimits>([](auto& l) { l.tpm = 4294967295u; })},
        {"[v]\nrpm = 60.0", R"({"rpm": 60.0})", {}, "invalid type: floating point `60.0`, expected u32\nin `rpm`",
         "invalid type: floating point `60.0`, expected u32 at line 1 column 12"},
        {"[v]\nrpm = -1", R"({"rpm": -1})", {}, "invalid value: integer `-1`, expected u32\nin `rpm`",
         "invalid value: integer `-1`, expected u32 at line 1 column 10"},
        {"[v]\ntpm = 4294967296", R"({"tpm": 4294967296})", {},
         "invalid value: integer `4294967296`, expected u32\nin `tpm`",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
        {"", R"({"rpm": 1, "rpm": 2})", {}, {}, "duplicate field `rpm` at line 1 column 16"},
        {"v = [1, 2, 3, 4, 5, 6, 7, 8]", "[1, 2, 3, 4, 5, 6, 7, 8]", {},
         "invalid length 8, expected fewer elements in array", "trailing characters at line 1 column 23"},
        {"", "null", {}, {}, "invalid type: null, expected struct ModelLimits at line 1 column 4"},
    };
    run_cases(limits);
}

// The nested records read by the same rules as when they stand alone, but their TOML errors carry
// the longer path, for example `limits.rpm` or `headers.a`.
TEST(RouteRecords, AdvancedRead) {
    // Null is accepted just for optional fields: `model_type` takes it, while `capabilities`,
    // `visibility` and `guardrails` refuse it. Repeats are treated by kind: a second `headers`
    // field is an error, but a second `h` inside the headers map replaces the first, leaving "2".
    // A TOML date given for `description` is stored as its text. By position twelve elements fit,
    // and the thirteenth is refused.
    const ReadCase<AdvancedModelConfig> cases[] = {
        {"[v]\n", "{}", AdvancedModelConfig{}},
        {"v = [\"chat\"]", R"(["chat"])", make<AdvancedModelConfig>([](auto& a) { a.model_type = "chat"; })},
        {"[v]\ndescription = 2024-01-02", R"({"model_type": null, "description": "2024-01-02"})",
         make<AdvancedModelConfig>([](auto& a) { a.description = "2024-01-02"; })},
        {"[v]\ncapabilities = [\"vision\", \"vision\"]\nlocked_headers = [\"x-locked\"]\n"
         "[v.headers]\nX-Team = \"a\"\nx-team = \"b\"\n[v.guardrails]\ndisable = [\"no-such-rule\"]",
         R"({"capabilities": ["vision", "vision"], "locked_headers": ["x-locked"],
             "headers": {"X-Team": "a", "x-team": "b"}, "guardrails": {"disable": ["no-such-rule"]}})",
         make<AdvancedModelConfig>([](auto& a) {
             // Lists are neither sorted nor stripped of repeats.
             a.capabilities = {"vision", "vision"};
             a.locked_headers = {"x-locked"};
             // Header names are compared by case at this stage, so `X-Team` and `x-team` remain
             // two entries.
             a.headers = {{"X-Team", "a"}, {"x-team", "b"}};
             // Reading does not check rule names, so an unknown one is stored as given.
             a.guardrails.disable = {"no-such-rule"};
         })},
        {"", R"({"headers": {"h": "1", "h": "2"}})", make<AdvancedModelConfig>([](auto& a) { a.headers = {{"h", "2"}}; })},
        {"[v.pricing]\n[v.limits]\noutput_tokens = 100\n[v.visibility]\nminimum_role = \"admin\"",
         R"({"pricing": {}, "limits": {"output_tokens": 100}, "visibility": {"minimum_role": "admin"}})",
         make<AdvancedModelConfig>([](auto& a) {
             // An empty `[v.pricing]` table still makes pricing present, with no price set.
             // Leaving the table out would leave pricing at none.
             a.pricing = ModelUsagePricing{};
             a.limits.output_tokens = 100;
             a.visibility.minimum_role = "admin";
         })},
        {"", R"({"headers": {}, "headers": {}})", {}, {}, "duplicate field `headers` at line 1 column 25"},
        {"", R"({"capabilities": null})", {}, {}, "invalid type: null, expected a sequence at line 1 column 21"},
        {"", R"({"visibility": null})", {}, {}, "invalid type: null, expected struct ModelVisibility at line 1 column 19"},
        {"", R"({"guardrails": null})", {}, {}, "invalid type: null, expected struct RouteGuardrails at line 1 column 19"},
        {"", "null", {}, {}, "invalid type: null, expected struct AdvancedModelConfig at line 1 column 4"},
        {"[v]\ninsecure_tls = \"true\"", R"({"insecure_tls": "true"})", {},
         "invalid type: string \"true\", expected a boolean\nin `insecure_tls`",
         "invalid type: string \"true\", expected a boolean at line 1 column 23"},
        {"[v]\nheaders = [\"a\"]", R"({"headers": {"a": 1}})", {}, "invalid type: sequence, expected a map\nin `headers`",
         "invalid type: integer `1`, expected a string at line 1 column 19"},
        {"[v.headers]\na = 1", "", {}, "invalid type: integer `1`, expected a string\nin `headers.a`"},
        {"[v]\nadditional_fields = \"x\"", R"({"additional_fields": []})", {},
         "invalid type: string \"x\", expected a map\nin `additional_fields`",
         "invalid type: sequence, expected a map at line 1 column 22"},
        {"[v]\nlimits = { rpm = 1.5 }", "", {}, "invalid type: floating point `1.5`, expected u32\nin `limits.rpm`"},
        {"v = [\"a\", [], \"d\", \"b\", {}, {}, false, {}, {}, [], {}, {}, 1]", "", {},
         "invalid length 13, expected fewer elements in array"},
        {"v = \"chat\"", "", {}, "invalid type: string \"chat\", expected struct AdvancedModelConfig"},
    };
    run_cases(cases);

    // Extra fields hidden two levels down go through the same conversion as params: `nan` arrives
    // as null, and the keys of `y` come out as `a`, `b` although the TOML has `b` first.
    ModelRoute r;
    ASSERT_EQ(read_toml_doc("[v]\nmodel = \"m\"\n[v.advanced.additional_fields]\nx = nan\ny = { b = 1, a = 2 }", r), "ok");
    EXPECT_TRUE(r.advanced.additional_fields.at("x").is_null());
    EXPECT_EQ(json::to_text(r.advanced.additional_fields.at("y")), R"({"a":2,"b":1})");
}

// A route requires just its model, and the tiers record requires nothing, so `{}` is an error for
// the first and a default value for the second.
TEST(RouteRecords, RoutesAndTiersRead) {
    using Routes = std::vector<ModelRoute>;
    // The positional order is model, strategy, targets, params, param_policy, advanced, variants,
    // cache, so a ninth element is refused. When a JSON map stands where the list belongs, the
    // error comes before its brace is consumed, hence column 0. Null is accepted for `cache` but
    // not for `advanced`. A semantic cache that names a provider must name a model as well.
    const ReadCase<Routes> routes[] = {
        {"[[v]]\nmodel = \"gpt-4o\"\npriority = 3", R"([{"model": "gpt-4o", "cache": null}])", Routes{route("gpt-4o")}},
        {"v = [[\"gpt-4o\"]]", R"([["gpt-4o"]])", Routes{route("gpt-4o")}},
        {"[[v]]\nmodel = \"\"", R"([{"model": ""}])", Routes{route("")}},
        {"[[v]]\nmodel = \"m\"\ncache = {}", R"([{"model": "m", "cache": {}}])",
         Routes{make<ModelRoute>([](auto& r) {
             r.model = "m";
             // `cache = {}` makes a cache with default settings, which is not the same as no
             // cache. Null or a missing key leaves the field at none.
             r.cache = RouteCache{};
         })}},
        {"[[v]]\nmodel = \"m\"\nstrategy = \"cheapest\"\ntargets = [{ provider = \"a\" }]\n"
         "[[v.variants]]\nname = \"x\"\ntargets = [[\"b\"]]",
         R"([{"model": "m", "strategy": "cheapest", "targets": [["a"]], "variants": [{"name": "x", "targets": [["b"]]}]}])",
         Routes{make<ModelRoute>([](auto& r) {
             r.model = "m";
             r.strategy = BalancingStrategy::cheapest;
             r.targets = {{"a", std::nullopt, 1}};
             // The text gives no weight for variant `x` or for its target `b`, so both get 1.
             r.variants = {{"x", 1, {{"b", std::nullopt, 1}}, {}}};
         })}},
        {"[[v]]\nstrategy = \"random\"", R"([{"strategy": "random"}])", {}, "missing field `model`",
         "missing field `model` at line 1 column 23"},
        {"v = [[]]", "[[]]", {}, "invalid length 0, expected struct ModelRoute with 8 elements",
         "invalid length 0, expected struct ModelRoute with 8 elements at line 1 column 3"},
        {"v = [[\"m\", \"random\", [], {}, {}, {}, [], {}, 1]]", R"([["m", "random", [], {}, {}, {}, [], null, 1]])", {},
         "invalid length 9, expected fewer elements in array", "trailing characters at line 1 column 44"},
        {"", R"([{"model": "a", "model": "b"}])", {}, {}, "duplicate field `model` at line 1 column 23"},
        {"[v]\nmodel = \"m\"", R"({"model": "m"})", {}, "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence at line 1 column 0"},
        {"v = [\"m\"]", R"(["m"])", {}, "invalid type: string \"m\", expected struct ModelRoute",
         "invalid type: string \"m\", expected struct ModelRoute at line 1 column 4"},
        {"[[v]]\nmodel = \"m\"\n[v.cache.semantic]\nprovider = \"e\"", "", {},
         "missing field `model`\nin `cache.semantic`"},
        {"[[v]]\nmodel = \"m\"\nadvanced = 1", R"([{"model": "m", "advanced": null}])", {},
         "invalid type: integer `1`, expected struct AdvancedModelConfig\nin `advanced`",
         "invalid type: null, expected struct AdvancedModelConfig at line 1 column 32"},
    };
    // The outer list must be a real array: a single `[v]` table is not taken as a list of one
    // route.
    run_cases(routes);

    // By position, `readonly` comes before `default`, so `[[], [{ model = "d" }]]` fills the
    // default tier. An array of tables under `v` is also taken as the positional form, so its
    // first table lands on `readonly` and fails with "expected a sequence". A missing tier is an
    // empty list, but a null tier is an error.
    const ReadCase<ModelTiersConfig> tiers[] = {
        {"[v]\n", "{}", ModelTiersConfig{}},
        {"[[v.readonly]]\nmodel = \"a\"\n[[v.readonly]]\nmodel = \"b\"\n[[v.default]]\nmodel = \"a\"",
         R"({"readonly": [{"model": "a"}, {"model": "b"}], "default": [{"model": "a"}]})",
         ModelTiersConfig{{route("a"), route("b")}, {route("a")}}},
        {"[v]\ndefault = []\nother = 1", R"({"default": [], "other": 1})", ModelTiersConfig{}},
        {"v = []", "[]", ModelTiersConfig{}},
        {"v = [[], [{ model = \"d\" }]]", R"([[], [{"model": "d"}]])", ModelTiersConfig{{}, {route("d")}}},
        {"[[v]]\nmodel = \"a\"", R"([{"model": "a"}])", {}, "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence at line 1 column 1"},
        {"v = [[], [], []]", "[[], [], []]", {}, "invalid length 3, expected fewer elements in array",
         "trailing characters at line 1 column 10"},
        {"v = \"x\"", "null", {}, "invalid type: string \"x\", expected struct ModelTiersConfig",
         "invalid type: null, expected struct ModelTiersConfig at line 1 column 4"},
        {"", R"({"readonly": null})", {}, {}, "invalid type: null, expected a sequence at line 1 column 17"},
        {"", R"({"default": [], "default": []})", {}, {}, "duplicate field `default` at line 1 column 25"},
    };
    run_cases(tiers);
}

// Expected strings are compared in full, so adding, renaming or reordering a field changes them.
// An edit to a record usually has to be matched in both the text and the sorted form.
TEST(RouteRecords, WrittenForms) {
    // A route with only `model`: all eight keys, defaults of the nested records.
    const ModelRoute bare = route("m");
    // Unset options are treated in two ways: the route's `cache` is written as null, while
    // `model_type`, `pricing`, the separate limits and `minimum_role` are left out. Lists and maps
    // appear even when empty, except the guardrail lists.
    EXPECT_EQ(to_json_text(bare),
              R"({"model":"m","strategy":"round_robin","targets":[],"params":{},)"
              R"("param_policy":{"mode":"allow","allow":[],"deny":[]},)"
              R"("advanced":{"capabilities":[],"limits":{},"insecure_tls":false,"additional_fields":{},"headers":{},)"
              R"("locked_headers":[],"visibility":{"allowed_team_ids":[],"allowed_key_ids":[],"allowed_user_ids":[]},)"
              R"("guardrails":{}},"variants":[],"cache":null})");
    // Same record and same choice of omitted keys as above; just the key order changes, at the
    // nested levels too.
    EXPECT_EQ(snapshot_of(bare),
              R"({"advanced":{"additional_fields":{},"capabilities":[],"guardrails":{},"headers":{},)"
              R"("insecure_tls":false,"limits":{},"locked_headers":[],)"
              R"("visibility":{"allowed_key_ids":[],"allowed_team_ids":[],"allowed_user_ids":[]}},)"
              R"("cache":null,"model":"m","param_policy":{"allow":[],"deny":[],"mode":"allow"},"params":{},)"
              R"("strategy":"round_robin","targets":[],"variants":[]})");

    // Omitted members and non-finite prices.
    AdvancedModelConfig a;
    a.model_type = "chat";
    a.pricing = ModelUsagePricing{};
    // A NaN price counts as set, so its key is written, but JSON has no NaN and the value becomes
    // null. Prices that were never set get no key.
    a.pricing->audio_input_per_minute = std::nan("");
    a.pricing->image_per_unit = 2.0;
    a.limits.rpm = 600;
    a.limits.output_tokens = 10;
    a.visibility.minimum_role = "member";
    a.guardrails.enable = {"pii"};
    // `description` and `base_url` stay unset and are missing from the text, although fields on
    // both sides of them are written.
    EXPECT_EQ(to_json_text(a),
              R"({"model_type":"chat","capabilities":[],"pricing":{"image_per_unit":2.0,"audio_input_per_minute":null},)"
              R"("limits":{"rpm":600,"output_tokens":10},"insecure_tls":false,"additional_fields":{},"headers":{},)"
              R"("locked_headers":[],"visibility":{"minimum_role":"member","allowed_team_ids":[],"allowed_key_ids":[],)"
              R"("allowed_user_ids":[]},"guardrails":{"enable":["pii"]}})");
    const std::string snap = snapshot_of(a);
    // The value tree makes the same NaN-to-null change; sorting puts `audio_input_per_minute`
    // ahead of `image_per_unit`.
    EXPECT_NE(snap.find(R"("pricing":{"audio_input_per_minute":null,"image_per_unit":2.0})"), std::string::npos);
    // The non-finite price comes back as none.
    AdvancedModelConfig back;
    // Reading goes by key, so the sorted order of the snapshot makes no difference. ASSERT guards
    // the access through `pricing` below.
    ASSERT_EQ(testing::read_json_text(snap, back), "ok");
    EXPECT_FALSE(back.pricing->audio_input_per_minute.has_value());
    EXPECT_EQ(back.pricing->image_per_unit, 2.0);

    // Section entry points take the caller's key.
    json::Value tiers = json::Value::object();
    // The section is added to an object that the caller has already created, under the name passed
    // in.
    testing::member_to_value<ModelTiersConfig>("models", ModelTiersConfig{}, tiers);
    EXPECT_EQ(json::to_text(tiers), R"({"models":{"default":[],"readonly":[]}})");
    // The caller opens and closes the object; each call between adds one member, and the writer
    // sets the comma between them.
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<ModelTiersConfig>("models", w, ModelTiersConfig{});
    // Here `{}` is an empty route list, which is written as `[]` and not left out.
    testing::write_member_json<std::vector<ModelRoute>>("routes", w, {});
    w.end_object();
    EXPECT_EQ(w.text(), R"({"models":{"readonly":[],"default":[]},"routes":[]})");
}

// The first route gives a value to its eight fields and to the twelve fields of `advanced`, mixing
// tables, inline tables and positional arrays. The second route sets just its model, so defaults
// make the trip too. Plain keys such as `targets` and `cache` must stay above `[v.params]`: in
// TOML, a key after a table header belongs to that table.
TEST(RouteRecords, RoundTrips) {
    expect_round_trip<std::vector<ModelRoute>>(
        "[[v]]\nmodel = \"gpt-4o\"\nstrategy = \"adaptive\"\ntargets = [{ provider = \"a\", model = \"x\", weight = 3 }]\n"
        "cache = { ttl_secs = 60, semantic = { provider = \"e\", model = \"m\", threshold = 0.9 } }\n"
        "[v.params]\ntemperature = 0.2\nmax_tokens = 1024\nstop = [\"\\n\"]\nwhen = 2024-01-01T00:00:00Z\n"
        "[v.param_policy]\nmode = \"deny\"\nallow = [\"temperature\"]\n"
        "[v.advanced]\nmodel_type = \"chat\"\ndescription = \"d\"\nbase_url = \"http://b\"\ninsecure_tls = true\n"
        "capabilities = [\"tools\"]\nlocked_headers = [\"x-a\"]\n"
        "pricing = { cache_write_per_mtok = 1.25, audio_output_per_minute = 3 }\n"
        "limits = [1, 2, 3, 4, 5, 6, 7]\nheaders = { x-a = \"1\" }\nadditional_fields = { k = [1, { z = true }] }\n"
        "visibility = { minimum_role = \"admin\", allowed_team_ids = [\"t\"] }\n"
        "guardrails = { disable = [\"a\"], enable = [\"b\"] }\n"
        "[[v.variants]]\nname = \"blue\"\nweight = 2\ntargets = [[\"a\"], [\"b\", \"y\", 0]]\nparams = { top_p = 1 }\n"
        "[[v]]\nmodel = \"m2\"");
    // The variant is cut after its third element, the empty target list, so its params are filled
    // in by default.
    expect_round_trip<ModelTiersConfig>("[[v.default]]\nmodel = \"d\"\nvariants = [[\"v\", 1, []]]");
}

// A point x from 0 to 1 is laid over the variants in list order, each taking a share in proportion
// to its weight. variant_order then puts the picked variant first.
TEST(RouteRecords, WeightedVariantPickAndOrder) {
    // Builds variants named v0, v1 and so on from a list of weights. The name uses the size of the
    // list before the push, so it equals the variant's index.
    auto variants = [](std::vector<std::uint32_t> weights) {
        std::vector<Variant> out;
        for (std::uint32_t w : weights) {
            Variant v;
            v.name = "v" + std::to_string(out.size());
            v.weight = w;
            out.push_back(v);
        }
        return out;
    };
    struct Case {
        std::vector<std::uint32_t> weights;
        double x;
        std::optional<std::size_t> expected;
    };
    // With weights 3 and 1 the first variant owns the range below 3/4, so 0.74 gives index 0 and
    // exactly 0.75 gives index 1. NaN falls to the first variant. In the last row a 32-bit sum
    // would wrap to 4294967294; x = 0.999 would then land below the first weight and give 0, where
    // the true total gives 1.
    const std::vector<Case> cases = {
        {{}, 0.5, std::nullopt},
        {{0, 0}, 0.49, 0},  // a weight of 0 counts as 1
        {{0, 0}, 0.5, 1},
        {{3, 1}, 0.74, 0},
        {{3, 1}, 0.75, 1},
        {{3, 1}, -1.0, 0},
        {{3, 1}, 2.0, 1},   // clamped to 1: the last variant
        {{3, 1}, 1.0, 1},
        {{3, 1}, std::nan(""), 0},
        {{4294967295u, 4294967295u}, 0.999, 1},  // the total does not wrap
    };
    for (const Case& c : cases) {
        // The value of x is printed on failure to help find the row, as the loop itself gives no
        // row number.
        EXPECT_EQ(pick_weighted_index(variants(c.weights), c.x), c.expected) << c.x;
    }
    const auto three = variants({1, 1, 1});
    // The picked index moves to the front and the others keep their list order: 1, then 0 and 2.
    EXPECT_EQ(variant_order(three, 1), (std::vector<std::size_t>{1, 0, 2}));
    // With no pick the list order stands unchanged.
    EXPECT_EQ(variant_order(three, std::nullopt), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(variant_order(three, 7), (std::vector<std::size_t>{0, 1, 2})) << "an index past the end is ignored";
}

}  // namespace
}  // namespace zarvex::core::config
