// The fake Responses answer, whole and as an event stream.

#include "fake_test_util.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;

// Two user messages with 2 + 1 words, so three input tokens. The words stand under "input", not
// "messages", and the golden whole answer to this request also serves as the expected end state of
// the stream.
const json kThreeWords = json::parse(R"({"model":"gpt-x","input":[{"role":"user","content":"a b"},{"role":"user","content":"c"}]})");

// What a client of the stream relies on: response.created first, items added before their
// events, text deltas building the text of the part, done events and the final response
// carrying the finished item, response.completed last. Returns the text the deltas build.
std::string expect_valid_response_stream(const std::vector<Event>& events, const json& final_response) {
    // The function returns a string, so ASSERT cannot be used; the early return keeps front() and
    // back() off an empty vector.
    EXPECT_FALSE(events.empty());
    if (events.empty()) return {};
    EXPECT_EQ(events.front().name, "response.created");
    EXPECT_EQ(events.back().name, "response.completed");
    // Items in the order they were added, so an event's output_index is also the position here.
    std::vector<json> items;
    std::string built;
    bool part_open = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        SCOPED_TRACE("event " + std::to_string(i) + " " + e.name);
        EXPECT_EQ(e.payload.value("type", json()), json(e.name));
        EXPECT_FALSE(e.payload.contains("sequence_number"));
        if (e.name == "response.created") {
            EXPECT_EQ(i, 0u);
            EXPECT_EQ(e.payload["response"]["id"], final_response["id"]);
            continue;
        }
        if (e.name == "response.completed") {
            // The last event must carry the same object that the unstreamed call returns.
            EXPECT_EQ(e.payload["response"], final_response);
            continue;
        }
        // 99 stands for a missing output_index and lies beyond the items, so such an event fails
        // below instead of passing as one for item 0.
        const std::size_t oi = e.payload.value("output_index", std::size_t{99});
        if (e.name == "response.output_item.added") {
            // A new item must take the next free index: 0 for the first, 1 for the second.
            EXPECT_EQ(oi, items.size());
            items.push_back(e.payload["item"]);
            continue;
        }
        // Must come before the lookups by oi below, which need an item that was added.
        if (oi >= items.size()) {
            ADD_FAILURE() << "event for an item that was not added";
            continue;
        }
        // Item events may leave content_index out, but where it is present it must be 0, as an
        // item has a single part.
        EXPECT_EQ(e.payload.value("content_index", std::size_t{0}), 0u);
        if (e.name == "response.content_part.added") {
            // Text events are accepted only between part added and part done, and an item may
            // finish only once its part is closed.
            EXPECT_FALSE(part_open);
            part_open = true;
        } else if (e.name == "response.output_text.delta") {
            EXPECT_TRUE(part_open);
            built += e.payload["delta"].get<std::string>();
        } else if (e.name == "response.output_text.done") {
            EXPECT_TRUE(part_open);
            // The finished text is compared with the final response here; the text built from the
            // deltas is returned for the caller to compare.
            EXPECT_EQ(e.payload["text"], final_response["output"][oi]["content"][0]["text"]);
        } else if (e.name == "response.content_part.done") {
            EXPECT_TRUE(part_open);
            part_open = false;
            EXPECT_EQ(e.payload["part"], final_response["output"][oi]["content"][0]);
        } else if (e.name == "response.output_item.done") {
            EXPECT_FALSE(part_open);
            // The item may differ from the version first added, but its id must stay the same.
            EXPECT_EQ(e.payload["item"]["id"], items[oi]["id"]);
            EXPECT_EQ(e.payload["item"], final_response["output"][oi]);
        } else {
            // Unlike the message checker, an unknown event name fails at any position.
            ADD_FAILURE() << "unexpected event";
        }
    }
    // Catches an item that is in the final response but was never announced.
    EXPECT_EQ(items.size(), final_response["output"].size());
    return built;
}

TEST(FakeResponse, WholeAnswerGolden) {
    ScriptedClock clock;
    Response r = fake_response(kThreeWords, clock.ctx());
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.body(), golden("responses.json"));
    EXPECT_EQ(clock.counter(), 2u);
    // One read is for the id and one for created_at; the message answer, which has no creation
    // time, needs just one.
    EXPECT_EQ(clock.reads(), 2u);
}

