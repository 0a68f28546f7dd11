// Streams through the real `zarvex gateway` from a provider that writes each chunked event
// (its size line and its data apart) only once the client has the one before: in the
// client's own dialect and translated both ways, each event reaches the client while the
// provider still holds back the next.

#include "integration/pipeline_fixture.hpp"

using namespace zarvex::test;

namespace {

std::string chat_chunk(const std::string& delta) {
    return "data: {\"choices\":[{\"delta\":" + delta + ",\"index\":0}],\"created\":1,\"id\":\"c1\",\"model\":\"gpt\","
           "\"object\":\"chat.completion.chunk\"}\n\n";
}

std::string messages_delta(const std::string& text) {
    return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
           "\"text_delta\",\"text\":\"" + text + "\"}}\n\n";
}

// Three text deltas, then the end; the first and the last piece carry the events around them.
const std::vector<std::string> kChatPieces = {
    chat_chunk(R"({"content":"alpha","role":"assistant"})"),
    chat_chunk(R"({"content":"bravo"})"),
    chat_chunk(R"({"content":"charlie"})"),
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"created\":1,\"id\":\"c1\","
    "\"model\":\"gpt\",\"object\":\"chat.completion.chunk\",\"usage\":{\"completion_tokens\":3,\"prompt_tokens\":3,"
    "\"total_tokens\":6}}\n\ndata: [DONE]\n\n",
};

const std::vector<std::string> kMessagesPieces = {
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
    "\"role\":\"assistant\",\"model\":\"claude\",\"content\":[],\"usage\":{\"input_tokens\":3,\"output_tokens\":0}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
    "{\"type\":\"text\",\"text\":\"\"}}\n\n" + messages_delta("alpha"),
    messages_delta("bravo"),
    messages_delta("charlie"),
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":3}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
};

constexpr std::size_t kChatHost = 0, kMessagesHost = 1;

struct Case {
    const char* name;
    std::size_t host;
    const char* path;
    const char* request;
    const char* last_marker;  // what shows the client has the last piece
};

const Case kCases[] = {
    {"chat from chat", kChatHost, "/v1/chat/completions",
     R"({"model":"m-chat","stream":true,"messages":[{"role":"user","content":"hi"}]})", "[DONE]"},
    {"messages from messages", kMessagesHost, "/v1/messages",
     R"({"model":"m-messages","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
     "message_stop"},
    {"chat from messages", kMessagesHost, "/v1/chat/completions",
     R"({"model":"m-messages","stream":true,"messages":[{"role":"user","content":"hi"}]})", "[DONE]"},
    {"messages from chat", kChatHost, "/v1/messages",
     R"({"model":"m-chat","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
     "message_stop"},
};

// A gateway with one route to each host, which it does not retry.
std::string gateway_config(const ProviderHost& hosts) {
    return "[retry]\nmax_retries = 0\n" + provider_toml("chat", "openai_compatible", hosts.base(kChatHost)) +
           provider_toml("messages", "anthropic", hosts.base(kMessagesHost)) +
           "[[routes]]\nmodel = \"m-chat\"\ntargets = [{ provider = \"chat\" }]\n"
           "[[routes]]\nmodel = \"m-messages\"\ntargets = [{ provider = \"messages\" }]\n";
}

TEST(PipelineStream, EachEventReachesTheClientBeforeTheProviderWritesTheNext) {
    ProviderHost hosts(2);
    hosts.script(kChatHost, lockstep_stream(kChatPieces));
    hosts.script(kMessagesHost, lockstep_stream(kMessagesPieces));
    RunningGateway gateway(gateway_config(hosts));
    ASSERT_TRUE(gateway.up()) << gateway.log();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StreamedReply reply(gateway.port(), "POST", c.path, {"Content-Type: application/json"}, c.request);
        for (const char* marker : {"alpha", "bravo", "charlie", c.last_marker}) {
            ASSERT_TRUE(reply.read_until(marker)) << marker << " never arrived; the client got:\n" << reply.bytes();
            hosts.release(c.host);
        }
        const RawReply r = reply.finish();
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type").value_or(""), "text/event-stream");
    }
}

// A provider that fails mid-stream with an error event of its own dialect, after a text
// delta: the client has the text before the provider writes the error, then the error's
// message in the client's dialect.
TEST(PipelineStream, AnErrorEventMidStreamFollowsTheTextBeforeIt) {
    const std::vector<std::string> chat_pieces = {
        chat_chunk(R"({"content":"alpha","role":"assistant"})"),
        "data: {\"error\":{\"message\":\"Upstream overloaded\",\"type\":\"server_error\"}}\n\n",
    };
    const std::vector<std::string> messages_pieces = {
        kMessagesPieces.front(),
        "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
        "\"message\":\"Upstream overloaded\"}}\n\n",
    };
    ProviderHost hosts(2);
    hosts.script(kChatHost, lockstep_stream(chat_pieces));
    hosts.script(kMessagesHost, lockstep_stream(messages_pieces));
    RunningGateway gateway(gateway_config(hosts));
    ASSERT_TRUE(gateway.up()) << gateway.log();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StreamedReply reply(gateway.port(), "POST", c.path, {"Content-Type: application/json"}, c.request);
        ASSERT_TRUE(reply.read_until("alpha")) << "the text never arrived; the client got:\n" << reply.bytes();
        EXPECT_EQ(reply.bytes().find("Upstream overloaded"), std::string::npos) << reply.bytes();
        hosts.release(c.host);
        ASSERT_TRUE(reply.read_until("Upstream overloaded")) << "the error never arrived; the client got:\n"
                                                             << reply.bytes();
        hosts.release(c.host);
        const RawReply r = reply.finish();
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_LT(r.body.find("alpha"), r.body.find("Upstream overloaded")) << r.body;
    }
}

}  // namespace
