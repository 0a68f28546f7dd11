// Golden event sequences per stream kind: upstream events in, exact client bytes out, the
// same in every chunking.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "stream_test_util.hpp"

namespace zarvex::proxy::translation {
namespace {

using namespace test;
using W = WireProtocol;

// The name goes only into the event line. An event whose data also has a "type" member needs it
// written again inside json, because nothing here compares the two.
std::string ev(const std::string& name, const std::string& json) { return "event: " + name + "\ndata: " + json + "\n\n"; }
std::string dat(const std::string& json) { return "data: " + json + "\n\n"; }
// The delta, finish and usage arguments are pasted in as raw JSON, so a finish reason must bring
// its own quotes, as in "\"length\"", while the default is the bare word null. The id and model
// are put between quotes without escaping, so they must be plain text.
std::string chunk(const std::string& id, const std::string& model, const std::string& delta, const std::string& finish = "null",
                  const std::string& usage = "") {
    // The expected text is compared byte for byte, so member order matters: the names stand in
    // alphabetical order at every level, with "choices" first.
    std::string s = R"({"choices":[{"delta":)" + delta + R"(,"finish_reason":)" + finish + R"(,"index":0}],"created":0,"id":")" +
                    id + R"(","model":")" + model + R"(","object":"chat.completion.chunk")";
    // "usage" sorts after "object", so it can be appended before the closing brace. With an empty
    // argument the member is absent, which is a different expectation from "usage":null.
    if (!usage.empty()) s += ",\"usage\":" + usage;
    return dat(s + "}");
}
// The marker is not JSON and has no event line. Tests append it by hand, so an output that lacks
// it is an expectation as well.
const std::string kDone = "data: [DONE]\n\n";

// A full message with text and one tool call, including events that must leave no trace in the
// output: ping, the thinking delta and both content_block_stop events. One argument piece comes
// without an event name, so it can only be recognised by the type in its data.
TEST(StreamGolden, AnthropicEventsToChat) {
    const std::string in = sse({
        {"message_start", R"({"type":"message_start","message":{"id":"msg_1","model":"claude","usage":{"input_tokens":25,"output_tokens":1,"cache_read_input_tokens":5}}})"},
        {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
        {"ping", R"({"type":"ping"})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
        {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get","input":{}}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"},
        {"", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
        {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":42}})"},
        {"message_stop", R"({"type":"message_stop"})"},
    });
    const std::string id = "msg_1", m = "claude";
    // Cached tokens are counted into the prompt: 25 + 5 = 30, so the first total is 30 + 1 = 31
    // and the last is 30 + 42 = 72. The tool's block index 1 becomes tool-call index 0, because
    // calls are counted apart from text blocks. The final 42 replaces the earlier output count of
    // 1 and is not added to it.
    EXPECT_EQ(run_all_chunkings(route(W::Chat, W::Messages), in),
              chunk(id, m, R"({"content":"","role":"assistant"})", "null",
                    R"({"completion_tokens":1,"prompt_tokens":30,"prompt_tokens_details":{"cached_tokens":5},"total_tokens":31})") +
                  chunk(id, m, R"({"content":"Hi"})") +
                  chunk(id, m, R"({"tool_calls":[{"function":{"arguments":"","name":"get"},"id":"toolu_1","index":0,"type":"function"}]})") +
                  chunk(id, m, R"({"tool_calls":[{"function":{"arguments":"{\"a\":"},"index":0}]})") +
                  chunk(id, m, R"({"tool_calls":[{"function":{"arguments":"1}"},"index":0}]})") +
                  // The input and cache counts of message_start reach the final usage.
                  chunk(id, m, "{}", R"("tool_calls")",
                        R"({"completion_tokens":42,"prompt_tokens":30,"prompt_tokens_details":{"cached_tokens":5},"total_tokens":72})") +
                  kDone);
}

TEST(StreamGolden, AnthropicEventsToChatEdgeEvents) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Several cases turn on the difference between a missing, an empty and a mistyped member. A
    // numeric id is replaced by the fixed one, but an empty id stays empty. A usage of 3 gives a
    // usage of zeros, while no usage gives no member at all. An unknown stop reason such as
    // pause_turn leaves finish_reason null. The end frame appears only where a message_stop was
    // read.
    const Case cases[] = {
        // Not JSON: nothing, not even the end frame; the event name wins over the data's type.
        {sse({{"message_stop", "oops"}}), ""},
        {sse({{"", R"({"type":"message_stop"})"}}), kDone},
        {sse({{"message_stop", R"({"type":"ping"})"}}), kDone},
        // No message_start: empty id and model; a block index never opened maps to call 0.
        {sse({{"", R"({"type":"content_block_delta","index":7,"delta":{"type":"input_json_delta"}})"}}),
         chunk("", "", R"({"tool_calls":[{"function":{"arguments":""},"index":0}]})")},
        {sse({{"message_start", R"({"message":{"id":7}})"}, {"message_delta", R"({"delta":{"stop_reason":"pause_turn"}})"}}),
         chunk("chatcmpl-zarvex", "", R"({"content":"","role":"assistant"})") + chunk("chatcmpl-zarvex", "", "{}")},
        {sse({{"message_start", R"({"message":{"id":"","usage":3}})"}}),
         chunk("", "", R"({"content":"","role":"assistant"})", "null", R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})")},
        // A second tool_use block gets the next tool-call index whatever its block index.
        {sse({{"content_block_start", R"({"index":4,"content_block":{"type":"tool_use"}})"},
              {"content_block_start", R"({"index":2,"content_block":{"type":"tool_use","id":"b","name":"g"}})"},
              {"content_block_delta", R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})"}}),
         chunk("", "", R"({"tool_calls":[{"function":{"arguments":"","name":null},"id":null,"index":0,"type":"function"}]})") +
             chunk("", "", R"({"tool_calls":[{"function":{"arguments":"","name":"g"},"id":"b","index":1,"type":"function"}]})") +
             chunk("", "", R"({"tool_calls":[{"function":{"arguments":"{}"},"index":1}]})")},
    };
    // The input is printed on failure because the cases have no names.
    for (const auto& c : cases) EXPECT_EQ(run_all_chunkings(route(W::Chat, W::Messages), c.in), c.out) << c.in;
}

