/*
 * Pins how a Responses body is rewritten as a chat request, by comparing compact JSON text. One
 * test covers the top-level keys, the other the input list, where calls, their outputs and
 * ordinary messages have to be folded into a single message sequence. That folding depends on the
 * order of the items, since a function call may join the message built just before it.
 */
#include "proxy/translation/request_golden.hpp"

namespace zarvex::proxy::translation {
namespace {

using testing::run_golden;

// This converter cannot refuse either, so odd input shows up in the expected bodies as a value
// passed along, replaced or dropped.
const auto convert = testing::infallible(responses_to_chat_request);

// The messages list is built from instructions and input alone, so a client's own messages key is
// overwritten even when there is nothing to convert. Instructions come first as the system
// message, and a null there or in input still produces a message, with null content.
TEST(ResponsesToChat, TopLevel) {
    // The limit is renamed, and max_output_tokens wins over an existing max_completion_tokens: 100
    // and 50 give 100. The keys background, store, previous_response_id, reasoning and text are
    // removed, while sampling keys and stream stay. A flat function tool is nested under function,
    // with a null description if it had none and without strict; one already nested, or of another
    // type, passes unchanged.
    run_golden(convert, {
        {"array body", R"([1])", R"([1])"},
        {"nothing to convert; client messages replaced", R"({"messages":[1]})", R"({"messages":[]})"},
        {"null instructions", R"({"instructions":null})", R"({"messages":[{"content":null,"role":"system"}]})"},
        {"string input", R"({"instructions":"be brief","input":"hi"})",
         R"({"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}]})"},
        {"null input", R"({"input":null})", R"({"messages":[{"content":null,"role":"user"}]})"},
        {"max_output_tokens replaces max_completion_tokens", R"({"max_output_tokens":100,"max_completion_tokens":50})",
         R"({"max_completion_tokens":100,"messages":[]})"},
        {"removed and kept keys",
         R"({"background":false,"store":true,"previous_response_id":"r","reasoning":{},"text":{"format":{}},"stream":true,"temperature":1,"top_p":1,"user":"u","tool_choice":"auto"})",
         R"({"messages":[],"stream":true,"temperature":1,"tool_choice":"auto","top_p":1,"user":"u"})"},
        {"named function choice takes the chat form", R"({"tool_choice":{"type":"function","name":"f"}})",
         R"({"messages":[],"tool_choice":{"function":{"name":"f"},"type":"function"}})"},
        {"tools",
         R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object"},"strict":true},
             {"type":"function","function":{"name":"g"}},{"type":"web_search"}]})",
         R"({"messages":[],"tools":[{"function":{"description":null,"name":"f","parameters":{"type":"object"}},"type":"function"},{"function":{"name":"g"},"type":"function"},{"type":"web_search"}]})"},
        {"tools not a list", R"({"tools":{"type":"function"}})", R"({"messages":[],"tools":{"type":"function"}})"},
    });
}

// A function call joins the assistant message right before it, so text and parallel calls a and b
// share one message. A tool result in between breaks the run, and the next call opens a new
// assistant message with null content. Reasoning items leave no message behind.
TEST(ResponsesToChat, InputItems) {
    // The id sent on is call_id, not the item's own id: "call_1" rather than "fc_1", because the
    // output refers back to call_1. Arguments given as an object are written as JSON text, and
    // missing ones become "{}". Part types must match exactly, so "Input_text" and "input_text "
    // with a trailing space pass unconverted. An image keeps its detail but not its file_id. An
    // item with neither content nor a known type becomes the content of a user message itself.
    run_golden(convert, {
        {"strings and a nested part list",
         R"({"input":["a","b",[{"type":"input_text","text":"c"}]]})",
         R"({"messages":[{"content":"a","role":"user"},{"content":"b","role":"user"},{"content":[{"text":"c","type":"text"}],"role":"user"}]})"},
        {"message items",
         R"({"input":[{"type":"message","id":"m1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"earlier","annotations":[]}]},
             {"role":5,"content":"x"},{"role":"","content":"y"},{"role":"user"}]})",
         R"({"messages":[{"content":[{"text":"earlier","type":"text"}],"role":"assistant"},{"content":"x","role":"user"},{"content":"y","role":""},{"content":{"role":"user"},"role":"user"}]})"},
        {"parts",
         R"({"input":[{"role":"user","content":[{"type":"input_text"},{"type":"input_image","image_url":"https://x/i.png"},
             {"type":"input_image","image_url":"u","detail":"low","file_id":"f"},{"type":"input_image"},
             {"type":"input_file","file_id":"f1"},{"type":"Input_text","text":"t"},{"type":"input_text ","text":"t"}]}]})",
         R"({"messages":[{"content":[{"text":null,"type":"text"},{"image_url":{"url":"https://x/i.png"},"type":"image_url"},{"image_url":{"detail":"low","url":"u"},"type":"image_url"},{"image_url":{"url":null},"type":"image_url"},{"input_file":{"file_id":"f1","type":"input_file"},"type":"input_file"},{"text":"t","type":"Input_text"},{"text":"t","type":"input_text "}],"role":"user"}]})"},
        {"function call and its output",
         R"({"input":[{"role":"user","content":"weather?"},
             {"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Paris\"}","status":"completed"},
             {"type":"function_call_output","call_id":"call_1","output":"sunny"}]})",
         R"({"messages":[{"content":"weather?","role":"user"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"city\":\"Paris\"}","name":"get_weather"},"id":"call_1","type":"function"}]},{"content":"sunny","role":"tool","tool_call_id":"call_1"}]})"},
        {"parallel calls share the assistant message holding the answer's text; reasoning is left out",
         R"({"input":[{"type":"reasoning","id":"rs_1","summary":[]},{"type":"message","role":"assistant","content":[{"type":"output_text","text":"checking"}]},
             {"type":"function_call","call_id":"a","name":"f","arguments":"{}"},{"type":"function_call","call_id":"b","name":"g","arguments":{"x":1}},
             {"type":"function_call_output","call_id":"a","output":[{"type":"input_text","text":"1"}]},{"type":"function_call_output"}]})",
         R"({"messages":[{"content":[{"text":"checking","type":"text"}],"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"a","type":"function"},{"function":{"arguments":"{\"x\":1}","name":"g"},"id":"b","type":"function"}]},{"content":[{"text":"1","type":"input_text"}],"role":"tool","tool_call_id":"a"},{"content":null,"role":"tool","tool_call_id":null}]})"},
        {"a call after a tool result opens a new assistant message",
         R"({"input":[{"type":"function_call","call_id":"a","name":"f"},{"type":"function_call_output","call_id":"a","output":"x"},
             {"type":"function_call","call_id":"b","name":"f","arguments":"{}"}]})",
         R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"a","type":"function"}]},{"content":"x","role":"tool","tool_call_id":"a"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"b","type":"function"}]}]})"},
    });
}

}  // namespace
}  // namespace zarvex::proxy::translation
