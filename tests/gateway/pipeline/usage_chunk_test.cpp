// The usage-only chunk taken out of a relayed chat stream: only that event goes, every other
// byte passes as it came, however the stream is cut into pieces.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gateway/pipeline/usage_chunk.hpp"

using zarvex::gateway::pipeline::UsageChunkFilter;
using zarvex::gateway::pipeline::without_usage_chunk;

namespace {

// The stream fed in pieces of the given sizes (cycled), then ended: what the client gets.
std::string filtered(const std::string& stream, const std::vector<std::size_t>& sizes) {
    UsageChunkFilter filter;
    std::string out;
    std::size_t pos = 0, k = 0;
    while (pos < stream.size()) {
        const std::size_t n = sizes.empty() ? stream.size() : sizes[k++ % sizes.size()];
        std::string piece = stream.substr(pos, n);
        filter.filter(piece);
        out += piece;
        pos += n;
    }
    return out + filter.finish();
}

std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void expect_every_cut(const std::string& stream, const std::string& expected) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(without_usage_chunk(stream), expected);
    EXPECT_EQ(filtered(stream, {1}), expected) << "byte by byte";
    std::mt19937 rng(77);
    for (int round = 0; round < 16; ++round) {
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 32; ++i) sizes.push_back(1 + rng() % 40);
        EXPECT_EQ(filtered(stream, sizes), expected) << "random cut " << round;
    }
    EXPECT_EQ(filtered(crlf(stream), {}), crlf(expected)) << "CRLF line ends";
    EXPECT_EQ(filtered(crlf(stream), {3}), crlf(expected)) << "CRLF line ends, cut";
}

const std::string kHead =
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
    "\"content\":\"\"},\"finish_reason\":null}],\"usage\":null}\n\n"
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"[] ]\"},"
    "\"finish_reason\":null}],\"usage\":null}\n\n"
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{},"
    "\"finish_reason\":\"stop\"}],\"usage\":null}\n\n";
const std::string kUsage =
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[],\"usage\":{\"prompt_tokens\":9,"
    "\"completion_tokens\":2,\"total_tokens\":11}}\n\n";
const std::string kDone = "data: [DONE]\n\n";

TEST(UsageChunkFilter, OnlyTheUsageOnlyChunkGoes) {
    struct Case {
        std::string stream;
        std::string expected;
    };
    const std::string spaced = "data: {\"choices\" : [ ], \"usage\": {\"prompt_tokens\": 9}}\n\n";
    const std::string long_text(3 * UsageChunkFilter::kMaxHeldBytes, 'x');
    const std::string long_event = "data: {\"choices\":[{\"delta\":{\"content\":\"" + long_text + "\"}}]}\n\n";
    const Case cases[] = {
        {kHead + kUsage + kDone, kHead + kDone},
        // Written with white space, as some servers write their JSON.
        {kHead + spaced + kDone, kHead + kDone},
        // Empty choices without a usage object (a provider's filter results), usage with
        // choices, or a usage chunk that does not parse: they stay.
        {"data: {\"choices\":[],\"prompt_filter_results\":[]}\n\n" + kHead + kDone,
         "data: {\"choices\":[],\"prompt_filter_results\":[]}\n\n" + kHead + kDone},
        {"data: {\"choices\":[],\"usage\":null}\n\n" + kDone, "data: {\"choices\":[],\"usage\":null}\n\n" + kDone},
        {"data: {\"choices\":[{\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":9}}\n\n" + kDone,
         "data: {\"choices\":[{\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":9}}\n\n" + kDone},
        {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9}\n\n" + kDone,
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9}\n\n" + kDone},
        {"data: {\"nested\":{\"choices\":[]},\"usage\":{}}\n\n", "data: {\"nested\":{\"choices\":[]},\"usage\":{}}\n\n"},
        // A usage member whose name is written with an escape goes too.
        {kHead + "data: {\"choices\":[],\"us\\u0061ge\":{\"total_tokens\":1}}\n\n" + kDone, kHead + kDone},
        // Blanks around the data, a second field, and data on two lines: read as the event's data.
        {kHead + "data:\t{\"choices\":[],\"usage\":{\"total_tokens\":1}} \n\n" + kDone, kHead + kDone},
        {kHead + "data: {\"choices\":[],\"usage\":{}}\nid: 7\n\n" + kDone, kHead + kDone},
        {kHead + "data: {\"choices\":[],\ndata: \"usage\":{}}\n\n" + kDone, kHead + kDone},
        {kHead + "event: usage\n\n" + kDone, kHead + "event: usage\n\n" + kDone},
        // Comment lines and the blank lines between events are kept.
        {": keep-alive\n\n" + kHead + "\n" + kUsage + ": bye\n\n", ": keep-alive\n\n" + kHead + "\n: bye\n\n"},
        // The usage chunk as the last event, its blank line missing.
        {kHead + kUsage.substr(0, kUsage.size() - 2), kHead},
        // An event longer than what is held passes on as it comes; the next one is read again.
        {long_event + kUsage + kDone, long_event + kDone},
        {kHead + kDone, kHead + kDone},
        {"", ""},
    };
    for (const Case& c : cases) expect_every_cut(c.stream, c.expected);
}