// The reverse direction, where the converter has to invent structure that chat chunks lack: blocks
// with a start and a stop, numbered across text and tools. Text takes block 0 and the tool call
// block 1, although the call's own index in the chunks is 0.
TEST(StreamGolden, ChatChunksToAnthropicEvents) {
    // The prefix stops inside the first choice, right after its index. Each chunk therefore has to
    // close the choice, the array and the object itself with }]}.
    const std::string pre = R"({"id":"chatcmpl-1","model":"gpt","choices":[{"index":0,)";
    const std::string in = sse({
        {"", pre + R"("delta":{"role":"assistant","content":""},"finish_reason":null}]})"},
        {"", pre + R"("delta":{"content":"Hi"},"finish_reason":null}]})"},
        {"", pre + R"("delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"f","arguments":""}}]},"finish_reason":null}]})"},
        {"", pre + R"("delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]},"finish_reason":null}]})"},
        {"", pre + R"("delta":{},"finish_reason":"tool_calls"}]})"},
        {"", R"({"id":"chatcmpl-1","model":"gpt","choices":[],"usage":{"prompt_tokens":110,"completion_tokens":7,"total_tokens":117,"prompt_tokens_details":{"cached_tokens":100}}})"},
        {"", "[DONE]"},
        {"", "[DONE]"},
    });
    // The opening event is written from the first chunk, before any usage is known, so its counts
    // are zeros. The empty first content still opens the text block and gives an empty delta. Both
    // blocks stay open until the finish and are then stopped in index order, ahead of the
    // message_delta. The late usage gives 110 - 100 = 10 input tokens beside 100 cache reads. The
    // second end marker adds nothing.
    EXPECT_EQ(run_all_chunkings(route(W::Messages, W::Chat), in),
              ev("message_start", R"({"message":{"content":[],"id":"chatcmpl-1","model":"gpt","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})") +
                  ev("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})") +
                  ev("content_block_delta", R"({"delta":{"text":"","type":"text_delta"},"index":0,"type":"content_block_delta"})") +
                  ev("content_block_delta", R"({"delta":{"text":"Hi","type":"text_delta"},"index":0,"type":"content_block_delta"})") +
                  ev("content_block_start", R"({"content_block":{"id":"call_a","input":{},"name":"f","type":"tool_use"},"index":1,"type":"content_block_start"})") +
                  ev("content_block_delta", R"({"delta":{"partial_json":"","type":"input_json_delta"},"index":1,"type":"content_block_delta"})") +
                  ev("content_block_delta", R"({"delta":{"partial_json":"{}","type":"input_json_delta"},"index":1,"type":"content_block_delta"})") +
                  ev("content_block_stop", R"({"index":0,"type":"content_block_stop"})") +
                  ev("content_block_stop", R"({"index":1,"type":"content_block_stop"})") +
                  ev("message_delta", R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}})") +
                  // The usage chunk after the finish keeps the stop reason; cached prompt
                  // tokens are cache reads.
                  ev("message_delta", R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta","usage":{"cache_read_input_tokens":100,"input_tokens":10,"output_tokens":7}})") +
                  ev("message_stop", R"({"type":"message_stop"})"));
}

TEST(StreamGolden, ChatChunksToAnthropicEventsEdgeChunks) {
    // The opening for a stream whose first chunk has no id: a fixed id and an empty model take the
    // place of the missing members.
    const std::string start_empty =
        ev("message_start", R"({"message":{"content":[],"id":"msg_zarvex","model":"","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})");
    struct Case {
        std::string in;
        std::string out;
    };
    // In the last case the id is an empty string, which is kept and not replaced by the fixed one,
    // and the count "9" is a string that passes through with its quotes. That chunk also has a
    // usage but no finish, so its message_delta has an empty delta and comes before the block is
    // stopped. A null content opens no block, and data that is not JSON writes nothing.
    const Case cases[] = {
        // An end marker alone still opens the message it stops.
        {sse({{"", "[DONE]"}, {"", "[DONE]"}}), start_empty + ev("message_stop", R"({"type":"message_stop"})")},
        // A null usage gives no usage-only message_delta (a stream asked for its usage has one
        // in every chunk), any other usage member does; later ids are ignored.
        {sse({{"", R"({"choices":[{"delta":{}}],"usage":null})"}, {"", R"({"id":"x","choices":[{"delta":{"content":null}}]})"}, {"", "nope"}}),
         start_empty},
        {sse({{"", R"({"choices":[{"delta":{}}],"usage":null})"}, {"", R"({"id":"x","choices":[],"usage":7})"}}),
         start_empty + ev("message_delta", R"({"delta":{},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}})")},
        // A stream that ends without a finish closes its open blocks before message_stop.
        {sse({{"", R"({"id":"","model":"m","usage":{"prompt_tokens":"9"},"choices":[{"delta":{"content":"a"}}]})"}, {"", "[DONE]"}}),
         ev("message_start", R"({"message":{"content":[],"id":"","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":"9","output_tokens":0}},"type":"message_start"})") +
             ev("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})") +
             ev("content_block_delta", R"({"delta":{"text":"a","type":"text_delta"},"index":0,"type":"content_block_delta"})") +
             ev("message_delta", R"({"delta":{},"type":"message_delta","usage":{"input_tokens":"9","output_tokens":0}})") +
             ev("content_block_stop", R"({"index":0,"type":"content_block_stop"})") + ev("message_stop", R"({"type":"message_stop"})")},
    };
    for (const auto& c : cases) EXPECT_EQ(run_all_chunkings(route(W::Messages, W::Chat), c.in), c.out) << c.in;
}

// A text the reader knows plain (a chunk alike the last one) is written as any text is: the
// text deltas of plain texts of every length, in blocks of one digit and more, against the
// same views without the mark.
TEST(StreamGolden, ChatTextKnownPlainGivesTheDeltaOfAnyText) {
    // The block index is written into the event as decimal digits, so the values sit on both sides
    // of the step from one digit to two, with a three-digit one added.
    for (const std::uint64_t block : {0u, 1u, 7u, 9u, 10u, 12u, 123u}) {
        // Length 0 is included: an empty text must still give a delta event.
        for (std::size_t n = 0; n <= 40; ++n) {
            std::string text;
            // Steps through the 95 printable ASCII characters from the blank to the tilde,
            // starting at a place that depends on the block. With block 0 the text begins with a
            // blank, then an apostrophe (' ' + 7). The remainder keeps control characters and
            // bytes above 0x7E out.
            for (std::size_t i = 0; i < n; ++i) text += static_cast<char>(' ' + (i * 7 + block) % 95);
            // A quote or a backslash would need an escape in JSON, and then marking the text as
            // plain would be false. For block 10 and i = 26 the sum is 192, and 192 % 95 = 2 gives
            // a quote. Replacing it in place keeps the length at n.
            for (char& c : text) {
                if (c == '"' || c == '\\') c = '~';
            }
            // Indexed by the flag itself: frames[0] is the run without the mark, frames[1] the run
            // with it.
            Frames frames[2];
            for (const bool plain : {false, true}) {
                // Each run gets a fresh state, so the second cannot profit from anything the first
                // left behind.
                ChatAnthropicState st;
                // The state is set as if the message and its text block were already open.
                // Otherwise the call would write the opening events too, and the check for exactly
                // one frame would fail.
                st.started = st.message_started = true;
                st.text_block = block;
                ChatChunkView view;
                view.content = text;
                view.content_plain = plain;
                chat_chunk_to_anthropic_events(st, &view, frames[plain]);
            }
            // The sizes and bytes of both runs are compared first, so the checks after this one
            // need to look at only one of them.
            ASSERT_EQ(frames[1], frames[0]) << "block " << block << ", text " << text;
            // Must be fatal, because the next line reads frames[0][0].
            ASSERT_EQ(frames[0].size(), 1u);
            // Comparing the runs with each other would miss a mistake they share, so the result is
            // also held against the literal event. The text can be pasted in unescaped because
            // quotes and backslashes were replaced above.
            EXPECT_EQ(frames[0][0], ev("content_block_delta", R"({"delta":{"text":")" + text +
                                                                  R"(","type":"text_delta"},"index":)" +
                                                                  std::to_string(block) + R"(,"type":"content_block_delta"})"));
        }
    }
}

