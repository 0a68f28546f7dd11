// The root record: defaults, both readers, the snapshot writer, golden snapshot and round
// trip of a full example configuration.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/config/ca_bundles.hpp"
#include "core/config/gateway_config.hpp"
#include "core/config/loading.hpp"
#include "core/config/validation.hpp"
#include "core/json/access.hpp"
#include "core/json/writer.hpp"

namespace zarvex::core::config {
namespace {

// The trailing slash lets file names be appended directly. The source directory comes from a
// macro, so the tests do not depend on the working directory.
const std::string kData = std::string(ZARVEX_SOURCE_DIR) + "/tests/core/config/data/";

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// a missing golden file shows up as a failed comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "ok" or the error text of reading `text` as the root, the reader left at its end.
std::string read_root_json(std::string_view text, GatewayConfig* out = nullptr) {
    // Reading the record and finishing the reader are separate steps: the first may succeed while
    // text is left over, which only finish reports.
    json::PullReader r(text);
    auto c = gateway_config_from_json(r);
    if (!c) return c.error().message();
    if (auto f = r.finish(); !f) return f.error().message();
    // The record is moved out only after both steps succeed, so a failed read leaves the caller's
    // earlier value untouched.
    if (out != nullptr) *out = std::move(*c);
    return "ok";
}

// Checks which members the snapshot holds, how special values are written, and that a path with
// invalid bytes makes the whole conversion fail.
TEST(GatewayConfigRecord, DefaultSnapshot) {
    auto v = gateway_config_to_value(default_gateway_config());
    ASSERT_TRUE(v);
    // The root has 40 fields; the two provider default tables are left out while they are empty,
    // which leaves 38.
    EXPECT_EQ(v->size(), 38u);
    EXPECT_FALSE(v->contains("provider_defaults"));
    EXPECT_FALSE(v->contains("provider_group_defaults"));
    // Members are sorted by key, so the first and last are the alphabetical ends and not the first
    // and last fields of the table.
    EXPECT_EQ(v->begin().key(), "adaptive_routing");
    EXPECT_EQ((--v->end()).key(), "virtual_keys");
    EXPECT_EQ(json::to_text((*v)["server"]),
              R"({"host":"0.0.0.0","key_pepper":null,"max_body_bytes":33554432,"metrics_path":"/metrics","port":4000,"require_auth":null})");
    EXPECT_EQ(json::to_text((*v)["tls"]), R"({"ca_bundles":[]})");
    EXPECT_EQ(json::to_text((*v)["models"]), R"({"default":[],"readonly":[]})");
    EXPECT_EQ(json::to_text((*v)["unpriced_policy"]), R"("ignore")");
    // The ratio is a float widened to double before printing, so the digits show the nearest float
    // to 0.05.
    EXPECT_EQ(json::to_text((*v)["adaptive_routing"]["exploration_ratio"]), "0.05000000074505806");

    GatewayConfig c;
    // One entry is enough to bring the member back, which raises the count from 38 to 39.
    c.provider_defaults.push_back(ProviderConfig{});
    // An explicit false must stay distinct from unset, which the default snapshot above writes as
    // null.
    c.server.require_auth = false;
    c.server.key_pepper = "";
    // JSON has no number for infinity. The conversion still succeeds and the member becomes null.
    c.adaptive_routing.cost_weight = std::numeric_limits<float>::infinity();
    auto w = gateway_config_to_value(c);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), 39u);
    EXPECT_EQ((*w)["provider_defaults"].size(), 1u);
    EXPECT_EQ(json::to_text((*w)["server"]["require_auth"]), "false");
    EXPECT_EQ(json::to_text((*w)["server"]["key_pepper"]), "\"\"");
    EXPECT_TRUE((*w)["adaptive_routing"]["cost_weight"].is_null());

    GatewayConfig bad_tls;
    // The byte 0xFF never occurs in UTF-8, so this path cannot be put into JSON text and an error
    // is returned instead of a value.
    bad_tls.tls.ca_bundles = {"\xFF.pem"};
    auto e = gateway_config_to_value(bad_tls);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "path contains invalid UTF-8 characters");
    GatewayConfig bad_provider;
    bad_provider.providers.push_back(ProviderConfig{});
    // The same bad path one level deeper, inside a list of providers, must also fail the
    // conversion of the root.
    bad_provider.providers[0].ca_bundles = std::vector<std::string>{"\xFF.pem"};
    EXPECT_FALSE(gateway_config_to_value(bad_provider));
}

