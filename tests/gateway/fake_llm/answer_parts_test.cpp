// Ids, creation times, the streaming switch and the answer forms that every fake answer is
// built from.

#include <set>
#include <thread>

#include "fake_test_util.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;

// Read before any test runs: the process counter is constant-initialised.
const std::uint64_t kCounterAtStart = fake_id_counter.load();

// Checks the pieces that fake answers share: ids, creation times, the streaming switch and the two
// response builders. ScriptedClock supplies fixed readings and a private counter, so ids can be
// compared as literal text. The process-wide counter is tested apart, by differences between two
// loads, because other tests in the same process may draw from it too.
TEST(FakeAnswerParts, FakeIdIsPrefixClockHexAndCounterHex) {
    ScriptedClock clock({kIdNanos});
    // 1700000000123456700 ns is 17979cfe3d85ccbc in hex, and counter value 1 follows with no
    // separator, hence the ending "cbc1". Counter value 10 below ends in "a".
    EXPECT_EQ(make_fake_id("chatcmpl-fake", clock.ctx()), "chatcmpl-fake-17979cfe3d85ccbc1");
    ScriptedClock tenth({kIdNanos}, 10);
    EXPECT_EQ(make_fake_id("chatcmpl-fake", tenth.ctx()), "chatcmpl-fake-17979cfe3d85ccbca");
    EXPECT_EQ(tenth.counter(), 11u);
    // Before the epoch the time part is 0.
    ScriptedClock before({-5'000'000'000});
    // The script has one reading, so the second id sees the same time again and differs by its
    // counter, 2. Two ids make two clock reads.
    EXPECT_EQ(make_fake_id("msg-fake", before.ctx()), "msg-fake-01");
    EXPECT_EQ(make_fake_id("resp-fake", before.ctx()), "resp-fake-02");
    EXPECT_EQ(before.reads(), 2u);
}

TEST(FakeAnswerParts, CreationTimeDropsFractionsAndIsZeroBeforeTheEpoch) {
    // The first reading drops 999999999 ns and stays at second 1700000001. -2.5 s would truncate
    // to -2, a huge number once unsigned, so times before the epoch must be clamped to 0.
    ScriptedClock clock({1'700'000'001'999'999'999, -1, -2'500'000'000, 0});
    EXPECT_EQ(fake_creation_time(clock.ctx()), 1700000001u);
    EXPECT_EQ(fake_creation_time(clock.ctx()), 0u);
    EXPECT_EQ(fake_creation_time(clock.ctx()), 0u);
    EXPECT_EQ(fake_creation_time(clock.ctx()), 0u);
}

TEST(FakeAnswerParts, TheProcessCounterStartsAtOneAndNeverRepeats) {
    EXPECT_EQ(kCounterAtStart, 1u);
    const std::uint64_t before = fake_id_counter.load();
    const std::string id = make_fake_id("chatcmpl-fake");
    EXPECT_EQ(fake_id_counter.load(), before + 1);
    EXPECT_TRUE(id.starts_with("chatcmpl-fake-"));

    // Concurrent ids never share a counter value.
    constexpr int kThreads = 4, kEach = 500;
    // Sized before the threads start, so the outer vector never moves and each thread appends to
    // its own element without a lock.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kEach; ++i) ids[t].push_back(make_fake_id("x"));
        });
    }
    // The counter and the id lists are complete, and free of data races, only after the joins.
    for (auto& th : threads) th.join();
    // One id from above plus 4 * 500 from the threads: the counter must have moved by 2001.
    EXPECT_EQ(fake_id_counter.load(), before + 1 + kThreads * kEach);
    std::set<std::string> distinct;
    for (auto& v : ids) distinct.insert(v.begin(), v.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(FakeAnswerParts, StreamingOnlyForTheJsonTrue) {
    // The body must be an object whose "stream" is the boolean true; the string "true", the number
    // 1 and an object wrapped in an array do not switch streaming on.
    const std::pair<const char*, bool> cases[] = {
        {R"({"stream":true})", true},      {R"({"stream":false})", false}, {R"({"stream":"true"})", false},
        {R"({"stream":1})", false},        {R"({"stream":null})", false},  {R"({})", false},
        {R"([{"stream":true}])", false},   {R"(true)", false},
    };
    for (const auto& [body, streamed] : cases) EXPECT_EQ(wants_stream(json::parse(body)), streamed) << body;
}

TEST(FakeAnswerParts, JsonAnswerIsCompactWithSortedMembers) {
    // Members sort by byte value, so "B" comes before "a". The double 1.0 keeps its fraction in
    // the output while the integer 3 has none.
    json v = json::object();
    v["b"] = 1.5;
    v["a"] = json::array({std::uint64_t{3}, 1.0, nullptr});
    v["B"] = "x";
    Response r = fake_json_response(v);
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.body(), R"({"B":"x","a":[3,1.0,null],"b":1.5})");
}

TEST(FakeAnswerParts, EventStreamSendsEachFrameAsOneChunk) {
    Response r = fake_sse_response({"data: 1\n\n", "event: e\ndata: {}\n\n"});
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(header(r, "content-type"), "text/event-stream");
    EXPECT_EQ(header(r, "cache-control"), "no-cache");
    EXPECT_FALSE(r.stream_length().has_value());
    EXPECT_EQ(stream_chunks(r), (std::vector<std::string>{"data: 1\n\n", "event: e\ndata: {}\n\n"}));
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