TEST(FakeResponse, StreamGoldenAndValid) {
    json body = kThreeWords;
    body["stream"] = true;
    ScriptedClock clock;
    Response r = fake_response(body, clock.ctx());
    EXPECT_EQ(header(r, "content-type"), "text/event-stream");
    EXPECT_EQ(header(r, "cache-control"), "no-cache");
    auto chunks = stream_chunks(r);
    // 26 frames fit 19 word deltas plus seven others: created, item added, part added, text done,
    // part done, item done and completed.
    ASSERT_EQ(chunks.size(), 26u);
    EXPECT_EQ(chunks[0],
              "event: response.created\ndata: {\"response\":{\"id\":\"resp-fake-17979cfe3d85ccbc1\",\"model\":\"fake-llm\","
              "\"object\":\"response\",\"output\":[],\"status\":\"in_progress\"},\"type\":\"response.created\"}\n\n");
    EXPECT_EQ(joined(chunks), golden("responses_stream.sse"));

    auto events = read_events(joined(chunks));
    ASSERT_EQ(events.size(), 26u);
    // Usable as the final response because both tests start from the same default clock and
    // counter, so ids and times agree.
    const json whole = json::parse(golden("responses.json"));
    EXPECT_EQ(expect_valid_response_stream(events, whole), reply_with_space());
    // The item id is built from the response id and draws no number of its own, so the counter
    // moves by one only.
    EXPECT_EQ(events[1].payload["item"]["id"], "msg_resp-fake-17979cfe3d85ccbc1");
    EXPECT_EQ(clock.counter(), 2u);
}

TEST(FakeResponse, InputTokenCount) {
    // A string input counts its words; a list adds up the string contents of its elements, so "a
    // b" and "c" give 3. Contents made of parts, bare strings in the list and inputs of other
    // types add nothing, and the result is at least 1. Messages count only when there is no input:
    // the case with both gives 1, not 2.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {R"({"input":"one two three four"})", 4},
        {R"({"input":""})", 1},
        {R"({"input":[]})", 1},
        {R"({"input":[{"content":"a b"},{"content":"c"}]})", 3},
        {R"({"input":[{"content":[{"type":"input_text","text":"a b c"}]}]})", 1},
        {R"({"input":["a b",{"role":"user"}]})", 1},
        {R"({"input":42})", 1},
        {R"({"input":{"content":"a b"}})", 1},
        {R"({"messages":[{"role":"user","content":"a b"}]})", 2},
        {R"({"input":"x","messages":[{"role":"user","content":"a b"}]})", 1},
        {R"([1])", 1},
    };
    for (const auto& [body, tokens] : cases) {
        // No scripted clock is passed, so only members that do not depend on time or counter are
        // compared.
        json a = body_json(fake_response(json::parse(body)));
        EXPECT_EQ(a["usage"], json({{"input_tokens", tokens}, {"output_tokens", 19}, {"total_tokens", tokens + 19}})) << body;
        EXPECT_EQ(a["model"], "fake-llm");
    }
}

TEST(FakeResponse, JsonAnswerUnlessStreamIsTrue) {
    for (const char* body : {R"({})", R"({"stream":"true"})", R"({"stream":1})", R"({"stream":false})"}) {
        EXPECT_FALSE(fake_response(json::parse(body)).is_streamed()) << body;
    }
    // The positive case keeps the loop above from passing merely because nothing streams.
    EXPECT_TRUE(fake_response(json::parse(R"({"stream":true})")).is_streamed());
}

TEST(FakeResponse, BeforeTheEpochTimesAreZero) {
    // One microsecond before the epoch: the time in the id and created_at both become 0 instead of
    // wrapping to a huge unsigned value.
    ScriptedClock clock({-1'000});
    json a = body_json(fake_response(json::object(), clock.ctx()));
    EXPECT_EQ(a["id"], "resp-fake-01");
    EXPECT_EQ(a["created_at"], 0);
    EXPECT_EQ(a["output"][0]["id"], "msg_resp-fake-01");
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