// A text block's start and stop, of one-digit indexes and longer ones.
TEST(StreamGolden, TextBlockStartAndStopOfEveryIndex) {
    // Drives the converter directly, since reaching block 123 through a stream would take 123
    // earlier blocks. One state goes through both calls: the text chunk opens the block, and the
    // finish chunk closes it.
    for (const std::uint64_t block : {0u, 1u, 9u, 10u, 11u, 123u}) {
        ChatAnthropicState st;
        st.started = st.message_started = true;
        // Sets the index that the next opened block will take. No text block is set here, unlike
        // in the test above, so the text chunk has to write a content_block_start first.
        st.next_block = block;
        ChatChunkView text;
        text.content = "t";
        // The view holds only a pointer to this value, so it must stay alive until the second call
        // has returned.
        const Value finish = "stop";
        ChatChunkView end;
        end.finish = &finish;
        Frames frames;
        chat_chunk_to_anthropic_events(st, &text, frames);
        chat_chunk_to_anthropic_events(st, &end, frames);
        // Expected are the block's start, its text delta, its stop and the message_delta of the
        // finish. Only the start and the stop are compared below; the count must be right before
        // they are picked by position.
        ASSERT_EQ(frames.size(), 4u) << block;
        const std::string index = std::to_string(block);
        EXPECT_EQ(frames[0], ev("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":)" + index +
                                                            R"(,"type":"content_block_start"})"));
        EXPECT_EQ(frames[2], ev("content_block_stop", R"({"index":)" + index + R"(,"type":"content_block_stop"})"));
    }
}

// The message's opening and closing events are put together at once for short plain ids,
// models and stop reasons, and written piece by piece for others: both give the same bytes.
TEST(StreamGolden, MessageEventsOfShortAndLongTexts) {
    // Writes a string as JSON, quotes included. The same encoded form goes into the input and the
    // expected output, so the test demands that ids and models come out as the project's writer
    // would write them.
    const auto text = [](const std::string& t) { return core::json::to_text(nlohmann::json(t)); };
    // Lengths 119, 120 and 121 differ by one, so a change of behaviour between neighbouring
    // lengths would show. With the four endings below this makes 6 * 4 = 24 streams.
    for (const std::size_t n : {0u, 1u, 119u, 120u, 121u, 300u}) {
        // Plain, then with a character that is not ASCII, a backslash or a quote.
        for (const char* extra : {"", "\xC3\xA9", "\\", "\""}) {
            // The ending is added after the n characters, so the byte length is not always n: with
            // the two-byte character it is n + 2. For n = 0 and no ending both texts are empty,
            // and the empty id must be kept.
            const std::string id = std::string(n, 'i') + extra;
            const std::string model = std::string(n, 'm') + extra;
            const std::string in = sse({
                {"", R"({"id":)" + text(id) + R"(,"model":)" + text(model) +
                         R"(,"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})"},
                {"", "[DONE]"},
            });
            // The only chunk has the finish and the usage together, so the opening event already
            // knows the 3 input tokens, while its output count stays 0. The 4 output tokens appear
            // in the closing message_delta. The delta is empty, so no block events stand between
            // the two.
            EXPECT_EQ(run_all_chunkings(route(W::Messages, W::Chat), in),
                      ev("message_start", R"({"message":{"content":[],"id":)" + text(id) + R"(,"model":)" + text(model) +
                                              R"(,"role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":3,"output_tokens":0}},"type":"message_start"})") +
                          ev("message_delta", R"({"delta":{"stop_reason":"max_tokens","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":3,"output_tokens":4}})") +
                          ev("message_stop", R"({"type":"message_stop"})"))
                << n << " " << extra;
        }
    }
}

// The message_delta of every finish reason, its usage of plain counts or with a cache count
// (written piece by piece), and of the usage chunk after the finish, which repeats the reason.
TEST(StreamGolden, MessageDeltaOfEveryFinishReasonAndUsage) {
    // Both halves are raw JSON, which lets the last pair use a number as the finish reason. A
    // reason without a counterpart, content_filter or 7, still counts as a finish: it gives
    // "stop_reason":null, not the empty delta of a usage without a finish.
    const std::pair<std::string, std::string> reasons[] = {
        {R"("stop")", R"("end_turn")"},   {R"("length")", R"("max_tokens")"},    {R"("tool_calls")", R"("tool_use")"},
        {R"("function_call")", R"("tool_use")"}, {R"("content_filter")", "null"}, {"7", "null"},
    };
    // In the second pair the cached tokens are taken out of the input count, 110 - 100 = 10, and
    // listed on their own. Output tokens are not touched by this.
    const std::pair<std::string, std::string> usages[] = {
        {R"({"prompt_tokens":3,"completion_tokens":4})", R"({"input_tokens":3,"output_tokens":4})"},
        {R"({"prompt_tokens":110,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":100}})",
         R"({"cache_read_input_tokens":100,"input_tokens":10,"output_tokens":3})"},
    };
    for (const auto& [finish, stop] : reasons) {
        for (const auto& [usage, written] : usages) {
            // The finish and the usage come in separate chunks, so the reason has to be remembered
            // from the first to the second. Six reasons with two usages give 12 streams.
            const std::string in = sse({
                {"", R"({"id":"c1","model":"m","choices":[{"delta":{},"finish_reason":)" + finish + "}]}"},
                {"", R"({"id":"c1","model":"m","choices":[],"usage":)" + usage + "}"},
                {"", "[DONE]"},
            });
            // Ends right after "usage": so that both expected events share it. The object that
            // follows and the outer closing brace are added at each use.
            const std::string delta =
                R"({"delta":{"stop_reason":)" + stop + R"(,"stop_sequence":null},"type":"message_delta","usage":)";
            // Two message_delta events are expected with the same stop reason: one at the finish
            // with zero counts, as no usage has come yet, and one with the real counts.
            EXPECT_EQ(run_all_chunkings(route(W::Messages, W::Chat), in),
                      ev("message_start", R"({"message":{"content":[],"id":"c1","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})") +
                          ev("message_delta", delta + R"({"input_tokens":0,"output_tokens":0}})") +
                          ev("message_delta", delta + written + "}") + ev("message_stop", R"({"type":"message_stop"})"))
                << finish << " " << usage;
        }
    }
}

