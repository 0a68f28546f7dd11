// Every client dialect x provider dialect pair of the translation table through the real
// `zarvex gateway`: a scripted OpenAI-compatible, Anthropic, Gemini generateContent or Gemini
// Interactions provider answers in its own wire format, whole and streamed, and the client
// receives exactly the body or the events of its own dialect (data/dialects/*.txt). Error
// answers pass untranslated, and a success whose body is not JSON is refused.

#include "integration/pipeline_fixture.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

// The whole answer and the events of one Wire tell the same story, the text "hi" with 3 input
// tokens and 1 output token, so the golden files of both forms can be compared by eye. The kind
// also serves as provider name and as the ending of the route's model name.
struct Wire {
    std::string kind;  // provider kind serving this wire format
    std::string whole;
    std::vector<std::string> events;
    std::string error;  // an error body in this wire format's own form
};

// The text comes in two chunks, "h" and "i", and the usage only with the finish reason in the
// chunk before [DONE]. A translator has to carry the counts over to wherever the client's dialect
// reports them.
const Wire kChat{
    "openai_compatible",
    kChatAnswer,
    {
        "data: {\"choices\":[{\"delta\":{\"content\":\"h\",\"role\":\"assistant\"},\"index\":0}],\"created\":1,"
        "\"id\":\"chatcmpl-1\",\"model\":\"gpt\",\"object\":\"chat.completion.chunk\"}\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"i\"},\"index\":0}],\"created\":1,"
        "\"id\":\"chatcmpl-1\",\"model\":\"gpt\",\"object\":\"chat.completion.chunk\"}\n\n",
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"created\":1,\"id\":\"chatcmpl-1\","
        "\"model\":\"gpt\",\"object\":\"chat.completion.chunk\",\"usage\":{\"completion_tokens\":1,\"prompt_tokens\":3,"
        "\"total_tokens\":4}}\n\n",
        "data: [DONE]\n\n",
    },
    R"({"error":{"code":null,"message":"the provider says no","param":null,"type":"invalid_request_error"}})",
};

// The usage is split over two events: 3 input tokens in message_start and 1 output token in
// message_delta. A client dialect that reports them together needs the first number remembered
// until the second arrives.
const Wire kMessages{
    "anthropic",
    R"({"content":[{"text":"hi","type":"text"}],"id":"msg_1","model":"claude","role":"assistant",)"
    R"("stop_reason":"end_turn","type":"message","usage":{"input_tokens":3,"output_tokens":1}})",
    {
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
        "\"role\":\"assistant\",\"model\":\"claude\",\"content\":[],\"usage\":{\"input_tokens\":3,\"output_tokens\":0}}}\n\n",
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
        "{\"type\":\"text\",\"text\":\"\"}}\n\n",
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
        "\"text_delta\",\"text\":\"h\"}}\n\n",
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
        "\"text_delta\",\"text\":\"i\"}}\n\n",
        "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
        "\"usage\":{\"output_tokens\":1}}\n\n",
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
    },
    R"({"error":{"message":"the provider says no","type":"invalid_request_error"},"type":"error"})",
};

// These events end in CRLF pairs, unlike those of the other three formats, so the event parser has
// to accept both line endings. There is no closing marker either: the last event carries the
// finish reason and the usage, and then the body simply ends.
const Wire kGenerateContent{
    "gemini_native",
    R"({"candidates":[{"content":{"parts":[{"text":"hi"}],"role":"model"},"finishReason":"STOP","index":0}],)"
    R"("modelVersion":"gemini-x","responseId":"resp-g1","usageMetadata":{"candidatesTokenCount":1,"promptTokenCount":3,"totalTokenCount":4}})",
    {
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"h\"}],\"role\":\"model\"},\"index\":0}],"
        "\"modelVersion\":\"gemini-x\",\"responseId\":\"resp-g1\"}\r\n\r\n",
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"i\"}],\"role\":\"model\"},\"finishReason\":\"STOP\","
        "\"index\":0}],\"modelVersion\":\"gemini-x\",\"responseId\":\"resp-g1\",\"usageMetadata\":{\"candidatesTokenCount\":1,"
        "\"promptTokenCount\":3,\"totalTokenCount\":4}}\r\n\r\n",
    },
    R"({"error":{"code":400,"message":"the provider says no","status":"INVALID_ARGUMENT"}})",
};

