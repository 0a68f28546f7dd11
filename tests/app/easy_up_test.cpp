/*
 * Tests the parts that easy-up is put together from, without starting a server: the example
 * configuration and its writing to disk, the plan that turns one set of inputs into gateway and
 * control-plane arguments, and the banner made from that plan. The file-writing test works in the
 * temporary directory of `DeployDir`; the others compare returned values and text.
 */
#include <gtest/gtest.h>

#include "app/deploy_fixture.hpp"
#include "app/easy_up.hpp"

using namespace zarvex::app;

using EasyUpTest = zarvex::test::DeployDir;

TEST_F(EasyUpTest, ExampleWrittenOnlyWhenMissing) {
    auto wrote = ensure_example_config(path("zarvex.toml"));
    // The result has two layers: the outer one tells whether the call succeeded, the inner bool
    // whether it wrote the file. A file that exists already is therefore a success holding false.
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(read(path("zarvex.toml")), example_config_text());

    write("mine.toml", "[server]\nport = 5000\n");
    auto kept = ensure_example_config(path("mine.toml"));
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
    EXPECT_EQ(read(path("mine.toml")), "[server]\nport = 5000\n");

    EXPECT_FALSE(ensure_example_config(path("no/such/dir/zarvex.toml")));
}

TEST(EasyUp, ExampleNeedsNoSecretsAndStaysOnLoopback) {
    const std::string text(example_config_text());
    EXPECT_NE(text.find("host = \"127.0.0.1\""), std::string::npos);
    // The table prefixes have no closing brackets, so they also catch tiered forms such as
    // `[[providers.readonly]]`.
    for (const char* absent : {"[[providers", "[[routes", "virtual_keys", "key_pepper", "api_key"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST(EasyUp, PlanHandsTheGatewayPortToTheControlPlane) {
    EasyUpArgs args{"conf/zarvex.toml", "http://127.0.0.1:8123"};
    const EasyUpPlan plan = plan_easy_up(args, "0.0.0.0", 4100, true, false);
    EXPECT_EQ(plan.gateway.config, "conf/zarvex.toml");
    EXPECT_FALSE(plan.gateway.host);
    EXPECT_FALSE(plan.gateway.port);
    EXPECT_FALSE(plan.gateway.snapshot_url);
    EXPECT_EQ(plan.control.config, "conf/zarvex.toml");
    EXPECT_EQ(plan.control.gateway_url, "http://127.0.0.1:4100");
    EXPECT_EQ(plan.control.clickhouse_url, "http://127.0.0.1:8123");
    EXPECT_EQ(plan.control.host, "127.0.0.1");
    EXPECT_EQ(plan.control.port, 4001);
    EXPECT_FALSE(plan.control.admin_token);
}

TEST(EasyUp, BannerSaysWhereBothPlanesListenAndHowToCallFakeLlm) {
    const std::string banner = easy_up_banner(plan_easy_up(EasyUpArgs{}, "0.0.0.0", 4100, true, false));
    for (const char* text : {"gateway        http://127.0.0.1:4100  (listening on 0.0.0.0:4100)",
                             "control plane  http://127.0.0.1:4001", "zarvex.toml  (written from the built-in example)",
                             "curl http://127.0.0.1:4100/v1/chat/completions", "\"model\":\"fake-llm\""})
        EXPECT_NE(banner.find(text), std::string::npos) << text << "\n" << banner;
    EXPECT_EQ(banner.find("Authorization"), std::string::npos);

    // Both flags are the reverse of the first banner's, so the header line and the example note
    // must swap.
    const std::string keyed = easy_up_banner(plan_easy_up(EasyUpArgs{}, "127.0.0.1", 4000, false, true));
    EXPECT_NE(keyed.find("-H \"Authorization: Bearer $ZARVEX_VIRTUAL_KEY\""), std::string::npos) << keyed;
    EXPECT_EQ(keyed.find("written from the built-in example"), std::string::npos) << keyed;
}
