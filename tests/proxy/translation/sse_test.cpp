#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/json/fast_scan.hpp"
#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"
#include "proxy/translation/chat_chunk.hpp"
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
    // A 1 MiB event in 16-byte pieces, with LF and with CRLF endings: after every piece the
    // next searches start within the last bytes held, never again at the event's start
    // (the time taken is shown linear by the translation benchmark).
    for (const std::string sep : {"\n\n", "\r\n\r\n"}) {
        const std::string event = "data: " + std::string(1 << 20, 'x') + sep + "data: y" + sep;
        SseSplitter s;
        std::size_t blocks = 0;
        for (std::size_t pos = 0; pos < event.size(); pos += 16) {
            ASSERT_TRUE(s.feed(std::string_view(event).substr(pos, 16), [&](std::string_view) { ++blocks; }).ok());
            if (s.pending_size() >= 4) {
                ASSERT_GE(s.lf_scan_from() + 1, s.pending_size()) << pos;
                ASSERT_GE(s.crlf_scan_from() + 3, s.pending_size()) << pos;
            }
        }
        EXPECT_EQ(blocks, 2u);
        EXPECT_EQ(s.pending_size(), 0u);
    }
    // Partial separators at the end of a piece are found once the rest arrives.
    SseSplitter s;
    std::vector<std::string> blocks;
    auto on = [&](std::string_view b) { blocks.emplace_back(b); };
    ASSERT_TRUE(s.feed("data: a\r\n\r", on).ok());
    EXPECT_EQ(s.crlf_scan_from(), 7u);
    ASSERT_TRUE(s.feed("\ndata: b\n", on).ok());
    ASSERT_TRUE(s.feed("\n", on).ok());
    EXPECT_EQ(blocks, (std::vector<std::string>{"data: a", "data: b"}));
}