// The model is named only in the first event and the usage only in the last, so a translator must
// keep what it read at the start. The error says 429 in its body whatever status the test sends it
// with.
const Wire kInteractions{
    "gemini_interactions",
    R"({"id":"int-1","model":"gemini-i","status":"completed","steps":[{"content":[{"text":"hi","type":"text"}],"type":"model_output"}],)"
    R"("usage":{"total_input_tokens":3,"total_output_tokens":1,"total_tokens":4}})",
    {
        "event: interaction.start\ndata: {\"event_type\":\"interaction.start\",\"interaction\":{\"id\":\"int-1\","
        "\"model\":\"gemini-i\",\"status\":\"in_progress\"}}\n\n",
        "event: step.delta\ndata: {\"event_type\":\"step.delta\",\"index\":0,\"delta\":{\"type\":\"text\",\"text\":\"h\"}}\n\n",
        "event: step.delta\ndata: {\"event_type\":\"step.delta\",\"index\":0,\"delta\":{\"type\":\"text\",\"text\":\"i\"}}\n\n",
        "event: interaction.completed\ndata: {\"event_type\":\"interaction.completed\",\"interaction\":{\"id\":\"int-1\","
        "\"status\":\"completed\",\"usage\":{\"total_input_tokens\":3,\"total_output_tokens\":1,\"total_tokens\":4}}}\n\n",
    },
    R"({"error":{"code":429,"message":"the provider says no","status":"RESOURCE_EXHAUSTED"}})",
};

// The request is kept open at its end so that with_model() can add the stream member, or just the
// closing brace.
struct Client {
    std::string name;  // golden file prefix
    std::string path;
    std::string request;  // without its closing brace
};

// The text "m" with its quotes is a placeholder that with_model() searches for, so each request
// must contain it as the model and nowhere earlier.
const Client kChatClient{"chat", "/v1/chat/completions",
                         R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hello"}])"};
const Client kMessagesClient{"messages", "/v1/messages",
                             R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hello"}])"};
// Unlike the other two it gives no token limit, and its input is a plain string in place of a
// message list.
const Client kResponsesClient{"responses", "/v1/responses", R"({"model":"m","input":"hello")"};

// The pointers refer to the constants above, and host_of() compares those addresses, so a Pair
// must point at the constants themselves and not at copies. The wire name is used for golden files
// and differs from the provider kind, as in "messages" for "anthropic".
struct Pair {
    const Client* client;
    const Wire* wire;
    std::string wire_name;
    std::string whole_target;   // what the provider is asked for
    std::string stream_target;
};

// Three clients times four wire formats make 12, less the two where both sides speak the same
// dialect, chat with chat and messages with messages, which leaves these 10. The Gemini
// generateContent targets put the model in the path and use another method for streaming; the "m"
// there is the route's target model, not the name the client sent.
const std::vector<Pair>& pairs() {
    static const std::vector<Pair> all = {
        {&kChatClient, &kMessages, "messages", "/v1/messages", "/v1/messages"},
        {&kResponsesClient, &kChat, "chat", "/v1/chat/completions", "/v1/chat/completions"},
        {&kResponsesClient, &kMessages, "messages", "/v1/messages", "/v1/messages"},
        {&kMessagesClient, &kChat, "chat", "/v1/chat/completions", "/v1/chat/completions"},
        {&kChatClient, &kGenerateContent, "generate_content", "/models/m:generateContent",
         "/models/m:streamGenerateContent?alt=sse"},
        {&kMessagesClient, &kGenerateContent, "generate_content", "/models/m:generateContent",
         "/models/m:streamGenerateContent?alt=sse"},
        {&kResponsesClient, &kGenerateContent, "generate_content", "/models/m:generateContent",
         "/models/m:streamGenerateContent?alt=sse"},
        {&kChatClient, &kInteractions, "interactions", "/interactions", "/interactions"},
        {&kMessagesClient, &kInteractions, "interactions", "/interactions", "/interactions"},
        {&kResponsesClient, &kInteractions, "interactions", "/interactions", "/interactions"},
    };
    return all;
}

// Binary mode keeps line endings as they are, which a byte-for-byte comparison needs. A file that
// cannot be opened reads as an empty string, so a golden file not yet made shows up as a
// difference together with the actual bytes.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Compares with the golden file; a mismatch leaves the actual bytes beside the test's
// temporary files for review.
void expect_golden(const std::string& name, const std::string& actual) {
    const auto golden = std::filesystem::path(ZARVEX_SOURCE_DIR) / "tests/integration/data/dialects" / (name + ".txt");
    const std::string expected = read_file(golden);
    if (expected == actual) return;
    const auto out = std::filesystem::temp_directory_path() / ("zarvex-dialect-" + name + ".actual");
    std::ofstream(out, std::ios::binary) << actual;
    // The failure is not fatal, so run_pairs() goes on and one run can report each pair that
    // differs.
    ADD_FAILURE() << name << " differs from " << golden << "; actual bytes in " << out << ":\n" << actual;
}