TEST(UsageChunkFilter, AnUnfinishedEventWaitsForItsEnd) {
    UsageChunkFilter filter;
    std::string first = kHead + kUsage.substr(0, 20);
    filter.filter(first);
    EXPECT_EQ(first, kHead);
    std::string rest = kUsage.substr(20) + kDone.substr(0, 6);
    filter.filter(rest);
    EXPECT_EQ(rest, "");
    std::string last = kDone.substr(6);
    filter.filter(last);
    EXPECT_EQ(last, kDone);
    EXPECT_EQ(filter.finish(), "");
}

// The tight scanner's verdict on an event's data is the outline's, for chunks of every shape.
TEST(UsageChunkFilter, TheQuickReadingGivesTheOutlinesVerdict) {
    using zarvex::gateway::pipeline::detail::is_usage_only_data;
    std::string deep = R"({"choices":[],"usage":{},"x":)";
    for (int i = 0; i < 140; ++i) deep += "[";
    for (int i = 0; i < 140; ++i) deep += "]";
    deep += "}";
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"id":"c","choices":[],"usage":{"prompt_tokens":2}})", true},
        {R"( { "choices" : [ ] , "usage" : { } } )", true},
        {"{\"choices\":[\r\n],\"usage\":{}}\r\n", true},
        {R"({"choices":[{"index":0,"delta":{}}],"usage":{"prompt_tokens":2}})", false},
        {R"({"choices":[],"usage":null})", false},
        {R"({"choices":[],"usage":[1]})", false},
        {R"({"choices":{},"usage":{}})", false},
        {R"({"choices":[]})", false},
        {R"({"usage":{}})", false},
        {R"({"choices":[],"usage":{},"choices":[1]})", false},
        {R"({"choices":[1],"usage":{},"choices":[]})", true},
        {R"({"choices":[],"usage":{},"usage":2})", false},
        {R"({"choices":[],"x":{"usage":{}}})", false},
        {R"({"ch\u006fices":[],"usage":{}})", true},
        {R"({"choices":[],"us\u0061ge":{"total_tokens":1}})", true},
        {R"({"choices":[],"usage":{}} trailing)", false},
        {R"({"choices":[],"usage":{})", false},
        {R"({"choices":[],"usage":{"n":1e400}})", false},
        {R"({"choices":[],"usage":{"n":01}})", false},
        {R"([{"choices":[],"usage":{}}])", false},
        {"", false},
        {deep, false},
        // Nested values of every kind stepped over, names with escapes among them.
        {R"({"id":"c\"1","x":{"n\u0061me":[1,-2.5e3,true,null,{"a":[]}]},"choices":[ ],"usage":{"k":"\u00e9"}})", true},
        {R"({"x":{"choices":[1]},"choices":[],"y":[{"usage":1}],"usage":{"a":{"b":[{}]}}})", true},
        {R"({"choices":[],"usage":{},"x":[1,]})", false},
        {R"({"choices":[],"usage":{},"x":{"a" 1}})", false},
        {R"({"choices":[],"usage":{},"x":"a)", false},
        {"{\"choices\":[],\"usage\":{},\"x\":\"\xff\"}", false},
        {R"({"choices":[],"usage":{"n":-01}})", false},
        {R"({"choices":[],"usage":{}}{})", false},
    };
    // Nesting around the bounds of both readings: they agree at every depth.
    for (std::size_t levels = 60; levels <= 130; ++levels) {
        std::string nested = R"({"choices":[],"usage":{},"x":)";
        nested.append(levels, '[').append(levels, ']').append("}");
        SCOPED_TRACE(levels);
        EXPECT_EQ(is_usage_only_data(nested, true), is_usage_only_data(nested, false));
    }
    for (const auto& [data, usage_only] : cases) {
        SCOPED_TRACE(data.substr(0, 80));
        EXPECT_EQ(is_usage_only_data(data, false), usage_only);
        EXPECT_EQ(is_usage_only_data(data, true), usage_only);
    }
}

