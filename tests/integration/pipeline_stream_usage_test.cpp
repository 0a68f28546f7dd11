// The usage of a streamed answer through the real `zarvex gateway`, from a scripted provider
// that streams as OpenAI's API does: the usage chunk only when the request asks for it. The
// gateway asks for it, so a translated stream carries the real counts and every stream is
// charged with them (observed on the request-log row a scripted ClickHouse receives); a chat
// client that did not ask for the chunk does not get it, one that asked gets the provider's
// stream as it came.

#include "integration/pipeline_fixture.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

class PipelineStreamUsage : public ::testing::Test {
protected:
    // Provider 0 streams (as an openai and as an ollama provider); provider 1 is the request
    // log's ClickHouse.
    PipelineStreamUsage() : hosts_(2) {
        hosts_.respond(0, [](const SeenRequest& req) {
            return event_stream(openai_stream_pieces(asks_stream_usage(req)), 2ms);
        });
        hosts_.script(1, whole(200, ""));
        gateway_ = std::make_unique<RunningGateway>(
            provider_toml("oai", "openai", hosts_.base(0)) + provider_toml("oll", "ollama", hosts_.base(0)) +
            "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"oai\" }]\n"
            "[[routes]]\nmodel = \"o\"\ntargets = [{ provider = \"oll\" }]\n"
            "[logging]\nclickhouse_url = \"" + hosts_.base(1) + "\"\nflush_ms = 20\n");
    }
    void SetUp() override { ASSERT_TRUE(gateway_->up()) << gateway_->log(); }

    // Posts, then waits for the request's row: the provider's request and the row's counts.
    struct Served {
        RawReply reply;
        SeenRequest upstream;
        nlohmann::json row;
    };
    Served serve(const std::string& path, const std::string& body) {
        const std::size_t rows_before = logged_rows(hosts_.seen(1)).size();
        hosts_.clear(0);
        Served s;
        s.reply = gateway_->post(path, body);
        const auto seen = hosts_.seen(0);
        EXPECT_EQ(seen.size(), 1u);
        if (!seen.empty()) s.upstream = seen[0];
        EXPECT_TRUE(eventually([&] { return logged_rows(hosts_.seen(1)).size() > rows_before; })) << gateway_->log();
        const auto rows = logged_rows(hosts_.seen(1));
        if (rows.size() > rows_before) s.row = rows.back();
        return s;
    }

    ProviderHost hosts_;
    std::unique_ptr<RunningGateway> gateway_;
};

void expect_counted(const nlohmann::json& row) {
    EXPECT_EQ(row.value("status", 0), 200) << row.dump();
    EXPECT_EQ(row.value("prompt_tokens", 0), 7) << row.dump();
    EXPECT_EQ(row.value("completion_tokens", 0), 3) << row.dump();
    EXPECT_EQ(row.value("total_tokens", 0), 10) << row.dump();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(PipelineStreamUsage, ATranslatedStreamCarriesAndChargesTheRealCounts) {
    // An Anthropic client: the usage chunk becomes a usage-only message_delta after the finish.
    const Served messages = serve("/v1/messages",
                                  R"({"model":"m","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(messages.reply.status, 200) << messages.reply.body;
    EXPECT_TRUE(asks_stream_usage(messages.upstream)) << messages.upstream.body;
    EXPECT_NE(messages.reply.body.find(
                  "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},"
                  "\"type\":\"message_delta\",\"usage\":{\"input_tokens\":7,\"output_tokens\":3}}\n\n"
                  "event: message_stop\n"),
              std::string::npos)
        << messages.reply.body;
    // The chunks' null usage adds no event: the finish's delta and the usage's, nothing else.
    EXPECT_EQ(count_of(messages.reply.body, "event: message_delta"), 2u) << messages.reply.body;
    expect_counted(messages.row);

    // A Responses client of a chat provider: the counts in response.completed.
    const Served responses = serve("/v1/responses", R"({"model":"o","stream":true,"input":"hi"})");
    ASSERT_EQ(responses.reply.status, 200) << responses.reply.body;
    EXPECT_TRUE(asks_stream_usage(responses.upstream)) << responses.upstream.body;
    EXPECT_NE(responses.reply.body.find("\"usage\":{\"input_tokens\":7,\"output_tokens\":3,\"total_tokens\":10}},"
                                        "\"type\":\"response.completed\"}"),
              std::string::npos)
        << responses.reply.body;
    expect_counted(responses.row);
}

TEST_F(PipelineStreamUsage, AChatClientSeesTheUsageChunkOnlyWhenItAskedAndIsChargedEitherWay) {
    const std::vector<std::string> asked = openai_stream_pieces(true);
    std::vector<std::string> unasked = asked;
    unasked.erase(unasked.end() - 2);  // the usage chunk, before "[DONE]"
    const std::string turns = R"("messages":[{"role":"user","content":"hi"}]})";
    struct Case {
        std::string body;
        std::string seen;      // what the client receives
        std::string upstream;  // the body the provider receives
    };
    const std::string plain = R"({"model":"m","stream":true,)" + turns;
    const std::string unwanted =
        R"({"model":"m","stream":true,"stream_options":{"include_usage":false,"include_obfuscation":false},)" + turns;
    const std::string wanted = R"({"model":"m","stream":true,"stream_options":{"include_usage":true},)" + turns;
    const std::string spaced = "{\"model\":\"m\",\"stream\" :\r\n\t true," + turns;
    const Case cases[] = {
        // The ask in front of the client's own bytes.
        {plain, joined(unasked), R"({"stream_options":{"include_usage":true},)" + plain.substr(1)},
        // The client's options completed, the rest of them kept.
        {unwanted, joined(unasked),
         R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
         R"("stream_options":{"include_obfuscation":false,"include_usage":true}})"},
        {wanted, joined(asked), wanted},
        // The flag found where whitespace leads its value.
        {spaced, joined(unasked), R"({"stream_options":{"include_usage":true},)" + spaced.substr(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Served s = serve("/v1/chat/completions", c.body);
        ASSERT_EQ(s.reply.status, 200) << s.reply.body;
        EXPECT_EQ(s.reply.header("content-type").value_or(""), "text/event-stream");
        EXPECT_EQ(s.reply.body, c.seen);
        EXPECT_EQ(s.upstream.body, c.upstream);
        EXPECT_EQ(s.row.value("stream", false), true) << s.row.dump();
        expect_counted(s.row);
    }
    EXPECT_TRUE(eventually([&] { return gateway_->metric("zarvex_inflight_requests") == 0; }));
}

}  // namespace
