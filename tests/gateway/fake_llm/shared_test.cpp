// Word and prompt counting, ids, creation times, the streaming switch and the answer forms
// that every fake operation shares.

#include <set>
#include <thread>

#include "fake_test_util.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;

// Read before any test runs: the process counter is constant-initialised.
const std::uint64_t kCounterAtStart = fake_id_counter.load();

// Ties the word list, the joined text and the word counter to each other. The 19 found here is the
// output token count that the answer tests expect, so a changed reply text means changing those
// numbers and the golden files too.
TEST(FakeShared, ReplyTextIsTheNineteenWordsJoined) {
    std::string joined_words;
    // The space goes in only once there is text before it, so the result has none at either end.
    for (auto w : FAKE_REPLY_WORDS) joined_words += (joined_words.empty() ? "" : " ") + std::string(w);
    EXPECT_EQ(joined_words, FAKE_REPLY_TEXT);
    EXPECT_EQ(FAKE_REPLY_TEXT.size(), 123u);
    EXPECT_EQ(count_words(FAKE_REPLY_TEXT), 19u);
}

TEST(FakeShared, CountWordsSplitsAtUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        std::uint64_t words;
    };
    // The least count is 1, even for empty or blank text. Literals are split after a hex escape
    // because the escape would otherwise swallow a following letter such as b as another digit. In
    // the U+200A case only the first character separates, leaving "a" and "b" joined to "c" by the
    // zero-width space.
    const Case cases[] = {
        {"", 1},
        {"   ", 1},
        {" a  b ", 2},
        {"a\xC2\xA0" "b", 2},              // U+00A0
        {"a\x1F" "b", 1},                  // a control character that is not white space
        {"a\xE3\x80\x80" "b", 2},          // U+3000
        {"a\xE2\x80\x8A" "b\xE2\x80\x8B" "c", 2},  // U+200A splits, U+200B (zero-width space) does not
        {"a\xC2\x85" "b\xE1\x9A\x80" "c\xE2\x80\xA8" "d\xE2\x80\xAF" "e", 5},  // U+0085 U+1680 U+2028 U+202F
        {"\t\n\v\f\r", 1},
        {"one\ttwo\nthree\rfour", 4},
        {"\xFF\xFE", 1},                   // bytes that are not UTF-8 are a word, not a separator
    };
    for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << json(c.text).dump();
}

TEST(FakeShared, CountPromptWordsReadsStringContentsAndTextParts) {
    struct Case {
        const char* body;
        std::uint64_t words;
    };
    // Only the messages count: string contents and the string "text" of parts, whatever the role.
    // In the long case "a b" and "c" give 3, while "system", the bare string message, the numeric
    // text and the bare string part add nothing. Names do not count either, and the total is at
    // least 1.
    const Case cases[] = {
        {R"({})", 1},
        {R"([1,2])", 1},
        {R"({"messages":"hello there"})", 1},
        {R"({"messages":[{"role":"user","content":"one two three"}]})", 3},
        {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"two words"}]}]})", 2},
        {R"({"messages":[{"role":"user","content":5}]})", 1},
        {R"({"messages":[{"role":"user","content":""}]})", 1},
        {R"({"system":"four words right here","messages":[{"role":"tool","content":"a b"},{"role":"assistant","content":"c"},"d e f",{"content":[{"text":5},"g h"]}]})", 3},
        {R"({"messages":[{"role":"user","name":"x y z","content":"a"}]})", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(count_prompt_words(json::parse(c.body)), c.words) << c.body;
}