TEST(StreamGolden, ChatChunksToAnthropicEventsEscapedTextAndArgumentsAcrossChunks) {
    // Escapes and non-ASCII text are decoded from the chunk and written again in the writer's
    // form (the slash and non-ASCII characters as they are); tool-call arguments run on over
    // chunks (raw UTF-8 cut apart by the chunkings), and two calls share one chunk.
    const std::string in = sse({
        {"", R"({"id":"c\u0031","model":"m","choices":[{"delta":{"content":"a\"b\\c\/d\n\u0001\u00e9\ud83d\ude00"},"finish_reason":null}]})"},
        {"", R"({"choices":[{"delta":{"content":null,"tool_calls":[{"index":0,"id":"call_\u0078","type":"function","function":{"name":"f\u00fc","arguments":"{\"q\":\"\\u00e9"}}]}}]})"},
        {"", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"\n"}}]}}]})"},
        {"", R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"call_y","function":{"name":"gé","arguments":""}},{"index":0,"function":{"arguments":"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})"},
        {"", "[DONE]"},
    });
    EXPECT_EQ(run_all_chunkings(route(W::Messages, W::Chat), in),
              ev("message_start", R"({"message":{"content":[],"id":"c1","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})") +
                  ev("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})") +
                  ev("content_block_delta", R"({"delta":{"text":"a\"b\\c/d\n\u0001é😀","type":"text_delta"},"index":0,"type":"content_block_delta"})") +
                  ev("content_block_start", R"({"content_block":{"id":"call_x","input":{},"name":"fü","type":"tool_use"},"index":1,"type":"content_block_start"})") +
                  ev("content_block_delta", R"({"delta":{"partial_json":"{\"q\":\"\\u00e9","type":"input_json_delta"},"index":1,"type":"content_block_delta"})") +
                  ev("content_block_delta", R"({"delta":{"partial_json":"\"\n","type":"input_json_delta"},"index":1,"type":"content_block_delta"})") +
                  ev("content_block_start", R"({"content_block":{"id":"call_y","input":{},"name":"gé","type":"tool_use"},"index":2,"type":"content_block_start"})") +
                  ev("content_block_delta", R"({"delta":{"partial_json":"","type":"input_json_delta"},"index":2,"type":"content_block_delta"})") +
                  ev("content_block_delta", R"({"delta":{"partial_json":"}","type":"input_json_delta"},"index":1,"type":"content_block_delta"})") +
                  ev("content_block_stop", R"({"index":0,"type":"content_block_stop"})") +
                  ev("content_block_stop", R"({"index":1,"type":"content_block_stop"})") +
                  ev("content_block_stop", R"({"index":2,"type":"content_block_stop"})") +
                  ev("message_delta", R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":4,"output_tokens":2}})") +
                  ev("message_stop", R"({"type":"message_stop"})"));
}
// A usage of plain counts is read without a tree; the events are those of the same usage
// read as a value (a member name with an escape is always read so).
TEST(StreamGolden, ChatUsageCountsGiveTheEventsOfTheUsageValue) {
    // Stops inside the choices array, so a chunk may add a choice or close the array at once, as
    // the usage-only chunk does.
    const std::string pre = R"({"id":"chatcmpl-1","model":"gpt","choices":[)";
    // Besides the full set, these leave out counts, leave out all of them, or give prompt_tokens
    // twice (1, then 2). For the duplicate the test asks only that both ways of reading settle on
    // the same value.
    const std::string usages[] = {
        R"({"prompt_tokens":212,"completion_tokens":17,"total_tokens":229})",
        R"({"completion_tokens":5})",
        R"({"prompt_tokens":7})",
        R"({"total_tokens":3,"prompt_tokens":1,"prompt_tokens":2})",
        R"({})",
    };
    for (const std::string& usage : usages) {
        // The usage is put into the first chunk, the finish chunk and a chunk without choices, so
        // it is read at the opening, at the finish and after it. The second chunk has none, which
        // checks that counts are not lost or invented in between.
        auto stream = [&](const std::string& u) {
            return sse({
                {"", pre + R"({"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}],"usage":)" + u + "}"},
                {"", pre + R"({"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})"},
                {"", pre + R"({"index":0,"delta":{},"finish_reason":"stop"}],"usage":)" + u + "}"},
                {"", pre + R"(],"usage":)" + u + "}"},
                {"", "[DONE]"},
            });
        };
        // The same value, with every name read through its escape.
        std::string escaped = usage;
        for (std::size_t at = escaped.find("_tokens"); at != std::string::npos; at = escaped.find("_tokens", at)) {
            escaped.replace(at, 2, "\\u005ft");
            at += 7;
        }
        // Guards the test itself: if the replacement did nothing, the two streams would be
        // identical and the comparison would prove nothing. Only the empty object has no name to
        // change.
        ASSERT_EQ(escaped == usage, usage == "{}") << usage;
        for (const W client : {W::Messages, W::Responses}) {
            const std::string plain = run_all_chunkings(route(client, W::Chat), stream(usage));
            EXPECT_EQ(plain, run_all_chunkings(route(client, W::Chat), stream(escaped))) << usage;
            // Agreement alone would also hold if both outputs had lost their usage, so at least
            // one count name must appear in the text.
            EXPECT_NE(plain.find("_tokens"), std::string::npos) << plain;
        }
    }
}

