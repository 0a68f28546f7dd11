// The readers that walk event data without a tree, against the whole parse: the same texts
// accepted, the same members seen, whatever the shape, the escapes, the repeats or the
// nesting of the data.

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/translation/chat_chunk.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/stream_translator.hpp"
#include "support/text_damage.hpp"

namespace zarvex::proxy::translation {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string show(const std::optional<std::string_view>& s) { return s ? "\"" + std::string(*s) + "\"" : "absent"; }
std::string show(const Value* v) { return v ? v->dump() : "absent"; }

void expect_same_view(const ChatChunkView& got, const ChatChunkView& want, const std::string& text) {
    EXPECT_EQ(show(got.error_chunk), show(want.error_chunk)) << text;
    EXPECT_EQ(show(got.id), show(want.id)) << text;
    EXPECT_EQ(show(got.model), show(want.model)) << text;
    // Plain counts stand for the usage value they were read from.
    Value counted;
    EXPECT_EQ(show(chat_usage_value(got, counted)), show(want.usage)) << text;
    EXPECT_EQ(show(got.content), show(want.content)) << text;
    EXPECT_EQ(show(got.tool_calls), show(want.tool_calls)) << text;
    EXPECT_EQ(show(got.finish), show(want.finish)) << text;
}

TEST(ChatChunkReader, AcceptsAndSeesWhatTheWholeParseDoes) {
    const std::string texts[] = {
        // The common shapes.
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt","system_fingerprint":"fp","choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c1","model":"gpt","choices":[{"index":0,"delta":{"content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":"}}]},"finish_reason":null}]})",
        R"({"id":"c1","model":"gpt","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,"prompt_tokens_details":{"cached_tokens":1}}})",
        R"({"id":"c1","choices":[],"usage":null})",
        // Usage of plain counts, and the usage values next to them that are not.
        R"({"id":"c1","choices":[],"usage":{"prompt_tokens":212,"completion_tokens":17,"total_tokens":229}})",
        R"({"choices":[],"usage":{ "total_tokens" : 0 , "prompt_tokens":9999999999999999999 }})",
        R"({"choices":[],"usage":{"prompt_tokens":1,"prompt_tokens":2},"usage":{"completion_tokens":3}})",
        R"({"choices":[],"usage":{"prompt_tokens":1},"usage":null})",
        R"({"choices":[],"usage":{"completion_tokens":3},"usage":{"prompt_tokens":1,"x":2}})",
        R"({"choices":[],"usage":{}})",
        R"({"choices":[],"usage":{"prompt_tokens":18446744073709551615}})",
        R"({"choices":[],"usage":{"prompt_tokens":99999999999999999999}})",
        R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":1.5,"total_tokens":2e1}})",
        R"({"choices":[],"usage":{"prompt_tokens":"3","completion_tokens":null,"total_tokens":true}})",
        R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0.0}})",
        R"({"choices":[],"usage":{"prompt_tokens":012}})",
        R"({"choices":[],"usage":{"prompt_tokens":1,}})",
        R"({"choices":[],"usage":{"prompt_tokens":1 "total_tokens":2}})",
        R"({"choices":[],"usage":{"prompt_tokens":1})",
        R"({"choices":[],"usage":{"pr\u006fmpt_tokens":4}})",
        R"({"choices":[],"usage":nul})",
        " \t\r\n{\"choices\":[{\"delta\":{\"content\":\"x\"}}]} \n",
        // Escapes and non-ASCII text in every member the reader keeps.
        R"({"id":"c\"1\\","model":"g\u00e9pt","choices":[{"delta":{"content":"a\"b\\c\/d\n\t\u0001\u00e9\ud83d\ude00 \u4e2d"}}]})",
        "{\"choices\":[{\"delta\":{\"content\":\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"}}]}",
        R"({"\u0069d":"escaped key","choices":[{"d\u0065lta":{"cont\u0065nt":"k"}}]})",
        // Repeated members: the last one wins, in every object.
        R"({"id":"a","id":7,"model":"m","model":"n","choices":[{"delta":{"content":"a","content":null}}]})",
        R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"finish_reason":"stop"}]})",
        R"({"choices":[{"delta":{"content":"a"},"delta":{"role":"x"},"finish_reason":"stop","finish_reason":null}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1}],"tool_calls":"no"}}],"usage":{"a":1},"usage":2})",
        // Members of other types, and shapes read whole.
        R"({"id":5,"model":null,"choices":[{"delta":{"content":["a"],"tool_calls":{"0":{}}},"finish_reason":{"x":1}}]})",
        R"({"choices":[{"delta":"text"}]})",
        R"({"choices":[7,{"delta":{"content":"second"}}]})",
        R"({"choices":{"0":{"delta":{"content":"object choices"}}}})",
        R"({"choices":null})",
        R"({"id":"e","error":{"message":"boom","type":"server_error"}})",
        R"({"error":"text","choices":[{"delta":{"content":"x"}}]})",
        R"([{"choices":[]}])",
        R"("just a string")",
        "null",
        "\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"bom\"}}]}",
        // Nesting right at the bound, inside members the reader keeps and members it skips.
        R"({"logprobs":)" + nested(127) + "}",
        R"({"choices":[{"delta":{"x":)" + nested(124) + "}}]}",
        R"({"usage":)" + nested(127) + "}",
        R"({"choices":[{"delta":{"tool_calls":)" + nested(124) + "}}]}",
        // Texts the whole parse refuses.
        R"({"logprobs":)" + nested(128) + "}",
        R"({"choices":[{"delta":{"x":)" + nested(125) + "}}]}",
        R"({"choices":[{"delta":{"tool_calls":)" + nested(125) + "}}]}",
        R"({"choices":[{"delta":{"content":"x"}},{"bad":1,}]})",
        R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
        R"({"choices":[{"delta":{"content":"x"}}],})",
        R"({"choices":[{"delta":{"content":"x"}}])",
        R"({"n":1e400,"choices":[{"delta":{"content":"x"}}]})",
        R"({"n":-,"choices":[]})",
        "{\"skipped\":\"ctl\x01\",\"choices\":[]}",
        "{\"skipped\":\"bad utf8 \xc3\x28\",\"choices\":[]}",
        R"({"choices":[{"delta":{"content":"lone \ud800"}}]})",
        R"({"choices":[{"delta":{"content":"bad \x"}}]})",
        "\xEF\xBB\xBF\xEF\xBB\xBF{}",
        "",
        "[DONE]x",
    };
    for (const auto& text : texts) {
        const auto whole = parse_json(text);
        ChatChunkReader reader;
        const ChatChunkView* got = reader.read(text);
        ASSERT_EQ(got != nullptr, whole.has_value()) << text;
        if (got) expect_same_view(*got, view_chat_chunk(*whole), text);
    }
}

