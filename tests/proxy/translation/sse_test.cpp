#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/translation/response.hpp"
#include "proxy/translation/sse.hpp"
#include "proxy/translation/stream_translator.hpp"
#include "stream_test_util.hpp"

namespace zarvex::proxy::translation {
namespace {

using test::route;
using W = WireProtocol;

std::vector<std::string> split_all(const std::vector<std::string>& chunks, std::string* rest = nullptr) {
    SseSplitter s;
    std::vector<std::string> blocks;
    for (const auto& c : chunks) {
        auto r = s.feed(c, [&](std::string_view b) { blocks.emplace_back(b); });
        EXPECT_TRUE(r.ok());
    }
    if (rest) *rest = s.take_pending();
    return blocks;
}

TEST(SseSplitter, SplitsAtBlankLines) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> blocks;
        std::string rest;
    };
    const Case cases[] = {
        {{"data: a", "bc\n", "\nda"}, {"data: abc"}, "da"},
        {{"data: 1\n\ndata: 2\n\ndata: 3"}, {"data: 1", "data: 2"}, "data: 3"},
        // "\n\n" anywhere wins over an earlier "\r\n\r\n".
        {{"a\r\n\r\nb\n\nc"}, {"a\r\n\r\nb"}, "c"},
        {{"a\r\n\r\nb\r\n\r\n"}, {"a", "b"}, ""},
        {{"a\r\n\r", "\nb"}, {"a"}, "b"},
        // A third line feed joins the next block; four make an empty block.
        {{"a\n\n\nb\n\n"}, {"a", "\nb"}, ""},
        {{"a\n\n\n\nb\n\n"}, {"a", "", "b"}, ""},
        {{"\n", "\n"}, {""}, ""},
    };
    for (const auto& c : cases) {
        std::string rest;
        EXPECT_EQ(split_all(c.chunks, &rest), c.blocks) << c.chunks[0];
        EXPECT_EQ(rest, c.rest) << c.chunks[0];
    }
}

TEST(SseSplitter, SmallChunksGiveTheSameBlocks) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "event: e" + std::to_string(i) + "\ndata: {\"i\":" + std::to_string(i) + "}\n\n";
    text += "data: tail";
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    std::string rest_whole, rest_bytes;
    auto whole = split_all({text}, &rest_whole);
    EXPECT_EQ(whole.size(), 200u);
    EXPECT_EQ(split_all(bytes, &rest_bytes), whole);
    EXPECT_EQ(rest_bytes, "data: tail");
}

TEST(SseSplitter, ScanningResumesWhereItStopped) {
    // A 1 MiB event in 16-byte pieces, with LF and with CRLF endings: every byte is looked
    // at a bounded number of times, not once per piece.
    for (const std::string sep : {"\n\n", "\r\n\r\n"}) {
        const std::string event = "data: " + std::string(1 << 20, 'x') + sep + "data: y" + sep;
        SseSplitter s;
        std::size_t blocks = 0;
        for (std::size_t pos = 0; pos < event.size(); pos += 16) {
            ASSERT_TRUE(s.feed(std::string_view(event).substr(pos, 16), [&](std::string_view) { ++blocks; }).ok());
        }
        EXPECT_EQ(blocks, 2u);
        EXPECT_LT(s.scanned_bytes(), 3 * event.size());
    }
}

TEST(SseSplitter, UnterminatedEventBeyondTheBoundFails) {
    SseSplitter s(64);
    std::vector<std::string> blocks;
    auto on = [&](std::string_view b) { blocks.emplace_back(b); };
    EXPECT_TRUE(s.feed("data: ok\n\n" + std::string(60, 'x'), on).ok());
    auto r = s.feed(std::string(10, 'y'), on);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "upstream error: event stream: an event exceeds 64 bytes without ending");
    EXPECT_EQ(blocks, std::vector<std::string>{"data: ok"});
    EXPECT_EQ(s.pending_size(), 0u);
}