// For kChatClient, kMessages and stream the body begins {"model":"m-anthropic","max_tokens":10 and
// ends with ,"stream":true}. The model name alone picks the route, and through it the provider.
std::string with_model(const Client& c, const Wire& w, bool stream) {
    std::string body = c.request;
    // The 3 is the length of the placeholder with both its quotes. A request without it would make
    // replace() throw, as find() would return npos.
    body.replace(body.find("\"m\""), 3, "\"m-" + w.kind + "\"");
    return body + (stream ? R"(,"stream":true})" : "}");
}

// One gateway with four provider hosts serves all pairs of a test, so a host is scripted anew
// before each request, and its list of seen requests is cleared where a test counts them.
class PipelineDialects : public ::testing::Test {
protected:
    PipelineDialects() : hosts_(4) {
        // The position in this array is the host's index and must match host_of(). A new wire
        // format needs an entry here, a case there and a larger host count.
        const Wire* wires[] = {&kChat, &kMessages, &kGenerateContent, &kInteractions};
        // Without retries one client request is one upstream call, which the tests count, and a
        // 429 or 500 goes straight on to the client.
        std::string config = "[retry]\nmax_retries = 0\n";
        for (std::size_t i = 0; i < 4; ++i) {
            config += provider_toml(wires[i]->kind, wires[i]->kind, hosts_.base(i));
            // The client asks for "m-" plus the kind, and the target renames the model to "m".
            // That is why the generateContent targets contain /models/m and not the longer name.
            config += "[[routes]]\nmodel = \"m-" + wires[i]->kind + "\"\ntargets = [{ provider = \"" + wires[i]->kind +
                      "\", model = \"m\" }]\n";
        }
        gateway_ = std::make_unique<RunningGateway>(config);
    }
    // The start-up check sits here because fatal assertions cannot be used in a constructor. If it
    // fails, Google Test skips the test body.
    void SetUp() override { ASSERT_TRUE(gateway_->up()) << gateway_->log(); }

    void run_pairs(bool stream);
    // Compares addresses, and whatever is none of the first three counts as kInteractions.
    std::size_t host_of(const Wire* w) const {
        return w == &kChat ? 0 : w == &kMessages ? 1 : w == &kGenerateContent ? 2 : 3;
    }

    // Declared ahead of the gateway because the constructor needs the hosts' addresses for the
    // configuration, and so that the hosts are destroyed after it.
    ProviderHost hosts_;
    std::unique_ptr<RunningGateway> gateway_;
};

// Each pair once, whole or streamed: the client's bytes against the golden file and the
// provider's request target.
void PipelineDialects::run_pairs(bool stream) {
    for (const Pair& p : pairs()) {
        // Gives the golden file its name, such as chat_from_messages_stream for kChatClient with
        // kMessages.
        const std::string name = p.client->name + "_from_" + p.wire_name + (stream ? "_stream" : "_whole");
        SCOPED_TRACE(name);
        const std::size_t host = host_of(p.wire);
        // Several pairs share a host, so the requests of earlier pairs are dropped here; otherwise
        // the count of 1 below would hold only for a host's first pair.
        hosts_.clear(host);
        hosts_.script(host, stream ? event_stream(p.wire->events, 5ms) : whole(200, p.wire->whole));
        const RawReply r = gateway_->post(p.client->path, with_model(*p.client, *p.wire, stream));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type").value_or(""), stream ? "text/event-stream" : "application/json");
        // The header carries the provider's configured name, which this fixture sets equal to its
        // kind.
        EXPECT_EQ(r.header("x-zarvex-provider").value_or(""), p.wire->kind);
        expect_golden(name, r.body);
        const auto seen = hosts_.seen(host);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, stream ? p.stream_target : p.whole_target);
    }
    // The client may have its last byte a moment before the gateway finishes its own bookkeeping,
    // so the gauge is polled until it is back at 0. A request that never ended would keep it
    // above.
    EXPECT_TRUE(eventually([&] { return gateway_->metric("zarvex_inflight_requests") == 0; }));
}

TEST_F(PipelineDialects, WholeAnswersComeBackInTheClientsDialect) { run_pairs(false); }

TEST_F(PipelineDialects, StreamedAnswersComeBackAsTheClientsEvents) { run_pairs(true); }

