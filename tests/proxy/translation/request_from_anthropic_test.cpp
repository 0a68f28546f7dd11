/*
 * Pins how an Anthropic Messages body is rewritten as a chat request. Each table row is parsed,
 * converted and written back as compact JSON with sorted keys, then compared as text, so spacing
 * and key order in the inputs do not matter but every key left in the output does. The three tests
 * split the work into messages, media blocks, and tools with their choice.
 */
#include "proxy/translation/request_golden.hpp"

namespace zarvex::proxy::translation {
namespace {

using testing::run_golden;

// The converter returns a bare value and has no way to refuse, so it is wrapped to give the Result
// that run_golden expects. None of the rows below sets the refusal flag.
const auto convert = testing::infallible(anthropic_to_chat_request);

// A body that is not an object comes back as it is, while an object gets a messages list even when
// it had none. The system prompt moves into that list as its first message, with its content
// always in list form. When both stop and stop_sequences are present, the value of stop_sequences
// ends up under stop.
TEST(AnthropicToChat, Messages) {
    // One user turn can become several messages: each tool_result turns into its own tool message,
    // its text parts joined ("b" and "c" give "bc"), and text after it follows as a user message.
    // Tool input is written as compact JSON text with sorted keys. A lone text block collapses to
    // a plain string, which drops its cache_control, but several blocks stay a list. In the row
    // with five odd messages three survive: the one without content and the bare string are
    // dropped, and role 7 becomes user.
    run_golden(convert, {
        {"not an object", R"("text")", R"("text")"},
        {"no messages", R"({"model":"m","max_tokens":5})", R"({"max_tokens":5,"messages":[],"model":"m"})"},
        {"string system is a one-part list", R"({"system":"be brief","messages":[{"role":"user","content":"hi"}]})",
         R"({"messages":[{"content":[{"text":"be brief","type":"text"}],"role":"system"},{"content":"hi","role":"user"}]})"},
        {"system blocks are copied whole", R"({"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}]})",
         R"({"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"s","type":"text"}],"role":"system"}]})"},
        {"null system", R"({"system":null})", R"({"messages":[{"content":[null],"role":"system"}]})"},
        {"two tool results give two tool messages",
         R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a","is_error":true},
             {"type":"tool_result","content":[{"type":"text","text":"b"},{"type":"text","text":"c"}]}]}]})",
         R"({"messages":[{"content":"a","role":"tool","tool_call_id":"t1"},{"content":"bc","role":"tool","tool_call_id":null}]})"},
        {"tool results come before the text that follows them",
         R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"},{"type":"text","text":"and now?"}]}]})",
         R"({"messages":[{"content":"r","role":"tool","tool_call_id":"t1"},{"content":"and now?","role":"user"}]})"},
        {"text and tool use",
         R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":[2]}}]}]})",
         R"({"messages":[{"content":"ok","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":[2],\"b\":1}","name":"f"},"id":"t1","type":"function"}]}]})"},
        {"tool use only, and without input",
         R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f"}]}]})",
         R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"null","name":"f"},"id":"t1","type":"function"}]}]})"},
        {"unknown blocks pass; thinking blocks are left out",
         R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},{"type":"redacted_thinking","data":"x"},
             {"type":"text","text":"a"},{"type":"server_tool_use","id":"x"},5]}]})",
         R"({"messages":[{"content":[{"text":"a","type":"text"},{"id":"x","type":"server_tool_use"},5],"role":"assistant"}]})"},
        {"content absent, empty text, null",
         R"({"messages":[{"role":"user"},{"role":"user","content":""},{"role":"user","content":null},{"role":7,"content":"x"},"odd"]})",
         R"({"messages":[{"content":"","role":"user"},{"content":[null],"role":"user"},{"content":"x","role":"user"}]})"},
        {"single text without text", R"({"messages":[{"role":"user","content":[{"type":"text","cache_control":{}}]}]})",
         R"({"messages":[{"content":"","role":"user"}]})"},
        {"stop_sequences replaces stop", R"({"stop":"x","stop_sequences":["a"]})", R"({"messages":[],"stop":["a"]})"},
    });
}

