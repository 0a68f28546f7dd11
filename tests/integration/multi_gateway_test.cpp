// Three `zarvex gateway` processes managed by one `zarvex control` and sharing one
// redis-server: a per-minute rate limit and a spend budget hold across the nodes, and a
// changed configuration reaches every node through the control plane's change notice.

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <thread>

#include "control/control_fixture.hpp"
#include "core/json/access.hpp"
#include "gateway/auth/key_digest.hpp"
#include "integration/gateway_fixture.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

constexpr int kNodes = 3;
constexpr int kRpm = 5;
constexpr const char* kPepper = "pep-multi";
// 1000 prompt and 1000 completion tokens at 100 and 200 dollars per million: $0.30 a call,
// past the $0.25 budget after one call.
constexpr const char* kChatAnswer =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hi","role":"assistant"}}],"created":1,)"
    R"("id":"chatcmpl-1","model":"m","object":"chat.completion",)"
    R"("usage":{"completion_tokens":1000,"prompt_tokens":1000,"total_tokens":2000}})";
// Far longer than any case: after the first snapshot only a change notice makes a node poll.
constexpr const char* kPollSecs = "3600";
// The notice is delivered at once; this is room for a loaded machine, not a speed goal.
constexpr auto kNoticeBound = 15s;

ProviderScript chat_script() {
    ProviderScript s;
    s.pieces = {kChatAnswer};
    return s;
}

std::string key_record(const std::string& key, const std::string& id, const std::string& org = "") {
    std::string out = "[[db_virtual_keys]]\nkey_hash = \"" + zarvex::gateway::auth::compute_key_digest(kPepper, key) +
                      "\"\nid = \"" + id + "\"\n";
    if (!org.empty()) out += "org_id = \"" + org + "\"\n";
    return out;
}

// One provider, route `m` priced per token, three keys: one rate-limited, one whose
// organisation has a budget, one without limits; `extra` is appended.
std::string control_config(const std::string& provider_base, const std::string& extra = "") {
    return std::string("[server]\nkey_pepper = \"") + kPepper + "\"\nrequire_auth = true\n" +
           "[[providers]]\nname = \"p\"\nkind = \"openai\"\napi_key = \"sk-up\"\napi_base = \"" + provider_base + "\"\n" +
           "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"p\" }]\n" +
           "[[model_prices]]\nmodel = \"m\"\ninput_per_mtok = 100.0\noutput_per_mtok = 200.0\n" +
           key_record("sk-limited", "k-limited") + key_record("sk-budget", "k-budget", "org-budget") +
           key_record("sk-open", "k-open") +
           "[[rate_limits]]\nscope = \"key\"\nid = \"k-limited\"\nrpm = " + std::to_string(kRpm) + "\n" +
           "[[budgets]]\nscope = \"org\"\nid = \"org-budget\"\nlimit_usd = 0.25\nperiod = \"total\"\n" + extra;
}

std::string chat_body(const std::string& model) {
    return R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hello"}]})";
}

class MultiGateway : public ::testing::Test {
protected:
    void SetUp() override {
        cport_ = free_loopback_port();
        config_path_ = dir_.write("control.toml", control_config(provider_.provider.base()));
        start_control();
        ASSERT_TRUE(eventually([&] { return raw_request(cport_, "GET", "/healthz").status == 200; }))
            << control_->log();
        const std::uint64_t version = snapshot_version();
        ASSERT_GT(version, 0u) << control_->log();

        const std::string empty = dir_.write("gateway.toml", "");
        for (int i = 0; i < kNodes; ++i) {
            ports_[i] = free_loopback_port();
            nodes_[i] = std::make_unique<GatewayProcess>(
                dir_.path,
                std::vector<std::string>{"--config", empty, "--host", "127.0.0.1", "--port", std::to_string(ports_[i]),
                                         "--snapshot-url", snapshot_url(), "--snapshot-poll-secs", kPollSecs,
                                         "--redis-url", redis_.url(), "--internal-token", "int-t"},
                std::vector<std::pair<std::string, std::string>>{{"ZARVEX_NODE_ID", "gw-" + std::to_string(i)}});
        }
        for (int i = 0; i < kNodes; ++i) {
            ASSERT_TRUE(eventually([&] { return config_version(i) == static_cast<double>(version); }, 15s))
                << nodes_[i]->log();
            // A first subscription that fails is tried again 5 s later.
            ASSERT_TRUE(eventually([&] { return nodes_[i]->log_has("subscribed to config change notices"); }, 20s))
                << nodes_[i]->log();
        }
    }

    void start_control() {
        control_ = std::make_unique<ZarvexProcess>(
            dir_.path,
            std::vector<std::string>{"control", "--host", "127.0.0.1", "--port", std::to_string(cport_), "--config",
                                     config_path_, "--ui-dir", (dir_.path / "no-ui").string(), "--redis-url",
                                     redis_.url()},
            std::vector<std::pair<std::string, std::string>>{{"ZARVEX_ADMIN_TOKEN", "adm-t"},
                                                             {"ZARVEX_INTERNAL_TOKEN", "int-t"}});
    }

    std::string snapshot_url() const {
        return "http://127.0.0.1:" + std::to_string(cport_) + "/internal/snapshot";
    }
    std::uint64_t snapshot_version() const {
        auto r = raw_request(cport_, "GET", "/internal/snapshot", {"Authorization: Bearer int-t"});
        if (r.status != 200) return 0;
        return zarvex::core::json::Value::parse(r.body)["version"].get<std::uint64_t>();
    }
    std::optional<double> config_version(int node) const {
        auto page = http_get(ports_[node], "/metrics");
        if (!page || page->status != 200) return std::nullopt;
        return metric_value(page->body, "zarvex_config_version");
    }
    RawReply chat(int node, const std::string& key, const std::string& model = "m") const {
        return raw_request(ports_[node], "POST", "/v1/chat/completions",
                           {"Content-Type: application/json", "Authorization: Bearer " + key}, chat_body(model));
    }
    std::string logs() const {
        std::string out = "--- control\n" + control_->log();
        for (int i = 0; i < kNodes; ++i) out += "--- gw-" + std::to_string(i) + "\n" + nodes_[i]->log();
        return out;
    }