// The same on randomly damaged chunks of the usual shapes, read by one reader in turn.
TEST(ChatChunkReader, SeesWhatTheWholeParseSeesInDamagedChunks) {
    const std::string seeds[] = {
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":" wo\"rd"},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"},{"index":1}],"usage":null})",
        R"({"id":"c","choices":[],"usage":{"prompt_tokens":212,"completion_tokens":17,"total_tokens":229}})",
    };
    const std::string alphabet = "{}[]:,\"\\ntul0123456789.-e";
    std::mt19937 rng(13);
    ChatChunkReader reader;
    for (int round = 0; round < 30000; ++round) {
        const std::string text = zarvex::test::damaged(seeds[round % std::size(seeds)], rng, alphabet);
        const auto whole = parse_json(text);
        const ChatChunkView* got = reader.read(text);
        ASSERT_EQ(got != nullptr, whole.has_value()) << text;
        if (got) expect_same_view(*got, view_chat_chunk(*whole), text);
        if (::testing::Test::HasFailure()) break;
    }
}

// A stream's chunks repeat their opening bytes: a reader that reads them in turn sees in
// each what the whole parse sees, whatever the chunk before it left behind.
TEST(ChatChunkReader, ChunksOpeningAsTheLastOneDidSeeWhatTheWholeParseSees) {
    const std::string p = R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt","choices":)";
    const std::string u = R"({"id":"u","usage":{"a":1},"model":"m","choices":)";
    const std::string e = R"({"id":"c\"1","model":5,"choices":)";
    const std::vector<std::vector<std::string>> streams = {
        {p + R"([{"delta":{"role":"assistant","content":""}}]})", p + R"([{"delta":{"content":"a"}}]})",
         p + R"([{"delta":{"content":"b"},"finish_reason":"stop"}]})", p + R"([],"usage":{"x":1}})", p + "[]}"},
        // Finish reasons of every kind, one after another.
        {p + R"([{"delta":{},"finish_reason":"stop"}]})", p + R"([{"delta":{},"finish_reason":"length"}]})",
         p + R"([{"delta":{},"finish_reason":"content_filter"}]})", p + R"([{"delta":{},"finish_reason":"tool_calls"}]})",
         p + R"([{"delta":{},"finish_reason":null}]})", p + R"([{"delta":{},"finish_reason":"stopped"}]})",
         p + R"([{"delta":{},"finish_reason":"stop"}]})", p + R"([{"delta":{}}]})"},
        // Kept members after "choices", read by the scan or by the walk it gives up to.
        {p + R"([{"delta":{"content":"a"}}],"id":"later","model":"m2"})", p + R"([{"delta":{"content":"b"}}]})"},
        {p + R"([{"delta":{"content":"a"}}]})", p + R"([{"delta":{"tool_calls":[]}}],"id":"w"})",
         p + R"([{"delta":{"content":"b"}}]})"},
        {p + R"([{"delta":{"content":"a"}}]})", p + R"([{"delta":{"content":"b"}}],"error":{"m":1},"id":"x"})",
         p + R"([{"delta":{"content":"c"}}]})"},
        // Shapes the scan gives up on or refuses, then the usual chunk again.
        {p + R"([{"delta":{"content":"a"}}]})", p + R"({"0":{"delta":{"content":"o"}}}})", p + R"([{"delta":{}}]})"},
        {p + R"([{"delta":{"content":"a"}}]})", p + R"([{"delta":{"content":"a"}}]} x)", p, p + "[",
         p + R"([{"delta":{"content":"b"}}]})"},
        // A usage before the choices is read in every chunk.
        {u + R"([{"delta":{"content":"a"}}]})", u + R"([{"delta":{"content":"b"}}]})", u + "[]}"},
        // Escaped and non-string kept members in the opening bytes.
        {e + R"([{"delta":{"content":"a"}}]})", e + R"([{"delta":{"content":"b"}}]})"},
        // Chunks alike but for their content text, which may no longer be a plain string.
        {p + R"([{"delta":{"content":"a"},"finish_reason":null}]})", p + R"([{"delta":{"content":""},"finish_reason":null}]})",
         p + R"([{"delta":{"content":" two words"},"finish_reason":null}]})",
         p + R"([{"delta":{"content":"q"uote"},"finish_reason":null}]})",
         p + R"([{"delta":{"content":"b"},"finish_reason":null}]})",
         p + R"([{"delta":{"content":"back\slash"},"finish_reason":null}]})",
         p + R"([{"delta":{"content":"c"},"finish_reason":null}]})",
         p + R"([{"delta":{"content":"x","y":"z"},"finish_reason":null}]})",
         p + R"([{"delta":{"content":"d"},"finish_reason":null}]})",
         p + R"([{"delta":{"content":"x"},"finish_reason":"stop"},{"delta":{"content":"y"},"finish_reason":null}]})",
         p + R"([{"delta":{"content":"e"},"finish_reason":null}]})",
         p + "[{\"delta\":{\"content\":\"\xc3\xa9\"},\"finish_reason\":null}]}",
         p + "[{\"delta\":{\"content\":\"f\"},\"finish_reason\":null}]}",
         p + "[{\"delta\":{\"content\":\"\xc3\x28\"},\"finish_reason\":null}]}",
         p + "[{\"delta\":{\"content\":\"ctl\x01\"},\"finish_reason\":null}]}",
         p + R"([{"delta":{"content":"g"},"finish_reason":null}]})", p + R"([{"delta":{"content":"g)"},
        // The content the view ends with is another than the one the chunk's shape repeats.
        {p + R"([{"delta":{"content":"a","content":null}}]})", p + R"([{"delta":{"content":"b","content":null}}]})"},
        {p + R"([{"delta":{"content":"a"},"delta":{}}]})", p + R"([{"delta":{"content":"b"},"delta":{}}]})"},
        {p + R"([{"delta":{"content":"a"}}],"choices":[]})", p + R"([{"delta":{"content":"b"}}],"choices":[]})"},
        {p + R"([{"delta":{"content":"a"}},{"delta":{"content":"z"}}]})",
         p + R"([{"delta":{"content":"b"}},{"delta":{"content":"z"}}]})"},
        {p + R"([{"delta":{"content":"ab"}}]})", p + R"([{"delta":{"content":"abcdef"}}]})"},
        // The first delta holds more than its content (a role, members after it, spacing,
        // a repeat, an escape): the next ones hold the content alone, or more again.
        {p + R"([{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
         p + R"([{"index":0,"delta":{"content":"a"},"finish_reason":null}]})",
         p + R"([{"index":0,"delta":{"content":"b"},"finish_reason":null}]})",
         p + R"([{"index":0,"delta":{"content":"c","role":"x"},"finish_reason":null}]})",
         p + R"([{"index":0,"delta":{"content":"d"},"finish_reason":null}]})",
         p + R"([{"index":0,"delta":{"content":"e"},"finish_reason":"stop"}]})",
         p + R"([{"index":0,"delta":{"content":"f"},"finish_reason":null}]})"},
        {p + R"([{"delta":{ "role" : "assistant" , "content" : "" , "refusal" : null }}],"usage":{"prompt_tokens":1}})",
         p + R"([{"delta":{"content":"a"}}],"usage":{"prompt_tokens":1}})",
         p + R"([{"delta":{"content":"b"}}],"usage":{"prompt_tokens":2}})",
         p + R"([{"delta":{"content":"c"}}]})"},
        {p + R"([{"delta":{"content":"x","content":"y"}}]})", p + R"([{"delta":{"content":"a"}}]})",
         p + R"([{"delta":{"content":"A"}}]})", p + R"([{"delta":{"content":"b"}}]})",
         p + R"([{"delta":{"content":"a"b"}}]})", p + R"([{"delta":{"content":"c"}}]})"},
        // Every delta holds a role too; then one without it, and the role again.
        {p + R"([{"delta":{"role":"assistant","content":"a"}}]})", p + R"([{"delta":{"role":"assistant","content":"b"}}]})",
         p + R"([{"delta":{"role":"assistant","content":"c"}}]})", p + R"([{"delta":{"content":"d"}}]})",
         p + R"([{"delta":{"role":"assistant","content":"e"}}]})", p + R"([{"delta":{"role":"assistant","content":"f"}}]})",
         p + R"([{"delta":{"role":"assistant","content":"g"h"}}]})", p + R"([{"delta":{"role":"assistant","content":"i"}}]})"},
        // Deltas the view does not end with, or without a content string: no shape of them.
        {p + R"([{"delta":{"role":"a","content":"x"},"delta":{}}]})", p + R"([{"delta":{"content":"a"},"delta":{}}]})",
         p + R"([{"delta":{"content":"b"}}]})"},
        {p + R"([{"delta":{"role":"a","content":null}}]})", p + R"([{"delta":{"content":"a"}}]})"},
        {p + R"([{"delta":{"role":"a","content":"x"}},{"delta":{"content":"z"}}]})",
         p + R"([{"delta":{"content":"a"}},{"delta":{"content":"z"}}]})"},
        {p + R"([{"delta":{"role":"a","content":"x"}}],"choices":[{"delta":{}}]})", p + R"([{"delta":{"content":"a"}}],"choices":[{"delta":{}}]})"},
        {p + R"([{"delta":{"role":"a","content":"x"},"finish_reason":"stop","delta":{"content":"q"}}]})",
         p + R"([{"delta":{"content":"a"},"finish_reason":"stop","delta":{"content":"q"}}]})"},
        // Alike but for content after chunks read by the walk or whole.
        {p + R"([{"delta":{"content":"a","tool_calls":[]}}],"id":"w"})", p + R"([{"delta":{"content":"b","tool_calls":[]}}],"id":"w"})"},
        {R"({"error":{"message":"m"},"choices":[{"delta":{"content":"a"}}]})",
         R"({"error":{"message":"m"},"choices":[{"delta":{"content":"b"}}]})"},
        // Openings alike but for their spacing, or cut short.
        {p + "[]}", " " + p + "[]}", R"({"id":"c1", "choices":[]})", R"({"id":"c1","choices":[]})",
         R"({"id":"c1","choices": [{"delta":{"content":"s"}}]})", R"({"id":"c1","choices":)"},
    };
    for (const auto& stream : streams) {
        ChatChunkReader reader;
        for (const auto& text : stream) {
            const auto whole = parse_json(text);
            const ChatChunkView* got = reader.read(text);
            ASSERT_EQ(got != nullptr, whole.has_value()) << text;
            if (got) expect_same_view(*got, view_chat_chunk(*whole), text);
        }
    }
}

