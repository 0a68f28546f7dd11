// The deployment commands end to end, through the real executable: init, check, easy-up.

#include <algorithm>

#include <gtest/gtest.h>

#include "app/easy_up.hpp"

#include "app/deploy_fixture.hpp"

using DeployFlow = zarvex::test::DeployDir;

TEST_F(DeployFlow, InitThenCheckPasses) {
    auto init = run("init --config deploy/zarvex.toml --env-file deploy/zarvex.env", "");
    // The directory must exist: init creates files, not directories.
    EXPECT_EQ(init.status, 1);
    std::filesystem::create_directories(path("deploy"));
    init = run("init --config deploy/zarvex.toml --env-file deploy/zarvex.env");
    ASSERT_EQ(init.status, 0) << init.out << init.err;

    // Without the environment file loaded, the pepper of the first key is missing.
    auto bare = run("check --strict --config deploy/zarvex.toml");
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.out.rfind("warning: ZARVEX_KEY_PEPPER is unset: ", 0), 0u) << bare.out;

    const std::string env = read(path("deploy/zarvex.env"));
    const auto at = env.find("\nZARVEX_KEY_PEPPER=");
    ASSERT_NE(at, std::string::npos) << env;
    const std::string pepper = env.substr(at + 1, env.find('\n', at + 1) - at - 1);
    auto check = run("check --strict --config deploy/zarvex.toml", pepper);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "check passed: 0 errors, 0 warnings\n");
}

TEST_F(DeployFlow, CheckReportsAFileThatCannotBeLoaded) {
    write("broken.toml", "[server]\nport = \"high\"\n");
    struct Case {
        const char* args;
        const char* first_line_start;
    };
    const Case cases[] = {
        {"check --config missing.toml", "error: config file missing.toml is not usable: io error: "},
        {"check --config broken.toml", "error: config file broken.toml is not usable: toml parse error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind(c.first_line_start, 0), 0u) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(r.err, "Error: Config(\"check failed: 1 error, 0 warnings\")\n");
    }
}

TEST_F(DeployFlow, CheckFindingsAndExitStatuses) {
    write("problems.toml",
          "[server]\nmetrics_path = \"metrics\"\n\n"
          "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"nope\", weight = 1 }]\n");
    write("pinless.toml",
          "[[providers]]\nname = \"local\"\nkind = \"openai_compatible\"\n"
          "api_base = \"https://llm.example/v1\"\nallow_custom_api_base = true\n");

    struct Case {
        const char* args;
        int status;
        std::vector<std::string> out_lines;  // in order, each a whole line
        std::string error;                   // the "Error: " line, empty when passing
    };
    const std::string pin_warning =
        "warning: provider opts out of its host pin: provider 'local' (OpenaiCompatible) sets allow_custom_api_base "
        "and points at https://llm.example/v1, so its key travels to a host zarvex cannot vouch for";
    const Case cases[] = {
        {"check --config problems.toml",
         1,
         {"error: config problem: server.metrics_path 'metrics' must start with '/'",
          "error: config problem: route 'm' targets unknown provider 'nope'"},
         "Error: Config(\"check failed: 2 errors, 0 warnings\")"},
        {"check --config pinless.toml", 0, {pin_warning, "check passed: 0 errors, 1 warning"}, ""},
        {"check --strict --config pinless.toml",
         1,
         {pin_warning},
         "Error: Config(\"check failed under --strict: 0 errors, 1 warning\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::string want;
        for (const auto& line : c.out_lines) want += line + "\n";
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, c.error.empty() ? "" : c.error + "\n");
    }
}

TEST_F(DeployFlow, TheEasyUpExamplePassesTheStrictCheckAndABrokenFileStopsEasyUp) {
    // easy-up itself serves both planes on fixed ports (tests/integration runs it in a network
    // namespace of its own); here only what ends it before it binds anything.
    ASSERT_TRUE(zarvex::app::ensure_example_config(path("example.toml")));
    auto check = run("check --strict --config example.toml");
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    // A configuration that cannot be loaded ends easy-up before the banner.
    write("broken.toml", "[server]\nport = \"high\"\n");
    auto broken = run("easy-up --config broken.toml");
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err.rfind("Error: Toml(", 0), 0u) << broken.err;
}
