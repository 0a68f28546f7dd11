// The fake Anthropic message, whole and as an event stream.

#include <map>

#include "fake_test_util.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;

// The user content has two words, which is the input_tokens value expected below; the words of
// "system" are not counted. The whole and the streamed test share this request, so the streamed
// one changes a copy.
const json kTwoWords = json::parse(
    R"({"model":"claude-x","max_tokens":5,"system":"be brief","stop_sequences":["x"],"messages":[{"role":"user","content":"hello there"}]})");

// The rules a client of the event stream relies on: message_start first, every block
// started before its deltas and stopped before message_delta, message_stop last, each
// payload typed by its event name. Returns the text the deltas build.
std::string expect_valid_message_stream(const std::vector<Event>& events) {
    // ASSERT macros need a function returning void, so this helper records the failure and returns
    // early, before front() and back() would touch an empty vector.
    EXPECT_FALSE(events.empty());
    if (events.empty()) return {};
    EXPECT_EQ(events.front().name, "message_start");
    EXPECT_EQ(events.back().name, "message_stop");
    // Blocks started and not yet stopped, by index, with their type. An entry leaves the map at
    // its stop event, while started keeps counting, so indexes must run 0, 1, 2 and cannot be
    // reused.
    std::map<std::uint64_t, std::string> open;
    std::uint64_t started = 0;
    std::string text;
    bool delta_seen = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        SCOPED_TRACE("event " + std::to_string(i) + " " + e.name);
        // The null default turns a missing "type" into a failed comparison instead of an
        // exception.
        EXPECT_EQ(e.payload.value("type", json()), json(e.name));
        if (e.name == "content_block_start") {
            EXPECT_EQ(e.payload["index"], started);
            open[started++] = e.payload["content_block"]["type"].get<std::string>();
        } else if (e.name == "content_block_delta") {
            // find, unlike operator[], does not create an entry, so a delta for an unknown or
            // already stopped block is reported and its text left out.
            auto it = open.find(e.payload["index"].get<std::uint64_t>());
            if (it == open.end()) {
                ADD_FAILURE() << "delta for a block that is not open";
                continue;
            }
            EXPECT_EQ(it->second, "text");
            EXPECT_EQ(e.payload["delta"]["type"], "text_delta");
            text += e.payload["delta"]["text"].get<std::string>();
        } else if (e.name == "content_block_stop") {
            // erase returns 0 for an index that is not open, which catches a second stop as well
            // as a stop without a start.
            EXPECT_EQ(open.erase(e.payload["index"].get<std::uint64_t>()), 1u);
        } else if (e.name == "message_delta") {
            // No block may still be open here. The flag allows one message_delta at most, and the
            // check after the loop requires at least one.
            EXPECT_TRUE(open.empty());
            EXPECT_FALSE(delta_seen);
            delta_seen = true;
        } else if (e.name == "message_stop") {
            EXPECT_EQ(i + 1, events.size());
        } else {
            // Any name not handled above may stand only at the front, where the first check
            // already demands message_start.
            EXPECT_EQ(i, 0u);
        }
    }
    EXPECT_TRUE(delta_seen);
    return text;
}

// The counter going to 2 shows that one id was drawn. The single clock read belongs to that id, as
// this answer carries no creation time.
TEST(FakeMessage, WholeAnswerGolden) {
    ScriptedClock clock;
    Response r = fake_message(kTwoWords, clock.ctx());
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.body(), golden("messages.json"));
    EXPECT_EQ(clock.counter(), 2u);
    EXPECT_EQ(clock.reads(), 1u);
}

TEST(FakeMessage, StreamGoldenAndValid) {
    json body = kTwoWords;
    body["stream"] = true;
    ScriptedClock clock;
    Response r = fake_message(body, clock.ctx());
    EXPECT_EQ(header(r, "content-type"), "text/event-stream");
    EXPECT_EQ(header(r, "cache-control"), "no-cache");
    auto chunks = stream_chunks(r);
    // 24 frames fit 19 word deltas plus message_start, block start, block stop, message_delta and
    // message_stop. The fixed indexes below depend on this count.
    ASSERT_EQ(chunks.size(), 24u);
    // Even though the request lists a stop sequence, the reply ends with "end_turn" and a null
    // stop_sequence.
    EXPECT_EQ(chunks[22],
              "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},"
              "\"type\":\"message_delta\",\"usage\":{\"output_tokens\":19}}\n\n");
    EXPECT_EQ(chunks[23], "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    EXPECT_EQ(joined(chunks), golden("messages_stream.sse"));

    // The joined bytes are parsed again as a client would do it, so the event rules are checked
    // independently of the golden file.
    auto events = read_events(joined(chunks));
    ASSERT_EQ(events.size(), 24u);
    EXPECT_EQ(expect_valid_message_stream(events), reply_with_space());
    // Input tokens are known at the start; the output count is 0 here and becomes 19 in
    // message_delta.
    EXPECT_EQ(events[0].payload["message"]["usage"], json({{"input_tokens", 2}, {"output_tokens", 0}}));
    EXPECT_EQ(events[0].payload["message"]["id"], "msg-fake-17979cfe3d85ccbc1");
    EXPECT_EQ(clock.counter(), 2u);
}

TEST(FakeMessage, JsonAnswerUnlessStreamIsTrue) {
    // Only the JSON value true selects streaming, so "true", 1 and a body wrapped in an array get
    // a whole answer. Input tokens are the words of the messages, with 1 as the least, as the last
    // two cases show.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {R"({"messages":[{"role":"user","content":"a b"}]})", 2},
        {R"({"messages":[{"role":"user","content":"a b"}],"stream":"true"})", 2},
        {R"({"messages":[{"role":"user","content":"a"}],"stream":1})", 1},
        {R"({"stream":false})", 1},
        {R"([{"stream":true}])", 1},
    };
    for (const auto& [body, input_tokens] : cases) {
        Response r = fake_message(json::parse(body));
        // Stops here for a streamed answer, before its body is read as JSON.
        ASSERT_FALSE(r.is_streamed()) << body;
        json a = body_json(r);
        EXPECT_EQ(a["usage"], json({{"input_tokens", input_tokens}, {"output_tokens", 19}})) << body;
        EXPECT_EQ(a["stop_sequence"], nullptr);
        EXPECT_EQ(a["content"], json::array({{{"text", FAKE_REPLY_TEXT}, {"type", "text"}}}));
    }
}

// Chat, messages and responses draw from one counter.
TEST(FakeMessage, CounterIsSharedWithTheOtherAnswers) {
    // A reading before the epoch makes the time part 0, so each id ends in its bare counter value.
    // The chat and responses calls in between take 2 and 4, leaving 1, 3 and 5 for the messages.
    ScriptedClock clock({-1});
    json first = body_json(fake_message(json::object(), clock.ctx()));
    fake_chat_completion(json::object(), clock.ctx());
    json second = body_json(fake_message(json::object(), clock.ctx()));
    fake_response(json::object(), clock.ctx());
    json third = body_json(fake_message(json::object(), clock.ctx()));
    EXPECT_EQ(first["id"], "msg-fake-01");
    EXPECT_EQ(second["id"], "msg-fake-03");
    EXPECT_EQ(third["id"], "msg-fake-05");
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
