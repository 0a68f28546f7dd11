/*
 * Checks how whole, non-streamed answers are rewritten from an upstream's protocol into the one
 * the client speaks. The converter tests feed parsed JSON to one conversion and compare the
 * serialized result byte for byte, so key order, null against absent, and number form count as
 * much as the values. The tests of translate_response then go through the route: a pair with no
 * direct converter is chained through the chat form, and a body that cannot be converted comes
 * back as it was. Between the two, the finish reason maps and the usage text writer are tested
 * alone, since an error there would show up in several conversions.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "proxy/translation/answer_fields.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/response.hpp"
#include "stream_test_util.hpp"

namespace zarvex::proxy::translation {
namespace {

using W = WireProtocol;
using test::route;

// One conversion case, held as text on both sides so that a failure can be read and copied
// directly.
struct Golden {
    // JSON text that is parsed before the conversion, so its spacing and key order have no effect
    // on the result.
    const char* in;
    // The exact text expected back. Keys stand in sorted order at each level with no spaces
    // between tokens, because that is how the result is written; a new case in another order fails
    // even when its values are right.
    const char* out;
};

// Runs one converter over a table of cases. It uses EXPECT rather than ASSERT, so a failing case
// does not hide the ones after it, and the input text is printed to tell which case failed.
void check(const std::function<Value(Value)>& convert, const std::vector<Golden>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(core::json::to_text(convert(Value::parse(c.in))), c.out) << c.in;
    }
}

// Text blocks are joined without a separator and thinking blocks are dropped: "Hel", a thought and
// "lo" give "Hello". The total is computed from the two counts, 10 + 5 = 15.
TEST(AnthropicToChatResponse, Golden) {
    // The second case separates near neighbours: an input of {} becomes the arguments text "{}", a
    // missing input becomes "null", and a lone empty text leaves content null. In the third, an id
    // given as null stays null while an absent one gets the fallback id, and counts of 10.0 and -1
    // are read as 0 because they are not non-negative integers. The last shows that a body that is
    // not an object still gives a complete chat answer.
    check(anthropic_to_chat_response, {
        {R"({"id":"msg_1","model":"claude","stop_reason":"end_turn","content":[{"type":"text","text":"Hel"},{"type":"thinking","thinking":"x"},{"type":"text","text":"lo"}],"usage":{"input_tokens":10,"output_tokens":5}})",
         R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant"}}],"created":0,"id":"msg_1","model":"claude","object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})"},
        {R"({"stop_reason":"tool_use","content":[{"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":{"d":2,"c":3}}},{"type":"tool_use","input":{}},{"type":"tool_use","id":"t3","name":"g"},{"type":"text","text":""}]})",
         R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":{\"c\":3,\"d\":2},\"b\":1}","name":"f"},"id":"t1","type":"function"},{"function":{"arguments":"{}","name":null},"id":null,"type":"function"},{"function":{"arguments":"null","name":"g"},"id":"t3","type":"function"}]}}],"created":0,"id":"chatcmpl-zarvex","model":null,"object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"},
        {R"({"id":null,"stop_reason":"End_turn","usage":{"input_tokens":10.0,"output_tokens":-1}})",
         R"({"choices":[{"finish_reason":null,"index":0,"message":{"content":null,"role":"assistant"}}],"created":0,"id":null,"model":null,"object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"},
        {R"({"stop_reason":"max_tokens"})", R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":null,"role":"assistant"}}],"created":0,"id":"chatcmpl-zarvex","model":null,"object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"},
        {R"([1,2])", R"({"choices":[{"finish_reason":null,"index":0,"message":{"content":null,"role":"assistant"}}],"created":0,"id":"chatcmpl-zarvex","model":null,"object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"},
    });
}

// Anthropic's input_tokens leaves out cached tokens, while the chat prompt count includes them. So
// the prompt is 10 + 100 + 7 = 117 and the total is 117 + 5 = 122; the 100 tokens read from the
// cache are also reported as cached, and the 7 written to it are not.
TEST(AnthropicToChatResponse, CacheTokensJoinThePromptAndAreReportedAsCached) {
    check(anthropic_to_chat_response, {
        {R"({"stop_reason":"stop_sequence","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":7}})",
         R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"role":"assistant"}}],"created":0,"id":"chatcmpl-zarvex","model":null,"object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":117,"prompt_tokens_details":{"cached_tokens":100},"total_tokens":122}})"},
    });
}

// Tool arguments arrive as text and leave as JSON values, so they are parsed on the way. Text that
// is cut off, such as {"a":, becomes an empty object, while "7" is valid JSON and stays the number
// 7. An entry that is not an object, the 5, still yields a tool_use block with null id and name,
// so the number of calls is kept.
TEST(ChatToAnthropicResponse, Golden) {
    // Null content gives no text block, but an empty string gives one with empty text. With
    // finish_reason "stop" the stop_reason stays "end_turn" even though a tool call is present:
    // the reason is mapped by itself, not derived from the content. In the list case, a data URL
    // is split into media type and base64 data, other URLs become url sources, cache_control is
    // dropped from the text part, and parts of an unknown kind pass through as they are.
    check(chat_to_anthropic_response, {
        {R"({"id":"chatcmpl-1","model":"gpt","choices":[{"finish_reason":"tool_calls","message":{"content":null,"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"b\":1,\"a\":2}"}},{"function":{"name":"g","arguments":"{\"a\":"}},{"id":"c3","function":{"arguments":"7"}},5]}}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
         R"({"content":[{"id":"c1","input":{"a":2,"b":1},"name":"f","type":"tool_use"},{"id":null,"input":{},"name":"g","type":"tool_use"},{"id":"c3","input":7,"name":null,"type":"tool_use"},{"id":null,"input":{},"name":null,"type":"tool_use"}],"id":"chatcmpl-1","model":"gpt","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message","usage":{"input_tokens":12,"output_tokens":3}})"},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"Hello","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})",
         R"({"content":[{"text":"Hello","type":"text"},{"id":"c","input":{},"name":"f","type":"tool_use"}],"id":"msg_zarvex","model":null,"role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
        {R"({"id":null,"choices":[{"finish_reason":"length","message":{"content":""}}]})",
         R"({"content":[{"text":"","type":"text"}],"id":null,"model":null,"role":"assistant","stop_reason":"max_tokens","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
        {R"({"choices":[{"finish_reason":"content_filter","message":{"content":[{"type":"text","text":"a","cache_control":{}},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},{"type":"image_url","image_url":"https://x/i.png"},{"type":"input_file","input_file":{"file_url":"https://x/d.pdf","filename":"d.pdf"}},{"type":"file","file":{"file_id":"f1"}},{"type":"other","v":1},3]}}]})",
         R"({"content":[{"text":"a","type":"text"},{"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"},{"source":{"type":"url","url":"https://x/i.png"},"type":"image"},{"source":{"type":"url","url":"https://x/d.pdf"},"title":"d.pdf","type":"document"},{"source":{"file_id":"f1","type":"file"},"type":"document"},{"type":"other","v":1},3],"id":"msg_zarvex","model":null,"role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
        {R"({"choices":[]})",
         R"({"content":[],"id":"msg_zarvex","model":null,"role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
        {R"("text")",
         R"({"content":[],"id":"msg_zarvex","model":null,"role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
    });
}

// The reverse of the cache rule above: cached tokens are taken out of the prompt count, 110 - 100
// = 10, and reported as cache_read_input_tokens. Without the subtraction the client would count
// those 100 tokens twice.
TEST(ChatToAnthropicResponse, CachedPromptTokensBecomeCacheReads) {
    check(chat_to_anthropic_response, {
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"x"}}],"usage":{"prompt_tokens":110,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":100}}})",
         R"({"content":[{"text":"x","type":"text"}],"id":"msg_zarvex","model":null,"role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"cache_read_input_tokens":100,"input_tokens":10,"output_tokens":3}})"},
    });
}

// The usage text that stream events carry is the text of the usage value, whatever the
// chat counts hold.
TEST(AnthropicUsageText, IsTheTextOfTheUsageValue) {
    // The usages lie at the edges where two ways of writing the counts could part: cached tokens
    // equal to the prompt, above it, zero, negative, fractional or a string, integers at the top
    // of the unsigned and signed 64-bit ranges, counts of the wrong type, and usages that are not
    // objects.
    const char* usages[] = {
        "{}",
        R"({"prompt_tokens":212,"completion_tokens":17,"total_tokens":229})",
        R"({"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}})",
        R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":10}})",
        R"({"prompt_tokens":3,"prompt_tokens_details":{"cached_tokens":4}})",
        R"({"prompt_tokens_details":{"cached_tokens":0}})",
        R"({"prompt_tokens_details":{"cached_tokens":1}})",
        R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":-1}})",
        R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":2.0}})",
        R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":"2"}})",
        R"({"prompt_tokens":10,"prompt_tokens_details":[2]})",
        R"({"prompt_tokens":18446744073709551615,"completion_tokens":9223372036854775807})",
        R"({"prompt_tokens":-3,"completion_tokens":2})",
        R"({"prompt_tokens":1.5,"completion_tokens":2})",
        R"({"prompt_tokens":null,"completion_tokens":2})",
        R"({"prompt_tokens":"7","completion_tokens":2})",
        R"({"prompt_tokens":7,"completion_tokens":-2})",
        R"({"prompt_tokens":7,"completion_tokens":{"n":1}})",
        R"({"prompt_tokens":7,"completion_tokens":1e2})",
        "null",
        "[1,2]",
        "5",
    };
    // No expected text is written down here. The direct text writer is held against the value
    // builder, so a change to the counting rules must be made in both or this loop fails.
    for (const char* text : usages) {
        const Value usage = parse_json(text).value();
        // Both forms are compared with and without output_tokens, since the flag changes which
        // members are written.
        for (bool with_output : {false, true}) {
            // Starting from "x" shows that the writer appends to the text it is given and leaves
            // what is already there in place.
            std::string got = "x";
            detail::append_anthropic_usage(got, &usage, with_output);
            EXPECT_EQ(got, "x" + core::json::to_text(detail::anthropic_usage_from_chat(&usage, with_output)))
                << text << " with_output " << with_output;
        }
    }
    // A null pointer stands for an answer with no usage at all, which is not the same input as a
    // JSON null. It must still give both counts, as zeros.
    std::string none;
    detail::append_anthropic_usage(none, nullptr, true);
    EXPECT_EQ(none, R"({"input_tokens":0,"output_tokens":0})");
}

// Puts the same reasons through four maps that read different vocabularies, so a word known to one
// map also shows what the others do with a word they don't know. Matching is exact: "SAFETY" gives
// "content_filter" from the Gemini map, while "safety" falls to its default.
TEST(FinishReasonMaps, ExactAndCaseSensitive) {
    struct Case {
        const char* in;  // JSON text, nullptr for absent
        // Expected from chat_finish_reason, which knows the Anthropic stop reasons. Other words
        // give null, including chat's own "stop" and "length".
        const char* chat;
        // Expected from anthropic_stop_reason, which reads chat reasons. Both "tool_calls" and the
        // older "function_call" lead to "tool_use"; words it doesn't know give null.
        const char* anthropic;
        // Expected from gemini_finish_reason. A string it doesn't know counts as "stop", but a
        // value that is not a string, or is absent, gives null.
        const char* gemini;
        // Expected from interactions_finish_reason, which reads a status. Its default is "stop"
        // even for a number or an absent value, unlike the other three maps.
        const char* interactions;
    };
    const Case cases[] = {
        {R"("end_turn")", R"("stop")", "null", R"("stop")", R"("stop")"},
        {R"("stop_sequence")", R"("stop")", "null", R"("stop")", R"("stop")"},
        {R"("max_tokens")", R"("length")", "null", R"("stop")", R"("stop")"},
        {R"("tool_use")", R"("tool_calls")", "null", R"("stop")", R"("stop")"},
        {R"("stop")", "null", R"("end_turn")", R"("stop")", R"("stop")"},
        {R"("length")", "null", R"("max_tokens")", R"("stop")", R"("stop")"},
        {R"("tool_calls")", "null", R"("tool_use")", R"("stop")", R"("stop")"},
        {R"("function_call")", "null", R"("tool_use")", R"("stop")", R"("stop")"},
        {R"("MAX_TOKENS")", "null", "null", R"("length")", R"("stop")"},
        {R"("SAFETY")", "null", "null", R"("content_filter")", R"("stop")"},
        {R"("safety")", "null", "null", R"("stop")", R"("stop")"},
        {R"("BLOCKLIST")", "null", "null", R"("content_filter")", R"("stop")"},
        {R"("RECITATION")", "null", "null", R"("content_filter")", R"("stop")"},
        {R"("PROHIBITED_CONTENT")", "null", "null", R"("content_filter")", R"("stop")"},
        {R"("incomplete")", "null", "null", R"("stop")", R"("length")"},
        {R"("requires_action")", "null", "null", R"("stop")", R"("tool_calls")"},
        {R"(1)", "null", "null", "null", R"("stop")"},
        {nullptr, "null", "null", "null", R"("stop")"},
    };
    for (const auto& c : cases) {
        // The value is declared outside the condition so that it outlives the pointer taken to it
        // on the next line.
        Value v = c.in ? Value::parse(c.in) : Value();
        // The maps take a pointer so that an absent member can be told from one that is present;
        // null here is the absent case.
        const Value* p = c.in ? &v : nullptr;
        const char* label = c.in ? c.in : "absent";
        EXPECT_EQ(core::json::to_text(chat_finish_reason(p)), c.chat) << label;
        EXPECT_EQ(core::json::to_text(anthropic_stop_reason(p)), c.anthropic) << label;
        EXPECT_EQ(core::json::to_text(gemini_finish_reason(p)), c.gemini) << label;
        EXPECT_EQ(core::json::to_text(interactions_finish_reason(p)), c.interactions) << label;
    }
}

// Arguments stay text in this direction, so "{not json" is handed on untouched rather than
// replaced by an empty object. The total is computed anew: 10 + 5 gives 15 although the upstream
// said 99.
TEST(ChatToResponsesResponse, Golden) {
    // An assistant message item comes first even when there is no text; its content list is then
    // empty. A call's id fills both id and call_id, and the entry 7, which is not an object, gives
    // a call whose fields are null. In the third case the count 10.5 is copied as it stands but
    // adds nothing to the total, which is 5. A missing finish_reason counts as completed.
    check(chat_to_responses_response, {
        {R"({"id":"chatcmpl-9","model":"gpt","choices":[{"finish_reason":"stop","message":{"content":"Hello"}}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":99}})",
         R"({"id":"chatcmpl-9","model":"gpt","object":"response","output":[{"content":[{"text":"Hello","type":"output_text"}],"id":"msg_zarvex","role":"assistant","status":"completed","type":"message"}],"status":"completed","usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}})"},
        {R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"call_1","function":{"name":"f","arguments":"{not json"}},7]}}],"usage":{"completion_tokens":5}})",
         R"({"id":"resp_zarvex","model":null,"object":"response","output":[{"content":[],"id":"msg_zarvex","role":"assistant","status":"completed","type":"message"},{"arguments":"{not json","call_id":"call_1","id":"call_1","name":"f","type":"function_call"},{"arguments":null,"call_id":null,"id":null,"name":null,"type":"function_call"}],"status":"completed","usage":{"input_tokens":0,"output_tokens":5,"total_tokens":5}})"},
        {R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}],"usage":{"prompt_tokens":10.5,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}}})",
         R"({"id":"resp_zarvex","model":null,"object":"response","output":[{"content":[],"id":"msg_zarvex","role":"assistant","status":"completed","type":"message"}],"status":"completed","usage":{"input_tokens":10.5,"input_tokens_details":{"cached_tokens":4},"output_tokens":5,"total_tokens":5}})"},
        {R"(null)",
         R"({"id":"resp_zarvex","model":null,"object":"response","output":[{"content":[],"id":"msg_zarvex","role":"assistant","status":"completed","type":"message"}],"status":"completed","usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0}})"},
    });
}

// Both reasons set the status to incomplete in two places, on the response and on its message
// item, and incomplete_details tells them apart: "length" is renamed "max_output_tokens" and
// "content_filter" keeps its name. The second case also shows that empty text still produces an
// output_text part, where null content produces none.
TEST(ChatToResponsesResponse, LengthAndContentFilterAreIncomplete) {
    check(chat_to_responses_response, {
        {R"({"id":"r","choices":[{"finish_reason":"length","message":{"content":"cut"}}]})",
         R"({"id":"r","incomplete_details":{"reason":"max_output_tokens"},"model":null,"object":"response","output":[{"content":[{"text":"cut","type":"output_text"}],"id":"msg_zarvex","role":"assistant","status":"incomplete","type":"message"}],"status":"incomplete","usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0}})"},
        {R"({"id":"r","choices":[{"finish_reason":"content_filter","message":{"content":""}}]})",
         R"({"id":"r","incomplete_details":{"reason":"content_filter"},"model":null,"object":"response","output":[{"content":[{"text":"","type":"output_text"}],"id":"msg_zarvex","role":"assistant","status":"incomplete","type":"message"}],"status":"incomplete","usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0}})"},
    });
}

// Parts without text or a call are skipped, so "T1", {} and "T2" give "T1T2". A function call
// decides the finish reason whatever finishReason says: the second case ends with MAX_TOKENS but
// reports "tool_calls".
TEST(GeminiToChatResponse, Golden) {
    // The made-up call ids number the calls, not the parts: the first call is the second part and
    // still gets call_0. Missing args become "{}" and a missing name becomes an empty string, not
    // null. An upstream total is kept when given, 20 rather than 10 + 5; without one the sum is
    // used. With no candidates the finish reason is null.
    check(gemini_to_chat_response, {
        {R"({"candidates":[{"content":{"parts":[{"text":"T1"},{},{"text":"T2"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5},"modelVersion":"gemini-2"})",
         R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"T1T2","role":"assistant"}}],"created":0,"id":"chatcmpl-zarvex","model":"gemini-2","object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})"},
        {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{"y":1,"x":[2]}}},{"functionCall":{"name":"g"}},{"functionCall":3}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"totalTokenCount":20}})",
         R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"a","role":"assistant","tool_calls":[{"function":{"arguments":"{\"x\":[2],\"y\":1}","name":"f"},"id":"call_0","type":"function"},{"function":{"arguments":"{}","name":"g"},"id":"call_1","type":"function"},{"function":{"arguments":"{}","name":""},"id":"call_2","type":"function"}]}}],"created":0,"id":"chatcmpl-zarvex","model":null,"object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":20}})"},
        {R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":10.5,"candidatesTokenCount":-1}})",
         R"({"choices":[{"finish_reason":null,"index":0,"message":{"content":null,"role":"assistant"}}],"created":0,"id":"chatcmpl-zarvex","model":null,"object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"},
    });
}

// Gemini's prompt count already includes the cached tokens, so they are reported but not added:
// the prompt stays 30 and the total is 30 + 2 = 32. Adding them as for Anthropic would give 50.
// The responseId takes the place of the fallback id.
TEST(GeminiToChatResponse, UsesTheResponseIdAndCachedTokens) {
    check(gemini_to_chat_response, {
        {R"({"responseId":"r-42","candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"SAFETY"}],"usageMetadata":{"promptTokenCount":30,"candidatesTokenCount":2,"cachedContentTokenCount":20}})",
         R"({"choices":[{"finish_reason":"content_filter","index":0,"message":{"content":"x","role":"assistant"}}],"created":0,"id":"r-42","model":null,"object":"chat.completion","usage":{"completion_tokens":2,"prompt_tokens":30,"prompt_tokens_details":{"cached_tokens":20},"total_tokens":32}})"},
    });
}

// Text is collected in step order from the content of output steps and from text placed directly
// on a step, so "A", "B" and "C" join while the thought is left out.
TEST(InteractionsToChatResponse, Golden) {
    // total_input_tokens wins over input_tokens when it is a usable count, 10 over 7; the 2.5 in
    // the second case is not, so 7 is taken. A call's fallback id uses its place among the calls,
    // including those that bring their own id, hence call_0, s2, c3, call_3. Object arguments are
    // serialized and string arguments go through as they are. output_text is used when there are
    // no steps.
    check(interactions_to_chat_response, {
        {R"({"id":"int-1","model":"gm","status":"incomplete","steps":[{"type":"thought","text":"no"},{"type":"model_output","content":[{"text":"A"},{"x":1},{"text":"B"}]},{"text":"C"},{}],"usage":{"total_input_tokens":10,"input_tokens":7,"output_tokens":5}})",
         R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":"ABC","role":"assistant"}}],"created":0,"id":"int-1","model":"gm","object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})"},
        {R"({"status":"completed","steps":[{"type":"function_call","name":"f","arguments":{"x":1}},{"type":"function_call","id":"s2"},{"type":"function_call","call_id":"c3","arguments":"raw"},{"type":"function_call"}],"usage":{"total_input_tokens":2.5,"input_tokens":7,"output_tokens":5,"total_tokens":20}})",
         R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"f"},"id":"call_0","type":"function"},{"function":{"arguments":"{}","name":""},"id":"s2","type":"function"},{"function":{"arguments":"raw","name":""},"id":"c3","type":"function"},{"function":{"arguments":"{}","name":""},"id":"call_3","type":"function"}]}}],"created":0,"id":"chatcmpl-zarvex","model":null,"object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":7,"total_tokens":20}})"},
        {R"({"output_text":"fallback","status":"requires_action"})",
         R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"fallback","role":"assistant"}}],"created":0,"id":"chatcmpl-zarvex","model":null,"object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"},
        {R"(4)",
         R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"role":"assistant"}}],"created":0,"id":"chatcmpl-zarvex","model":null,"object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})"},
    });
}

// Runs fuller answers through translate_response instead of a single converter, so the choice of
// conversion by route is tested along with the result.
TEST(TranslateResponse, AnswerRowsThroughTheEntryPoint) {
    struct Case {
        // The protocol in which the expected answer is written.
        W client;
        // The protocol in which the input answer is written; route takes it second, after the
        // client's.
        W upstream;
        const char* in;
        const char* out;
    };
    // The counts are chosen so that the usage rules show: 20 prompt tokens with 5 cached become 15
    // input tokens for the Messages client, and Gemini's stated total of 11 is kept although 8 + 2
    // is 10.
    const Case cases[] = {
        // An Anthropic client behind a chat upstream.
        {W::Messages, W::Chat,
         R"({"id":"chatcmpl-9","model":"gpt-4o","choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"Looking.","tool_calls":[{"id":"call_a","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]}}],"usage":{"prompt_tokens":20,"completion_tokens":7,"total_tokens":27,"prompt_tokens_details":{"cached_tokens":5}}})",
         R"({"content":[{"text":"Looking.","type":"text"},{"id":"call_a","input":{"q":"x"},"name":"lookup","type":"tool_use"}],"id":"chatcmpl-9","model":"gpt-4o","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message","usage":{"cache_read_input_tokens":5,"input_tokens":15,"output_tokens":7}})"},
        // A Responses client behind a chat upstream.
        {W::Responses, W::Chat,
         R"({"id":"chatcmpl-2","model":"gpt","choices":[{"finish_reason":"length","message":{"content":"Hi","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]}}],"usage":{"prompt_tokens":3,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":1}}})",
         R"({"id":"chatcmpl-2","incomplete_details":{"reason":"max_output_tokens"},"model":"gpt","object":"response","output":[{"content":[{"text":"Hi","type":"output_text"}],"id":"msg_zarvex","role":"assistant","status":"incomplete","type":"message"},{"arguments":"{}","call_id":"c1","id":"c1","name":"f","type":"function_call"}],"status":"incomplete","usage":{"input_tokens":3,"input_tokens_details":{"cached_tokens":1},"output_tokens":4,"total_tokens":7}})"},
        // A chat client behind Gemini generateContent.
        {W::Chat, W::GenerateContent,
         R"({"responseId":"r-1","modelVersion":"gemini-2.0","candidates":[{"content":{"role":"model","parts":[{"text":"Hel"},{},{"text":"lo"},{"functionCall":{"name":"f","args":{"b":2,"a":1}}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":2,"totalTokenCount":11,"cachedContentTokenCount":4}})",
         R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"Hello","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1,\"b\":2}","name":"f"},"id":"call_0","type":"function"}]}}],"created":0,"id":"r-1","model":"gemini-2.0","object":"chat.completion","usage":{"completion_tokens":2,"prompt_tokens":8,"prompt_tokens_details":{"cached_tokens":4},"total_tokens":11}})"},
        // A Responses client behind Gemini generateContent: the chat id goes on unchanged.
        {W::Responses, W::GenerateContent,
         R"({"candidates":[{"content":{"parts":[{"text":"Cut"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":9}})",
         R"({"id":"chatcmpl-zarvex","incomplete_details":{"reason":"max_output_tokens"},"model":null,"object":"response","output":[{"content":[{"text":"Cut","type":"output_text"}],"id":"msg_zarvex","role":"assistant","status":"incomplete","type":"message"}],"status":"incomplete","usage":{"input_tokens":5,"output_tokens":9,"total_tokens":14}})"},
        // A chat client behind Interactions: thoughts are skipped, a call without an id gets its fallback.
        {W::Chat, W::Interactions,
         R"({"id":"int-7","model":"gemini-int","status":"requires_action","steps":[{"type":"thought","text":"hmm"},{"type":"model_output","content":[{"type":"text","text":"Let me "},{"type":"text","text":"check."}]},{"type":"function_call","id":"fc-1","name":"lookup","arguments":{"q":"x"}},{"type":"function_call","name":"other","arguments":"{\"raw\":1}"}],"usage":{"total_input_tokens":30,"total_output_tokens":6}})",
         R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"Let me check.","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}","name":"lookup"},"id":"fc-1","type":"function"},{"function":{"arguments":"{\"raw\":1}","name":"other"},"id":"call_1","type":"function"}]}}],"created":0,"id":"int-7","model":"gemini-int","object":"chat.completion","usage":{"completion_tokens":6,"prompt_tokens":30,"total_tokens":36}})"},
    };
    for (const auto& c : cases) {
        // Names the input in the failure output of both checks below, since the expected text
        // alone doesn't tell which row failed.
        SCOPED_TRACE(c.in);
        // The last argument says whether the body is an event stream; false means one JSON
        // document.
        EXPECT_EQ(translate_response(route(c.client, c.upstream), std::string(c.in), false), c.out);
        // The shared-buffer form gives the same bytes.
        EXPECT_EQ(*translate_response(route(c.client, c.upstream), std::make_shared<const std::string>(c.in), false), c.out);
    }
}

// Uses one upstream answer for several clients, so that differences in the output come from the
// route alone.
TEST(TranslateResponse, DispatchesOnTheRouteAndChains) {
    const std::string anthropic = R"({"id":"msg_1","model":"c","stop_reason":"end_turn","content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":3,"output_tokens":1}})";
    EXPECT_EQ(translate_response(route(W::Chat, W::Messages), anthropic, false),
              R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hi","role":"assistant"}}],"created":0,"id":"msg_1","model":"c","object":"chat.completion","usage":{"completion_tokens":1,"prompt_tokens":3,"total_tokens":4}})");
    // There are two steps here, Anthropic to chat and chat to Responses. The id msg_1 survives
    // both, and "end_turn" becomes "stop" and then a completed status.
    EXPECT_EQ(translate_response(route(W::Responses, W::Messages), anthropic, false),
              R"({"id":"msg_1","model":"c","object":"response","output":[{"content":[{"text":"hi","type":"output_text"}],"id":"msg_zarvex","role":"assistant","status":"completed","type":"message"}],"status":"completed","usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}})");
    const std::string gemini = R"({"candidates":[{"content":{"parts":[{"text":"g"}]},"finishReason":"STOP"}],"modelVersion":"gm"})";
    // The fallback id shows the chain: the Gemini step has no responseId and fills in
    // chatcmpl-zarvex, so the second step finds an id and does not use its own msg_zarvex.
    EXPECT_EQ(translate_response(route(W::Messages, W::GenerateContent), gemini, false),
              R"({"content":[{"text":"g","type":"text"}],"id":"chatcmpl-zarvex","model":"gm","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})");
    // There is no status here, so the first step yields "stop", which the later ones turn into
    // "completed" or "end_turn".
    const std::string interaction = R"({"id":"i1","model":"gm","steps":[{"type":"text","text":"t"}]})";
    EXPECT_EQ(translate_response(route(W::Responses, W::Interactions), interaction, false),
              R"({"id":"i1","model":"gm","object":"response","output":[{"content":[{"text":"t","type":"output_text"}],"id":"msg_zarvex","role":"assistant","status":"completed","type":"message"}],"status":"completed","usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0}})");
    EXPECT_EQ(translate_response(route(W::Messages, W::Interactions), interaction, false),
              R"({"content":[{"text":"t","type":"text"}],"id":"i1","model":"gm","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})");

    // Unchanged: not JSON, no conversion for the pair, the same protocol on both sides.
    EXPECT_EQ(translate_response(route(W::Chat, W::Messages), "not { json", false), "not { json");
    // The unsorted keys and the space after the comma are there on purpose: parsing and writing
    // the body again would lose both, so equality shows that the bytes were passed on untouched.
    EXPECT_EQ(translate_response(route(W::Chat, W::Responses), R"({"b":1, "a":2})", false), R"({"b":1, "a":2})");
    EXPECT_EQ(translate_response(route(W::Chat, W::Chat), R"({"b":1, "a":2})", false), R"({"b":1, "a":2})");

    // A shared body that passes comes back as the same buffer.
    auto shared = std::make_shared<const std::string>("not json");
    // Comparing two shared pointers compares addresses, not text, so this fails if the unchanged
    // body is copied into a new buffer.
    EXPECT_EQ(translate_response(route(W::Chat, W::Messages), shared, false), shared);
    auto converted = translate_response(route(W::Chat, W::Messages), std::make_shared<const std::string>(anthropic), false);
    EXPECT_EQ(*converted, translate_response(route(W::Chat, W::Messages), anthropic, false));
}

}  // namespace
}  // namespace zarvex::proxy::translation

namespace zarvex::proxy::translation {
namespace {

TEST(TranslateResponse, RefusesNestingBeyondTheLimit) {
    // Builds an Anthropic answer whose tool input is the given number of nested arrays. The
    // object, list and block around them add three more levels, so the whole body is depth + 3
    // deep.
    auto nested = [](std::size_t depth) {
        return R"({"content":[{"type":"tool_use","id":"t","name":"f","input":)" + std::string(depth, '[') + std::string(depth, ']') + "}]}";
    };
    const auto r = test::route(WireProtocol::Chat, WireProtocol::Messages);
    // A body nested too deep to convert safely passes as it came.
    const std::string deep = nested(100000);
    EXPECT_EQ(translate_response(r, deep, false), deep);
    // Goes over the limit by the arrays alone, without counting the three levels around them.
    EXPECT_EQ(translate_response(r, nested(kMaxJsonDepth + 1), false), nested(kMaxJsonDepth + 1));
    // The margin of 10 leaves room for the three outer levels, putting the body at kMaxJsonDepth -
    // 7. A result that differs from the input means it was converted, so the limit does not refuse
    // bodies below it.
    EXPECT_NE(translate_response(r, nested(kMaxJsonDepth - 10), false), nested(kMaxJsonDepth - 10));
    // Brackets inside strings do not count.
    const std::string in_string = R"({"content":[{"type":"text","text":")" + std::string(2000, '[') + R"("}]})";
    // The input holds the brackets under "text", so finding them under "content" can only come
    // from a converted chat message, not from the body passed through.
    EXPECT_NE(translate_response(r, in_string, false).find("\"content\":\"[[["), std::string::npos);
}

}  // namespace
}  // namespace zarvex::proxy::translation
