// Whole conversations with tool use, carried across protocols and back.

#include "proxy/translation/request_golden.hpp"

namespace zarvex::proxy::translation {
namespace {

using core::json::to_text;
using testing::json;

// One conversation in two protocols: the chat side is both the starting point and the expected
// end, the Anthropic side is the stop in between.
struct Conversation {
    const char* name;
    // A chat request already in the form the way back produces (system content as a part
    // list, compact arguments, typed tool calls), so that it must come back unchanged.
    const char* chat;
    // Compact JSON with sorted keys, since it is compared as text with the writer's output; chat
    // is parsed first and may be laid out freely.
    const char* anthropic;
};

// Equality after the trip back shows that nothing in these conversations is lost: ids, argument
// text, message order, images and the forced tool all have to survive both converters.
TEST(RequestRoundTrip, ChatThroughAnthropicAndBack) {
    // In the first conversation the two tool messages for call_0 and call_1 merge into one user
    // turn with two tool_result blocks, and the way back must split them again in the same order.
    // In the second, the image's data URL is taken apart into media type and data and then
    // rejoined, and stop travels as stop_sequences. Plain string contents become one-block lists
    // and collapse back to strings.
    const Conversation conversations[] = {
        {"parallel calls answered together, then a follow-up",
         R"({"model":"claude","max_tokens":256,"temperature":0.1,"messages":[
             {"role":"system","content":[{"type":"text","text":"You are terse."}]},
             {"role":"user","content":"Weather and time in Paris?"},
             {"role":"assistant","content":null,"tool_calls":[
               {"id":"call_0","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},
               {"id":"call_1","type":"function","function":{"name":"get_time","arguments":"{\"tz\":\"Europe/Paris\"}"}}]},
             {"role":"tool","tool_call_id":"call_0","content":"sunny, 21C"},
             {"role":"tool","tool_call_id":"call_1","content":"14:05"},
             {"role":"assistant","content":"Sunny, 21C, 14:05."},
             {"role":"user","content":"Thanks"}],
           "tools":[{"type":"function","function":{"name":"get_weather","description":"Weather now","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}},
                    {"type":"function","function":{"name":"get_time","parameters":{"type":"object"}}}]})",
         R"({"max_tokens":256,"messages":[{"content":[{"text":"Weather and time in Paris?","type":"text"}],"role":"user"},{"content":[{"id":"call_0","input":{"city":"Paris"},"name":"get_weather","type":"tool_use"},{"id":"call_1","input":{"tz":"Europe/Paris"},"name":"get_time","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"sunny, 21C","tool_use_id":"call_0","type":"tool_result"},{"content":"14:05","tool_use_id":"call_1","type":"tool_result"}],"role":"user"},{"content":[{"text":"Sunny, 21C, 14:05.","type":"text"}],"role":"assistant"},{"content":[{"text":"Thanks","type":"text"}],"role":"user"}],"model":"claude","system":[{"text":"You are terse.","type":"text"}],"temperature":0.1,"tools":[{"description":"Weather now","input_schema":{"properties":{"city":{"type":"string"}},"type":"object"},"name":"get_weather"},{"input_schema":{"type":"object"},"name":"get_time"}]})"},
        {"text beside a call, an image, a forced tool",
         R"({"model":"claude","max_tokens":64,"stop":["END"],"tool_choice":{"type":"function","function":{"name":"lookup"}},"messages":[
             {"role":"user","content":[{"type":"text","text":"What is this?"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}}]},
             {"role":"assistant","content":"Let me look it up.","tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"logo\"}"}}]},
             {"role":"tool","tool_call_id":"toolu_1","content":"a logo"}],
           "tools":[{"type":"function","function":{"name":"lookup","parameters":{"type":"object"}}}]})",
         R"({"max_tokens":64,"messages":[{"content":[{"text":"What is this?","type":"text"},{"source":{"data":"iVBORw0K","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},{"content":[{"text":"Let me look it up.","type":"text"},{"id":"toolu_1","input":{"q":"logo"},"name":"lookup","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"a logo","tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"}],"model":"claude","stop_sequences":["END"],"tool_choice":{"name":"lookup","type":"tool"},"tools":[{"input_schema":{"type":"object"},"name":"lookup"}]})"},
    };
    for (const auto& c : conversations) {
        SCOPED_TRACE(c.name);
        Value chat = json(c.chat);
        Value anthropic = chat_to_anthropic_request(chat);
        // Pinning the middle form matters: without it, two converters with matching mistakes could
        // cancel out and still return the original chat body.
        EXPECT_EQ(to_text(anthropic), c.anthropic);
        Value back = anthropic_to_chat_request(anthropic);
        // Both sides go through the same writer, so the spacing and key order of the handwritten
        // chat text cannot cause a difference.
        EXPECT_EQ(to_text(back), to_text(chat));
    }
}