// A block told to hold no line feed holds none, however the bytes come; the one-line
// blocks of a stream fed whole or in pieces are told so, and read as any block is.
TEST(SseSplitter, TellsWhichBlocksHoldNoLineFeed) {
    const std::string texts[] = {
        "data: 1\n\ndata: 2\n\nevent: e\ndata: 3\n\ndata: 4\n\n",
        "data: a\r\n\r\ndata: b\n\ndata: c\r\n\r\n",
        "a\n\n\nb\n\n\n\nc\n\nx\ny\n\nz\n\n",
        "data: x\r\ndata: y\n\ndata: z\n\n: comment\ndata: w\n\n",
        // A block ended by "\r\n\r\n" before the lines after it are complete.
        "data: a\r\n\r\nx\ny\n\ndata: b\n\n",
    };
    for (const auto& text : texts) {
        for (std::size_t piece : {text.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{14}}) {
            SseSplitter s;
            std::vector<std::string> told;
            std::size_t blocks = 0;
            for (std::size_t pos = 0; pos < text.size(); pos += piece) {
                ASSERT_TRUE(s.feed(std::string_view(text).substr(pos, piece), [&](std::string_view b, bool one_line) {
                    ++blocks;
                    if (one_line) {
                        EXPECT_EQ(b.find('\n'), std::string_view::npos) << text << " in pieces of " << piece;
                        told.emplace_back(b);
                    }
                    SseBlock quick, full;
                    read_sse_block(b, quick, one_line);
                    read_sse_block(b, full);
                    EXPECT_EQ(quick.event, full.event);
                    EXPECT_EQ(quick.data, full.data);
                }).ok());
            }
            EXPECT_GT(blocks, 0u);
            if (text == texts[0]) {
                EXPECT_EQ(told, (std::vector<std::string>{"data: 1", "data: 2", "data: 4"})) << piece;
            }
        }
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

// A block known to be one line is read as any block is, whatever the spaces around its data.
TEST(SseBlock, OneLineBlocksReadAsAnyBlock) {
    const std::string blocks[] = {
        "data: {\"a\":1}", "data: x", "data:  x", "data: x ", "data:x", "data: \tx", "data: x\r", "data: x\f",
        "data: \vx", "data: a b", "data: ", "data:", "data: \r", "data", "Data: x", "event: e", "event: data: x", "",
    };
    for (const auto& text : blocks) {
        SseBlock quick, full;
        read_sse_block(text, quick, true);
        read_sse_block(text, full);
        EXPECT_EQ(quick.event, full.event) << text;
        EXPECT_EQ(quick.data, full.data) << text;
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

TEST(SseWriter, CountsInDecimal) {
    for (std::uint64_t n : {0ull, 1ull, 9ull, 10ull, 11ull, 99ull, 100ull, 4096ull, 18446744073709551615ull}) {
        Frame f = "x";
        append_count(f, n);
        EXPECT_EQ(f, "x" + std::to_string(n));
    }
}

// The plain-text check against the string scan's own, and the quoted text against the JSON
// writer: every byte value at every place of texts of 0 to 40 bytes.
TEST(SseWriter, PlainTextsAreQuotedAsTheJsonWriterQuotesThem) {
    for (std::size_t n = 0; n <= 40; ++n) {
        for (std::size_t at = 0; at < std::max<std::size_t>(n, 1); ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string text(n, 'a');
                if (n > 0) text[at] = static_cast<char>(b);
                SCOPED_TRACE(::testing::Message() << "length " << n << ", byte " << b << " at " << at);
                EXPECT_EQ(is_plain_json_text(text), core::json::fast::skip_plain_bytes(text, 0) == text.size());
                Frame quick = "x";
                append_json_text(quick, text);
                Frame written = "x";
                core::json::append_string(written, text);
                EXPECT_EQ(quick, written);
            }
        }
    }
    EXPECT_TRUE(is_plain_json_text(" a plain delta, printable ~ and \x7F"));
    EXPECT_FALSE(is_plain_json_text("caf\xC3\xA9 au lait"));
}

// The plain bytes at the start of a text end where the byte-by-byte check first fails: any
// byte at any place of texts up to 40 bytes, with a quote or nothing after it.
TEST(SseWriter, PlainPrefixEndsAtTheFirstByteNotPlain) {
    for (std::size_t n = 0; n <= 40; ++n) {
        for (std::size_t at = 0; at < std::max<std::size_t>(n, 1); ++at) {
            for (int b = 0; b < 256; ++b) {
                for (const bool quote_after : {false, true}) {
                    std::string text(n, 'a');
                    if (n > 0) text[at] = static_cast<char>(b);
                    if (quote_after && at + 1 < n) text[n - 1] = '"';
                    std::size_t want = 0;
                    while (want < text.size() && is_plain_json_text(text.substr(want, 1))) ++want;
                    EXPECT_EQ(plain_json_prefix(text), want)
                        << "length " << n << ", byte " << b << " at " << at << (quote_after ? ", quote last" : "");
                }
            }
        }
    }
}

// The check of stream bytes against the general UTF-8 check: a valid character, an invalid
// byte and a character cut off at every place of ASCII texts up to 200 bytes.
TEST(SseText, ValidityIsTheGeneralUtf8Check) {
    for (const std::string_view piece : {"\xC3\xA9", "\xFF", "\xE2\x82", "\xF0\x9F\x98\x80"}) {
        for (std::size_t n = 0; n <= 200; ++n) {
            for (std::size_t at = 0; at <= n; at += (n < 140 ? 1 : 7)) {
                std::string text(n, 'a');
                text.insert(at, piece);
                SCOPED_TRACE(::testing::Message() << "length " << n << ", at " << at);
                EXPECT_EQ(sse_text_is_valid(text), core::text::is_valid_utf8(text));
            }
        }
    }
    EXPECT_TRUE(sse_text_is_valid(std::string(300, 'a')));
    EXPECT_FALSE(sse_text_is_valid(std::string(130, 'a') + "\xFF"));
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

using net::http::BodyStream;
using net::http::StreamItem;

// An upstream body scripted as a list of items; the end after the last one.
class ScriptedBody final : public BodyStream {
public:
    explicit ScriptedBody(std::vector<StreamItem> items, int* polls = nullptr) : items_(std::move(items)), polls_(polls) {}
    boost::asio::awaitable<StreamItem> next() override {
        if (polls_) ++*polls_;
        if (at_ >= items_.size()) co_return StreamItem::end();
        co_return items_[at_++];
    }

private:
    std::vector<StreamItem> items_;
    std::size_t at_ = 0;
    int* polls_;
};

// Every item the stream yields until its end (included), or `limit` items.
std::vector<StreamItem> drain(BodyStream& s, std::size_t limit = 64) {
    boost::asio::io_context io;
    std::vector<StreamItem> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (out.size() < limit) {
                StreamItem item = co_await s.next();
                const bool end = item.kind == StreamItem::Kind::End;
                out.push_back(std::move(item));
                if (end) break;
            }
        },
        boost::asio::detached);
    io.run();
    return out;
}

std::string show(const std::vector<StreamItem>& items) {
    std::string out;
    for (const auto& i : items) {
        switch (i.kind) {
            case StreamItem::Kind::Data: out += "data[" + i.bytes + "]"; break;
            case StreamItem::Kind::Error: out += "error[" + i.bytes + "]"; break;
            case StreamItem::Kind::End: out += "end"; break;
        }
    }
    return out;
}

TEST(TranslatingStream, HandsOutFramesAndUpstreamErrorsInOrder) {
    int polls = 0;
    TranslatingStream s(std::make_unique<ScriptedBody>(
                            std::vector<StreamItem>{StreamItem::data("event: message_st"),
                                                    StreamItem::data("op\ndata: {}\n\nevent: message_stop\ndata: {}\n\n"),
                                                    StreamItem::error("connection reset"),
                                                    StreamItem::data("event: message_stop\ndata: {}")},
                            &polls),
                        route(W::Chat, W::Messages));
    auto items = drain(s, 2);
    // The upstream error is handed on after the frames queued before it (the frames of one
    // upstream piece in one item), and the stream goes on.
    EXPECT_EQ(show(items), "data[data: [DONE]\n\ndata: [DONE]\n\n]error[connection reset]");
    EXPECT_FALSE(s.done());
    // The unterminated last block is converted at the upstream's end.
    EXPECT_EQ(show(drain(s)), "data[data: [DONE]\n\n]end");
    EXPECT_TRUE(s.done());
    EXPECT_EQ(polls, 5);
    // Once ended, the stream stays ended without asking the upstream again.
    EXPECT_EQ(show(drain(s)), "end");
    EXPECT_EQ(polls, 5);
}

TEST(TranslatingStream, EndlessEventFailsAfterTheConvertedFrames) {
    TranslatingStream s(std::make_unique<ScriptedBody>(std::vector<StreamItem>{
                            StreamItem::data("event: message_stop\ndata: {}\n\ndata: "), StreamItem::data(std::string(100, 'x')),
                            StreamItem::data("never read\n\n")}),
                        route(W::Chat, W::Messages), 64);
    EXPECT_EQ(show(drain(s)),
              "data[data: [DONE]\n\n]error[upstream error: event stream: an event exceeds 64 bytes without ending]end");
    EXPECT_TRUE(s.done());
}

TEST(TranslatingStream, IsAServerResponseBody) {
    // The decorator goes straight into a streamed response; the frames of each upstream
    // piece are one item.
    auto body = std::make_unique<TranslatingStream>(
        std::make_unique<ScriptedBody>(std::vector<StreamItem>{StreamItem::data(": ping\n\nevent: message_stop\ndata: {}\n\n")}),
        route(W::Chat, W::Messages));
    auto response = net::http::Response::stream(net::http::Status::ok, std::move(body));
    ASSERT_TRUE(response.is_streamed());
    auto items = drain(*response.stream());
    EXPECT_EQ(show(items), "data[: ping\n\ndata: [DONE]\n\n]end");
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