TEST(SseBlock, ReadsEventNameAndData) {
    struct Case {
        std::string block;
        std::optional<std::string> event;
        std::string data;
    };
    const Case cases[] = {
        {"data:   {\"a\":1}  ", std::nullopt, "{\"a\":1}"},
        {"event: one\r\ndata: x\r\ndata: y\r", "one", "x\ny"},
        {"event:  first \nevent: second\nData: no\ndata:yes", "first", "yes"},
        {": comment\nid: 7\nretry: 10", std::nullopt, ""},
        {"data:\ndata: b", std::nullopt, "\nb"},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SseBlock b;
        read_sse_block(c.block, b);
        EXPECT_EQ(b.event ? std::optional<std::string>(std::string(*b.event)) : std::nullopt, c.event) << c.block;
        EXPECT_EQ(std::string(b.data), c.data) << c.block;
        EXPECT_EQ(sse_data_payload(c.block), c.data);
    }
}

TEST(SseBlock, InvalidUtf8IsReplaced) {
    EXPECT_EQ(decode_sse_text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(decode_sse_text("\xE2\x82"), "\xEF\xBF\xBD");                 // cut-off sequence: one mark
    EXPECT_EQ(decode_sse_text("\xE2\x82\xAC ok"), "\xE2\x82\xAC ok");        // valid text unchanged
    EXPECT_EQ(decode_sse_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    // Pass-through frames carry the replaced text.
    StreamTranslator t(route(W::Chat, W::Messages));
    auto f = t.translate_event(": \xC3(");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], ": \xEF\xBF\xBD(\n\n");
}

TEST(SseWriter, EventsAndChatChunks) {
    EXPECT_EQ(write_sse_event("ping", {{"b", 1}, {"a", "x"}}), "event: ping\ndata: {\"a\":\"x\",\"b\":1}\n\n");
    EXPECT_EQ(write_sse_event(std::nullopt, nlohmann::json::array()), "data: []\n\n");

    struct Case {
        const char* usage;  // nullptr: no usage
        const char* usage_text;
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {R"({"input_tokens":12,"output_tokens":5})", R"({"completion_tokens":5,"prompt_tokens":12,"total_tokens":17})"},
        {R"({"prompt_tokens":"12"})", R"({"completion_tokens":0,"prompt_tokens":"12","total_tokens":0})"},
        {R"({"input_tokens":3,"prompt_tokens":9,"completion_tokens":2})", R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})"},
        {R"(7)", R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})"},
        // Cache reads and writes are prompt tokens too; reads are also reported as cached.
        {R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20})",
         R"({"completion_tokens":5,"prompt_tokens":130,"prompt_tokens_details":{"cached_tokens":100},"total_tokens":135})"},
        {R"({"input_tokens":4,"output_tokens":1,"prompt_tokens_details":{"cached_tokens":2}})",
         R"({"completion_tokens":1,"prompt_tokens":4,"prompt_tokens_details":{"cached_tokens":2},"total_tokens":5})"},
    };
    for (const auto& c : cases) {
        nlohmann::json usage = c.usage ? nlohmann::json::parse(c.usage) : nlohmann::json();
        std::string expected = R"(data: {"choices":[{"delta":{"content":"hi"},"finish_reason":null,"index":0}],"created":0,"id":"i","model":"m","object":"chat.completion.chunk")";
        if (c.usage_text) expected += std::string(",\"usage\":") + c.usage_text;
        expected += "}\n\n";
        EXPECT_EQ(write_chat_chunk("i", "m", {{"content", "hi"}}, nullptr, c.usage ? &usage : nullptr), expected);
    }
}

TEST(StreamTranslator, PassesThroughBlocksWithoutData) {
    for (auto r : {route(W::Chat, W::Messages), route(W::Chat, W::Responses), route(W::Messages, W::Messages)}) {
        EXPECT_EQ(test::run_chunks(r, ": keep-alive\n\nevent: ping\n\n", {}), ": keep-alive\n\nevent: ping\n\n");
    }
    // Without a conversion even data blocks pass, re-framed with "\n\n".
    EXPECT_EQ(test::run_chunks(route(W::Chat, W::Responses), "data: {\"x\":1}\r\n\r\nid: 3\r\ndata: y", {}),
              "data: {\"x\":1}\n\nid: 3\r\ndata: y\n\n");
}

