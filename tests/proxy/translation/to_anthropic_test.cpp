/*
 * Pins how an OpenAI-style chat request is rewritten as an Anthropic messages request. Three of
 * the tests hand run_golden rows of a name, an input body and the expected output; the image and
 * document test runs its own loop, so that a row there need hold only one content part and the
 * block it becomes. Expected JSON is compact, with object keys in alphabetical order whatever
 * order the input used. No row expects a refusal: input that can't be mapped becomes an empty or
 * default value, or passes through as it came.
 */
#include "proxy/translation/request_golden.hpp"

namespace zarvex::proxy::translation {
namespace {

using testing::Golden;
using testing::run_golden;

// The converter's result goes straight into a Value in ImagesAndDocuments, so it has no channel
// for a refusal. The wrapper gives it the form run_golden takes; the Gemini and Interactions
// converters can refuse and are handed over without it.
const auto convert = testing::infallible(chat_to_anthropic_request);

// System and developer turns leave the message list and become text blocks under the top-level
// system key, in the order they were met, even with user turns between them. A system key already
// in the request survives when no such turn exists. Absent content adds no block, but an explicit
// null does: it is written as JSON, giving the text "null", just as 7 gives "7".
TEST(ChatToAnthropic, TurnsAndSystemBlocks) {
    // A body that is not an object comes back untouched, while an object gains a messages list
    // even if it had none. Anything not recognised as another role falls back to a user turn, so
    // role 5 and the bare entry 3 both do. String content is wrapped in a text block and null
    // gives an empty list, but true or a lone object is put in the list unchanged.
    run_golden(convert, {
        {"not an object", R"([1,2])", R"([1,2])"},
        {"no messages keeps other keys", R"({"model":"m","temperature":0.5})",
         R"({"messages":[],"model":"m","temperature":0.5})"},
        {"system and developer turns gather in order",
         R"({"messages":[{"role":"system","content":"A"},{"role":"user","content":"hi"},
             {"role":"developer","content":[{"type":"text","text":"B"}]}]})",
         R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"system":[{"text":"A","type":"text"},{"text":"B","type":"text"}]})"},
        {"scalar system content is written as JSON; absent content adds nothing",
         R"({"messages":[{"role":"system","content":7},{"role":"system"},{"role":"system","content":null}]})",
         R"({"messages":[],"system":[{"text":"7","type":"text"},{"text":"null","type":"text"}]})"},
        {"an existing system key stays when no system turn",
         R"({"system":"keep","messages":[{"role":"user","content":"x"}]})",
         R"({"messages":[{"content":[{"text":"x","type":"text"}],"role":"user"}],"system":"keep"})"},
        {"function role, numeric role and non-object entries are user turns; extra keys dropped",
         R"({"messages":[{"role":"function","content":"f","name":"n"},{"role":5,"content":"g"},3]})",
         R"({"messages":[{"content":[{"text":"f","type":"text"}],"role":"user"},{"content":[{"text":"g","type":"text"}],"role":"user"},{"content":[],"role":"user"}]})"},
        {"null and scalar user content",
         R"({"messages":[{"role":"user","content":null},{"role":"user","content":true},{"role":"user","content":{"type":"x"}}]})",
         R"({"messages":[{"content":[],"role":"user"},{"content":[true],"role":"user"},{"content":[{"type":"x"}],"role":"user"}]})"},
    });
}

