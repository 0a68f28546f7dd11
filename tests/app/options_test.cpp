#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/options.hpp"

using namespace zarvex::app;

namespace {

const char* const kEnvNames[] = {
    "ZARVEX_CONFIG", "ZARVEX_HOST", "ZARVEX_PORT", "ZARVEX_SNAPSHOT_URL", "ZARVEX_SNAPSHOT_POLL_SECS",
    "ZARVEX_REDIS_URL", "ZARVEX_ADMIN_URL", "ZARVEX_ADMIN_TOKEN", "ZARVEX_INTERNAL_TOKEN", "ZARVEX_CONTROL_HOST",
    "ZARVEX_CONTROL_PORT", "ZARVEX_UI_DIR", "ZARVEX_UI_OTEL_ENDPOINT", "ZARVEX_UI_OTEL_SERVICE_NAME",
    "ZARVEX_GATEWAY_URL", "CLICKHOUSE_URL", "ZARVEX_INTERNAL_ADDR", "ZARVEX_ALLOW_OPEN_MODE", "ZARVEX_ENV_FILE",
};

using Env = std::map<std::string, std::string>;

// Clears every option variable for the test and restores the outer environment afterwards.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kEnvNames) {
            if (const char* v = std::getenv(name)) saved_[name] = v;
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const char* name : kEnvNames) ::unsetenv(name);
        for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    }
    static void set_env(const Env& env) {
        for (const char* name : kEnvNames) ::unsetenv(name);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    }

private:
    std::map<std::string, std::string> saved_;
};

// Parses `args` (without the program name); none when the parser reports a usage error.
std::optional<Command> parse(std::vector<std::string> args, std::string* error = nullptr) {
    auto cli = build_cli_subcommands("0.1.0");
    args.insert(args.begin(), "zarvex");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
        cli.app->parse(static_cast<int>(argv.size()), argv.data());
        return parse_cli(cli);
    } catch (const CLI::ParseError& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

Args gateway_defaults() { return Args{}; }

bool same(const Args& a, const Args& b) {
    return a.config == b.config && a.host == b.host && a.port == b.port && a.snapshot_url == b.snapshot_url &&
           a.snapshot_poll_secs == b.snapshot_poll_secs && a.redis_url == b.redis_url && a.admin_url == b.admin_url &&
           a.admin_token == b.admin_token && a.internal_token == b.internal_token;
}

std::string show(const Args& a) {
    auto o = [](const auto& v) { return v ? "\"" + fmt::to_string(*v) + "\"" : std::string("none"); };
    return fmt::format("config={} host={} port={} snapshot_url={} poll={} redis={} admin_url={} admin_token={} "
                       "internal_token={}",
                       a.config, o(a.host), o(a.port), o(a.snapshot_url), a.snapshot_poll_secs, o(a.redis_url),
                       o(a.admin_url), o(a.admin_token), o(a.internal_token));
}

}  // namespace