TEST(StreamTranslator, LastBlockWithoutBlankLineIsConvertedAtTheEnd) {
    auto r = route(W::Chat, W::Messages);
    StreamTranslator t(r);
    auto frames = t.feed("event: message_stop\ndata: {}");
    ASSERT_TRUE(frames.ok());
    EXPECT_TRUE(frames->empty());
    auto tail = t.finish();
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0], "data: [DONE]\n\n");
    EXPECT_TRUE(t.finish().empty());
}

// An upstream body scripted as a list of poll results.
ChunkSource scripted(std::vector<BodyPoll> items) {
    auto state = std::make_shared<std::pair<std::vector<BodyPoll>, std::size_t>>(std::move(items), 0);
    return [state]() -> BodyPoll {
        if (state->second >= state->first.size()) return StreamEnd{};
        return state->first[state->second++];
    };
}

std::string frame_of(const BodyPoll& p) {
    const auto* s = std::get_if<std::string>(&p);
    return s ? *s : std::string("<not a frame>");
}

TEST(TranslatingStream, HandsOutFramesErrorsAndPendingInOrder) {
    TranslatingStream s(scripted({std::string("event: message_st"), StreamPending{},
                                  std::string("op\ndata: {}\n\nevent: message_stop\ndata: {}\n\n"),
                                  core::CoreError::upstream("connection reset"), std::string("event: message_stop\ndata: {}")}),
                        route(W::Chat, W::Messages));
    EXPECT_TRUE(std::holds_alternative<StreamPending>(s.poll()));
    EXPECT_EQ(frame_of(s.poll()), "data: [DONE]\n\n");
    EXPECT_EQ(frame_of(s.poll()), "data: [DONE]\n\n");
    auto err = s.poll();
    ASSERT_TRUE(std::holds_alternative<core::CoreError>(err));
    EXPECT_EQ(std::get<core::CoreError>(err).display(), "upstream error: connection reset");
    EXPECT_FALSE(s.done());
    EXPECT_EQ(frame_of(poll_translated_stream(s)), "data: [DONE]\n\n");  // the unterminated last block
    EXPECT_TRUE(s.done());
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(s.poll()));
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(s.poll()));
}

TEST(TranslatingStream, EndlessEventFailsAfterTheConvertedFrames) {
    TranslatingStream s(scripted({std::string("event: message_stop\ndata: {}\n\ndata: "), std::string(100, 'x'),
                                  std::string("never read\n\n")}),
                        route(W::Chat, W::Messages), 64);
    EXPECT_EQ(frame_of(s.poll()), "data: [DONE]\n\n");
    auto err = s.poll();
    ASSERT_TRUE(std::holds_alternative<core::CoreError>(err));
    EXPECT_EQ(std::get<core::CoreError>(err).message(), "event stream: an event exceeds 64 bytes without ending");
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(s.poll()));
}

TEST(TranslateResponse, BufferedStreamIsConvertedWhole) {
    const std::string body =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"model\":\"c\"}}\n\n"
        ": ping\n\n"
        "event: message_stop\ndata: {}";
    EXPECT_EQ(translate_response(route(W::Chat, W::Messages), body, true),
              "data: {\"choices\":[{\"delta\":{\"content\":\"\",\"role\":\"assistant\"},\"finish_reason\":null,\"index\":0}],"
              "\"created\":0,\"id\":\"m1\",\"model\":\"c\",\"object\":\"chat.completion.chunk\"}\n\n"
              ": ping\n\n"
              "data: [DONE]\n\n");
    // The same protocol on both sides: untouched.
    EXPECT_EQ(translate_response(route(W::Messages, W::Messages), body, true), body);
}

}  // namespace
}  // namespace zarvex::proxy::translation