TEST(FakeShared, FakeIdIsPrefixClockHexAndCounterHex) {
    // The id is the prefix, a dash, then the clock reading and the counter in hex, with nothing
    // between the two. With the same reading, counter 1 ends the id in 1 and counter 10 ends it in
    // a.
    ScriptedClock clock({kIdNanos});
    EXPECT_EQ(make_fake_id("chatcmpl-fake", clock.ctx()), "chatcmpl-fake-17979cfe3d85ccbc1");
    ScriptedClock tenth({kIdNanos}, 10);
    EXPECT_EQ(make_fake_id("chatcmpl-fake", tenth.ctx()), "chatcmpl-fake-17979cfe3d85ccbca");
    // The id uses the value before the increment: 10 went into it and 11 is left for the next.
    EXPECT_EQ(tenth.counter(), 11u);
    // Before the epoch the time part is 0.
    ScriptedClock before({-5'000'000'000});
    EXPECT_EQ(make_fake_id("msg-fake", before.ctx()), "msg-fake-01");
    EXPECT_EQ(make_fake_id("resp-fake", before.ctx()), "resp-fake-02");
    // Each id reads the clock once, also when the time part comes out as 0.
    EXPECT_EQ(before.reads(), 2u);
}

TEST(FakeShared, CreationTimeDropsFractionsAndIsZeroBeforeTheEpoch) {
    // The readings are used up in this order, one per call. The first lies a nanosecond short of
    // the next full second and must not round up; one nanosecond before the epoch already gives 0.
    ScriptedClock clock({1'700'000'001'999'999'999, -1, -2'500'000'000, 0});
    EXPECT_EQ(fake_creation_time(clock.ctx()), 1700000001u);
    EXPECT_EQ(fake_creation_time(clock.ctx()), 0u);
    EXPECT_EQ(fake_creation_time(clock.ctx()), 0u);
    EXPECT_EQ(fake_creation_time(clock.ctx()), 0u);
}

TEST(FakeShared, TheProcessCounterStartsAtOneAndNeverRepeats) {
    EXPECT_EQ(kCounterAtStart, 1u);
    // Read afresh, because other tests in the same process may have drawn ids since the start
    // value was taken.
    const std::uint64_t before = fake_id_counter.load();
    // Without a context the id comes from the process-wide counter.
    const std::string id = make_fake_id("chatcmpl-fake");
    EXPECT_EQ(fake_id_counter.load(), before + 1);
    EXPECT_TRUE(id.starts_with("chatcmpl-fake-"));

    // Concurrent ids never share a counter value.
    constexpr int kThreads = 4, kEach = 500;
    // Sized before the threads start, and each thread appends only to its own element, so the
    // outer vector never moves and no lock is needed.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kEach; ++i) ids[t].push_back(make_fake_id("x"));
        });
    }
    // The threads must be finished before their vectors and the final counter are read.
    for (auto& th : threads) th.join();
    // One id from above plus 4 * 500 from the threads; a lost increment would leave the counter
    // short.
    EXPECT_EQ(fake_id_counter.load(), before + 1 + kThreads * kEach);
    std::set<std::string> distinct;
    for (auto& v : ids) distinct.insert(v.begin(), v.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(FakeShared, StreamingOnlyForTheJsonTrue) {
    // Only the JSON value true inside an object switches streaming on. Strings, numbers, null, a
    // bare true and an object wrapped in an array do not.
    const std::pair<const char*, bool> cases[] = {
        {R"({"stream":true})", true},      {R"({"stream":false})", false}, {R"({"stream":"true"})", false},
        {R"({"stream":1})", false},        {R"({"stream":null})", false},  {R"({})", false},
        {R"([{"stream":true}])", false},   {R"(true)", false},
    };
    for (const auto& [body, streamed] : cases) EXPECT_EQ(wants_stream(json::parse(body)), streamed) << body;
}

TEST(FakeShared, JsonAnswerIsCompactWithSortedMembers) {
    json v = json::object();
    v["b"] = 1.5;
    v["a"] = json::array({std::uint64_t{3}, 1.0, nullptr});
    v["B"] = "x";
    Response r = fake_json_response(v);
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    // Names sort by byte value, so "B" precedes "a". Integers print without a fraction, while the
    // double 1.0 keeps its ".0".
    EXPECT_EQ(r.body(), R"({"B":"x","a":[3,1.0,null],"b":1.5})");
}

TEST(FakeShared, EventStreamSendsEachFrameAsOneChunk) {
    Response r = fake_sse_response({"data: 1\n\n", "event: e\ndata: {}\n\n"});
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(header(r, "content-type"), "text/event-stream");
    EXPECT_EQ(header(r, "cache-control"), "no-cache");
    // The length is not announced, which goes with the chunked transfer that the served tests read
    // from the wire.
    EXPECT_FALSE(r.stream_length().has_value());
    // Frames must come out in order and unchanged, neither merged nor split.
    EXPECT_EQ(stream_chunks(r), (std::vector<std::string>{"data: 1\n\n", "event: e\ndata: {}\n\n"}));
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
