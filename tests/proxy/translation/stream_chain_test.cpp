// A two-stage row hands the first stage's chunks straight to the second: its bytes must
// equal running the provider's stream into chat chunks, then those chunks (as text)
// through the chat reader.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream_test_util.hpp"

namespace zarvex::proxy::translation {
namespace {

using namespace test;
using W = WireProtocol;

// Each entry is one whole upstream stream as event-stream bytes. The first takes the usual path:
// text, then a tool call whose argument pieces {"a": and 1} form JSON only when joined. The others
// cover members of unexpected types, an error with a message_stop still behind it, and a
// message_stop with nothing before it.
std::vector<std::string> anthropic_streams() {
    return {
        sse({{"message_start", R"({"type":"message_start","message":{"id":"msg_1","model":"claude","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":4}}})"},
             {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
             {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel\"lo\u00e9"}})"},
             {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get"}})"},
             {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"},
             {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})"},
             {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":42}})"},
             {"message_stop", R"({"type":"message_stop"})"}}),
        // Odd members: numeric id, model of another type, text of another type, usage not an object.
        sse({{"message_start", R"({"message":{"id":7,"model":["m"],"usage":3}})"},
             {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":12.5}})"},
             {"message_delta", R"({"delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":-2}})"},
             {"", R"({"type":"message_stop"})"}}),
        // An error ends the stream.
        sse({{"message_start", R"({"message":{"id":"m","model":"c"}})"},
             {"error", R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"},
             {"message_stop", "{}"}}),
        sse({{"message_stop", "{}"}}),
    };
}

// These events carry no event name, so the first member of each pair is empty. The first stream
// mixes text, an empty part and a function call in one event, then finishes with 3 of its 5 prompt
// tokens cached. The others finish for a reason other than STOP, start with an error that another
// event follows, or send an array where an object is usual.
std::vector<std::string> gemini_streams() {
    return {
        sse({{"", R"({"responseId":"r1","modelVersion":"g","candidates":[{"content":{"parts":[{"text":"a"},{},{"functionCall":{"name":"f","args":{"x":[1,2]}}}]}}]})"},
             {"", R"({"candidates":[{"content":{"parts":[{"text":"b"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"cachedContentTokenCount":3}})"}}),
        sse({{"", R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"SAFETY"}]})"}}),
        sse({{"", R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})"}, {"", R"({"candidates":[]})"}}),
        sse({{"", R"([1,2,3])"}, {"", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"}}),
    };
}

// The later two streams have no interaction.start, and their closing data has no event_type, so
// only the event name tells what that event is.
std::vector<std::string> interactions_streams() {
    return {
        sse({{"interaction.start", R"({"event_type":"interaction.start","interaction":{"id":"int-1","model":"g"}})"},
             {"step.delta", R"({"event_type":"step.delta","index":0,"delta":{"type":"text","text":"hi"}})"},
             {"step.start", R"({"event_type":"step.start","index":1,"step":{"type":"function_call","id":"fc","name":"f"}})"},
             {"step.delta", R"({"event_type":"step.delta","index":1,"delta":{"type":"arguments_delta","arguments":"{}"}})"},
             {"interaction.completed", R"({"event_type":"interaction.completed","interaction":{"status":"completed","usage":{"total_input_tokens":4,"total_output_tokens":2}}})"}}),
        sse({{"", R"({"event_type":"step.delta","delta":{"type":"thought_summary","text":"t"}})"},
             {"interaction.completed", R"({"status":"incomplete"})"}}),
        sse({{"error", R"({"error":{"message":"bad","code":"x"}})"}, {"interaction.completed", "{}"}}),
    };
}

// The provider's stream into chat text, then that text through the chat reader.
std::string via_text(W client, W upstream, const std::string& in) {
    // Only the bytes of this run reach the second one, so anything a direct route passes on that
    // the chat chunks do not spell out shows up as a difference.
    const std::string chat = run_chunks(route(W::Chat, upstream), in, {});
    return run_chunks(route(client, W::Chat), chat, {});
}

TEST(StreamChain, HandsTheSameChunksOnAsTheirText) {
    struct Row {
        W upstream;
        std::vector<std::string> streams;
    };
    const Row rows[] = {
        {W::Messages, anthropic_streams()},
        {W::GenerateContent, gemini_streams()},
        {W::Interactions, interactions_streams()},
    };
    for (const auto& row : rows) {
        // Chat is left out as a client because a route to it has one stage and nothing to hand on.
        for (W client : {W::Messages, W::Responses}) {
            // Messages to Messages is no chain through chat. With it skipped, the rows give 4 + 4
            // * 2 + 3 * 2 = 18 comparisons.
            if (client == row.upstream) continue;
            for (const auto& in : row.streams) {
                // Names the input stream in a failure, since the rows themselves have no label.
                SCOPED_TRACE(in);
                const std::string direct = run_all_chunkings(route(client, row.upstream), in);
                // Two empty outputs would compare equal, so without this check a pair of routes
                // that write nothing would pass. It holds for the error streams too.
                EXPECT_FALSE(direct.empty());
                EXPECT_EQ(direct, via_text(client, row.upstream, in));
            }
        }
    }
}

}  // namespace
}  // namespace zarvex::proxy::translation
