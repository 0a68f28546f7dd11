// The data-plane routes of the real `zarvex gateway`: the models list, the refusals the
// handlers make themselves, the body limit, and a stored response created through the
// pipeline, then retrieved and deleted at its provider (a scripted one on loopback).

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "core/random.hpp"
#include "integration/gateway_fixture.hpp"
#include "support/scripted_provider.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

// Runs one gateway process per test against a scripted provider that lives in the test process,
// and checks both the HTTP replies and what reached the provider. SetUp picks a directory and a
// port and puts the provider's io_context on its own thread. A test then calls start() with text
// from keyed_config() before it uses call() or metric(). The provider's script is set before the
// request it should answer, and its record of seen requests shows which calls went upstream.
class HandlersRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("zarvex-it-" + zarvex::core::random_hex(8));
        std::filesystem::create_directories(dir_);
        port_ = free_loopback_port();
        // guard_ holds outstanding work, so run() does not return while the provider is idle
        // between requests.
        provider_thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The gateway object goes first, while its provider is still being served. The join must
        // come before the members are destroyed, because destroying a joinable std::thread ends
        // the process.
        gateway_.reset();
        guard_.reset();
        io_.stop();
        provider_thread_.join();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void start(const std::string& config) {
        const auto path = dir_ / "zarvex.toml";
        // The temporary stream is closed at the end of this statement, so the whole file is
        // written before the gateway starts and reads it.
        std::ofstream(path) << config;
        gateway_ = std::make_unique<GatewayProcess>(
            dir_, std::vector<std::string>{"--config", path.string(), "--host", "127.0.0.1", "--port", std::to_string(port_)},
            std::vector<std::pair<std::string, std::string>>{});
        ASSERT_TRUE(eventually([&] { return http_get(port_, "/healthz", 500ms).has_value(); })) << gateway_->log();
    }

    RawReply call(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
                  const std::string& body = {}) {
        return raw_request(port_, method, target, headers, body);
    }
    // An unreachable page and a metric missing from it both give -1.
    double metric(const std::string& name) {
        auto page = http_get(port_, "/metrics");
        return page ? metric_value(page->body, name).value_or(-1) : -1;
    }

    // extra_server lands while the [server] table is still open, so it must hold plain key lines
    // ending in a newline. Placed any later, max_body_bytes would belong to another table.
    std::string keyed_config(const std::string& extra_server = "") {
        return "[server]\nrequire_auth = true\n" + extra_server + "[[virtual_keys]]\nkey = \"sk-it\"\n" +
               "[[providers]]\nname = \"up\"\nkind = \"openai\"\napi_base = \"" + provider_.base() +
               "\"\napi_key = \"up-key\"\n[[routes]]\nmodel = \"gpt-it\"\ntargets = [{ provider = \"up\" }]\n";
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
    ScriptedProvider provider_{io_};
    std::thread provider_thread_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<GatewayProcess> gateway_;
};

}  // namespace

TEST_F(HandlersRun, ModelsListAndTheHandlersOwnRefusals) {
    start(keyed_config("max_body_bytes = 1024\n"));
    const auto models = call("GET", "/v1/models", {"Authorization: Bearer sk-it"});
    EXPECT_EQ(models.status, 200);
    // One route gives two entries: the route's own name, and the same model qualified by its
    // provider, as in up/gpt-it.
    EXPECT_NE(models.body.find(R"({"id":"gpt-it","object":"model","owned_by":"zarvex"})"), std::string::npos)
        << models.body;
    EXPECT_NE(models.body.find(R"({"id":"up/gpt-it","object":"model","owned_by":"up"})"), std::string::npos)
        << models.body;
    EXPECT_EQ(call("GET", "/v1/models").status, 401);

    const auto unknown = call("GET", "/v1/responses/resp_unknown", {"x-api-key: sk-it"});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_NE(unknown.body.find("\"response_not_found\""), std::string::npos) << unknown.body;
    // The id is as unknown as the one that just gave 404, so the 501 does not depend on finding
    // the response.
    EXPECT_EQ(call("POST", "/v1/responses/resp_unknown/compact", {"x-api-key: sk-it"}).status, 501);
    // No key is sent although require_auth is on, yet the answer is 405 and not 401.
    EXPECT_EQ(call("DELETE", "/v1/chat/completions").status, 405);

    const double before = metric("zarvex_requests_total");
    // 2048 bytes against a limit of 1024, again without a key: 413 instead of 401 means the size
    // is refused ahead of authentication. The unchanged counter shows that such a request is not
    // counted.
    const auto large = call("POST", "/v1/chat/completions", {"content-type: application/json"}, std::string(2048, ' '));
    EXPECT_EQ(large.status, 413);
    EXPECT_NE(large.body.find("\"request_too_large\""), std::string::npos) << large.body;
    EXPECT_EQ(metric("zarvex_requests_total"), before);
    EXPECT_TRUE(provider_.seen().empty());
}

TEST_F(HandlersRun, AStoredResponseIsRetrievedAndDeletedAtItsProvider) {
    start(keyed_config());
    ProviderScript created;
    created.pieces = {R"({"id":"resp_it_1","object":"response","status":"completed","model":"gpt-it","output":[]})"};
    provider_.set_script(created);
    const auto create = call("POST", "/v1/responses", {"x-api-key: sk-it", "content-type: application/json"},
                             R"({"model":"gpt-it","input":"hi"})");
    ASSERT_EQ(create.status, 200) << create.body;

    ProviderScript retrieved;
    retrieved.pieces = {R"({"id":"resp_it_1","object":"response"})"};
    retrieved.headers = {{"x-upstream-id", "u-1"}};
    provider_.set_script(retrieved);
    const auto get = call("GET", "/v1/responses/resp_it_1", {"x-api-key: sk-it"});
    EXPECT_EQ(get.status, 200) << get.body;
    EXPECT_EQ(get.body, R"({"id":"resp_it_1","object":"response"})");
    EXPECT_EQ(get.header("x-upstream-id").value_or(""), "u-1");
    EXPECT_EQ(get.header("x-zarvex-provider").value_or(""), "up");
    // An assertion that stops the test, since the next lines index the second entry. Entry 0 is
    // the create and entry 1 the retrieval.
    ASSERT_EQ(provider_.seen().size(), 2u);
    EXPECT_EQ(provider_.seen()[1].method, "GET");
    EXPECT_EQ(provider_.seen()[1].target, "/v1/responses/resp_it_1");

    // The third request the provider sees. The GET after it must get its 404 from the gateway
    // itself, which is why the count stays at 3.
    EXPECT_EQ(call("DELETE", "/v1/responses/resp_it_1", {"x-api-key: sk-it"}).status, 200);
    EXPECT_EQ(call("GET", "/v1/responses/resp_it_1", {"x-api-key: sk-it"}).status, 404);
    EXPECT_EQ(provider_.seen().size(), 3u);
}