TEST(GatewayConfigRecord, TomlForms) {
    // Returns a copy of the value under v, since the parsed tree dies with the lambda. ASSERT_TRUE
    // needs a void function, so a failed parse is recorded with EXPECT_TRUE and an empty value is
    // returned.
    auto tree = [](std::string_view doc) {
        auto t = parse_toml(doc);
        EXPECT_TRUE(t);
        return t ? *t->find("v") : TomlValue{};
    };
    // In the array form, elements fill the fields by position: the first is server, the second
    // tls. Fields past the end of the array keep their defaults.
    auto three = gateway_config_from_toml(tree("v = [{port = 1}, {ca_bundles = [\"a.pem\"]}, []]"));
    ASSERT_TRUE(three);
    EXPECT_EQ(three->server.port, 1);
    EXPECT_EQ(three->tls.ca_bundles, std::vector<std::string>{"a.pem"});
    auto empty = gateway_config_from_toml(tree("v = []"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(*empty == default_gateway_config());
    // A 41-element array whose first 40 elements are well-formed sections.
    auto defaults = gateway_config_to_value(default_gateway_config());
    ASSERT_TRUE(defaults);
    std::string forty;
    // Walking the field table gives one element for each field in positional order, so the array
    // grows with the record. The literal lengths in the text below do not.
    for (const auto& f : GatewayConfig::describe().fields) {
        const std::string key(f.key);
        // The two tables that the default snapshot leaves out have no value here; the null pointer
        // marks them, and they are written as empty lists.
        const json::Value* d = defaults->contains(key) ? &(*defaults)[key] : nullptr;
        if (!forty.empty()) forty += ", ";
        // The kind of the default value picks a literal that reads back as the default: a list
        // gives [], a string gives "ignore", which fits unpriced_policy, and the rest give {}.
        forty += d == nullptr || d->is_array() ? "[]" : d->is_string() ? "\"ignore\"" : "{}";
    }
    auto exact = gateway_config_from_toml(tree("v = [" + forty + "]"));
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_TRUE(*exact == default_gateway_config());
    // One element more than there are fields is an error in TOML, reported with the real length of
    // 41.
    auto too_long = gateway_config_from_toml(tree("v = [" + forty + ", {}]"));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().display(), "invalid length 41, expected fewer elements in array");
    auto s = gateway_config_from_toml(tree("v = \"x\""));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "invalid type: string \"x\", expected struct GatewayConfig");
}

TEST(GatewayConfigRecord, JsonForms) {
    GatewayConfig c;
    EXPECT_EQ(read_root_json("{}", &c), "ok");
    EXPECT_TRUE(c == default_gateway_config());
    // Keys are case-sensitive, so "Server" is an unknown key and its value 1 is skipped without a
    // type check.
    EXPECT_EQ(read_root_json(R"({"unpriced_policy": "block", "Server": 1, "queue": {"capacity": 3}})", &c), "ok");
    EXPECT_EQ(c.unpriced_policy, UnpricedPolicy::Block);
    EXPECT_EQ(c.queue.capacity, 3u);
    EXPECT_EQ(read_root_json(R"([{"port": 9}, {"ca_bundles": []}, []])", &c), "ok");
    EXPECT_EQ(c.server.port, 9);
    EXPECT_EQ(read_root_json("null"), "invalid type: null, expected struct GatewayConfig at line 1 column 4");
    // Column 21 is the closing quote of the second key, so the duplicate is reported before its
    // value is read.
    EXPECT_EQ(read_root_json(R"({"queue": {}, "queue": {}})"), "duplicate field `queue` at line 1 column 21");
    EXPECT_EQ(read_root_json(R"({"providers": {"readonly": []}})"),
              "invalid type: map, expected a sequence at line 1 column 14");
    // An array here is the positional form of the models record. Its first element should be a
    // list, so the map inside is rejected.
    EXPECT_EQ(read_root_json(R"({"models": [{"model": "a"}]})"),
              "invalid type: map, expected a sequence at line 1 column 12");
    EXPECT_EQ(read_root_json(R"({"queue": {},})"), "trailing comma at line 1 column 14");
    // The second value is not valid JSON, yet the duplicate key is the error reported, which fixes
    // the order of the two checks.
    EXPECT_EQ(read_root_json(R"({"tls": {}, "tls": nonsense})"), "duplicate field `tls` at line 1 column 17");
    EXPECT_EQ(read_root_json(R"({"\u0073erver": {"port": 7}})", &c), "ok");
    EXPECT_EQ(c.server.port, 7);
    EXPECT_EQ(read_root_json(R"({"server": null})"), "invalid type: null, expected struct ServerConfig at line 1 column 15");
    // An unknown key may hold deeply nested data, here 200 arrays, and is skipped. The next line
    // shows that a skipped value must still be well-formed.
    EXPECT_EQ(read_root_json(R"({"extra": )" + std::string(200, '[') + std::string(200, ']') + "}", &c), "ok");
    EXPECT_NE(read_root_json(R"({"extra": [1,}, "server": {}})"), "ok");
    EXPECT_EQ(read_root_json("[]", &c), "ok");
    EXPECT_TRUE(c == default_gateway_config());
}

