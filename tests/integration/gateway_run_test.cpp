// `zarvex gateway` end to end: boot from a file, probes and metrics, snapshots from a
// scripted control plane, Redis change notices, serving state, and a clean stop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/config/gateway_config.hpp"
#include "core/config/validation.hpp"
#include "core/json/pull_reader.hpp"
#include "gateway/auth/key_digest.hpp"
#include "integration/gateway_fixture.hpp"
#include "support/peers.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

// A valid snapshot whose route table has one route named `model`.
std::string snapshot(std::uint64_t version, const std::string& model) {
    return R"({"version":)" + std::to_string(version) +
           R"(,"problems":[],"config":{"providers":[{"name":"p","kind":"openai","api_base":"https://api.openai.com"}],)"
           R"("routes":[{"model":")" + model + R"(","targets":[{"provider":"p","weight":1}]}]}})";
}
// A snapshot whose route names a provider that does not exist: it fails validation.
std::string invalid_snapshot(std::uint64_t version) {
    return R"({"version":)" + std::to_string(version) +
           R"(,"problems":[],"config":{"routes":[{"model":"bad","targets":[{"provider":"ghost","weight":1}]}]}})";
}

// A listening socket of this test on 127.0.0.1:`port`, with SO_REUSEPORT when `share`; -1
// when it cannot be had.
int listen_on(std::uint16_t port, bool share) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (share) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

class GatewayRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("zarvex-it-" + zarvex::core::random_hex(8));
        std::filesystem::create_directories(dir_);
        port_ = free_loopback_port();
    }
    void TearDown() override {
        gateway_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string write_config(const std::string& text) {
        const auto path = dir_ / "zarvex.toml";
        std::ofstream(path) << text;
        return path.string();
    }

    // Starts the gateway and waits for /healthz on a port that only it listens on (else it
    // starts again on another port).
    void start(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {}) {
        bool up = false;
        for (int attempt = 0; attempt < 3 && !up; ++attempt) {
            if (attempt > 0) port_ = free_loopback_port();
            auto with_port = args;
            with_port.insert(with_port.end(), {"--host", "127.0.0.1", "--port", std::to_string(port_)});
            gateway_ = std::make_unique<GatewayProcess>(dir_, with_port, env);
            up = eventually([&] { return http_get(port_, "/healthz", 500ms).has_value(); }) &&
                 listens_alone(gateway_->pid(), port_);
        }
        ASSERT_TRUE(up) << gateway_->log();
    }

    std::optional<double> metric(const std::string& name, const std::string& path = "/metrics") {
        auto page = http_get(port_, path);
        if (!page || page->status != 200) return std::nullopt;
        return metric_value(page->body, name);
    }
    // SIGINT ends the gateway with status 0 within 5 s.
    void expect_prompt_stop_on_sigint() {
        const auto t0 = std::chrono::steady_clock::now();
        gateway_->signal(SIGINT);
        auto status = gateway_->wait_exit(10s);
        ASSERT_TRUE(status) << gateway_->log();
        EXPECT_EQ(*status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    bool version_is(double v) {
        return eventually([&] { return metric("zarvex_config_version") == v; });
    }

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<GatewayProcess> gateway_;
};

TEST(SnapshotFixtures, ValidateAsIntended) {
    auto config_of = [](const std::string& body) {
        zarvex::core::json::PullReader r(body);
        EXPECT_TRUE(r.begin_object());
        for (;;) {
            auto key = r.next_key();
            if (!key || !*key) break;
            if (**key == "config") return zarvex::core::config::gateway_config_from_json(r).value();
            EXPECT_TRUE(r.skip_value());
        }
        return zarvex::core::config::GatewayConfig{};
    };
    EXPECT_FALSE(zarvex::core::config::validate_config(config_of(snapshot(1, "m"))));
    EXPECT_TRUE(zarvex::core::config::validate_config(config_of(invalid_snapshot(1))));
}

TEST_F(GatewayRun, BootsFromAFileAndAnswersProbesAndMetrics) {
    const auto config = write_config("[server]\nmetrics_path = \"/stats\"\n");
    start({"--config", config});

    auto health = http_get(port_, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok");
    EXPECT_EQ(health->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(health->headers["x-request-id"].size(), 36u);  // a fresh id on every response

    auto ready = http_get(port_, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(ready->body, "ok");

    auto page = http_get(port_, "/stats");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->headers["content-type"], "text/plain; version=0.0.4");
    EXPECT_EQ(metric_value(page->body, "zarvex_config_version"), 0.0);
    EXPECT_NE(page->body.find("# TYPE zarvex_requests_total counter"), std::string::npos);
    EXPECT_EQ(http_get(port_, "/metrics")->status, 404);  // the configured path only

    // Not managed: no watcher, so nothing about config propagation is logged.
    EXPECT_FALSE(gateway_->log_has("config propagation"));
    EXPECT_TRUE(gateway_->log_has("zarvex-gateway listening"));
}

TEST_F(GatewayRun, AnotherListenerOnItsPortIsNoticed) {
    start({"--config", (dir_ / "absent.toml").string()});
    EXPECT_TRUE(listens_alone(gateway_->pid(), port_));
    // A second process's socket on the same port, as SO_REUSEPORT allows.
    const int other = listen_on(port_, true);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(listens_alone(gateway_->pid(), port_));
    ::close(other);
    EXPECT_TRUE(listens_alone(gateway_->pid(), port_));
}

TEST_F(GatewayRun, ABindFailureNamesTheAddress) {
    // The port is held by a listener of this test.
    const int held = listen_on(port_, false);
    ASSERT_GE(held, 0);
    gateway_ = std::make_unique<GatewayProcess>(
        dir_, std::vector<std::string>{"--config", write_config(""), "--host", "127.0.0.1", "--port", std::to_string(port_)},
        std::vector<std::pair<std::string, std::string>>{});
    const auto status = gateway_->wait_exit(10s);
    ::close(held);
    ASSERT_EQ(status, 1) << gateway_->log();
    const std::string line = "Error: Io(IoError { code: " + std::to_string(EADDRINUSE) + ", message: \"cannot bind 127.0.0.1:" +
                             std::to_string(port_) + ": Address already in use\" })\n";
    EXPECT_NE(gateway_->log().find("\n" + line), std::string::npos) << gateway_->log();
    EXPECT_FALSE(gateway_->log_has("zarvex-gateway listening")) << gateway_->log();
}

TEST_F(GatewayRun, AMissingFileStartsWithTheEmptyConfiguration) {
    start({"--config", (dir_ / "absent.toml").string()});
    EXPECT_TRUE(gateway_->log_has("config file not found, starting with empty config"));
    EXPECT_EQ(http_get(port_, "/readyz")->status, 200);
}

TEST_F(GatewayRun, FollowsSnapshotsAndTheServingState) {
    auto script = std::make_shared<ControlScript>();
    script->set(200, snapshot(5, "first"));
    auto cp = std::make_unique<ControlPlane>(script);
    const auto cp_port = cp->port();
    start({"--config", write_config(""), "--snapshot-url", cp->url(), "--snapshot-poll-secs", "1", "--admin-token",
           "admin-t", "--internal-token", "internal-t"},
          {{"ZARVEX_NODE_ID", "  gw-7 "}});
    EXPECT_TRUE(gateway_->log_has("config propagation: interval polling only"));

    // A newer snapshot applies without a restart.
    ASSERT_TRUE(version_is(5)) << gateway_->log();
    EXPECT_TRUE(gateway_->log_has("applied new config snapshot version=5"));
    EXPECT_EQ(metric("zarvex_config_reloads_total"), 1.0);
    auto seen = script->last();
    EXPECT_EQ(seen.authorization, "Bearer internal-t");  // the internal token wins
    EXPECT_EQ(seen.node_id, "gw-7");
    EXPECT_EQ(seen.node_role, "gateway");
    EXPECT_FALSE(seen.node_build.empty());

    // An older and an invalid snapshot are skipped; the poll reports the applied version.
    script->set(200, snapshot(3, "older"));
    const auto polls = script->polls();
    ASSERT_TRUE(eventually([&] { return script->polls() >= polls + 2; }));
    EXPECT_EQ(script->last().target, "/internal/snapshot?version=5");
    script->set(200, invalid_snapshot(9));
    const auto polls2 = script->polls();
    ASSERT_TRUE(eventually([&] { return script->polls() >= polls2 + 2; }));
    EXPECT_EQ(metric("zarvex_config_version"), 5.0);
    EXPECT_EQ(metric("zarvex_config_reloads_total"), 1.0);
    EXPECT_TRUE(gateway_->log_has("config snapshot poll failed")) << gateway_->log();
    EXPECT_TRUE(gateway_->log_has("snapshot v9 failed validation: [\\\"")) << gateway_->log();

    // The serving state follows the reply header, on 304 replies too.
    script->set(304, "", "DRAINING");
    ASSERT_TRUE(eventually([&] { return http_get(port_, "/readyz")->status == 503; }));
    EXPECT_EQ(http_get(port_, "/readyz")->body, "draining");
    EXPECT_EQ(http_get(port_, "/healthz")->status, 200);  // liveness ignores draining
    script->set(304, "", "serving");
    ASSERT_TRUE(eventually([&] { return http_get(port_, "/readyz")->status == 200; }));
    EXPECT_TRUE(gateway_->log_has("control plane changed this node's serving state draining=true"));
    EXPECT_TRUE(gateway_->log_has("control plane changed this node's serving state draining=false"));

    // The control plane restarts on the same port and numbers its snapshots from a larger
    // version: the gateway follows it (a poll caught in the restart may wait out its 10 s
    // reply limit first).
    cp.reset();
    script->set(200, snapshot(1'766'000'000, "after-restart"));
    cp = std::make_unique<ControlPlane>(script, cp_port);
    ASSERT_TRUE(eventually([&] { return metric("zarvex_config_version") == 1'766'000'000.0; }, 25s)) << gateway_->log();
    EXPECT_EQ(metric("zarvex_config_reloads_total"), 2.0);
}

TEST_F(GatewayRun, WakesAtOnceOnAChangeNotice) {
    RedisServer redis;
    auto script = std::make_shared<ControlScript>();
    script->set(304);
    ControlPlane cp(script);
    // A poll interval far longer than the test: only the notice can trigger the next poll.
    start({"--config", write_config(""), "--snapshot-url", cp.url(), "--snapshot-poll-secs", "3600", "--redis-url",
           redis.url()});
    ASSERT_TRUE(eventually([&] { return script->polls() >= 1; }));
    ASSERT_TRUE(eventually([&] { return gateway_->log_has("subscribed to config change notices"); }))
        << gateway_->log();
    EXPECT_TRUE(gateway_->log_has("config propagation: redis pub/sub + interval polling"));

    script->set(200, snapshot(11, "notified"));
    const std::string publish =
        "redis-cli -p " + std::to_string(redis.port()) + " publish zarvex.config 11 > /dev/null";
    ASSERT_EQ(std::system(publish.c_str()), 0);
    ASSERT_TRUE(version_is(11)) << gateway_->log();
    EXPECT_EQ(script->polls(), 2u);
}

// The stop is announced and its end logged; the subscriber's wait, which the stop cancels,
// is not reported as a lost subscription.
TEST_F(GatewayRun, AStopLogsTheDrainAndTheCleanEndOnly) {
    RedisServer redis;
    auto script = std::make_shared<ControlScript>();
    script->set(304);
    ControlPlane cp(script);
    start({"--config", write_config(""), "--snapshot-url", cp.url(), "--snapshot-poll-secs", "3600", "--redis-url",
           redis.url()});
    ASSERT_TRUE(eventually([&] { return gateway_->log_has("subscribed to config change notices"); }))
        << gateway_->log();
    expect_prompt_stop_on_sigint();
    EXPECT_TRUE(gateway_->log_has("received ctrl-c, draining")) << gateway_->log();
    EXPECT_TRUE(gateway_->log_has("zarvex-gateway shut down cleanly")) << gateway_->log();
    EXPECT_FALSE(gateway_->log_has("config change subscription lost")) << gateway_->log();
    EXPECT_FALSE(gateway_->log_has("WARN")) << gateway_->log();
}

TEST_F(GatewayRun, StopsCleanlyOnSigtermWithAPollInFlight) {
    auto script = std::make_shared<ControlScript>();
    script->set(304);
    ControlPlane cp(script);
    start({"--config", write_config(""), "--snapshot-url", cp.url(), "--snapshot-poll-secs", "1"});
    ASSERT_TRUE(eventually([&] { return script->polls() >= 1; }));
    {
        std::lock_guard lock(script->mutex);
        script->delay = 1500ms;  // the next poll stays in flight for a while
    }
    const auto polls = script->polls();
    ASSERT_TRUE(eventually([&] { return script->polls() > polls; }));
    gateway_->signal(SIGTERM);
    auto status = gateway_->wait_exit(10s);
    ASSERT_TRUE(status) << gateway_->log();
    EXPECT_EQ(*status, 0) << gateway_->log();
    EXPECT_TRUE(gateway_->log_has("zarvex-gateway shut down cleanly"));
    EXPECT_FALSE(http_get(port_, "/healthz", 300ms));
}

TEST_F(GatewayRun, ScrapesEngineMetricsAndProbesProviders) {
    // An inference engine on its own thread: its metrics page, and a health page that fails.
    boost::asio::io_context engine_io;
    HttpServer engine(engine_io, [](const Request& r) -> awaitable<Reply> {
        if (r.target() == "/metrics")
            co_return text_reply(200, "vllm:num_requests_waiting{model=\"a\"} 1\nvllm:num_requests_waiting{model=\"b\"} 2\n"
                                      "vllm:gpu_cache_usage_perc 40\n");
        co_return text_reply(503, "warming up");
    });
    auto work = boost::asio::make_work_guard(engine_io);
    std::thread engine_thread([&] { engine_io.run(); });
    const auto config = write_config(
        "[health]\nenabled = true\ninterval_secs = 1\npath = \"/health\"\nconsecutive_failure_threshold = 1\n"
        "[metrics_scrape]\nenabled = true\ninterval_secs = 1\n"
        "[[providers]]\nname = \"engine\"\nkind = \"openai_compatible\"\napi_base = \"" + engine.url("/") + "\"\n");
    start({"--config", config});
    EXPECT_TRUE(gateway_->log_has("active upstream health probing enabled"));
    std::string page;
    EXPECT_TRUE(eventually([&] {
        auto reply = http_get(port_, "/metrics");
        page = reply ? reply->body : "";
        return page.find("zarvex_upstream_queue_depth{provider=\"engine\"} 3") != std::string::npos &&
               metric_value(page, "zarvex_health_down_total") == 1.0;
    })) << page << gateway_->log();
    EXPECT_NE(page.find("zarvex_upstream_kv_cache_utilization{provider=\"engine\"} 0.4"), std::string::npos) << page;
    EXPECT_GE(metric_value(page, "zarvex_metrics_scrapes_total").value_or(0), 1.0);
    // The signal tasks do not hold the process up at the stop.
    expect_prompt_stop_on_sigint();
    work.reset();
    engine_io.stop();
    engine_thread.join();
}

// With Redis, the stores' connections each keep a read waiting: the gateway closes them once
// its connections are gone and the usage queue is written, so it stops at once rather than
// at the end of the shutdown grace, and the last request's spend still lands.
TEST_F(GatewayRun, AGatewayWithRedisStopsPromptlyAndWritesTheLastSpend) {
    RedisServer redis;
    ProviderScript script;
    // 1000 prompt and 1000 completion tokens at 100 and 200 dollars per million: $0.30.
    script.pieces = {R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hi","role":"assistant"}}],)"
                     R"("created":1,"id":"c-1","model":"m","object":"chat.completion",)"
                     R"("usage":{"completion_tokens":1000,"prompt_tokens":1000,"total_tokens":2000}})"};
    ProviderThread provider(script);
    const std::string config =
        "[server]\nkey_pepper = \"pep-run\"\nrequire_auth = true\n"
        "[[providers]]\nname = \"p\"\nkind = \"openai\"\napi_key = \"sk-up\"\napi_base = \"" +
        provider.provider.base() +
        "\"\n[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"p\" }]\n"
        "[[model_prices]]\nmodel = \"m\"\ninput_per_mtok = 100.0\noutput_per_mtok = 200.0\n"
        "[[db_virtual_keys]]\nkey_hash = \"" +
        zarvex::gateway::auth::compute_key_digest("pep-run", "sk-run") +
        "\"\nid = \"k-run\"\norg_id = \"org-run\"\n"
        "[[budgets]]\nscope = \"org\"\nid = \"org-run\"\nlimit_usd = 5.0\nperiod = \"total\"\n"
        "[[rate_limits]]\nscope = \"key\"\nid = \"k-run\"\nrpm = 100\n";
    start({"--config", write_config(config), "--redis-url", redis.url()});
    const RawReply reply = raw_request(port_, "POST", "/v1/chat/completions",
                                       {"Content-Type: application/json", "Authorization: Bearer sk-run"},
                                       R"({"model":"m","messages":[{"role":"user","content":"hello"}]})");
    ASSERT_EQ(reply.status, 200) << reply.body << gateway_->log();
    expect_prompt_stop_on_sigint();
    EXPECT_TRUE(gateway_->log_has("zarvex-gateway shut down cleanly"));
    EXPECT_NEAR(std::stod("0" + redis.get("zarvex:budget:org:org-run:all")), 0.30, 1e-9) << gateway_->log();
}

TEST_F(GatewayRun, SigintStopsAnIdleGatewayPromptly) {
    start({"--config", write_config("")});
    expect_prompt_stop_on_sigint();
}

}  // namespace