// A stream's conversion may be kept for the next stream of its kind: whatever the stream
// before it left (an error, open blocks, tool calls, no end), the next converts as the first.
TEST(StreamGolden, AStreamConvertsAlikeAfterAnyOtherStream) {
    // As in the test above, the prefix leaves the choices array open. One of the streams below has
    // an id with a quote and another model instead, so a leftover id or model would be visible.
    const std::string pre = R"({"id":"chatcmpl-1","model":"gpt","choices":[)";
    // The order is: a complete text answer with usage, tool calls, an error after an open text
    // block, a stream cut off with its block open, and a bare end marker. The last depends most on
    // a clean start, because it brings no id, model or content that could cover up what another
    // stream left.
    const std::string streams[] = {
        sse({
            {"", pre + R"({"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"},
            {"", pre + R"({"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})"},
            {"", pre + R"({"index":0,"delta":{"content":" there"},"finish_reason":null}]})"},
            {"", pre + R"({"index":0,"delta":{},"finish_reason":"stop"}]})"},
            {"", pre + R"(],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})"},
            {"", "[DONE]"},
        }),
        sse({
            {"", pre + R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"f","arguments":""}}]},"finish_reason":null}]})"},
            {"", pre + R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]},"finish_reason":null}]})"},
            {"", pre + R"({"index":0,"delta":{},"finish_reason":"tool_calls"}]})"},
            {"", "[DONE]"},
        }),
        sse({
            {"", pre + R"({"index":0,"delta":{"content":"a"},"finish_reason":null}]})"},
            {"", R"({"error":{"message":"boom","type":"server_error"}})"},
        }),
        // Cut off: no finish, no end.
        sse({
            {"", R"({"id":"c\"2","model":"m2","usage":{"prompt_tokens":1},"choices":[{"delta":{"content":"x\ny"}}]})"},
            {"", R"({"id":"c\"2","model":"m2","usage":{"prompt_tokens":1},"choices":[{"delta":{"content":"z"}}]})"},
        }),
        sse({{"", "[DONE]"}}),
    };
    for (const W client : {W::Messages, W::Responses}) {
        std::vector<std::string> first;
        // Takes the output of each stream once as the reference for every later pairing.
        for (const std::string& s : streams) first.push_back(run_chunks(route(client, W::Chat), s, {}));
        // Each stream is run after each of the five, itself included: 5 * 5 = 25 ordered pairs for
        // each client format.
        for (const std::string& before : streams) {
            for (std::size_t i = 0; i < std::size(streams); ++i) {
                // The output is dropped on purpose. This run is there only for the state it may
                // leave to the next line, so the two calls must stay next to each other and use
                // the same route.
                run_chunks(route(client, W::Chat), before, {});
                EXPECT_EQ(run_chunks(route(client, W::Chat), streams[i], {}), first[i]) << before << "\nthen\n" << streams[i];
            }
        }
    }
}

// This client format repeats the whole text and the whole arguments in its closing events, so the
// converter must collect the pieces as well as pass them on: "" + He + llo gives Hello, and {"x" +
// :1} gives {"x":1}.
TEST(StreamGolden, ChatChunksToResponsesEvents) {
    const std::string pre = R"({"id":"chatcmpl-2","model":"gpt","choices":[{"index":0,)";
    const std::string in = sse({
        {"", pre + R"("delta":{"role":"assistant","content":""},"finish_reason":null}]})"},
        {"", pre + R"("delta":{"content":"He"},"finish_reason":null}]})"},
        {"", pre + R"("delta":{"content":"llo"},"finish_reason":null}]})"},
        {"", pre + R"("delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"f","arguments":"{\"x\""}}]},"finish_reason":null}]})"},
        {"", pre + R"("delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]},"finish_reason":null}]})"},
        {"", pre + R"("delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"},
        {"", "[DONE]"},
        {"", "[DONE]"},
    });
    // Each finished item is expected twice, in its own output_item.done and again in the output
    // list of response.completed, so both places are built from one string.
    const std::string msg_done = R"({"content":[{"text":"Hello","type":"output_text"}],"id":"msg_zarvex","role":"assistant","status":"completed","type":"message"})";
    const std::string fc_done = R"({"arguments":"{\"x\":1}","call_id":"call_a","id":"call_a","name":"f","status":"completed","type":"function_call"})";
    // The piece is pasted in unescaped, so it must not contain quotes or backslashes.
    auto text_delta = [](const std::string& d) {
        return ev("response.output_text.delta", R"({"content_index":0,"delta":")" + d + R"(","item_id":"msg_zarvex","output_index":0,"type":"response.output_text.delta"})");
    };
    // The message holds output index 0 and the call index 1. On closing, the text is finished
    // first, then the call's arguments and item, and the message item comes last, yet
    // response.completed lists the message before the call. The second end marker must not
    // complete the response again.
    EXPECT_EQ(run_all_chunkings(route(W::Responses, W::Chat), in),
              ev("response.created", R"({"response":{"id":"chatcmpl-2","model":"gpt","object":"response","output":[],"status":"in_progress"},"type":"response.created"})") +
                  ev("response.output_item.added", R"({"item":{"content":[],"id":"msg_zarvex","role":"assistant","status":"in_progress","type":"message"},"output_index":0,"type":"response.output_item.added"})") +
                  ev("response.content_part.added", R"({"content_index":0,"item_id":"msg_zarvex","output_index":0,"part":{"text":"","type":"output_text"},"type":"response.content_part.added"})") +
                  text_delta("") + text_delta("He") + text_delta("llo") +
                  ev("response.output_item.added", R"({"item":{"arguments":"","call_id":"call_a","id":"call_a","name":"f","status":"in_progress","type":"function_call"},"output_index":1,"type":"response.output_item.added"})") +
                  ev("response.function_call_arguments.delta", R"({"delta":"{\"x\"","item_id":"call_a","output_index":1,"type":"response.function_call_arguments.delta"})") +
                  ev("response.function_call_arguments.delta", R"({"delta":":1}","item_id":"call_a","output_index":1,"type":"response.function_call_arguments.delta"})") +
                  ev("response.output_text.done", R"({"content_index":0,"item_id":"msg_zarvex","output_index":0,"text":"Hello","type":"response.output_text.done"})") +
                  ev("response.content_part.done", R"({"content_index":0,"item_id":"msg_zarvex","output_index":0,"part":{"text":"Hello","type":"output_text"},"type":"response.content_part.done"})") +
                  ev("response.function_call_arguments.done", R"({"arguments":"{\"x\":1}","item_id":"call_a","output_index":1,"type":"response.function_call_arguments.done"})") +
                  ev("response.output_item.done", R"({"item":)" + fc_done + R"(,"output_index":1,"type":"response.output_item.done"})") +
                  ev("response.output_item.done", R"({"item":)" + msg_done + R"(,"output_index":0,"type":"response.output_item.done"})") +
                  ev("response.completed", R"({"response":{"id":"chatcmpl-2","model":"gpt","object":"response","output":[)" + msg_done + "," + fc_done +
                                               R"(],"status":"completed","usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}},"type":"response.completed"})"));
}

