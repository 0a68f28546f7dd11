/*
 * Pins how chat requests and Responses requests are rewritten for the Interactions upstream, which
 * takes a flat input list where tool calls and results are items of their own beside the turns.
 * Both converters are run through the same kind of rows, a true at the end marking an expected
 * refusal. They share the output format but differ in where ids and instructions come from, so a
 * change to one should be checked against both sets.
 */
#include "proxy/translation/request_golden.hpp"

namespace zarvex::proxy::translation {
namespace {

using testing::run_golden;

// Both converters can refuse, so they have the same type and fit run_golden as they are.
const testing::Converter from_chat = chat_to_interactions_request;
const testing::Converter from_responses = responses_to_interactions_request;

// The Responses test expects this same wording, so the two converters must keep their messages
// alike.
constexpr const char* kInputFile =
    "unsupported_content_part: the interactions upstream has no equivalent for content part type 'input_file'; "
    "remove it or route this model to a provider that accepts it";
// Here the missing type is met in an assistant turn, so the check is not limited to user content.
constexpr const char* kNoType =
    "unsupported_content_part: the interactions upstream has no equivalent for a content part with no 'type' field; "
    "remove it or route this model to a provider that accepts it";

// System texts are joined with a line feed between messages, empty ones included: "" then "B"
// gives "\nB". Even one system message without content writes an empty system_instruction, unlike
// the Gemini converter, which leaves the key out. Roles match by exact case, so "System" is a user
// turn.
TEST(ChatToInteractions, Turns) {
    // An assistant message can yield several items: its turn, then one function_call for each
    // call. Null content yields no turn, but an empty string does, even beside calls. Arguments
    // are kept as JSON text here, so the object {"b":1} is serialised and missing arguments become
    // "{}". A result without a call id uses "tool", and a null name is left out. In parts, a
    // missing text gives "" while an explicit null stays null. The input_file row puts the bad
    // part in the third message to show that turns already converted are discarded.
    run_golden(from_chat, {
        {"list body", R"([1])", R"([1])"},
        {"no messages", R"({"messages":{},"n":2,"user":"u","response_format":{}})", R"({"input":[]})"},
        {"system texts joined by line feeds",
         R"({"model":"g","messages":[{"role":"system","content":"A"},{"role":"user","content":"hi"},{"role":"system","content":[{"type":"text","text":"B"}]},{"role":"developer","content":"C"}]})",
         R"({"input":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"g","system_instruction":"A\nB\nC"})"},
        {"empty first system text", R"({"messages":[{"role":"system","content":""},{"role":"system","content":"B"}]})",
         R"({"input":[],"system_instruction":"\nB"})"},
        {"one empty system text", R"({"messages":[{"role":"system"}]})", R"({"input":[],"system_instruction":""})"},
        {"assistant calls and tool results",
         R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","function":{"name":"f","arguments":{"b":1}}}]},
             {"role":"assistant","content":"","tool_calls":[{"function":{"name":"g"}}]},
             {"role":"tool","tool_call_id":"c1","name":"f","content":"r"},{"role":"tool","name":null,"content":[{"type":"text","text":"x"}]}]})",
         R"({"input":[{"arguments":"{\"b\":1}","call_id":"c1","name":"f","type":"function_call"},{"content":[{"text":"","type":"text"}],"role":"model"},{"arguments":"{}","call_id":"","name":"g","type":"function_call"},{"call_id":"c1","name":"f","result":[{"text":"r","type":"text"}],"type":"function_result"},{"call_id":"tool","result":[{"text":"x","type":"text"}],"type":"function_result"}]})"},
        {"user turns of every shape",
         R"({"messages":[{"role":"user","content":null},4,{"role":1,"content":"x"},{"role":"System","content":"s"},{"role":"user","content":5}]})",
         R"({"input":[{"content":[],"role":"user"},{"content":[],"role":"user"},{"content":[{"text":"x","type":"text"}],"role":"user"},{"content":[{"text":"s","type":"text"}],"role":"user"},{"content":[{"text":"5","type":"text"}],"role":"user"}]})"},
        {"parts",
         R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"high"}},
             {"type":"image_url","image_url":{"url":"data:image/png,AAAA"}},{"type":"image_url","image_url":{"url":"https://x/i.png"}},
             {"type":"input_image","image_url":"gs://b/i"},{"type":"image_url","image_url":{}},{"type":"text"},{"type":"input_text","text":null}]}]})",
         R"({"input":[{"content":[{"data":"AAAA","mime_type":"image/png","type":"image"},{"data":"AAAA","mime_type":"image/png","type":"image"},{"file_uri":"https://x/i.png","type":"image"},{"file_uri":"gs://b/i","type":"image"},{"file_uri":"","type":"image"},{"text":"","type":"text"},{"text":null,"type":"text"}],"role":"user"}]})"},
        {"input_file in the third message",
         R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":[{"type":"input_file"}]}]})",
         kInputFile, true},
        {"part without type", R"({"messages":[{"role":"assistant","content":[{"text":"x"}]}]})", kNoType, true},
    });
}