// Chat carries inline media as one URL, so media type and data are joined: image/png and BBBB give
// "data:image/png;base64,BBBB". With no media type, application/octet-stream is used. Sources
// given by file id keep the id instead of a URL, and an image without a source still yields a
// part, with an empty url, so the number of parts is unchanged.
TEST(AnthropicToChat, ImagesAndDocuments) {
    // For documents the title becomes the filename beside inline base64 data, but it is not
    // carried along with a file id. A document URL goes into file_data as it stands, without being
    // fetched or wrapped.
    run_golden(convert, {
        {"images",
         R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"AAAA"}},
             {"type":"image","source":{"type":"base64","media_type":"image/png","data":"BBBB"}},
             {"type":"image","source":{"type":"url","url":"https://x/i.png"}},
             {"type":"image","source":{"type":"file","file_id":"f1"}},{"type":"image"}]}]})",
         R"({"messages":[{"content":[{"image_url":{"url":"data:application/octet-stream;base64,AAAA"},"type":"image_url"},{"image_url":{"url":"data:image/png;base64,BBBB"},"type":"image_url"},{"image_url":{"url":"https://x/i.png"},"type":"image_url"},{"image_file":{"file_id":"f1"},"type":"image_file"},{"image_url":{"url":""},"type":"image_url"}],"role":"user"}]})"},
        {"documents",
         R"({"messages":[{"role":"user","content":[{"type":"document","title":"a.pdf","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}},
             {"type":"document","title":"b","source":{"type":"file","file_id":"f2"}},
             {"type":"document","title":null,"source":{"type":"text","media_type":"text/plain","data":"plain"}},
             {"type":"document","source":{"type":"url","url":"https://x/d.pdf"}}]}]})",
         R"({"messages":[{"content":[{"input_file":{"file_data":"data:application/pdf;base64,JVBE","filename":"a.pdf"},"type":"input_file"},{"input_file":{"file_id":"f2"},"type":"input_file"},{"input_file":{"file_data":""},"type":"input_file"},{"input_file":{"file_data":"https://x/d.pdf"},"type":"input_file"}],"role":"user"}]})"},
    });
}

// Each tool is wrapped in a function object and its input_schema becomes parameters. A missing
// schema is filled with {"type":"object"}, a null description is left out, and cache_control does
// not carry over.
TEST(AnthropicToChat, ToolsAndChoice) {
    // For tool_choice, any becomes "required", auto becomes the plain string, and tool becomes a
    // named function, with a null name if none was given. The disable_parallel_tool_use flag is
    // dropped on the way. A choice without a type, or one that is not an object, passes unchanged.
    run_golden(convert, {
        {"tools",
         R"({"tools":[{"name":"f","description":"d","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}},
             {"name":"g","description":null},"x"]})",
         R"({"messages":[],"tools":[{"function":{"description":"d","name":"f","parameters":{"type":"object"}},"type":"function"},{"function":{"name":"g","parameters":{"type":"object"}},"type":"function"},{"function":{"name":"","parameters":{"type":"object"}},"type":"function"}]})"},
        {"choice any", R"({"tool_choice":{"type":"any","disable_parallel_tool_use":true}})", R"({"messages":[],"tool_choice":"required"})"},
        {"choice tool", R"({"tool_choice":{"type":"tool","name":"f"}})",
         R"({"messages":[],"tool_choice":{"function":{"name":"f"},"type":"function"}})"},
        {"choice tool without name", R"({"tool_choice":{"type":"tool"}})",
         R"({"messages":[],"tool_choice":{"function":{"name":null},"type":"function"}})"},
        {"choice auto", R"({"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})", R"({"messages":[],"tool_choice":"auto"})"},
        {"choice without type", R"({"tool_choice":{"name":"f"}})", R"({"messages":[],"tool_choice":{"name":"f"}})"},
        {"choice not an object", R"({"tool_choice":"auto"})", R"({"messages":[],"tool_choice":"auto"})"},
    });
}

}  // namespace
}  // namespace zarvex::proxy::translation