TEST(StreamGolden, ChatChunksToResponsesEventsEdgeChunks) {
    // The message item exists even when no text ever came. Its content is then an empty list, and
    // no content_part or output_text event is expected around it.
    const std::string empty_done =
        ev("response.output_item.done", R"({"item":{"content":[],"id":"msg_zarvex","role":"assistant","status":"completed","type":"message"},"output_index":0,"type":"response.output_item.done"})");
    // The response and its message item open together, before it is known whether any text will
    // follow.
    auto opening = [](const std::string& id, const std::string& model) {
        return ev("response.created", R"({"response":{"id":")" + id + R"(","model":")" + model + R"(","object":"response","output":[],"status":"in_progress"},"type":"response.created"})") +
               ev("response.output_item.added", R"({"item":{"content":[],"id":"msg_zarvex","role":"assistant","status":"in_progress","type":"message"},"output_index":0,"type":"response.output_item.added"})");
    };
    // The usage is raw JSON, because a response for which no counts were read ends with
    // "usage":null and not with zeros.
    auto completed = [](const std::string& id, const std::string& model, const std::string& usage) {
        return ev("response.completed", R"({"response":{"id":")" + id + R"(","model":")" + model +
                                            R"(","object":"response","output":[{"content":[],"id":"msg_zarvex","role":"assistant","status":"completed","type":"message"}],"status":"completed","usage":)" +
                                            usage + R"(},"type":"response.completed"})");
    };
    struct Case {
        std::string in;
        std::string out;
    };
    // In the third case the id is settled by the first chunk: 5 is not a string, so the fixed id
    // is taken, and the later "other" cannot change it. The usage does come from the later chunk,
    // with the total 10 + 5 = 15. In the last case [1] is JSON but no object, and it changes
    // nothing in what the end marker gives alone.
    const Case cases[] = {
        // The end marker alone still creates the response it completes.
        {sse({{"", "[DONE]"}, {"", "[DONE]"}}), opening("resp_zarvex", "") + empty_done + completed("resp_zarvex", "", "null")},
        // Not JSON, or the marker with a trailing blank: nothing.
        {sse({{"", "[DONE]x"}, {"", "[done]"}}), ""},
        // A numeric id falls back; null usage is zeros; a total absent from the chunk is summed.
        {sse({{"", R"({"id":5,"usage":null})"}, {"", R"({"id":"other","usage":{"prompt_tokens":10,"completion_tokens":5}})"}, {"", "[DONE]"}}),
         opening("resp_zarvex", "") + empty_done + completed("resp_zarvex", "", R"({"input_tokens":10,"output_tokens":5,"total_tokens":15})")},
        {sse({{"", R"([1])"}, {"", "[DONE]"}}), opening("resp_zarvex", "") + empty_done + completed("resp_zarvex", "", "null")},
    };
    for (const auto& c : cases) EXPECT_EQ(run_all_chunkings(route(W::Responses, W::Chat), c.in), c.out) << c.in;
}

TEST(StreamGolden, ChatChunksToResponsesEventsToolCallsBeyondTheFirstTwo) {
    // Chat tool-call indices 7 and 2, the higher first: output items are numbered in order
    // of arrival, argument pieces follow their own call, and the closing events list the
    // calls by output index.
    const std::string pre = R"({"id":"c","model":"m","choices":[{"index":0,)";
    // The third chunk has pieces for both calls, again with index 7 first, so pieces must be
    // matched by their index and not by their position in the list.
    const std::string in = sse({
        {"", pre + R"("delta":{"tool_calls":[{"index":7,"id":"call_x","function":{"name":"fx","arguments":""}}]},"finish_reason":null}]})"},
        {"", pre + R"("delta":{"tool_calls":[{"index":2,"id":"call_y","function":{"name":"fy","arguments":"{\"b\":"}}]},"finish_reason":null}]})"},
        {"", pre + R"("delta":{"tool_calls":[{"index":7,"function":{"arguments":"{}"}},{"index":2,"function":{"arguments":"2}"}}]},"finish_reason":"tool_calls"}]})"},
        {"", "[DONE]"},
    });
    // The arguments are pasted inside a JSON string, so quotes in them must already be escaped.
    // That is why callers pass {\"b\": in a raw literal, with the backslashes kept.
    auto item = [](const std::string& id, const std::string& name, const std::string& args, const std::string& status) {
        return R"({"arguments":")" + args + R"(","call_id":")" + id + R"(","id":")" + id + R"(","name":")" + name +
               R"(","status":")" + status + R"(","type":"function_call"})";
    };
    // A new call is announced with empty arguments even when its first chunk already has some;
    // those follow as a separate delta.
    auto added = [&](const std::string& id, const std::string& name, const std::string& index) {
        return ev("response.output_item.added",
                  R"({"item":)" + item(id, name, "", "in_progress") + R"(,"output_index":)" + index + R"(,"type":"response.output_item.added"})");
    };
    auto delta = [](const std::string& id, const std::string& d, const std::string& index) {
        return ev("response.function_call_arguments.delta", R"({"delta":")" + d + R"(","item_id":")" + id + R"(","output_index":)" + index +
                                                                R"(,"type":"response.function_call_arguments.delta"})");
    };
    // Gives the two closing events of one call. They belong together: the next call's arguments
    // are finished only after the item of the call before it.
    auto done = [&](const std::string& id, const std::string& name, const std::string& args, const std::string& index) {
        return ev("response.function_call_arguments.done", R"({"arguments":")" + args + R"(","item_id":")" + id + R"(","output_index":)" +
                                                               index + R"(,"type":"response.function_call_arguments.done"})") +
               ev("response.output_item.done",
                  R"({"item":)" + item(id, name, args, "completed") + R"(,"output_index":)" + index + R"(,"type":"response.output_item.done"})");
    };
    const std::string msg = R"({"content":[],"id":"msg_zarvex","role":"assistant","status":"completed","type":"message"})";
    // The message takes output index 0 although it stays empty, so call_x (chat index 7) gets 1
    // and call_y (chat index 2) gets 2. An empty arguments string still gives a delta. The pieces
    // {"b": and 2} join to {"b":2} for the closing events. No chunk had a usage, so it ends as
    // null.
    EXPECT_EQ(run_all_chunkings(route(W::Responses, W::Chat), in),
              ev("response.created", R"({"response":{"id":"c","model":"m","object":"response","output":[],"status":"in_progress"},"type":"response.created"})") +
                  ev("response.output_item.added", R"({"item":{"content":[],"id":"msg_zarvex","role":"assistant","status":"in_progress","type":"message"},"output_index":0,"type":"response.output_item.added"})") +
                  added("call_x", "fx", "1") + delta("call_x", "", "1") +
                  added("call_y", "fy", "2") + delta("call_y", R"({\"b\":)", "2") +
                  delta("call_x", "{}", "1") + delta("call_y", "2}", "2") +
                  done("call_x", "fx", "{}", "1") + done("call_y", "fy", R"({\"b\":2})", "2") +
                  ev("response.output_item.done", R"({"item":)" + msg + R"(,"output_index":0,"type":"response.output_item.done"})") +
                  ev("response.completed", R"({"response":{"id":"c","model":"m","object":"response","output":[)" + msg + "," +
                                               item("call_x", "fx", "{}", "completed") + "," + item("call_y", "fy", R"({\"b\":2})", "completed") +
                                               R"(],"status":"completed","usage":null},"type":"response.completed"})"));
}

