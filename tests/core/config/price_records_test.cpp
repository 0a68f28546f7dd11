/*
 * Checks how price, currency and model settings records are read from TOML and JSON, how they are
 * written back, and how amounts are converted between currencies. A read row pairs a TOML
 * document, whose key v holds the record, with a JSON text, the value expected from them and the
 * error expected from each reader. Writing goes two ways: through a json::Value, which sorts the
 * keys and serves as the snapshot, or straight to a TextWriter, which keeps field order. Later
 * tests feed snapshots back to the reader to show which nulls it accepts.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/config/model_settings_records.hpp"
#include "core/config/price_records.hpp"
#include "record_test_util.hpp"

namespace zarvex::core::config {
namespace {

using testing::expect_round_trip;
using testing::make;
using testing::read_toml_doc;
using testing::ReadCase;
using testing::run_cases;

// A price can be given as a table or as a sequence in field order: model, input, output, cached
// input, currency. A sequence may stop early and take defaults for the rest, but not before the
// model, which is required.
TEST(PriceRecords, ModelPricesRead) {
    using Prices = std::vector<ModelPriceConfig>;
    // What a record naming just its model must read as: both prices zero, no cached price, and
    // USD.
    const ModelPriceConfig only_model{"m", 0.0, 0.0, std::nullopt, "USD"};
    // Unknown keys are ignored, so a misspelt price silently stays at zero. A cached price of 0 is
    // kept apart from none, and the currency keeps its case and spaces. JSON columns count from 1:
    // in the row with six elements, column 24 is the extra 6 itself.
    const ReadCase<Prices> cases[] = {
        {"[[v]]\nmodel = \"m\"\ninput_per_mtok_typo = 5", R"([{"model": "m", "cached_input_per_mtok": null}])",
         Prices{only_model}},
        {"v = [[\"m\"]]", R"([["m"]])", Prices{only_model}},
        {"[[v]]\nmodel = \"m\"\ninput_per_mtok = 3\noutput_per_mtok = 15.5\ncached_input_per_mtok = 0\ncurrency = \" eur\"\n"
         "[[v]]\nmodel = \"m\"",
         R"([["m", 3, 15.5, 0, " eur"], {"model": "m"}])", Prices{{"m", 3.0, 15.5, 0.0, " eur"}, only_model}},
        {"[[v]]\ninput_per_mtok = 1", R"([{"input_per_mtok": 1}])", {}, "missing field `model`",
         "missing field `model` at line 1 column 22"},
        {"v = [[]]", "[[]]", {}, "invalid length 0, expected struct ModelPriceConfig with 5 elements",
         "invalid length 0, expected struct ModelPriceConfig with 5 elements at line 1 column 3"},
        {"v = [[\"m\", 1, 2, 3, \"USD\", 6]]", R"([["m", 1, 2, 3, "USD", 6]])", {},
         "invalid length 6, expected fewer elements in array", "trailing characters at line 1 column 24"},
        {"[[v]]\nmodel = \"m\"\ninput_per_mtok = \"1\"", R"([{"model": "m", "input_per_mtok": null}])", {},
         "invalid type: string \"1\", expected f64\nin `input_per_mtok`",
         "invalid type: null, expected f64 at line 1 column 38"},
        {"", R"([{"model": "m", "model": "n"}])", {}, {}, "duplicate field `model` at line 1 column 23"},
        {"[v]\nmodel = \"m\"", R"({"model": "m"})", {}, "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence at line 1 column 0"},
        {"v = [true]", "[true]", {}, "invalid type: boolean `true`, expected struct ModelPriceConfig",
         "invalid type: boolean `true`, expected struct ModelPriceConfig at line 1 column 5"},
    };
    run_cases(cases);

    // Written forms: all five keys; none and non-finite prices as null, which the reader
    // refuses for the two required prices.
    const Prices prices{{"m", std::numeric_limits<double>::quiet_NaN(), 10.0, std::nullopt, "USD"}};
    // The Value form sorts its keys, so the cached price comes first here, while the direct writer
    // below starts with the model.
    json::Value root = json::Value::object();
    testing::member_to_value<std::vector<ModelPriceConfig>>("model_prices", prices, root);
    const std::string snap = json::to_text(root);
    EXPECT_EQ(snap,
              R"({"model_prices":[{"cached_input_per_mtok":null,"currency":"USD","input_per_mtok":null,"model":"m",)"
              R"("output_per_mtok":10.0}]})");
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<std::vector<ModelPriceConfig>>("model_prices", w, prices);
    w.end_object();
    EXPECT_EQ(w.text(),
              R"({"model_prices":[{"model":"m","input_per_mtok":null,"output_per_mtok":10.0,)"
              R"("cached_input_per_mtok":null,"currency":"USD"}]})");
    // The reader has to be moved past the opening brace and the key before the list can be read.
    // Column 85 is the last letter of the null input price, counted from the start of the whole
    // snapshot. The cached price, also null, comes earlier and is accepted because it is optional.
    json::PullReader p(snap);
    ASSERT_TRUE(p.begin_object().ok());
    ASSERT_TRUE(p.next_key().ok());
    auto back = read_json<std::vector<ModelPriceConfig>>(p);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().message(), "invalid type: null, expected f64 at line 1 column 85");
}

TEST(PriceRecords, CurrencyRead) {
    // Both fields are optional here, so an empty sequence gives the defaults. Repeated JSON keys
    // are treated in two ways: within rates the last value wins, so EUR ends as 2.0, but a
    // repeated field of the record is an error, raised at the second key before its value is read.
    // Rate codes keep the case they were written in.
    const ReadCase<CurrencyConfig> cases[] = {
        {"[v]\n", "{}", CurrencyConfig{}},
        {"v = [\"EUR\"]", R"(["EUR"])", CurrencyConfig{"EUR", {}}},
        {"v = []", "[]", CurrencyConfig{}},
        {"[v]\nbase = \"USD\"\n[v.rates]\neur = 1.09\nGBP = 1\n", R"({"rates": {"eur": 1.09, "GBP": 1, "eur": 1.09}})",
         CurrencyConfig{"USD", {{"GBP", 1.0}, {"eur", 1.09}}}},
        {"", R"({"rates": {"EUR": 1.0, "EUR": 2.0}})", CurrencyConfig{"USD", {{"EUR", 2.0}}}},
        {"v = [\"USD\", {}, 1]", R"(["USD", {}, 1])", {}, "invalid length 3, expected fewer elements in array",
         "trailing characters at line 1 column 13"},
        {"[v.rates]\neur = \"1.09\"", R"({"rates": {"eur": null}})", {},
         "invalid type: string \"1.09\", expected f64\nin `rates.eur`",
         "invalid type: null, expected f64 at line 1 column 22"},
        {"[v]\nrates = [1]", R"({"rates": [1]})", {}, "invalid type: sequence, expected a map\nin `rates`",
         "invalid type: sequence, expected a map at line 1 column 10"},
        {"", R"({"base": "USD", "base": "EUR"})", {}, {}, "duplicate field `base` at line 1 column 22"},
        {"v = \"USD\"", "null", {}, "invalid type: string \"USD\", expected struct CurrencyConfig",
         "invalid type: null, expected struct CurrencyConfig at line 1 column 4"},
    };
    run_cases(cases);
}

TEST(PriceRecords, CurrencyConversion) {
    EXPECT_EQ(normalize_currency_code("  eur\t"), "EUR");
    EXPECT_EQ(normalize_currency_code("\xC2\xA0" "Eur\xE3\x80\x80"), "EUR");  // no-break and ideographic spaces
    EXPECT_EQ(normalize_currency_code("\xC3\xA9ur"), "\xC3\xA9UR");           // only ASCII letters change
    EXPECT_EQ(normalize_currency_code(""), "");

    const CurrencyConfig none{};
    // Two codes that normalise alike return the amount unchanged without needing a rate, so even
    // the unknown "xyz" converts to itself. Different codes need a rate for the side that isn't
    // the base, or the result is none.
    EXPECT_EQ(convert_currency_amount(none, 2.5, "usd", "USD"), 2.5);
    EXPECT_EQ(convert_currency_amount(none, 2.5, "xyz", " XYZ "), 2.5);
    EXPECT_EQ(convert_currency_amount(none, 1.0, "EUR", "USD"), std::nullopt);

    // A rate is the worth of one unit in the base currency. Converting multiplies by the source
    // rate and divides by the target rate, so 1 GBP in EUR is 1.27 / 1.09. The mixed case and the
    // entry for the base itself are there on purpose.
    CurrencyConfig c{"USD", {{"eur", 1.09}, {"GBP", 1.27}, {"ZERO", 0.0}, {"USD", 5.0}}};
    EXPECT_EQ(convert_currency_amount(c, 1.0, " Eur", "usd"), 1.09);
    EXPECT_EQ(convert_currency_amount(c, 1.09, "USD", "EUR"), 1.0);
    EXPECT_EQ(convert_currency_amount(c, 1.0, "GBP", "EUR"), 1.27 / 1.09);
    // A zero rate can't be divided by, so as a target it gives none rather than infinity. As a
    // source it simply gives zero.
    EXPECT_EQ(convert_currency_amount(c, 1.0, "USD", "zero"), std::nullopt);
    EXPECT_EQ(convert_currency_amount(c, 1.0, "zero", "USD"), 0.0);
    EXPECT_EQ(rate_for_currency(c, "usd"), 1.0);  // the base's own entry is never consulted
    EXPECT_EQ(rate_for_currency(c, "CHF"), std::nullopt);

    // Two codes that normalise alike: the first in byte order of the codes as written
    // wins, on every run.
    CurrencyConfig twice{"USD", {{"eur", 2.0}, {"EUR", 1.0}}};
    EXPECT_EQ(rate_for_currency(twice, "Eur"), 1.0);
    EXPECT_EQ(convert_currency_amount(twice, 3.0, "eur", "USD"), 3.0);

    // Both writers list the rates in byte order of the codes as written.
    CurrencyConfig w{"USD", {{"eur", 1.09}, {"CHF", 1.1}, {"AUD", std::numeric_limits<double>::infinity()}}};
    json::Value root = json::Value::object();
    testing::member_to_value<CurrencyConfig>("currency", w, root);
    EXPECT_EQ(json::to_text(root), R"({"currency":{"base":"USD","rates":{"AUD":null,"CHF":1.1,"eur":1.09}}})");
    json::TextWriter t;
    t.begin_object();
    testing::write_member_json<CurrencyConfig>("currency", t, w);
    t.end_object();
    EXPECT_EQ(t.text(), R"({"currency":{"base":"USD","rates":{"AUD":null,"CHF":1.1,"eur":1.09}}})");
}

TEST(ModelSettingsRecords, DefaultsCompatibilityAdaptiveRead) {
    // An unquoted TOML date is accepted where text is expected and keeps its spelling. Null means
    // none for the optional fields but is refused for enabled, and a max_tokens of 0 is a set
    // value, not none. 4294967296 is 2^32, one more than a u32 can hold. TOML errors name the
    // field in a second line, while JSON errors give the position.
    const ReadCase<ModelDefaultsConfig> defaults[] = {
        {"[v]\n", "{}", ModelDefaultsConfig{}},
        {"v = [true]", "[true]", make<ModelDefaultsConfig>([](auto& d) { d.enabled = true; })},
        {"[v]\ntemperature = 1\ndefault_model = 2024-06-01\nmax_tokens = 0",
         R"({"temperature": 1, "default_model": "2024-06-01", "max_tokens": 0, "top_p": null})",
         make<ModelDefaultsConfig>([](auto& d) {
             d.temperature = 1.0;
             d.default_model = "2024-06-01";
             d.max_tokens = 0;
         })},
        {"[v]\nmax_tokens = -1", R"({"max_tokens": -1})", {}, "invalid value: integer `-1`, expected u32\nin `max_tokens`",
         "invalid value: integer `-1`, expected u32 at line 1 column 17"},
        {"[v]\nmax_tokens = 4294967296", "", {}, "invalid value: integer `4294967296`, expected u32\nin `max_tokens`"},
        {"[v]\nmax_tokens = 100.5", R"({"max_tokens": 100.5})", {},
         "invalid type: floating point `100.5`, expected u32\nin `max_tokens`",
         "invalid type: floating point `100.5`, expected u32 at line 1 column 20"},
        {"[v]\nenabled = 1", R"({"enabled": null})", {}, "invalid type: integer `1`, expected a boolean\nin `enabled`",
         "invalid type: null, expected a boolean at line 1 column 16"},
        {"v = [true, \"m\", 1, 1, 1, 1]", "[true, null, null, null, null, null]", {},
         "invalid length 6, expected fewer elements in array", "trailing characters at line 1 column 32"},
        {"v = 1", "null", {}, "invalid type: integer `1`, expected struct ModelDefaultsConfig",
         "invalid type: null, expected struct ModelDefaultsConfig at line 1 column 4"},
    };
    run_cases(defaults);

    // A field left out keeps its own default, so setting default_max_tokens to 0 leaves the
    // version at "2023-06-01", and giving the version leaves 1024. An empty version string is
    // accepted as it is.
    const ReadCase<CompatibilityConfig> compat[] = {
        {"[v]\n", "{}", default_compatibility_config()},
        {"[v]\ndefault_max_tokens = 0", R"({"default_max_tokens": 0})", CompatibilityConfig{"2023-06-01", 0}},
        {"[v]\nanthropic_version = 2024-10-22", R"({"anthropic_version": "2024-10-22"})",
         CompatibilityConfig{"2024-10-22", 1024}},
        {"v = [\"\", 5]", R"(["", 5])", CompatibilityConfig{"", 5}},
        {"[v]\nanthropic_version = 1", R"({"default_max_tokens": null})", {},
         "invalid type: integer `1`, expected a string\nin `anthropic_version`",
         "invalid type: null, expected u32 at line 1 column 27"},
        {"", R"({"anthropic_version": "a", "anthropic_version": "b"})", {}, {},
         "duplicate field `anthropic_version` at line 1 column 46"},
        {"v = [\"a\", 1, 2]", R"(["a", 1, 2])", {}, "invalid length 3, expected fewer elements in array",
         "trailing characters at line 1 column 10"},
    };
    run_cases(compat);

    // The reader checks types, not ranges: a cost weight of -2 and an exploration ratio of 2 are
    // both accepted. The weights are f32, so the long JSON number is 0.1f widened to a double and
    // must read back to the same float as the TOML 0.1. An error inside a sequence has no field
    // name to report, as the last row shows.
    const ReadCase<AdaptiveRoutingConfig> adaptive[] = {
        {"[v]\n", "{}", AdaptiveRoutingConfig{}},
        {"[v]\nenabled = true", R"({"enabled": true})", make<AdaptiveRoutingConfig>([](auto& a) { a.enabled = true; })},
        {"v = [true, 3]", "[true, 3]", make<AdaptiveRoutingConfig>([](auto& a) {
             a.enabled = true;
             a.latency_weight = 3.0f;
         })},
        {"[v]\ncost_weight = -2\nexploration_ratio = 2\nmin_samples = 0\nload_weight = 0.1",
         R"({"cost_weight": -2, "exploration_ratio": 2, "min_samples": 0, "load_weight": 0.10000000149011612})",
         make<AdaptiveRoutingConfig>([](auto& a) {
             a.cost_weight = -2.0f;
             a.exploration_ratio = 2.0f;
             a.min_samples = 0;
             a.load_weight = 0.1f;
         })},
        {"[v]\nmin_samples = -1", R"({"min_samples": -1})", {},
         "invalid value: integer `-1`, expected u32\nin `min_samples`",
         "invalid value: integer `-1`, expected u32 at line 1 column 18"},
        {"[v]\nmin_samples = 10.5", "", {}, "invalid type: floating point `10.5`, expected u32\nin `min_samples`"},
        {"[v]\nlatency_weight = \"1\"", R"({"latency_weight": null})", {},
         "invalid type: string \"1\", expected f32\nin `latency_weight`",
         "invalid type: null, expected f32 at line 1 column 23"},
        {"v = [true, 1, 1, 1, 1, 1, 1]", "[true, 1, 1, 1, 1, 1, 1]", {},
         "invalid length 7, expected fewer elements in array", "trailing characters at line 1 column 23"},
        {"v = [1]", "", {}, "invalid type: integer `1`, expected a boolean"},
    };
    run_cases(adaptive);
}

TEST(ModelSettingsRecords, WrittenForms) {
    // The records are added in one order and printed in another, since the outer keys are sorted
    // too. An f32 is widened to a double on its way into the Value, which is why 0.05 appears as
    // 0.05000000074505806.
    json::Value root = json::Value::object();
    testing::member_to_value<ModelDefaultsConfig>("model_defaults", ModelDefaultsConfig{}, root);
    testing::member_to_value<CompatibilityConfig>("compatibility", default_compatibility_config(), root);
    testing::member_to_value<AdaptiveRoutingConfig>("adaptive_routing", AdaptiveRoutingConfig{}, root);
    EXPECT_EQ(json::to_text(root),
              R"({"adaptive_routing":{"cost_weight":0.5,"enabled":false,"exploration_ratio":0.05000000074505806,)"
              R"("latency_weight":1.0,"load_weight":0.25,"min_samples":50},)"
              R"("compatibility":{"anthropic_version":"2023-06-01","default_max_tokens":1024},)"
              R"("model_defaults":{"default_model":null,"enabled":false,"max_tokens":null,"temperature":null,"top_p":null}})");
    // The direct writer keeps the order of the calls and of the fields, and prints an f32 in its
    // short form, 0.05. The two texts therefore differ although they hold the same settings.
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<ModelDefaultsConfig>("model_defaults", w, ModelDefaultsConfig{});
    testing::write_member_json<CompatibilityConfig>("compatibility", w, default_compatibility_config());
    testing::write_member_json<AdaptiveRoutingConfig>("adaptive_routing", w, AdaptiveRoutingConfig{});
    w.end_object();
    EXPECT_EQ(w.text(),
              R"({"model_defaults":{"enabled":false,"default_model":null,"temperature":null,"top_p":null,"max_tokens":null},)"
              R"("compatibility":{"anthropic_version":"2023-06-01","default_max_tokens":1024},)"
              R"("adaptive_routing":{"enabled":false,"latency_weight":1.0,"cost_weight":0.5,"load_weight":0.25,)"
              R"("exploration_ratio":0.05,"min_samples":50}})");

    // Non-finite floats are null in both forms; the snapshot reader gives none back for an
    // optional one and refuses it for a weight.
    ModelDefaultsConfig nan_defaults;
    // TOML can spell nan and inf, so such values do reach the record; the loss happens when it is
    // written as JSON.
    ASSERT_EQ(read_toml_doc("[v]\ntemperature = nan\ntop_p = 1", nan_defaults), "ok");
    EXPECT_TRUE(std::isnan(*nan_defaults.temperature));
    EXPECT_EQ(to_json_text(nan_defaults),
              R"({"enabled":false,"default_model":null,"temperature":null,"top_p":1.0,"max_tokens":null})");
    ModelDefaultsConfig back;
    // The trip through the snapshot isn't lossless here: a temperature that was set to nan comes
    // back as none.
    ASSERT_EQ(testing::read_json_text(json::to_text(*to_value(nan_defaults)), back), "ok");
    EXPECT_FALSE(back.temperature.has_value());

    AdaptiveRoutingConfig inf;
    ASSERT_EQ(read_toml_doc("[v]\nlatency_weight = inf", inf), "ok");
    const std::string snap = json::to_text(*to_value(inf));
    EXPECT_NE(snap.find(R"("latency_weight":null)"), std::string::npos);
    EXPECT_NE(to_json_text(inf).find(R"("latency_weight":null)"), std::string::npos);
    AdaptiveRoutingConfig refused;
    // Column 96 is the end of the null weight in the sorted snapshot. It depends on the keys
    // before it and on the long form of 0.05, so a change to either default or to the key names
    // moves it.
    EXPECT_EQ(testing::read_json_text(snap, refused), "invalid type: null, expected f32 at line 1 column 96");
}

TEST(PriceRecords, RoundTrips) {
    // Both entries price the same model, which the reader allows; the second one relies on
    // defaults for everything else.
    expect_round_trip<std::vector<ModelPriceConfig>>(
        "[[v]]\nmodel = \"a\"\ninput_per_mtok = 2.5\noutput_per_mtok = 10\ncached_input_per_mtok = 1.25\n"
        "currency = \"EUR\"\n[[v]]\nmodel = \"a\"");
    // The codes are lower case in one place and contain a space in another, because reading and
    // writing must leave them as they stand.
    expect_round_trip<CurrencyConfig>("[v]\nbase = \"eur\"\nrates = { USD = 0.92, \"X Y\" = 3 }");
    expect_round_trip<ModelDefaultsConfig>("[v]\nenabled = true\ndefault_model = \"m\"\ntemperature = 0.7\nmax_tokens = 9");
    expect_round_trip<CompatibilityConfig>("v = [\"2024-01-01\", 7]");
    // Values such as 0.1, 0.3 and 1e-7 have no exact binary form, which makes them a real test of
    // f32 values surviving the trip.
    expect_round_trip<AdaptiveRoutingConfig>(
        "[v]\nenabled = true\nlatency_weight = 0.1\ncost_weight = 0.3\nload_weight = 1e-7\nexploration_ratio = 0.9");
}

}  // namespace
}  // namespace zarvex::core::config