// Anthropic expects the results of parallel calls together in the user turn right after the calls,
// while Responses lists every call and output as a separate item. The translation therefore has to
// regroup four items into two turns.
TEST(RequestRoundTrip, ResponsesToolUseReachesAnthropicPaired) {
    // The route is built by hand, with the role profile first, then the client protocol, then the
    // upstream one, so this test does not depend on path or provider kind lookup.
    auto r = translate_request(ProtocolRoute{RoleProfile::anthropic, WireProtocol::Responses, WireProtocol::Messages},
                               make_bytes(R"({"model":"claude","instructions":"Be brief.","input":[
        {"role":"user","content":[{"type":"input_text","text":"Weather in Paris and Rome?"}]},
        {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Checking both.","annotations":[]}]},
        {"type":"function_call","id":"fc_1","call_id":"call_a","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},
        {"type":"function_call","id":"fc_2","call_id":"call_b","name":"get_weather","arguments":"{\"city\":\"Rome\"}"},
        {"type":"function_call_output","call_id":"call_a","output":"sunny"},
        {"type":"function_call_output","call_id":"call_b","output":"rain"}],
      "tools":[{"type":"function","name":"get_weather","parameters":{"type":"object"}}],"store":false})"),
                               CompatibilityConfig{});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The assistant's text and both tool_use blocks end up in one turn, and the outputs follow in
    // call order under call_a and call_b; the fc_ ids are gone. The request names no token limit,
    // and the body goes out with max_tokens 1024. Instructions become the system list, and store
    // is not sent on.
    EXPECT_EQ(**r,
              R"({"max_tokens":1024,"messages":[{"content":[{"text":"Weather in Paris and Rome?","type":"text"}],"role":"user"},{"content":[{"text":"Checking both.","type":"text"},{"id":"call_a","input":{"city":"Paris"},"name":"get_weather","type":"tool_use"},{"id":"call_b","input":{"city":"Rome"},"name":"get_weather","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"sunny","tool_use_id":"call_a","type":"tool_result"},{"content":"rain","tool_use_id":"call_b","type":"tool_result"}],"role":"user"}],"model":"claude","system":[{"text":"Be brief.","type":"text"}],"tools":[{"input_schema":{"type":"object"},"name":"get_weather"}]})");
}

// The Anthropic result names its call by id alone, but the Gemini functionResponse here carries a
// function name and no id. So toolu_9 has to be looked up in the earlier tool_use block to find
// "ls"; a result without its call in the history would offer no name to use.
TEST(RequestRoundTrip, AnthropicToolUseReachesGeminiByFunctionName) {
    auto r = translate_request(ProtocolRoute{RoleProfile::system_only, WireProtocol::Messages, WireProtocol::GenerateContent},
                               make_bytes(R"({"model":"claude","max_tokens":100,"messages":[
        {"role":"user","content":"List the files"},
        {"role":"assistant","content":[{"type":"thinking","thinking":"use ls","signature":"x"},{"type":"tool_use","id":"toolu_9","name":"ls","input":{"path":"."}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_9","content":[{"type":"text","text":"a.txt"}]},{"type":"text","text":"Which is newest?"}]}],
      "tools":[{"name":"ls","input_schema":{"type":"object"}}]})"),
                               CompatibilityConfig{});
    // Fatal on purpose: the body is dereferenced next, which needs a successful result.
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The user turn holding a result and a question is split into two user entries, response
    // first. The result's text is wrapped as {"result":"a.txt"}, the assistant role becomes model,
    // and the thinking block leaves no part behind. The limit of 100 moves into generationConfig,
    // and the model name does not appear in the body.
    EXPECT_EQ(**r,
              R"({"contents":[{"parts":[{"text":"List the files"}],"role":"user"},{"parts":[{"functionCall":{"args":{"path":"."},"name":"ls"}}],"role":"model"},{"parts":[{"functionResponse":{"name":"ls","response":{"result":"a.txt"}}}],"role":"user"},{"parts":[{"text":"Which is newest?"}],"role":"user"}],"generationConfig":{"maxOutputTokens":100},"tools":[{"functionDeclarations":[{"name":"ls","parameters":{"type":"object"}}]}]})");
}

}  // namespace
}  // namespace zarvex::proxy::translation