// Here function calls arrive whole and without ids, so the converter numbers them itself and
// writes each as one chunk with complete arguments.
TEST(StreamGolden, GeminiChunksToChat) {
    const std::string in = sse({
        {"", "not json"},
        {"", R"({"responseId":"g-1","modelVersion":"gemini-2","candidates":[{"content":{"role":"model","parts":[{"text":"T1"},{}]}}]})"},
        {"", R"({"modelVersion":"other","candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"b":2,"a":1}}},{"functionCall":{}}]},"finishReason":null}]})"},
        {"", R"({"candidates":[{"content":{"parts":[{"text":"T3"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":4,"totalTokenCount":16,"cachedContentTokenCount":8}})"},
        {"", R"({"candidates":[{"content":{"parts":[{"text":"late"}]},"finishReason":"STOP"}]})"},
    });
    const std::string id = "g-1", m = "gemini-2";
    // The unreadable first event and the empty part give nothing, and the later modelVersion is
    // ignored. The arguments are written with their names sorted, so b, a becomes a, b, and a call
    // without name or arguments gives an empty name and {}. A null finishReason is no finish. STOP
    // is reported as tool_calls because calls were seen. The second STOP gives neither another
    // finish nor another end frame.
    EXPECT_EQ(run_all_chunkings(route(W::Chat, W::GenerateContent), in),
              chunk(id, m, R"({"content":"","role":"assistant"})") + chunk(id, m, R"({"content":"T1"})") +
                  chunk(id, m, R"({"tool_calls":[{"function":{"arguments":"{\"a\":1,\"b\":2}","name":"f"},"id":"call_0","index":0,"type":"function"}]})") +
                  chunk(id, m, R"({"tool_calls":[{"function":{"arguments":"{}","name":""},"id":"call_1","index":1,"type":"function"}]})") +
                  chunk(id, m, R"({"content":"T3"})") +
                  chunk(id, m, "{}", R"("tool_calls")",
                        R"({"completion_tokens":4,"prompt_tokens":12,"prompt_tokens_details":{"cached_tokens":8},"total_tokens":16})") +
                  kDone + chunk(id, m, R"({"content":"late"})"));

    // Without a responseId the fixed id; a finish without usage counts zeros.
    EXPECT_EQ(run_all_chunkings(route(W::Chat, W::GenerateContent), sse({{"", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"}})),
              chunk("chatcmpl-zarvex", "", R"({"content":"","role":"assistant"})") +
                  chunk("chatcmpl-zarvex", "", "{}", R"("length")", R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})") + kDone);
}

// In this format the event_type in the data decides over the event name, as the event named
// "other" shows, and the name is used where the data has no event_type, as in
// interaction.completed.
TEST(StreamGolden, InteractionsEventsToChat) {
    const std::string in = sse({
        {"interaction.start", R"({"event_type":"interaction.start","interaction":{"id":"int-1","model":"gem","status":"in_progress"}})"},
        {"", R"({"event_type":"step.start","index":0,"step":{"type":"model_output"}})"},
        {"other", R"({"event_type":"step.delta","index":0,"delta":{"type":"text","text":"Hi"}})"},
        {"", R"({"event_type":"step.delta","index":0,"delta":{"type":"thought_summary","text":"x"}})"},
        {"", R"({"event_type":"step.start","index":3,"step":{"type":"function_call","name":"f","id":"fc1"}})"},
        {"", R"({"event_type":"step.start","index":5,"step":{"type":"function_call","name":"g"}})"},
        {"", R"({"event_type":"step.delta","index":3,"delta":{"type":"arguments_delta","arguments":"{\"q\":1}"}})"},
        {"", R"({"event_type":"step.delta","index":5,"delta":{"type":"arguments_delta","arguments":"{}"}})"},
        {"", R"({"event_type":"step.stop","index":3})"},
        {"interaction.completed", R"({"interaction":{"status":"completed","usage":{"total_input_tokens":9,"total_output_tokens":3,"total_tokens":99}}})"},
        {"interaction.completed", R"({})"},
    });
    const std::string id = "int-1", m = "gem";
    // Steps 3 and 5 become tool calls 0 and 1, and their argument pieces find their call by step
    // index. The second step has no id, so it gets call_1 from its call number. The total is the
    // sum 9 + 3 = 12; the 99 sent by the provider is not used. Thought summaries, the model_output
    // step and step.stop leave no chunk, and neither does the second completion.
    EXPECT_EQ(run_all_chunkings(route(W::Chat, W::Interactions), in),
              chunk(id, m, R"({"content":"","role":"assistant"})") + chunk(id, m, R"({"content":"Hi"})") +
                  chunk(id, m, R"({"tool_calls":[{"function":{"arguments":"","name":"f"},"id":"fc1","index":0,"type":"function"}]})") +
                  chunk(id, m, R"({"tool_calls":[{"function":{"arguments":"","name":"g"},"id":"call_1","index":1,"type":"function"}]})") +
                  chunk(id, m, R"({"tool_calls":[{"function":{"arguments":"{\"q\":1}"},"index":0}]})") +
                  chunk(id, m, R"({"tool_calls":[{"function":{"arguments":"{}"},"index":1}]})") +
                  chunk(id, m, "{}", R"("tool_calls")", R"({"completion_tokens":3,"prompt_tokens":9,"total_tokens":12})") + kDone);

    // "status" null inside the interaction does not fall back to the top-level one.
    EXPECT_EQ(run_all_chunkings(route(W::Chat, W::Interactions),
                                sse({{"interaction.completed", R"({"id":"t","interaction":{"status":null},"status":"incomplete"})"}})),
              chunk("t", "", R"({"content":"","role":"assistant"})") +
                  chunk("t", "", "{}", R"("stop")", R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})") + kDone);
}