TEST_F(OptionsTest, GatewayPrecedenceFlagEnvironmentDefault) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::optional<Args> expected;  // none = usage error
    };
    auto with = [](auto f) {
        Args a = gateway_defaults();
        f(a);
        return std::optional<Args>(a);
    };
    const Case cases[] = {
        {"defaults", {}, {}, gateway_defaults()},
        {"short_config_flag", {"-c", "a.toml"}, {}, with([](Args& a) { a.config = "a.toml"; })},
        {"flag_beats_env", {"--config", "flag.toml"}, {{"ZARVEX_CONFIG", "env.toml"}},
         with([](Args& a) { a.config = "flag.toml"; })},
        {"env_beats_default", {}, {{"ZARVEX_CONFIG", "env.toml"}, {"ZARVEX_SNAPSHOT_POLL_SECS", "30"}},
         with([](Args& a) {
             a.config = "env.toml";
             a.snapshot_poll_secs = 30;
         })},
        {"zero_poll_from_flag", {"--snapshot-poll-secs", "0"}, {{"ZARVEX_SNAPSHOT_POLL_SECS", "30"}},
         with([](Args& a) { a.snapshot_poll_secs = 0; })},
        {"max_poll", {"--snapshot-poll-secs=18446744073709551615"}, {},
         with([](Args& a) { a.snapshot_poll_secs = UINT64_MAX; })},
        {"poll_overflow", {"--snapshot-poll-secs", "18446744073709551616"}, {}, std::nullopt},
        {"port_zero", {"--port", "0"}, {}, with([](Args& a) { a.port = 0; })},
        {"port_max_env", {}, {{"ZARVEX_PORT", "65535"}}, with([](Args& a) { a.port = 65535; })},
        {"port_too_big_flag", {"--port", "70000"}, {}, std::nullopt},
        {"port_too_big_env", {}, {{"ZARVEX_PORT", "70000"}}, std::nullopt},
        {"port_not_number_env", {}, {{"ZARVEX_PORT", "http"}}, std::nullopt},
        {"port_negative", {"--port=-1"}, {}, std::nullopt},
        {"port_hex_is_not_decimal", {"--port", "0x50"}, {}, std::nullopt},
        {"bad_env_port_overridden_by_flag", {"--port", "8080"}, {{"ZARVEX_PORT", "nope"}},
         with([](Args& a) { a.port = 8080; })},
        {"poll_not_number_env", {}, {{"ZARVEX_SNAPSHOT_POLL_SECS", "5s"}}, std::nullopt},
        {"every_env",
         {},
         {{"ZARVEX_HOST", "0.0.0.0"},
          {"ZARVEX_SNAPSHOT_URL", "http://cp:4001/internal/snapshot"},
          {"ZARVEX_REDIS_URL", "redis://127.0.0.1:6379"},
          {"ZARVEX_ADMIN_URL", "http://cp:4001"},
          {"ZARVEX_ADMIN_TOKEN", "adm"},
          {"ZARVEX_INTERNAL_TOKEN", "int"}},
         with([](Args& a) {
             a.host = "0.0.0.0";
             a.snapshot_url = "http://cp:4001/internal/snapshot";
             a.redis_url = "redis://127.0.0.1:6379";
             a.admin_url = "http://cp:4001";
             a.admin_token = "adm";
             a.internal_token = "int";
         })},
        {"admin_token_without_internal", {"--admin-token", "t"}, {},
         with([](Args& a) { a.admin_token = "t"; })},
        {"empty_env_counts_as_unset", {}, {{"ZARVEX_HOST", ""}}, gateway_defaults()},
        {"missing_value", {"--host"}, {}, std::nullopt},
        {"unknown_flag", {"--nope"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_env(c.env);
        std::vector<std::string> args = {"gateway"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string error;
        auto got = parse(args, &error);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << error;
        if (!got) continue;
        const auto* a = std::get_if<Args>(&*got);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(same(*a, *c.expected)) << show(*a) << "\n vs " << show(*c.expected);
    }
}

TEST_F(OptionsTest, BadEnvironmentValueNamesTheOption) {
    set_env({{"ZARVEX_PORT", "70000"}});
    std::string error;
    ASSERT_FALSE(parse({"gateway"}, &error));
    EXPECT_NE(error.find("--port"), std::string::npos) << error;
    EXPECT_NE(error.find("70000"), std::string::npos) << error;
}

TEST_F(OptionsTest, NonUtf8ValueIsAUsageErrorThatHidesTheValue) {
    for (const char* var : {"ZARVEX_ADMIN_TOKEN", "ZARVEX_REDIS_URL", "ZARVEX_CONFIG"}) {
        SCOPED_TRACE(var);
        set_env({{var, "tok\xFFsecret"}});
        std::string error;
        EXPECT_FALSE(parse({"gateway"}, &error));
        EXPECT_NE(error.find("not valid UTF-8"), std::string::npos) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
}

TEST_F(OptionsTest, ControlPrecedenceFlagEnvironmentDefault) {
    struct Expect {
        std::string host = "127.0.0.1";
        std::uint16_t port = 4001;
        std::string ui_dir = "ui/dist";
        std::optional<std::string> ui_otel_endpoint, ui_otel_service_name;
        std::string gateway_url = "http://localhost:4000";
        std::optional<std::string> config, redis_url, clickhouse_url, admin_token, internal_token, internal_addr;
        bool allow_open_mode = false;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::optional<Expect> expected;
    };
    auto with = [](auto f) {
        Expect e;
        f(e);
        return std::optional<Expect>(e);
    };
    const Case cases[] = {
        {"defaults", {}, {}, Expect{}},
        {"flag_beats_env_port", {"--port", "4200"}, {{"ZARVEX_CONTROL_PORT", "4100"}},
         with([](Expect& e) { e.port = 4200; })},
        {"env_port", {}, {{"ZARVEX_CONTROL_PORT", "4100"}}, with([](Expect& e) { e.port = 4100; })},
        {"gateway_port_variable_is_not_the_control_port", {}, {{"ZARVEX_PORT", "9"}, {"ZARVEX_HOST", "x"}}, Expect{}},
        {"bad_env_port", {}, {{"ZARVEX_CONTROL_PORT", "65536"}}, std::nullopt},
        {"bad_flag_port", {"--port", "forty"}, {}, std::nullopt},
        {"clickhouse_without_prefix", {}, {{"CLICKHOUSE_URL", "http://127.0.0.1:8123"}},
         with([](Expect& e) { e.clickhouse_url = "http://127.0.0.1:8123"; })},
        {"internal_addr_v4", {"--internal-addr", "127.0.0.1:4002"}, {},
         with([](Expect& e) { e.internal_addr = "127.0.0.1:4002"; })},
        {"internal_addr_v6_env", {}, {{"ZARVEX_INTERNAL_ADDR", "[0:0::1]:4002"}},
         with([](Expect& e) { e.internal_addr = "[::1]:4002"; })},
        {"internal_addr_host_name", {"--internal-addr", "localhost:4002"}, {}, std::nullopt},
        {"internal_addr_host_name_env", {}, {{"ZARVEX_INTERNAL_ADDR", "localhost:4002"}}, std::nullopt},
        {"internal_addr_no_port", {"--internal-addr", "127.0.0.1"}, {}, std::nullopt},
        {"internal_addr_bad_port", {"--internal-addr", "127.0.0.1:99999"}, {}, std::nullopt},
        {"internal_addr_v6_unbracketed", {"--internal-addr", "::1:4002"}, {}, std::nullopt},
        {"every_flag",
         {"--host", "0.0.0.0", "--ui-dir", "/srv/ui", "--ui-otel-endpoint", "http://127.0.0.1:4318/v1/traces",
          "--ui-otel-service-name", "ui", "--gateway-url", "http://127.0.0.1:4000", "--config", "c.toml",
          "--redis-url", "redis://r", "--clickhouse-url", "http://ch", "--admin-token", "a", "--internal-token", "i",
          "--allow-open-mode"},
         {{"ZARVEX_CONTROL_HOST", "10.0.0.1"}, {"ZARVEX_ADMIN_TOKEN", "env"}, {"ZARVEX_ALLOW_OPEN_MODE", "0"}},
         with([](Expect& e) {
             e.host = "0.0.0.0";
             e.ui_dir = "/srv/ui";
             e.ui_otel_endpoint = "http://127.0.0.1:4318/v1/traces";
             e.ui_otel_service_name = "ui";
             e.gateway_url = "http://127.0.0.1:4000";
             e.config = "c.toml";
             e.redis_url = "redis://r";
             e.clickhouse_url = "http://ch";
             e.admin_token = "a";
             e.internal_token = "i";
             e.allow_open_mode = true;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_env(c.env);
        std::vector<std::string> args = {"control"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string error;
        auto got = parse(args, &error);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << error;
        if (!got) continue;
        const auto* a = std::get_if<ControlArgs>(&*got);
        ASSERT_NE(a, nullptr);
        const Expect& e = *c.expected;
        EXPECT_EQ(a->host, e.host);
        EXPECT_EQ(a->port, e.port);
        EXPECT_EQ(a->ui_dir, e.ui_dir);
        EXPECT_EQ(a->ui_otel_endpoint, e.ui_otel_endpoint);
        EXPECT_EQ(a->ui_otel_service_name, e.ui_otel_service_name);
        EXPECT_EQ(a->gateway_url, e.gateway_url);
        EXPECT_EQ(a->config, e.config);
        EXPECT_EQ(a->redis_url, e.redis_url);
        EXPECT_EQ(a->clickhouse_url, e.clickhouse_url);
        EXPECT_EQ(a->admin_token, e.admin_token);
        EXPECT_EQ(a->internal_token, e.internal_token);
        EXPECT_EQ(a->internal_addr ? std::optional(a->internal_addr->to_string()) : std::nullopt, e.internal_addr);
        EXPECT_EQ(a->allow_open_mode, e.allow_open_mode);
    }
}

TEST_F(OptionsTest, OpenModeFlagFromEnvironmentUsesFalseyValues) {
    struct Case {
        const char* value;  // nullptr = unset
        bool expected;
    };
    const Case cases[] = {{nullptr, false}, {"", false},    {"0", false},   {"No", false}, {"off", false},
                          {"n", false},     {"F", false},   {"FALSE", false}, {"1", true},  {"TRUE", true},
                          {"yes", true},    {"maybe", true}, {"on", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        Env env;
        if (c.value) env["ZARVEX_ALLOW_OPEN_MODE"] = c.value;
        set_env(env);
        auto got = parse({"control"});
        ASSERT_TRUE(got);
        EXPECT_EQ(std::get<ControlArgs>(*got).allow_open_mode, c.expected);
    }
    set_env({{"ZARVEX_ALLOW_OPEN_MODE", "0"}});
    auto got = parse({"control", "--allow-open-mode"});
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::get<ControlArgs>(*got).allow_open_mode);
}

TEST_F(OptionsTest, OtherSubcommands) {
    set_env({});
    auto easy = parse({"easy-up"});
    ASSERT_TRUE(easy);
    EXPECT_EQ(std::get<EasyUpArgs>(*easy).config, "zarvex.toml");
    EXPECT_FALSE(std::get<EasyUpArgs>(*easy).clickhouse_url);

    set_env({{"ZARVEX_CONFIG", "env.toml"}, {"CLICKHOUSE_URL", "http://ch"}});
    easy = parse({"easy-up"});
    ASSERT_TRUE(easy);
    EXPECT_EQ(std::get<EasyUpArgs>(*easy).config, "env.toml");
    EXPECT_EQ(std::get<EasyUpArgs>(*easy).clickhouse_url, "http://ch");

    set_env({});
    auto init = parse({"init", "--env-file", "prod.env"});
    ASSERT_TRUE(init);
    EXPECT_EQ(std::get<InitArgs>(*init).config, "zarvex.toml");
    EXPECT_EQ(std::get<InitArgs>(*init).env_file, "prod.env");
    EXPECT_FALSE(std::get<InitArgs>(*init).force);
    auto forced = parse({"init", "--force"});
    ASSERT_TRUE(forced);
    EXPECT_TRUE(std::get<InitArgs>(*forced).force);

    auto check = parse({"check"});
    ASSERT_TRUE(check);
    EXPECT_FALSE(std::get<CheckArgs>(*check).config);
    EXPECT_FALSE(std::get<CheckArgs>(*check).strict);
    check = parse({"check", "-c", "z.toml", "--strict"});
    ASSERT_TRUE(check);
    EXPECT_EQ(std::get<CheckArgs>(*check).config, "z.toml");
    EXPECT_TRUE(std::get<CheckArgs>(*check).strict);

    std::string error;
    EXPECT_FALSE(parse({}, &error));  // a subcommand is required
    EXPECT_FALSE(parse({"serve"}, &error));
}

TEST(SocketAddr, ParsesNumericAddressesOnly) {
    struct Case {
        const char* text;
        std::optional<std::string> canonical;
    };
    const Case cases[] = {
        {"127.0.0.1:4002", "127.0.0.1:4002"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::]:4001", "[::]:4001"},
        {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
        {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
        {"localhost:4002", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"127.1:80", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::1]80", std::nullopt},
        {"[127.0.0.1]:80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = SocketAddr::parse(c.text);
        EXPECT_EQ(a ? std::optional(a->to_string()) : std::nullopt, c.canonical);
    }
}

namespace {

// Runs the real executable with `env_prefix` (shell assignments) and returns its output.
std::string run_zarvex(const std::string& env_prefix, const std::string& args) {
    const std::string cmd = env_prefix + " " ZARVEX_BINARY_DIR "/zarvex " + args + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace

TEST_F(OptionsTest, HelpNamesVariablesButNeverShowsTheirValues) {
    const std::string secrets =
        "ZARVEX_ADMIN_TOKEN=s3cret-admin ZARVEX_INTERNAL_TOKEN=s3cret-internal "
        "ZARVEX_REDIS_URL=redis://user:s3cret-redis@127.0.0.1 CLICKHOUSE_URL=http://u:s3cret-ch@127.0.0.1 "
        "ZARVEX_SNAPSHOT_URL=http://s3cret-snap ZARVEX_ADMIN_URL=http://s3cret-adminurl";
    for (const char* args : {"gateway --help", "gateway -h", "control --help", "control -h", "--help"}) {
        SCOPED_TRACE(args);
        const std::string out = run_zarvex(secrets, args);
        EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
        EXPECT_NE(out.find("Usage"), std::string::npos) << out;
    }
    const std::string gateway = run_zarvex(secrets, "gateway --help");
    for (const char* text : {"run the data-plane gateway (openai/anthropic-compatible proxy)", "ZARVEX_ADMIN_TOKEN",
                             "ZARVEX_INTERNAL_TOKEN", "ZARVEX_SNAPSHOT_POLL_SECS", "path to the bootstrap config file",
                             "how often to poll the snapshot endpoint, in seconds"}) {
        EXPECT_NE(gateway.find(text), std::string::npos) << text << "\n" << gateway;
    }
    const std::string control_short = run_zarvex(secrets, "control -h");
    const std::string control_long = run_zarvex(secrets, "control --help");
    for (const auto* out : {&control_short, &control_long}) {
        for (const char* text : {"zarvex control plane", "CLICKHOUSE_URL", "ZARVEX_CONTROL_PORT", "ZARVEX_ALLOW_OPEN_MODE",
                                 "directory holding the built UI (index.html + assets)"}) {
            EXPECT_NE(out->find(text), std::string::npos) << text << "\n" << *out;
        }
    }
    EXPECT_EQ(control_short.find("falsey-value parser"), std::string::npos) << control_short;
    EXPECT_NE(control_long.find("falsey-value parser"), std::string::npos) << control_long;
}

TEST(Cli, WantsLongHelpOnlyForTheLongFlag) {
    const char* a[] = {"zarvex", "control", "--help"};
    const char* b[] = {"zarvex", "control", "-h"};
    const char* c[] = {"zarvex", "control", "--", "--help"};
    EXPECT_TRUE(wants_long_help(3, a));
    EXPECT_FALSE(wants_long_help(3, b));
    EXPECT_FALSE(wants_long_help(4, c));
}