// Chat keeps call arguments as a JSON string, whereas a tool_use block needs the parsed value:
// "{\"x\":1}" becomes {"x":1}, and " [1,2] " parses despite the spaces around it. Text that does
// not parse, including the empty string, gives {}. A call without id or name still yields a block
// with empty strings, so the number of blocks matches the number of calls, and an id of 7 stays a
// number.
TEST(ChatToAnthropic, ToolCallsAndResults) {
    // Assistant text comes before its calls. Empty text is dropped only when calls stand beside
    // it; alone it stays as an empty text block, so the turn is not left without content. Tool
    // results travel in user turns: a run of tool messages fills one turn, and any other message
    // ends the run. That is why c3, which follows "next", starts a new turn. Result content
    // becomes a string, so parts "a" and "b" give "ab" and {"k":1} gives its JSON text.
    run_golden(convert, {
        {"null content with two calls",
         R"({"messages":[{"role":"assistant","content":null,"tool_calls":[
             {"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},
             {"id":"c2","type":"function","function":{"name":"b","arguments":" [1,2] "}}]}]})",
         R"({"messages":[{"content":[{"id":"c1","input":{"x":1},"name":"a","type":"tool_use"},{"id":"c2","input":[1,2],"name":"b","type":"tool_use"}],"role":"assistant"}]})"},
        {"text first, then the call; bad arguments give an empty input",
         R"({"messages":[{"role":"assistant","content":"let me see","tool_calls":[
             {"id":7,"function":{"name":"a","arguments":"not json"}},{"function":{"arguments":""}},"odd"]}]})",
         R"({"messages":[{"content":[{"text":"let me see","type":"text"},{"id":7,"input":{},"name":"a","type":"tool_use"},{"id":"","input":{},"name":"","type":"tool_use"},{"id":"","input":{},"name":"","type":"tool_use"}],"role":"assistant"}]})"},
        {"an empty text beside tool calls is left out",
         R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c","function":{"name":"a","arguments":"{}"}}]},
             {"role":"assistant","content":""}]})",
         R"({"messages":[{"content":[{"id":"c","input":{},"name":"a","type":"tool_use"}],"role":"assistant"},{"content":[{"text":"","type":"text"}],"role":"assistant"}]})"},
        {"consecutive tool turns share one user turn; text parts are joined",
         R"({"messages":[{"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
             {"role":"tool","content":"r2"},{"role":"user","content":"next"},{"role":"tool","tool_call_id":"c3","content":{"k":1}}]})",
         R"({"messages":[{"content":[{"content":"ab","tool_use_id":"c1","type":"tool_result"},{"content":"r2","tool_use_id":"","type":"tool_result"}],"role":"user"},{"content":[{"text":"next","type":"text"}],"role":"user"},{"content":[{"content":"{\"k\":1}","tool_use_id":"c3","type":"tool_result"}],"role":"user"}]})"},
    });
}

// max_tokens takes precedence here, so 10 beats a max_completion_tokens of 20; the Gemini and
// Interactions converters prefer the other key. A single stop string is wrapped in a list, while a
// list or null moves to stop_sequences as it is.
TEST(ChatToAnthropic, LimitsStopToolsAndChoice) {
    // Only function tools are reshaped: strict and a null description are dropped, and missing
    // parameters become {"type":"object"} so that input_schema is present. Other tool entries,
    // even the number 3, pass through. For tool_choice, the strings and an object naming a
    // function are mapped; an object without a function name is left alone. The last row separates
    // the keys that are removed, such as n and logprobs, from those that must survive, such as
    // seed and cache_control.
    run_golden(convert, {
        {"max_tokens wins over max_completion_tokens", R"({"max_tokens":10,"max_completion_tokens":20})",
         R"({"max_tokens":10,"messages":[]})"},
        {"max_completion_tokens moves", R"({"max_completion_tokens":20})", R"({"max_tokens":20,"messages":[]})"},
        {"string stop", R"({"stop":"END"})", R"({"messages":[],"stop_sequences":["END"]})"},
        {"list stop", R"({"stop":["a","b"]})", R"({"messages":[],"stop_sequences":["a","b"]})"},
        {"null stop", R"({"stop":null})", R"({"messages":[],"stop_sequences":null})"},
        {"tools",
         R"({"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{}},"strict":true}},
             {"type":"function","function":{"name":"g","description":null}},{"type":"web"},3]})",
         R"({"messages":[],"tools":[{"description":"d","input_schema":{"properties":{},"type":"object"},"name":"f"},{"input_schema":{"type":"object"},"name":"g"},{"type":"web"},3]})"},
        {"tools not a list", R"({"tools":{"a":1}})", R"({"messages":[],"tools":{"a":1}})"},
        {"choice required", R"({"tool_choice":"required"})", R"({"messages":[],"tool_choice":{"type":"any"}})"},
        {"choice auto", R"({"tool_choice":"auto"})", R"({"messages":[],"tool_choice":{"type":"auto"}})"},
        {"choice function", R"({"tool_choice":{"type":"function","function":{"name":"f"}}})",
         R"({"messages":[],"tool_choice":{"name":"f","type":"tool"}})"},
        {"choice object unchanged", R"({"tool_choice":{"type":"auto"}})", R"({"messages":[],"tool_choice":{"type":"auto"}})"},
        {"choice empty function unchanged", R"({"tool_choice":{"function":{}}})", R"({"messages":[],"tool_choice":{"function":{}}})"},
        {"removed and kept keys",
         R"({"n":2,"presence_penalty":1,"frequency_penalty":1,"logprobs":true,"stream_options":{},"user":"u","seed":3,"stream":true,"cache_control":{"enabled":true}})",
         R"({"cache_control":{"enabled":true},"messages":[],"seed":3,"stream":true,"user":"u"})"},
    });
}

