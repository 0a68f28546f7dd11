// `zarvex control` and `zarvex easy-up` as real processes: start-up refusals, a gateway that
// follows a control plane across a restart with a changed configuration, and easy-up
// serving both planes (in a network namespace of its own, since it binds fixed ports).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>

#include <thread>

#include "control/control_fixture.hpp"
#include "integration/gateway_fixture.hpp"
#include "support/zarvex_process.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

// Runs `fn` on a thread that has joined the network namespace of process `pid`.
template <class Fn>
void in_network_of(pid_t pid, Fn fn) {
    // setns moves only the calling thread, so a thread made for this one call enters the other
    // namespace and the test's own threads stay where they are. Capturing by reference is fine
    // because the join below comes before the return.
    std::thread t([&] {
        // The path exists only while process `pid` does, so the caller must keep that process
        // running until this returns.
        const std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
        int fd = ::open(ns.c_str(), O_RDONLY);
        // A failed ASSERT here leaves only the lambda: `fn` does not run and the caller goes on
        // after the join. Callers therefore need results whose initial values count as failure.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        // A socket belongs to the namespace of the thread that creates it, so `fn` must open its
        // connections on this thread, not on further ones made earlier.
        fn();
    });
    t.join();
}

class ControlRun : public ::testing::Test {
protected:
    // As a fixture member it outlives the processes a test body holds as locals, so their folder
    // is still there when they are stopped.
    ScratchDir dir_;
};

// The version the control plane serves now, or 0 for any reply but 200. The callers demand more
// than 1, or more than an earlier version, so a refused or failed request cannot pass as a
// version.
std::uint64_t snapshot_version(std::uint16_t port, const std::string& token) {
    auto r = raw_request(port, "GET", "/internal/snapshot", {"Authorization: Bearer " + token});
    if (r.status != 200) return 0;
    return zarvex::core::json::Value::parse(r.body)["version"].get<std::uint64_t>();
}