// Two stages in one route: the Anthropic events become chat chunks, and these become Responses
// events. The expected bytes are written out in full, so an error that both stages make together
// would still be found.
TEST(StreamGolden, AnthropicChainedIntoResponses) {
    const std::string in = sse({
        {"message_start", R"({"type":"message_start","message":{"id":"msg_1","model":"claude","usage":{"input_tokens":25,"output_tokens":1}}})"},
        {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
        {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})"},
        {"message_stop", R"({"type":"message_stop"})"},
    });
    const std::string msg_done = R"({"content":[{"text":"Hi","type":"output_text"}],"id":"msg_zarvex","role":"assistant","status":"completed","type":"message"})";
    // Puts the name both in the event line and in the closing "type" member. The tail has to hold
    // the members that sort between "content_index" and "type", without a comma at either end.
    auto text = [](const std::string& name, const std::string& tail) {
        return ev(name, R"({"content_index":0,)" + tail + R"(,"type":")" + name + "\"}");
    };
    // The empty first delta comes from the chat stage, whose opening chunk has an empty content,
    // and not from the provider's content_block_start. The final counts are 25 input tokens from
    // message_start and 4 output tokens from message_delta, 29 in total; the early output count of
    // 1 is replaced.
    EXPECT_EQ(run_all_chunkings(route(W::Responses, W::Messages), in),
              ev("response.created", R"({"response":{"id":"msg_1","model":"claude","object":"response","output":[],"status":"in_progress"},"type":"response.created"})") +
                  ev("response.output_item.added", R"({"item":{"content":[],"id":"msg_zarvex","role":"assistant","status":"in_progress","type":"message"},"output_index":0,"type":"response.output_item.added"})") +
                  text("response.content_part.added", R"("item_id":"msg_zarvex","output_index":0,"part":{"text":"","type":"output_text"})") +
                  text("response.output_text.delta", R"("delta":"","item_id":"msg_zarvex","output_index":0)") +
                  text("response.output_text.delta", R"("delta":"Hi","item_id":"msg_zarvex","output_index":0)") +
                  text("response.output_text.done", R"("item_id":"msg_zarvex","output_index":0,"text":"Hi")") +
                  text("response.content_part.done", R"("item_id":"msg_zarvex","output_index":0,"part":{"text":"Hi","type":"output_text"})") +
                  ev("response.output_item.done", R"({"item":)" + msg_done + R"(,"output_index":0,"type":"response.output_item.done"})") +
                  // The input tokens of message_start survive both stages.
                  ev("response.completed", R"({"response":{"id":"msg_1","model":"claude","object":"response","output":[)" + msg_done +
                                               R"(],"status":"completed","usage":{"input_tokens":25,"output_tokens":4,"total_tokens":29}},"type":"response.completed"})"));
}

// A short chain from Gemini to Anthropic with a function call that has no args and no id, so both
// have to be filled in on the way.
TEST(StreamGolden, GeminiChainedIntoAnthropic) {
    const std::string in = sse({
        {"", R"({"responseId":"g-5","modelVersion":"gm","candidates":[{"content":{"parts":[{"text":"A"}]}}]})"},
        {"", R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":2}})"},
    });
    // The missing args become {} and the missing id call_0. They come as a single
    // input_json_delta, since the call is handed over whole and not opened with empty arguments
    // first. STOP turns into tool_calls in the chat stage because of the call, and that into
    // tool_use here. The usage is in the second event, so message_start shows zeros and the
    // message_delta shows 7 and 2.
    EXPECT_EQ(run_all_chunkings(route(W::Messages, W::GenerateContent), in),
              ev("message_start", R"({"message":{"content":[],"id":"g-5","model":"gm","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})") +
                  ev("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})") +
                  ev("content_block_delta", R"({"delta":{"text":"","type":"text_delta"},"index":0,"type":"content_block_delta"})") +
                  ev("content_block_delta", R"({"delta":{"text":"A","type":"text_delta"},"index":0,"type":"content_block_delta"})") +
                  ev("content_block_start", R"({"content_block":{"id":"call_0","input":{},"name":"f","type":"tool_use"},"index":1,"type":"content_block_start"})") +
                  ev("content_block_delta", R"({"delta":{"partial_json":"{}","type":"input_json_delta"},"index":1,"type":"content_block_delta"})") +
                  ev("content_block_stop", R"({"index":0,"type":"content_block_stop"})") +
                  ev("content_block_stop", R"({"index":1,"type":"content_block_stop"})") +
                  ev("message_delta", R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":7,"output_tokens":2}})") +
                  ev("message_stop", R"({"type":"message_stop"})"));
}

// Every chain gives what its two stages give one after the other.
TEST(StreamGolden, ChainsComposeTheirStages) {
    // Text comes both before and after the function call, so the second stage has to go back to
    // its text after a tool call has been opened.
    const std::string gemini = sse({
        {"", R"({"responseId":"g","modelVersion":"gm","candidates":[{"content":{"parts":[{"text":"x"},{"functionCall":{"name":"f","args":{"k":1}}}]}}]})"},
        {"", R"({"candidates":[{"content":{"parts":[{"text":"y"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2}})"},
    });
    // Uses other spellings than the golden test above: a text delta without a type, a call_id in
    // place of an id, and a usage at the top level with input_tokens and output_tokens.
    const std::string interactions = sse({
        {"", R"({"event_type":"interaction.start","interaction":{"id":"i","model":"im"}})"},
        {"", R"({"event_type":"step.delta","delta":{"text":"t"}})"},
        {"", R"({"event_type":"step.start","index":1,"step":{"type":"function_call","call_id":"c","name":"n"}})"},
        {"", R"({"event_type":"step.delta","index":1,"delta":{"type":"arguments_delta","arguments":"{}"}})"},
        {"", R"({"event_type":"interaction.completed","usage":{"input_tokens":4,"output_tokens":1}})"},
    });
    // The data has no type members, so these events can be told apart by their event names alone.
    // The tool call comes with no text block before it.
    const std::string anthropic = sse({
        {"message_start", R"({"message":{"id":"m","model":"c","usage":{"input_tokens":2}}})"},
        {"content_block_start", R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"n"}})"},
        {"content_block_delta", R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})"},
        {"message_delta", R"({"delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":9}})"},
        {"message_stop", "{}"},
    });
    struct Case {
        W client;
        W upstream;
        // Points at one of the strings above, which several cases share and which live until the
        // test ends.
        const std::string* in;
    };
    // These are the five pairs whose client and provider formats differ and where neither is chat.
    const Case cases[] = {
        {W::Responses, W::Messages, &anthropic},      {W::Messages, W::GenerateContent, &gemini},
        {W::Responses, W::GenerateContent, &gemini},  {W::Messages, W::Interactions, &interactions},
        {W::Responses, W::Interactions, &interactions},
    };
    for (const auto& c : cases) {
        // The reference is made in two separate runs, with the complete chat text in between,
        // while the chained route below gets the provider's stream directly.
        const std::string chat = run_chunks(route(W::Chat, c.upstream), *c.in, {});
        const std::string composed = run_chunks(route(c.client, W::Chat), chat, {});
        EXPECT_EQ(run_all_chunkings(route(c.client, c.upstream), *c.in), composed);
        // Checked because an empty reference would match a chain that writes nothing.
        EXPECT_FALSE(composed.empty());
    }
}

}  // namespace
}  // namespace zarvex::proxy::translation