TEST(ChatToAnthropic, ImagesAndDocuments) {
    // Wraps one part in a request with a single user message. The return type is deduced as
    // std::string, so the caller gets its own copy, which the next call's rewrite of the static
    // buffer does not touch.
    auto user = [](const char* part) {
        static std::string text;
        text = std::string(R"({"messages":[{"role":"user","content":[)") + part + "]}]}";
        return text;
    };
    struct Case {
        const char* name;
        // JSON of one content part, pasted unescaped into the request, so it must be a complete
        // value on its own.
        const char* part;
        // The expected block, compared as text: it must have no spaces and its keys must be in
        // alphabetical order.
        const char* block;
    };
    // A data URL is split at its comma: "data:image/png;base64,AAAA" gives media type image/png
    // and data AAAA, and both halves may be empty. Without a comma, as in "data:abc", the whole
    // string is an ordinary URL. Documents take their fields from a nested object or from the part
    // itself. The filename becomes the title beside inline data, but not beside a file id, and a
    // null filename adds no title.
    const Case cases[] = {
        {"data URL with base64", R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"high"}})",
         R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"})"},
        {"data URL without base64", R"({"type":"image_url","image_url":{"url":"data:image/png,AAAA"}})",
         R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"})"},
        {"empty media type", R"({"type":"image_url","image_url":{"url":"data:;base64,"}})",
         R"({"source":{"data":"","media_type":"","type":"base64"},"type":"image"})"},
        {"data: without comma is a URL", R"({"type":"image_url","image_url":"data:abc"})",
         R"({"source":{"type":"url","url":"data:abc"},"type":"image"})"},
        {"plain string URL", R"({"type":"input_image","image_url":"https://x/y.png"})",
         R"({"source":{"type":"url","url":"https://x/y.png"},"type":"image"})"},
        {"no reference", R"({"type":"input_image","file_id":"f"})", R"({"source":{"type":"url","url":""},"type":"image"})"},
        {"image file", R"({"type":"image_file","image_file":{"file_id":null}})",
         R"({"source":{"file_id":null,"type":"file"},"type":"image"})"},
        {"file id document without title", R"({"type":"file","file":{"file_id":"f1","filename":"a.pdf"}})",
         R"({"source":{"file_id":"f1","type":"file"},"type":"document"})"},
        {"base64 document with title", R"({"type":"file","file":{"file_data":"data:application/pdf;base64,JVBE","filename":"a.pdf"}})",
         R"({"source":{"data":"JVBE","media_type":"application/pdf","type":"base64"},"title":"a.pdf","type":"document"})"},
        {"input_file URL", R"({"type":"input_file","input_file":{"file_url":"https://x/a.pdf","filename":null}})",
         R"({"source":{"type":"url","url":"https://x/a.pdf"},"type":"document"})"},
        {"flat input_file", R"({"type":"input_file","file_data":"data:text/plain,hi","filename":"t.txt"})",
         R"({"source":{"data":"hi","media_type":"text/plain","type":"base64"},"title":"t.txt","type":"document"})"},
        {"file_data that is not a string", R"({"type":"file","file":{"file_data":5}})",
         R"({"source":{"file_id":null,"type":"file"},"type":"document"})"},
        {"text part drops cache_control", R"({"type":"input_text","text":"t","cache_control":{"type":"ephemeral"}})",
         R"({"text":"t","type":"text"})"},
        {"audio passes", R"({"type":"input_audio","input_audio":{"data":"x"}})", R"({"input_audio":{"data":"x"},"type":"input_audio"})"},
        {"anthropic image passes", R"({"type":"image","source":{"type":"url","url":"u"}})",
         R"({"source":{"type":"url","url":"u"},"type":"image"})"},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ does not stop the loop, so several rows can fail in one run; the trace names
        // the row in each failure and ends with the iteration.
        SCOPED_TRACE(c.name);
        // The string returned by user lives until the end of this full expression, so the pointer
        // from c_str stays valid through parsing and conversion.
        Value out = chat_to_anthropic_request(testing::json(user(c.part).c_str()));
        // Comparing the whole request, not just the block, also catches a stray top-level key, a
        // second message or a wrong role.
        EXPECT_EQ(core::json::to_text(out),
                  std::string(R"({"messages":[{"content":[)") + c.block + R"(],"role":"user"}]})");
    }
}

}  // namespace
}  // namespace zarvex::proxy::translation