// Which chunks after a first one with its role are read in place: those whose delta holds
// the content alone, and, once such a shape missed, those that hold the role again.
TEST(ChatChunkReader, ChunksAfterOneWithItsRoleAreReadInPlace) {
    const auto chunk = [](std::string_view delta_head, std::string_view text) {
        return R"({"id":"c","choices":[{"delta":{)" + std::string(delta_head) + R"("content":")" + std::string(text) +
               R"("},"finish_reason":null}]})";
    };
    const auto in_place = [](ChatChunkReader& reader, const std::string& text) {
        const std::string event = "data: " + text + "\n\n";
        std::size_t size = 0;
        const ChatChunkView* v = reader.read_same_shape_event(event, size);
        if (v) {
            EXPECT_EQ(size, event.size());
            EXPECT_EQ(show(v->content), "\"x\"");
        }
        return v != nullptr;
    };
    constexpr std::string_view kRole = R"("role":"assistant",)";
    ChatChunkReader reader;
    ASSERT_NE(reader.read(chunk(kRole, "")), nullptr);
    EXPECT_TRUE(in_place(reader, chunk("", "x")));
    ASSERT_NE(reader.read(chunk(kRole, "a")), nullptr);
    ASSERT_NE(reader.read(chunk(kRole, "b")), nullptr);
    EXPECT_TRUE(in_place(reader, chunk(kRole, "x")));
    EXPECT_FALSE(in_place(reader, chunk("", "x")));
}

