// The fake chat completion, whole and streamed.

#include "fake_test_util.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;

// Runs one three-word request through fake_chat_completion, once for a whole answer and once
// streamed, and compares both with golden files. ScriptedClock fixes the id and the creation time,
// and its read and counter totals show how often the code asked for them. The streamed form is
// also parsed back into events, which checks the order of the chunks apart from their exact bytes.
// A table of odd requests shows which parts of a body change the answer.
const json kThreeWords = json::parse(R"({"model":"fake-llm","messages":[{"role":"user","content":"one two three"}]})");

// Takes the body by value so that the shared kThreeWords stays unchanged, and sets the JSON
// boolean, the one form that switches streaming on.
json with_stream(json body) {
    body["stream"] = true;
    return body;
}

TEST(FakeChat, WholeAnswerGolden) {
    ScriptedClock clock;
    Response r = fake_chat_completion(kThreeWords, clock.ctx());
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.body(), golden("chat.json"));
    // One counter value; the id and the creation time are two clock readings.
    EXPECT_EQ(clock.counter(), 2u);
    EXPECT_EQ(clock.reads(), 2u);
}

TEST(FakeChat, WholeAnswerIgnoresWhatTheRequestAsksFor) {
    struct Case {
        const char* body;
        std::uint64_t prompt;
    };
    // The prompt count is that of the words in the messages, at least 1: no messages gives 1, "a
    // b" gives 2, and a body that is no object gives 1. "n":3 still yields one choice, and the
    // string "true" does not start a stream.
    const Case cases[] = {
        {R"({"model":"fake-llm"})", 1},
        {R"({"messages":[{"role":"user","content":"hi"}],"n":3,"max_tokens":1,"temperature":2,"tools":[]})", 1},
        {R"({"messages":[{"role":"user","content":"a b"}],"stream":"true"})", 2},
        {R"([1,2,3])", 1},
    };
    for (const auto& c : cases) {
        ScriptedClock clock;
        Response r = fake_chat_completion(json::parse(c.body), clock.ctx());
        // Stops here if the answer is streamed, since the checks below need a whole body to parse.
        ASSERT_FALSE(r.is_streamed()) << c.body;
        json a = body_json(r);
        ASSERT_EQ(a["choices"].size(), 1u) << c.body;
        EXPECT_EQ(a["choices"][0]["index"], 0);
        EXPECT_EQ(a["choices"][0]["finish_reason"], "stop");
        EXPECT_EQ(a["choices"][0]["message"]["content"], FAKE_REPLY_TEXT);
        EXPECT_EQ(a["model"], "fake-llm");
        // The reply counts 19 whatever max_tokens says, so a prompt of 2 gives a total of 21.
        EXPECT_EQ(a["usage"], json({{"completion_tokens", 19}, {"prompt_tokens", c.prompt}, {"total_tokens", c.prompt + 19}}))
            << c.body;
    }
}

TEST(FakeChat, StreamGolden) {
    ScriptedClock clock;
    Response r = fake_chat_completion(with_stream(kThreeWords), clock.ctx());
    EXPECT_EQ(header(r, "content-type"), "text/event-stream");
    EXPECT_EQ(header(r, "cache-control"), "no-cache");
    auto chunks = stream_chunks(r);
    // One role chunk, 19 content chunks, the stop chunk and [DONE] make 22; the 19 agrees with
    // completion_tokens in the whole answer.
    ASSERT_EQ(chunks.size(), 22u);
    EXPECT_EQ(chunks[0],
              "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"},\"finish_reason\":null,\"index\":0}],"
              "\"created\":1700000001,\"id\":\"chatcmpl-fake-17979cfe3d85ccbc1\",\"model\":\"fake-llm\","
              "\"object\":\"chat.completion.chunk\"}\n\n");
    EXPECT_EQ(chunks[21], "data: [DONE]\n\n");
    EXPECT_EQ(joined(chunks), golden("chat_stream.sse"));
    EXPECT_EQ(clock.counter(), 2u);
    EXPECT_EQ(clock.reads(), 2u);
}

// Read back: role first, one content delta per word, the stop chunk, then [DONE]; one id
// and one creation time throughout; no usage anywhere, even when asked for.
TEST(FakeChat, StreamReadsBackAsAValidChunkSequence) {
    json body = with_stream(kThreeWords);
    body["stream_options"] = {{"include_usage", true}};
    // The readings 1, 2 and 3 are there to expose a chunk that reads the clock again: its creation
    // time would no longer be 1700000001.
    ScriptedClock clock({kIdNanos, kCreatedNanos, 1, 2, 3});
    Response r = fake_chat_completion(body, clock.ctx());
    auto events = read_events(joined(stream_chunks(r)));
    ASSERT_EQ(events.size(), 22u);
    EXPECT_EQ(events.back().data, "[DONE]");
    std::string content;
    // Leaves out the final [DONE], which is not JSON. Writing i + 1 on the left avoids size() - 1,
    // which would wrap on an empty list.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        SCOPED_TRACE(i);
        const json& c = events[i].payload;
        EXPECT_TRUE(events[i].name.empty());
        EXPECT_EQ(c["id"], "chatcmpl-fake-17979cfe3d85ccbc1");
        EXPECT_EQ(c["created"], 1700000001);
        EXPECT_EQ(c["object"], "chat.completion.chunk");
        EXPECT_FALSE(c.contains("usage"));
        ASSERT_EQ(c["choices"].size(), 1u);
        const json& choice = c["choices"][0];
        EXPECT_EQ(choice["index"], 0);
        // The last JSON event is the one before [DONE]: index 20 of 22.
        const bool last = i + 2 == events.size();
        EXPECT_EQ(choice["finish_reason"], last ? json("stop") : json(nullptr));
        // The role chunk carries no content and the stop chunk has an empty delta; the chunks
        // between them are joined into the full text.
        if (i == 0) EXPECT_EQ(choice["delta"], json({{"role", "assistant"}}));
        else if (last) EXPECT_EQ(choice["delta"], json::object());
        else content += choice["delta"]["content"].get<std::string>();
    }
    // The joined deltas end in a space that the whole answer does not have.
    EXPECT_EQ(content, reply_with_space());
    EXPECT_EQ(clock.reads(), 2u);
}

TEST(FakeChat, TwoAnswersGetDifferentIds) {
    // One reading is repeated for both answers, so the time part of the ids is equal and the
    // counter alone, 1 and then 2, tells them apart.
    ScriptedClock clock({kIdNanos});
    json a = body_json(fake_chat_completion(kThreeWords, clock.ctx()));
    json b = body_json(fake_chat_completion(kThreeWords, clock.ctx()));
    EXPECT_EQ(a["id"], "chatcmpl-fake-17979cfe3d85ccbc1");
    EXPECT_EQ(b["id"], "chatcmpl-fake-17979cfe3d85ccbc2");
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