// Besides the plain open bind, the cases pin that a token of blanks counts as no token, that the
// internal address is checked like the main one, that "off" in the environment does not allow open
// mode, and that a host name such as localhost is not resolved.
TEST_F(ControlRun, StartUpRefusalsEndTheProcessWithTheirError) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string error;  // the start of the "Error: " line
    };
    // The file is valid TOML with a string where the port number belongs, so it is the type of the
    // value that is refused.
    dir_.write("bad.toml", "[server]\nport = \"high\"\n");
    // The refusal shows its own text; other errors their debug form.
    const Case cases[] = {
        {{"--host", "0.0.0.0"}, {},
         "Error: refusing to start: no ZARVEX_ADMIN_TOKEN is set, so the management API and /internal/snapshot would "
         "accept every request as superadmin — and 0.0.0.0:4001 is not a loopback address, so that is reachable from "
         "off this machine. Set ZARVEX_ADMIN_TOKEN to close it, bind to 127.0.0.1 for local development, or pass "
         "--allow-open-mode (ZARVEX_ALLOW_OPEN_MODE=1) if an unauthenticated control plane on this interface is "
         "genuinely what you want\n"},
        {{"--host", "0.0.0.0", "--admin-token", "   "}, {}, "Error: refusing to start: "},
        {{"--internal-addr", "0.0.0.0:4002"}, {},
         "Error: refusing to start: no ZARVEX_ADMIN_TOKEN is set, so the management API and "
         "/internal/snapshot would accept every request as superadmin — and 0.0.0.0:4002 is not"},
        {{}, {{"ZARVEX_CONTROL_HOST", "0.0.0.0"}, {"ZARVEX_ALLOW_OPEN_MODE", "off"}}, "Error: refusing to start: "},
        {{"--host", "::1"}, {}, "Error: Config(\"invalid socket address syntax\")"},
        {{"--host", "localhost"}, {}, "Error: Config(\"invalid socket address syntax\")"},
        {{"--config", (dir_.path / "bad.toml").string()}, {}, "Error: Toml("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Each case stops before binding, so the default port is never taken.
        std::vector<std::string> args = {"control"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ZarvexProcess p(dir_.path, args, c.env);
        // A process still running after 10 s gives no status, which is unequal to 1 and fails here
        // too.
        ASSERT_EQ(p.wait_exit(10s), 1) << p.log();
        // The added newline lets the search below demand the start of a line even when the error
        // is the first line of the log.
        const std::string log = "\n" + p.log();
        EXPECT_NE(log.find("\n" + c.error), std::string::npos) << log;
        // Only the open-mode refusals are checked for this: they must come before the control
        // plane announces that it listens.
        if (c.error.find("refusing") != std::string::npos) {
            EXPECT_EQ(log.find("zarvex-control listening"), std::string::npos);
        }
    }
}

TEST_F(ControlRun, AGatewayFollowsTheControlPlaneAcrossARestartWithANewConfiguration) {
    const auto cport = free_loopback_port();
    const auto gport = free_loopback_port();
    // The path stays the same for both starts, so the same arguments serve the restart and only
    // the file's content differs.
    const std::string config = dir_.write("control.toml", servable_config("first"));
    const std::vector<std::string> control_args = {"control", "--host", "127.0.0.1", "--port", std::to_string(cport),
                                                   "--config", config, "--ui-dir", (dir_.path / "no-ui").string()};
    // With two tokens set, the snapshot opens to the internal one alone: int-t reads it below,
    // while adm-t gets 401.
    const std::vector<std::pair<std::string, std::string>> control_env = {{"ZARVEX_ADMIN_TOKEN", "adm-t"},
                                                                          {"ZARVEX_INTERNAL_TOKEN", "int-t"}};
    auto control = std::make_unique<ZarvexProcess>(dir_.path, control_args, control_env);
    ASSERT_TRUE(eventually([&] { return raw_request(cport, "GET", "/healthz").status == 200; })) << control->log();
    EXPECT_NE(control->log().find("zarvex-control listening addr=127.0.0.1:" + std::to_string(cport)), std::string::npos);
    const std::uint64_t v1 = snapshot_version(cport, "int-t");
    ASSERT_GT(v1, 1u);
    EXPECT_EQ(raw_request(cport, "GET", "/internal/snapshot", {"Authorization: Bearer adm-t"}).status, 401);

    // Its own file is empty, so what it serves comes from the snapshots. The URL is fixed at the
    // start, which is why the restarted control plane must come back on `cport`.
    ZarvexProcess gateway(dir_.path,
                          {"gateway", "--config", dir_.write("gateway.toml", ""), "--host", "127.0.0.1", "--port",
                           std::to_string(gport), "--snapshot-url",
                           "http://127.0.0.1:" + std::to_string(cport) + "/internal/snapshot", "--snapshot-poll-secs",
                           "1", "--admin-token", "adm-t", "--internal-token", "int-t"});
    // No page, or no such metric on it, gives an empty optional. That equals no version, so the
    // waits below simply poll again.
    auto gateway_version = [&]() -> std::optional<double> {
        auto page = http_get(gport, "/metrics");
        if (!page || page->status != 200) return std::nullopt;
        return metric_value(page->body, "zarvex_config_version");
    };
    ASSERT_TRUE(eventually([&] { return gateway_version() == static_cast<double>(v1); }, 15s)) << gateway.log();

    // A restart with a changed file: the new store numbers from a later start time, so the
    // gateway takes the new configuration.
    control->signal(SIGTERM);
    // The old process must be gone before the new one binds the same port. Any exit status passes;
    // only the end matters.
    ASSERT_TRUE(control->wait_exit(10s));
    // Written while no control plane runs, so the new content can reach the gateway only through
    // the restart.
    dir_.write("control.toml", servable_config("second"));
    control = std::make_unique<ZarvexProcess>(dir_.path, control_args, control_env);
    ASSERT_TRUE(eventually([&] { return raw_request(cport, "GET", "/healthz").status == 200; })) << control->log();
    const std::uint64_t v2 = snapshot_version(cport, "int-t");
    // The gateway skips a snapshot older than the one it applied, so without a larger number it
    // would stay on the first configuration.
    ASSERT_GT(v2, v1);
    // Longer than the first wait, as a poll caught in the restart can use up its 10 s reply limit
    // before the next one starts.
    ASSERT_TRUE(eventually([&] { return gateway_version() == static_cast<double>(v2); }, 25s)) << gateway.log();
    EXPECT_NE(gateway.log().find("applied new config snapshot version=" + std::to_string(v2)), std::string::npos)
        << gateway.log();
}

TEST_F(ControlRun, ARedisThatCannotBeReachedOnlyCostsTheChangeNotice) {
    const auto cport = free_loopback_port();
    const auto dead_redis = free_loopback_port();  // nothing listens there
    ZarvexProcess control(dir_.path,
                          {"control", "--host", "127.0.0.1", "--port", std::to_string(cport), "--config",
                           dir_.write("control.toml", servable_config("m")), "--ui-dir", (dir_.path / "no-ui").string(),
                           "--redis-url", "redis://:hunter2@127.0.0.1:" + std::to_string(dead_redis) + "/0"},
                          {{"ZARVEX_ADMIN_TOKEN", "adm-t"}});
    // This line shows that a publish was tried and failed, so the checks after it see the control
    // plane working in spite of that.
    ASSERT_TRUE(eventually([&] { return control.log_has("config bump not published"); })) << control.log();
    EXPECT_EQ(raw_request(cport, "GET", "/healthz").status, 200);
    // No internal token is set here, and then the admin token opens the snapshot.
    EXPECT_GT(snapshot_version(cport, "adm-t"), 1u);
    const std::string log = control.log();
    EXPECT_NE(log.find("publishing config bumps to redis url=redis://:***@127.0.0.1:"), std::string::npos) << log;
    // The log was copied after the failed publish, so this covers the failure report as well as
    // the masked start-up line.
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

TEST_F(ControlRun, EasyUpServesBothPlanesFromTheWrittenExample) {
    ZarvexProcess::Options in_namespace;
    in_namespace.own_network = true;
    // The configuration path is relative, so the process must run in `dir_` for the example to be
    // written there.
    in_namespace.in_dir = true;
    ZarvexProcess up(dir_.path, {"easy-up", "--config", "zarvex.toml"}, {}, in_namespace);
    if (!up.started()) GTEST_SKIP() << "no network namespace can be made here";
    // These initial values stand for failure if the thread cannot join the namespace, and the
    // asserts after the call then end the test.
    bool gateway_up = false, control_up = false;
    RawReply ping, completion, dashboard;
    in_network_of(up.pid(), [&] {
        gateway_up = eventually([&] { return raw_request(4000, "GET", "/healthz").status == 200; }, 15s);
        // Both planes start in one process, so the control plane has already had the gateway's
        // wait to come up and needs less time of its own.
        control_up = eventually([&] { return raw_request(4001, "GET", "/healthz").status == 200; }, 5s);
        ping = raw_request(4001, "GET", "/api/v1/ping");
        dashboard = raw_request(4001, "GET", "/");
        completion = raw_request(4000, "POST", "/v1/chat/completions", {"Content-Type: application/json"},
                                 R"({"model":"fake-llm","messages":[{"role":"user","content":"hello"}]})");
    });
    ASSERT_TRUE(gateway_up) << up.log();
    ASSERT_TRUE(control_up) << up.log();
    EXPECT_EQ(ping.body, R"({"pong":true})");
    EXPECT_EQ(dashboard.status, 404);  // no dashboard files beside the example
    // The built-in model answers the chat call.
    EXPECT_EQ(completion.status, 200) << completion.body;
    EXPECT_NE(completion.body.find(R"("object":"chat.completion")"), std::string::npos) << completion.body;
    // The test wrote no such file, so its presence shows that easy-up made it.
    EXPECT_TRUE(std::filesystem::exists(dir_.path / "zarvex.toml"));
    const std::string log = up.log();
    EXPECT_NE(log.find("zarvex easy-up: the gateway and the control plane in one process"), std::string::npos) << log;
    EXPECT_NE(log.find("zarvex-control listening addr=127.0.0.1:4001"), std::string::npos) << log;
    EXPECT_NE(log.find("zarvex-gateway listening"), std::string::npos) << log;

    up.signal(SIGTERM);
    EXPECT_EQ(up.wait_exit(15s), 0) << up.log();
}

}  // namespace