// With one key and no retries, each error status goes straight to the client, whole or
// streamed, with the provider's own body: no answer converter reads it.
TEST_F(PipelineDialects, ErrorAnswersReachEveryClientWithTheProvidersOwnBody) {
    for (const Pair& p : pairs()) {
        // 10 pairs, 4 statuses and 2 forms make 80 requests.
        for (const unsigned status : {400u, 401u, 429u, 500u}) {
            for (const bool stream : {false, true}) {
                const std::string name = p.client->name + "_from_" + p.wire_name + "_" + std::to_string(status) +
                                         (stream ? "_stream" : "_whole");
                SCOPED_TRACE(name);
                const std::size_t host = host_of(p.wire);
                hosts_.clear(host);
                // The error is sent as a whole JSON body even when the client asked for a stream,
                // so the reply must be JSON too and not an event stream.
                hosts_.script(host, whole(status, p.wire->error));
                const RawReply r = gateway_->post(p.client->path, with_model(*p.client, *p.wire, stream));
                EXPECT_EQ(r.status, static_cast<int>(status));
                // The body stays the same for each status: the generateContent error says code 400
                // inside even when it is sent with 500. A gateway that rebuilt the error from the
                // status would fail here.
                EXPECT_EQ(r.body, p.wire->error);
                EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
                // One upstream call shows that 429 and 500 were not tried again.
                EXPECT_EQ(hosts_.seen(host).size(), 1u);
            }
        }
    }
}

// A 200 that is not JSON: refused where it would be converted into the client's dialect,
// passed on as it came where the client speaks the provider's.
TEST_F(PipelineDialects, ASuccessWhoseBodyIsNotJsonIsA502WhereItWouldBeTranslated) {
    // One script serves the whole test, as the page is the same for each provider. It claims
    // success with status 200, so only the body can give it away.
    ProviderScript page = whole(200, "<html>upstream proxy page</html>");
    page.content_type = "text/html";
    for (const Pair& p : pairs()) {
        SCOPED_TRACE(p.client->name + "_from_" + p.wire_name);
        hosts_.script(host_of(p.wire), page);
        const RawReply r = gateway_->post(p.client->path, with_model(*p.client, *p.wire, false));
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, R"({"error":{"code":null,"message":"upstream response is not valid JSON","param":null,)"
                          R"("type":"overloaded_error"}})");
        EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    }
    // These are the two combinations that pairs() leaves out. No translation is needed for them,
    // so nothing has to parse the body, and page, status and content type come through unchanged.
    const std::pair<const Client*, const Wire*> same[] = {{&kChatClient, &kChat}, {&kMessagesClient, &kMessages}};
    for (const auto& [client, wire] : same) {
        SCOPED_TRACE(client->name);
        hosts_.script(host_of(wire), page);
        const RawReply r = gateway_->post(client->path, with_model(*client, *wire, false));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "<html>upstream proxy page</html>");
        EXPECT_EQ(r.header("content-type").value_or(""), "text/html");
    }
}

}  // namespace

// A translated stream that fails before its first frame (an event past the translator's
// bound) is answered 502 with the gateway's JSON error, and counted as an upstream error.
TEST_F(PipelineDialects, ATranslatedStreamFailingBeforeItsFirstFrameIsA502) {
    // The event has no closing quote and no blank line, so it never becomes complete, and its id
    // alone is 16,777,216 + 1,024 characters long. The translator has to give up while still
    // collecting the first event, before it has produced anything for the client.
    const std::string endless = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"" +
                                std::string((16u << 20) + 1024, 'x');
    hosts_.script(host_of(&kMessages), event_stream({endless}));
    // Read before the request, so the check below is for a rise of exactly one, whatever the
    // counter held.
    const double before = gateway_->metric("zarvex_upstream_errors_total");
    const RawReply r = gateway_->post(kChatClient.path, with_model(kChatClient, kMessages, true));
    // The printed body is cut to 300 characters, because a gateway that passed the event on would
    // otherwise fill the log with 16 MiB.
    EXPECT_EQ(r.status, 502) << r.body.substr(0, 300);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    // With exceptions turned off, a body that is not JSON gives a discarded value in place of a
    // throw. The is_object() check then reports it and stops the test before body["error"] is
    // read.
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body.substr(0, 300);
    EXPECT_NE(body["error"].value("message", "").find("an event exceeds"), std::string::npos) << r.body;
    EXPECT_EQ(gateway_->metric("zarvex_upstream_errors_total"), before + 1);
}