    ScratchDir dir_;
    ProviderThread provider_{chat_script()};
    RedisServer redis_;
    std::uint16_t cport_ = 0;
    std::string config_path_;
    std::unique_ptr<ZarvexProcess> control_;
    std::array<std::uint16_t, kNodes> ports_{};
    std::array<std::unique_ptr<GatewayProcess>, kNodes> nodes_;
};

TEST_F(MultiGateway, APerMinuteRateLimitHoldsAcrossTheNodes) {
    // The window weighs the previous minute's count, which a run across a minute boundary
    // would bring in; start early in a minute.
    while (std::time(nullptr) % 60 > 45) std::this_thread::sleep_for(200ms);
    const std::string refusal =
        R"({"error":{"code":"rate_limit_exceeded","message":"rpm rate limit exceeded for Key 'k-limited' (limit )" +
        std::to_string(kRpm) + R"x(/min)","param":null,"type":"rate_limit_error"}})x";
    std::array<int, kNodes> admitted{}, refused{};
    for (int i = 0; i < kNodes * kRpm; ++i) {
        const int node = i % kNodes;
        const RawReply r = chat(node, "sk-limited");
        if (r.status == 200) {
            ++admitted[node];
            continue;
        }
        ++refused[node];
        EXPECT_EQ(r.status, 429) << "request " << i << " on gw-" << node << ": " << r.body;
        EXPECT_EQ(r.body, refusal) << "request " << i << " on gw-" << node;
        const int retry_after = std::stoi(r.header("retry-after").value_or("0"));
        EXPECT_GE(retry_after, 1);
        EXPECT_LE(retry_after, 60);
    }
    EXPECT_EQ(admitted[0] + admitted[1] + admitted[2], kRpm) << logs();
    for (int node = 0; node < kNodes; ++node) {
        // Round robin: the admitted ones came through every node, and every node refused.
        EXPECT_GE(admitted[node], 1) << "gw-" << node;
        EXPECT_GE(refused[node], 1) << "gw-" << node;
    }
    EXPECT_EQ(provider_.provider.seen().size(), static_cast<std::size_t>(kRpm));
}

TEST_F(MultiGateway, ASpendBudgetReachedThroughOneNodeRefusesOnTheOthers) {
    const RawReply first = chat(0, "sk-budget");
    ASSERT_EQ(first.status, 200) << first.body << logs();
    // The spend lands after the body has been delivered, through the node's usage recorder.
    const std::string key = "zarvex:budget:org:org-budget:all";
    ASSERT_TRUE(eventually([&] {
        const std::string spend = redis_.get(key);
        return !spend.empty() && std::stod(spend) >= 0.25;
    })) << "spend " << redis_.get(key) << "\n" << logs();
    EXPECT_NEAR(std::stod(redis_.get(key)), 0.30, 1e-9);

    const std::string refusal =
        R"x({"error":{"code":"insufficient_quota","message":"budget exceeded for Org 'org-budget' (limit $0.25)",)x"
        R"("param":null,"type":"insufficient_quota"}})";
    for (int node : {1, 2, 0}) {
        const RawReply r = chat(node, "sk-budget");
        EXPECT_EQ(r.status, 402) << "gw-" << node << ": " << r.body;
        EXPECT_EQ(r.body, refusal) << "gw-" << node;
    }
    EXPECT_EQ(provider_.provider.seen().size(), 1u);
    // Another key of no budgeted organisation still passes on the other nodes.
    EXPECT_EQ(chat(1, "sk-open").status, 200);
}

TEST_F(MultiGateway, AChangedConfigurationReachesEveryNodeThroughTheChangeNotice) {
    const std::string unknown =
        R"({"error":{"code":"model_not_found","message":"no route for model 'm2'","param":"model","type":"not_found_error"}})";
    for (int node = 0; node < kNodes; ++node) {
        const RawReply r = chat(node, "sk-open", "m2");
        EXPECT_EQ(r.status, 404) << "gw-" << node;
        EXPECT_EQ(r.body, unknown) << "gw-" << node;
    }
    const std::uint64_t before = snapshot_version();

    // The operator adds a route and restarts the control plane; the new store's version is
    // announced on the change channel, and the nodes, whose next poll is an hour away, fetch it.
    control_->signal(SIGTERM);
    ASSERT_TRUE(control_->wait_exit(10s)) << control_->log();
    dir_.write("control.toml",
               control_config(provider_.provider.base(), "[[routes]]\nmodel = \"m2\"\ntargets = [{ provider = \"p\" }]\n"));
    start_control();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return raw_request(cport_, "GET", "/healthz").status == 200; })) << control_->log();
    const std::uint64_t after = snapshot_version();
    ASSERT_GT(after, before);

    for (int node = 0; node < kNodes; ++node) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            kNoticeBound - (std::chrono::steady_clock::now() - started));
        EXPECT_TRUE(eventually([&] { return chat(node, "sk-open", "m2").status == 200; }, std::max(left, 0ms)))
            << "the new route never reached gw-" << node << " within the bound\n" << logs();
        EXPECT_EQ(config_version(node), static_cast<double>(after)) << "gw-" << node;
        EXPECT_TRUE(nodes_[node]->log_has("applied new config snapshot version=" + std::to_string(after)))
            << nodes_[node]->log();
    }
}

}  // namespace
