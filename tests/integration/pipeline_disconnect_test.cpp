// A client that goes away, mid-stream or while the provider is still thinking, through the
// real `zarvex gateway`: the in-flight count returns to zero, the disconnect is counted, and
// the request-log row reaches ClickHouse (a scripted one on loopback) exactly once, with
// status 499 and "client disconnected".

#include "integration/pipeline_fixture.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

std::string chat_chunk(const std::string& text) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text +
           "\"},\"index\":0}],\"created\":1,\"id\":\"c1\",\"model\":\"gpt\",\"object\":\"chat.completion.chunk\"}\n\n";
}

// Sends `body` to `path`, reads until `until` has arrived (or `wait` has passed), then closes
// the connection; what arrived before the close.
std::string post_then_leave(std::uint16_t port, const std::string& path, const std::string& body,
                            const std::string& until, std::chrono::milliseconds wait) {
    const int fd = loopback_socket(port, 100ms);
    if (fd < 0) return {};
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end && (until.empty() || got.find(until) == std::string::npos)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

class PipelineDisconnect : public ::testing::Test {
protected:
    // Provider 0 answers; provider 1 is the request log's ClickHouse.
    PipelineDisconnect() : hosts_(2) {
        hosts_.script(1, whole(200, ""));
        gateway_ = std::make_unique<RunningGateway>(
            provider_toml("p", "openai", hosts_.base(0)) +
            "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"p\" }]\n"
            "[logging]\nclickhouse_url = \"" + hosts_.base(1) + "\"\nflush_ms = 20\n");
    }
    void SetUp() override { ASSERT_TRUE(gateway_->up()) << gateway_->log(); }

    std::vector<nlohmann::json> rows() { return logged_rows(hosts_.seen(1)); }

    // Waits until one row is logged, then long enough for a second one to show.
    nlohmann::json the_only_row(std::chrono::milliseconds settle) {
        EXPECT_TRUE(eventually([&] { return !rows().empty(); })) << gateway_->log();
        std::this_thread::sleep_for(settle);
        const auto all = rows();
        EXPECT_EQ(all.size(), 1u) << nlohmann::json(all).dump();
        return all.empty() ? nlohmann::json::object() : all.front();
    }

    ProviderHost hosts_;
    std::unique_ptr<RunningGateway> gateway_;
};

TEST_F(PipelineDisconnect, AClientLeavingMidStreamIsLoggedOnceAs499AndFreesItsSlot) {
    std::vector<std::string> events;
    for (int i = 0; i < 12; ++i) events.push_back(chat_chunk("w" + std::to_string(i)));
    events.push_back("data: [DONE]\n\n");
    hosts_.script(0, event_stream(events, 150ms));

    const std::string got = post_then_leave(gateway_->port(), "/v1/chat/completions",
                                            R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                                            "\"w0\"", 5s);
    ASSERT_NE(got.find("\"w0\""), std::string::npos) << got;
    EXPECT_EQ(got.find("[DONE]"), std::string::npos) << "the client left before the end";

    // The provider's stream outlives the client by more than a second: a second row would show.
    const nlohmann::json row = the_only_row(2500ms);
    EXPECT_EQ(row.value("status", 0), 499) << row.dump();
    EXPECT_EQ(row.value("error", ""), "client disconnected") << row.dump();
    EXPECT_EQ(row.value("model", ""), "m");
    EXPECT_EQ(row.value("provider", ""), "p");
    EXPECT_TRUE(eventually([&] { return gateway_->metric("zarvex_inflight_requests") == 0; }));
    EXPECT_EQ(gateway_->metric("zarvex_client_disconnects_total"), 1);
}

TEST_F(PipelineDisconnect, AClientLeavingBeforeTheProviderAnswersIsLoggedOnceAs499) {
    ProviderScript slow = whole(200, R"({"choices":[],"object":"chat.completion"})");
    slow.head_delay = 5s;
    hosts_.script(0, slow);

    const std::string got = post_then_leave(gateway_->port(), "/v1/chat/completions",
                                            R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", "", 500ms);
    EXPECT_EQ(got, "");
    ASSERT_TRUE(eventually([&] { return hosts_.seen(0).size() == 1; }));

    // The gateway notices the vanished client within a few seconds, before the provider
    // answers; the late answer adds nothing.
    const nlohmann::json row = the_only_row(5s);
    EXPECT_EQ(row.value("status", 0), 499) << row.dump();
    EXPECT_EQ(row.value("error", ""), "client disconnected") << row.dump();
    EXPECT_EQ(row.value("model", ""), "m") << row.dump();
    EXPECT_TRUE(eventually([&] { return gateway_->metric("zarvex_inflight_requests") == 0; }));
    EXPECT_EQ(gateway_->metric("zarvex_client_disconnects_total"), 1);
    // The client's departure is no failure of the target.
    EXPECT_EQ(gateway_->metric("zarvex_upstream_errors_total"), 0);
    EXPECT_EQ(gateway_->metric("zarvex_cooldowns_tripped_total"), 0);
}

TEST_F(PipelineDisconnect, AnAnsweredRequestIsLoggedOnceWithItsStatus) {
    hosts_.script(0, whole(200, kChatAnswer));
    const RawReply r = gateway_->post("/v1/chat/completions", R"({"model":"m","messages":[]})");
    ASSERT_EQ(r.status, 200) << r.body;
    const nlohmann::json row = the_only_row(300ms);
    EXPECT_EQ(row.value("status", 0), 200) << row.dump();
    EXPECT_EQ(row.value("total_tokens", 0), 4) << row.dump();
    EXPECT_EQ(row.value("request_id", ""), r.header("x-request-id").value_or("?"));
    EXPECT_EQ(gateway_->metric("zarvex_client_disconnects_total"), 0);
}

}  // namespace