// Ids follow key presence: a previous_interaction_id that is null still blocks
// previous_response_id, and since nulls are not written, neither appears. The flags differ too:
// store is kept when false and dropped when null, whereas stream is written when true and left out
// when false.
TEST(ChatToInteractions, Settings) {
    // As with Gemini, a null max_completion_tokens beats a max_tokens of 100. tool_choice sits
    // inside generation_config, and an object of type function gives "any" even without a name. A
    // function's fields may be nested under function or lie flat on the tool; both give the same
    // flat output.
    run_golden(from_chat, {
        {"generation config",
         R"({"temperature":null,"top_p":0.5,"max_completion_tokens":null,"max_tokens":100,"stop":"END","tool_choice":{"type":"function"}})",
         R"({"generation_config":{"max_output_tokens":null,"stop_sequences":["END"],"temperature":null,"tool_choice":"any","top_p":0.5},"input":[]})"},
        {"max_tokens alone; choices", R"({"max_tokens":100,"tool_choice":"required"})",
         R"({"generation_config":{"max_output_tokens":100,"tool_choice":"any"},"input":[]})"},
        {"auto and none", R"({"tool_choice":"none"})", R"({"generation_config":{"tool_choice":"none"},"input":[]})"},
        {"other choices set nothing", R"({"tool_choice":"AUTO","stream":false})", R"({"input":[]})"},
        {"stream and ids", R"({"stream":true,"previous_response_id":"r1","store":false})",
         R"({"input":[],"previous_interaction_id":"r1","store":false,"stream":true})"},
        {"null previous interaction hides the response id", R"({"previous_interaction_id":null,"previous_response_id":"r1","store":null})",
         R"({"input":[]})"},
        {"tools",
         R"({"tools":[{"type":"function","function":{"name":"f","description":null,"parameters":{"type":"object"}}},
             {"type":"function","name":"g","parameters":{"type":"object"}},{"type":"web_search"}]})",
         R"({"input":[],"tools":[{"name":"f","parameters":{"type":"object"},"type":"function"},{"name":"g","parameters":{"type":"object"},"type":"function"},{"name":"","type":"function"}]})"},
        {"empty tools", R"({"tools":[]})", R"({"input":[]})"},
    });
}

// Precedence is the reverse of the chat converter's: a previous_response_id of r1 replaces the
// request's own i0, which is used only when no response id is given.
TEST(ResponsesToInteractions, CarriesIdsAndStore) {
    // A string input becomes one user turn, and instructions supplies system_instruction. Call
    // items keep their place in the list, so c1's call still comes before its result, and a string
    // output is wrapped in a one-part text list. Absent input gives an empty list, and a body that
    // is not an object is returned unchanged.
    run_golden(from_responses, {
        {"string body", R"("x")", R"("x")"},
        {"response id and store",
         R"({"model":"g","instructions":"be brief","input":"hi","previous_response_id":"r1","store":false,"previous_interaction_id":"i0","max_output_tokens":10})",
         R"({"generation_config":{"max_output_tokens":10},"input":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"g","previous_interaction_id":"r1","store":false,"system_instruction":"be brief"})"},
        {"own interaction id kept without a response id", R"({"previous_interaction_id":"i0"})",
         R"({"input":[],"previous_interaction_id":"i0"})"},
        {"function call round",
         R"({"input":[{"role":"user","content":[{"type":"input_text","text":"weather?"}]},{"type":"function_call","call_id":"c1","name":"w","arguments":"{}"},
             {"type":"function_call_output","call_id":"c1","output":"sunny"}]})",
         R"({"input":[{"content":[{"text":"weather?","type":"text"}],"role":"user"},{"arguments":"{}","call_id":"c1","name":"w","type":"function_call"},{"call_id":"c1","result":[{"text":"sunny","type":"text"}],"type":"function_result"}]})"},
        {"input_file refused", R"({"input":[{"role":"user","content":[{"type":"input_file","file_id":"f"}]}]})",
         "unsupported_content_part: the interactions upstream has no equivalent for content part type 'input_file'; "
         "remove it or route this model to a provider that accepts it", true},
    });
}

}  // namespace
}  // namespace zarvex::proxy::translation
