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

namespace zarvex::core::config {
namespace {

const std::string kData = std::string(ZARVEX_SOURCE_DIR) + "/tests/core/config/data/";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "ok" or the error text of reading `text` as the root, the reader left at its end.
std::string read_root_json(std::string_view text, GatewayConfig* out = nullptr) {
    json::PullReader r(text);
    auto c = gateway_config_from_json(r);
    if (!c) return c.error().message();
    if (auto f = r.finish(); !f) return f.error().message();
    if (out != nullptr) *out = std::move(*c);
    return "ok";
}

TEST(GatewayConfigRecord, DefaultSnapshot) {
    auto v = gateway_config_to_value(default_gateway_config());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 38u);
    EXPECT_FALSE(v->contains("provider_defaults"));
    EXPECT_FALSE(v->contains("provider_group_defaults"));
    EXPECT_EQ(v->begin().key(), "adaptive_routing");
    EXPECT_EQ((--v->end()).key(), "virtual_keys");
    EXPECT_EQ(json::to_text((*v)["server"]),
              R"({"host":"0.0.0.0","key_pepper":null,"max_body_bytes":33554432,"metrics_path":"/metrics","port":4000,"require_auth":null})");
    EXPECT_EQ(json::to_text((*v)["tls"]), R"({"ca_bundles":[]})");
    EXPECT_EQ(json::to_text((*v)["models"]), R"({"default":[],"readonly":[]})");
    EXPECT_EQ(json::to_text((*v)["unpriced_policy"]), R"("ignore")");
    EXPECT_EQ(json::to_text((*v)["adaptive_routing"]["exploration_ratio"]), "0.05000000074505806");

    GatewayConfig c;
    c.provider_defaults.push_back(ProviderConfig{});
    c.server.require_auth = false;
    c.server.key_pepper = "";
    c.adaptive_routing.cost_weight = std::numeric_limits<float>::infinity();
    auto w = gateway_config_to_value(c);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), 39u);
    EXPECT_EQ((*w)["provider_defaults"].size(), 1u);
    EXPECT_EQ(json::to_text((*w)["server"]["require_auth"]), "false");
    EXPECT_EQ(json::to_text((*w)["server"]["key_pepper"]), "\"\"");
    EXPECT_TRUE((*w)["adaptive_routing"]["cost_weight"].is_null());

    GatewayConfig bad_tls;
    bad_tls.tls.ca_bundles = {"\xFF.pem"};
    auto e = gateway_config_to_value(bad_tls);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "path contains invalid UTF-8 characters");
    GatewayConfig bad_provider;
    bad_provider.providers.push_back(ProviderConfig{});
    bad_provider.providers[0].ca_bundles = std::vector<std::string>{"\xFF.pem"};
    EXPECT_FALSE(gateway_config_to_value(bad_provider));
}

TEST(GatewayConfigRecord, TomlForms) {
    auto tree = [](std::string_view doc) {
        auto t = parse_toml(doc);
        EXPECT_TRUE(t);
        return t ? *t->find("v") : TomlValue{};
    };
    auto three = gateway_config_from_toml(tree("v = [{port = 1}, {ca_bundles = [\"a.pem\"]}, []]"));
    ASSERT_TRUE(three);
    EXPECT_EQ(three->server.port, 1);
    EXPECT_EQ(three->tls.ca_bundles, std::vector<std::string>{"a.pem"});
    auto empty = gateway_config_from_toml(tree("v = []"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(*empty == default_gateway_config());
    std::string many = "v = [";
    for (int i = 0; i < 41; ++i) many += i == 0 ? "{}" : ", {}";
    many += "]";
    // The 41st element is refused, after the 40 sections (the fourth one, a list, first).
    auto too_long = gateway_config_from_toml(tree(many));
    ASSERT_FALSE(too_long);
    auto s = gateway_config_from_toml(tree("v = \"x\""));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "invalid type: string \"x\", expected struct GatewayConfig");
}

TEST(GatewayConfigRecord, JsonForms) {
    GatewayConfig c;
    EXPECT_EQ(read_root_json("{}", &c), "ok");
    EXPECT_TRUE(c == default_gateway_config());
    EXPECT_EQ(read_root_json(R"({"unpriced_policy": "block", "Server": 1, "queue": {"capacity": 3}})", &c), "ok");
    EXPECT_EQ(c.unpriced_policy, UnpricedPolicy::Block);
    EXPECT_EQ(c.queue.capacity, 3u);
    EXPECT_EQ(read_root_json(R"([{"port": 9}, {"ca_bundles": []}, []])", &c), "ok");
    EXPECT_EQ(c.server.port, 9);
    EXPECT_EQ(read_root_json("null"), "invalid type: null, expected struct GatewayConfig at line 1 column 4");
    EXPECT_EQ(read_root_json(R"({"queue": {}, "queue": {}})"), "duplicate field `queue` at line 1 column 21");
    EXPECT_EQ(read_root_json(R"({"providers": {"readonly": []}})"),
              "invalid type: map, expected a sequence at line 1 column 14");
    EXPECT_EQ(read_root_json(R"({"models": [{"model": "a"}]})"),
              "invalid type: map, expected a sequence at line 1 column 12");
    EXPECT_NE(read_root_json(R"({"queue": {},})"), "ok");
}

class FullExample : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv(kCaBundleEnv); }
};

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
    if (std::getenv("ZARVEX_WRITE_GOLDEN") != nullptr) std::ofstream(golden_path, std::ios::binary) << text << "\n";
    std::string golden = read_file(golden_path);
    while (!golden.empty() && golden.back() == '\n') golden.pop_back();
    EXPECT_EQ(text, golden);

    GatewayConfig back;
    ASSERT_EQ(read_root_json(text, &back), "ok");
    EXPECT_TRUE(back == *loaded);
    // Written again, the record read back gives the same snapshot.
    auto again = gateway_config_to_value(back);
    ASSERT_TRUE(again);
    EXPECT_EQ(json::to_text(*again), text);
}

}  // namespace
}  // namespace zarvex::core::config