// The search for "usage" and backslashes in registers finds what the plain searches find,
// from every start, in texts of every length around its blocks.
TEST(UsageChunkFilter, TheWideSearchFindsWhatThePlainOneFinds) {
    using zarvex::gateway::pipeline::detail::next_usage_or_backslash_from;
    std::vector<std::string> texts;
    for (const char* text : {"", "usage", "\\", "usag", "x\\", "uxxxe"}) texts.emplace_back(text);
    texts.push_back(kHead + kUsage + kDone);
    auto run_then = [](std::size_t n, char c, const char* tail) { return std::string(n, c).append(tail); };
    texts.push_back(run_then(200, 'x', "usage"));
    texts.push_back(run_then(200, 'x', "\\"));
    texts.push_back(run_then(131, 'x', "usage\\"));
    texts.push_back(run_then(127, 'u', "eeeeeeeeeeusag"));
    std::mt19937 rng(5);
    // With the bytes that share the low four bits of "e", a zero byte and a non-ASCII one.
    std::string letters = "usage\\x\"E5%\xff";
    letters.push_back('\0');
    for (std::size_t size = 0; size <= 300; ++size) {
        // Sparse hits over a plain run, and dense ones of near misses ("uxxxe", "usag").
        std::string sparse(size, 'x'), dense(size, 'x');
        for (std::size_t i = 0; i < size; ++i) {
            if (rng() % 97 == 0) sparse[i] = rng() % 2 ? 'u' : '\\';
            dense[i] = letters[rng() % letters.size()];
        }
        if (size >= 5 && rng() % 3 == 0) sparse.replace(rng() % (size - 4), 5, "usage");
        texts.push_back(sparse);
        texts.push_back(dense);
    }
    // Near misses ("uxxxe") before and after one hit, over several blocks.
    for (std::size_t size = 40; size <= 700; size += 7) {
        std::string text(size, 'x');
        for (int i = 0; i < 6; ++i) text.replace(rng() % (size - 5), 5, "uxxxe");
        text.replace(rng() % (size - 5), 5, rng() % 2 ? "usage" : "xx\\xx");
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80) + " (" + std::to_string(text.size()) + " bytes)");
        for (std::size_t from = 0; from <= text.size() + 1; ++from) {
            ASSERT_EQ(next_usage_or_backslash_from(text, from, true), next_usage_or_backslash_from(text, from, false))
                << "from " << from;
        }
    }
}

}  // namespace