TEST(ChatChunkReader, ReusedReaderKeepsNothingOfTheLastChunk) {
    ChatChunkReader reader;
    ASSERT_NE(reader.read(R"({"id":"a","model":"m","usage":{"x":1},"choices":[{"delta":{"content":"t","tool_calls":[]},"finish_reason":"stop"}]})"), nullptr);
    const ChatChunkView* v = reader.read(R"({"choices":[{"delta":{}}]})");
    ASSERT_NE(v, nullptr);
    expect_same_view(*v, ChatChunkView{}, "second chunk");
    // A chunk read whole, then one walked again.
    ASSERT_NE(reader.read(R"({"error":{"message":"m"}})"), nullptr);
    v = reader.read(R"({"id":"b"})");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->error_chunk, nullptr);
    EXPECT_EQ(show(v->id), "\"b\"");
}

// A content_block_delta named by its event line is walked; the same data without the event
// line is typed by its "type" member and parsed whole. Both must give the same chunks.
TEST(AnthropicBlockDeltas, ReadAsTheWholeParseReadsThem) {
    const std::string d = R"("type":"content_block_delta",)";
    const std::string datas[] = {
        "{" + d + R"("index":0,"delta":{"type":"text_delta","text":"Hi"}})",
        "{" + d + R"("index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
        "{" + d + R"("index":9,"delta":{"type":"input_json_delta"}})",
        "{" + d + R"("delta":{"text":"a\"b\\c\/\n\u0001\u00e9\ud83d\ude00 é","type":"text_delta"},"index":0})",
        "{" + d + R"("index":0,"delta":{"type":"text_delta"}})",
        "{" + d + R"("index":0,"delta":{"type":"thinking_delta","thinking":"hm","text":"not shown"}})",
        "{" + d + R"("index":0,"delta":{"type":7,"text":"x"}})",
        "{" + d + R"("index":0,"delta":"text_delta"})",
        "{" + d + R"("index":0})",
        // Repeated members: the last one wins.
        "{" + d + R"("index":0,"delta":{"type":"text_delta","text":"a","text":"b"}})",
        "{" + d + R"("index":0,"delta":{"type":"text_delta","text":"a"},"delta":{"type":"input_json_delta"}})",
        "{" + d + R"("index":2,"index":"2","delta":{"type":"input_json_delta","partial_json":"x"}})",
        // Indexes that are not counts map to call 0; block 2 is call 1.
        "{" + d + R"("index":2.0,"delta":{"type":"input_json_delta","partial_json":"x"}})",
        "{" + d + R"("index":-1,"delta":{"type":"input_json_delta","partial_json":"x"}})",
        // A text that is not a string is carried as it is (read whole).
        "{" + d + R"("index":0,"delta":{"type":"text_delta","text":5}})",
        "{" + d + R"("index":2,"delta":{"type":"input_json_delta","partial_json":{"a":1}}})",
        "\xEF\xBB\xBF{" + d + R"("index":0,"delta":{"type":"text_delta","text":"bom"}})",
        "{" + d + R"("index":0,"x":)" + nested(127) + R"(,"delta":{"type":"text_delta","text":"deep"}})",
        // Not JSON: nothing.
        "{" + d + R"("index":0,"x":)" + nested(128) + R"(,"delta":{"type":"text_delta","text":"deep"}})",
        "{" + d + R"("index":0,"delta":{"type":"text_delta","text":"x"}} junk)",
        "{" + d + R"("index":0,"delta":{"type":"text_delta","text":"x",}})",
        "{" + d + R"("index":0,"delta":{"type":"text_delta","text":"\ud800"}})",
    };
    auto run = [](const std::string& data, bool named) {
        AnthropicChatState st;
        Frames frames;
        ChatFrameWriter sink(frames);
        anthropic_events_to_chat(st, "message_start", R"({"message":{"id":"msg_1","model":"claude"}})", sink);
        anthropic_events_to_chat(st, "content_block_start", R"({"index":1,"content_block":{"type":"tool_use","id":"t","name":"f"}})", sink);
        anthropic_events_to_chat(st, "content_block_start", R"({"index":2,"content_block":{"type":"tool_use","id":"u","name":"g"}})", sink);
        frames.clear();
        anthropic_events_to_chat(st, named ? std::optional<std::string_view>("content_block_delta") : std::nullopt, data, sink);
        std::string out;
        for (const auto& f : frames) out += f;
        return out;
    };
    for (const auto& data : datas) EXPECT_EQ(run(data, true), run(data, false)) << data;
    // The walk gives what the golden chunks show.
    EXPECT_EQ(run(datas[0], true),
              R"(data: {"choices":[{"delta":{"content":"Hi"},"finish_reason":null,"index":0}],"created":0,"id":"msg_1","model":"claude","object":"chat.completion.chunk"})"
              "\n\n");
}

}  // namespace
}  // namespace zarvex::proxy::translation