TEST(GatewayConfigRecord, JsonPositionalLength) {
    // The default value of each section in positional order, as JSON.
    auto v = gateway_config_to_value(default_gateway_config());
    ASSERT_TRUE(v);
    std::string all = "[";
    // Each element is the default section's own JSON text. The two fields missing from the
    // snapshot get [], since leaving them out would shift the later elements by one position.
    for (const auto& f : GatewayConfig::describe().fields) {
        if (all.size() > 1) all += ", ";
        all += v->contains(std::string(f.key)) ? json::to_text((*v)[std::string(f.key)]) : "[]";
    }
    GatewayConfig c;
    EXPECT_EQ(read_root_json(all + "]", &c), "ok");
    EXPECT_TRUE(c == default_gateway_config());
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // ignores the line and column after it.
    EXPECT_EQ(read_root_json(all + ",]").rfind("trailing comma", 0), 0u);
    // The JSON reader stops after the last field, so an extra element is reported as trailing
    // characters, not as a wrong length as in TOML.
    EXPECT_EQ(read_root_json(all + ", {}]").rfind("trailing characters", 0), 0u);
}

class FullExample : public ::testing::Test {
protected:
    // Clears the variable before loading, so a value set in the shell that runs the tests cannot
    // reach the result.
    void SetUp() override { ::unsetenv(kCaBundleEnv); }
};

// Takes the example file through loading, validation and the snapshot, then reads the snapshot
// back and writes it again. The golden comparison pins the text, and the round trip shows that the
// text carries the whole record.
TEST_F(FullExample, GoldenSnapshotAndRoundTrip) {
    auto loaded = load_config(kData + "full_config.toml");
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(validate_config(*loaded), std::nullopt);
    EXPECT_EQ(loaded->providers.size(), 3u);
    EXPECT_EQ(loaded->provider_defaults.size(), 1u);
    EXPECT_EQ(loaded->routes.size(), 3u);

    auto value = gateway_config_to_value(*loaded);
    ASSERT_TRUE(value);
    const std::string text = json::to_text(*value);
    const std::string golden_path = kData + "full_config.snapshot.json";
    std::string golden = read_file(golden_path);
    while (!golden.empty() && golden.back() == '\n') golden.pop_back();
    EXPECT_EQ(text, golden);

    // Values checked on their own, so a regenerated golden cannot hide a change: what the
    // file sets, what defaults fill in, the tiers and read-only models moved into place.
    struct Case {
        std::string_view pointer;
        std::string_view json;
    };
    // The indexes count from zero. The retry row mixes both sources: max_retries differs from the
    // built-in 2, while the two backoff values equal the defaults.
    const Case cases[] = {
        {"/unpriced_policy", R"("warn")"},
        {"/server/port", "8080"},
        {"/server/metrics_path", R"("/internal/metrics")"},
        {"/providers/0/name", R"("OpenAI Main")"},
        {"/providers/0/slug", "null"},
        {"/providers/0/api_key", "null"},
        {"/providers/1/slug", R"("local-llama")"},
        {"/providers/1/ca_bundles", "[]"},
        {"/providers/1/lmcache", R"({"endpoint":"http://127.0.0.1:9000","refresh_secs":2,"stale_secs":10})"},
        {"/provider_defaults/0/name", R"("Seeded Anthropic")"},
        {"/provider_groups/0/members/1", R"({"model":null,"provider":"local","weight":1})"},
        {"/provider_group_defaults/0/strategy", R"("round_robin")"},
        {"/routes/0/targets/1", R"({"model":null,"provider":"groq","weight":1})"},
        {"/routes/0/params", R"({"temperature":0.2})"},
        {"/routes/2/model", R"("llama")"},
        {"/models/readonly", "[]"},
        {"/models/default/0/model", R"("claude")"},
        {"/retry", R"({"base_backoff_ms":100,"max_backoff_ms":2000,"max_retries":3})"},
    };
    for (const auto& c : cases) {
        const json::Value* at = json::pointer(*value, c.pointer);
        // Stops the test at a pointer that finds nothing, since the next line dereferences it.
        ASSERT_NE(at, nullptr) << c.pointer;
        EXPECT_EQ(json::to_text(*at), c.json) << c.pointer;
    }

    GatewayConfig back;
    ASSERT_EQ(read_root_json(text, &back), "ok");
    EXPECT_TRUE(back == *loaded);
    // Written again, the record read back gives the same snapshot.
    auto again = gateway_config_to_value(back);
    ASSERT_TRUE(again);
    // Comparing text as well as records catches a difference that shows only in the written form.
    EXPECT_EQ(json::to_text(*again), text);
}

}  // namespace
}  // namespace zarvex::core::config
