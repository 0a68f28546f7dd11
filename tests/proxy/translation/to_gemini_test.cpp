/*
 * Pins how an OpenAI-style chat request is rewritten for Gemini's generateContent, including the
 * requests that must be refused. Rows pair an input body with the expected output; where a fourth
 * value of true follows, the expected text is the refusal message instead. Unlike the Anthropic
 * converter, this one builds a fresh body: model, stream and other keys without a mapping vanish,
 * and contents is present even when empty. Bad tool data falls back to defaults, whereas a content
 * part with no equivalent stops the whole conversion.
 */
#include "proxy/translation/request_golden.hpp"

namespace zarvex::proxy::translation {
namespace {

using testing::run_golden;

// Needs no wrapper, because this converter can report a refusal, which the rows flagged true rely
// on.
const testing::Converter convert = chat_to_gemini_request;

// Compared as full text, so rewording the message in the converter means changing it here too. The
// part's type is quoted inside it, which lets a caller see what to remove.
constexpr const char* kInputFile =
    "unsupported_content_part: the gemini generateContent upstream has no equivalent for content part type "
    "'input_file'; remove it or route this model to a provider that accepts it";
// Covers each part without a usable type: a bare string such as "hi" and an object whose type is
// the number 3 get the same message as a missing field.
constexpr const char* kNoType =
    "unsupported_content_part: the gemini generateContent upstream has no equivalent for a content part with no "
    "'type' field; remove it or route this model to a provider that accepts it";

// System and developer texts are gathered into systemInstruction from any position, and here null
// content adds nothing. Assistant turns take the role model; entries without a known role, even
// the bare 3, become user turns. Adjacent user turns stay separate, so "a" and "b" give two
// entries. Scalar content turns into text, 42 giving "42", and null gives an empty parts list.
TEST(ChatToGemini, Turns) {
    // Calls are sent without their ids, so a response has to be matched by function name. The
    // converter finds it through the earlier assistant call: c1 leads to get_weather, c2 to
    // get_time, and the two adjacent results share one user entry. If the id is unknown, the
    // message's own name is used, then the id itself, even the number 9, and last the word tool.
    // Arguments must be a string holding exactly one JSON value: "[1] " parses, but "{} x" and an
    // object given directly both become {}.
    run_golden(convert, {
        {"list body", R"([1])", R"([1])"},
        {"no messages; other keys dropped", R"({"model":"m","stream":true,"user":"u","presence_penalty":1})", R"({"contents":[]})"},
        {"system instruction, wherever it stands",
         R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"U"},{"role":"developer","content":"D"},{"role":"system","content":null},{"role":"system"}]})",
         R"({"contents":[{"parts":[{"text":"U"}],"role":"user"}],"systemInstruction":{"parts":[{"text":"S"},{"text":"D"}]}})"},
        {"no merging of user turns; odd entries",
         R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"},3,{"role":"assistant","content":null},{"content":42},{"role":"user","content":[]}]})",
         R"({"contents":[{"parts":[{"text":"a"}],"role":"user"},{"parts":[{"text":"b"}],"role":"user"},{"parts":[],"role":"user"},{"parts":[],"role":"model"},{"parts":[{"text":"42"}],"role":"user"},{"parts":[],"role":"user"}]})"},
        {"function call",
         R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","function":{"name":"F","arguments":"{\"b\":1,\"a\":2}"}}]}]})",
         R"({"contents":[{"parts":[{"functionCall":{"args":{"a":2,"b":1},"name":"F"}}],"role":"model"}]})"},
        {"arguments that do not give one JSON value",
         R"({"messages":[{"role":"assistant","content":"t","tool_calls":[{"function":{"name":"a","arguments":"{} x"}},
             {"function":{"name":"b","arguments":"[1] "}},{"function":{"name":"c","arguments":{"k":1}}},{"id":"x"}]}]})",
         R"({"contents":[{"parts":[{"text":"t"},{"functionCall":{"args":{},"name":"a"}},{"functionCall":{"args":[1],"name":"b"}},{"functionCall":{"args":{},"name":"c"}},{"functionCall":{"args":{},"name":""}}],"role":"model"}]})"},
        {"an empty text beside calls is left out",
         R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","content":""}]})",
         R"({"contents":[{"parts":[{"functionCall":{"args":{},"name":"f"}}],"role":"model"},{"parts":[{"text":""}],"role":"model"}]})"},
        {"function responses carry the called function's name and go back together",
         R"({"messages":[{"role":"user","content":"go"},
             {"role":"assistant","content":null,"tool_calls":[{"id":"c1","function":{"name":"get_weather","arguments":"{}"}},{"id":"c2","function":{"name":"get_time","arguments":"{}"}}]},
             {"role":"tool","tool_call_id":"c1","content":"sunny"},{"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"noon"}]},
             {"role":"assistant","content":"done"}]})",
         R"({"contents":[{"parts":[{"text":"go"}],"role":"user"},{"parts":[{"functionCall":{"args":{},"name":"get_weather"}},{"functionCall":{"args":{},"name":"get_time"}}],"role":"model"},{"parts":[{"functionResponse":{"name":"get_weather","response":{"result":"sunny"}}},{"functionResponse":{"name":"get_time","response":{"result":"noon"}}}],"role":"user"},{"parts":[{"text":"done"}],"role":"model"}]})"},
        {"unknown call ids: the message's name, else the id, else tool",
         R"({"messages":[{"role":"tool","tool_call_id":"x","name":"f","content":"1"},{"role":"user","content":"u"},
             {"role":"tool","tool_call_id":"y","content":"2"},{"role":"user","content":"u"},{"role":"tool","tool_call_id":9,"content":"3"},
             {"role":"user","content":"u"},{"role":"tool","content":"4"}]})",
         R"({"contents":[{"parts":[{"functionResponse":{"name":"f","response":{"result":"1"}}}],"role":"user"},{"parts":[{"text":"u"}],"role":"user"},{"parts":[{"functionResponse":{"name":"y","response":{"result":"2"}}}],"role":"user"},{"parts":[{"text":"u"}],"role":"user"},{"parts":[{"functionResponse":{"name":9,"response":{"result":"3"}}}],"role":"user"},{"parts":[{"text":"u"}],"role":"user"},{"parts":[{"functionResponse":{"name":"tool","response":{"result":"4"}}}],"role":"user"}]})"},
        {"tool results never fail", R"({"messages":[{"role":"tool","tool_call_id":"t","content":[{"type":"input_file"}]}]})",
         R"({"contents":[{"parts":[{"functionResponse":{"name":"t","response":{"result":""}}}],"role":"user"}]})"},
    });
}

// Image references split in two. A data URL becomes inlineData with its media type and payload,
// even when the media type is empty or not an image; any other reference becomes fileData, with an
// empty URI if none was given. Nothing is fetched to find a type, so fileData carries no mimeType.
// A text part without text becomes an empty string.
TEST(ChatToGemini, PartsAndRefusals) {
    // One bad part refuses the entire request: the good text "a" before the input_file does not
    // produce a partial body. System messages follow the same rule. Tool results do not, as the
    // last row of Turns shows: there an input_file part just adds no text and the result is "".
    run_golden(convert, {
        {"images",
         R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},
             {"type":"image_url","image_url":{"url":"data:text/plain,hi"}},{"type":"image_url","image_url":{"url":"data:;base64,AAAA"}},
             {"type":"image_url","image_url":{"url":"https://x/i.png"}},{"type":"input_image","image_url":"gs://b/i.png"},
             {"type":"image_url","image_url":{"detail":"low"}},{"type":"image_url"},{"type":"text"},{"type":"input_text","text":"t"}]}]})",
         R"({"contents":[{"parts":[{"inlineData":{"data":"AAAA","mimeType":"image/png"}},{"inlineData":{"data":"hi","mimeType":"text/plain"}},{"inlineData":{"data":"AAAA","mimeType":""}},{"fileData":{"fileUri":"https://x/i.png"}},{"fileData":{"fileUri":"gs://b/i.png"}},{"fileData":{"fileUri":""}},{"fileData":{"fileUri":""}},{"text":""},{"text":"t"}],"role":"user"}]})"},
        {"input_file", R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"input_file","file_id":"f"}]}]})", kInputFile, true},
        {"bare string part", R"({"messages":[{"role":"user","content":["hi"]}]})", kNoType, true},
        {"non-string type", R"({"messages":[{"role":"user","content":[{"type":3}]}]})", kNoType, true},
        {"in a system message too", R"({"messages":[{"role":"system","content":[{"type":"input_file"}]}]})", kInputFile, true},
    });
}

// The presence of max_completion_tokens decides, not its value: with null beside a max_tokens of
// 100, maxOutputTokens is null. Null settings are carried over rather than treated as absent, and
// generationConfig appears only when at least one setting was given. n becomes candidateCount,
// while frequency_penalty has no counterpart in the output and is dropped.
TEST(ChatToGemini, GenerationToolsAndChoice) {
    // All functions go into one tools entry with a shared functionDeclarations list. A tool
    // without a function object adds nothing, null descriptions and parameters are left out, and
    // an empty tools list writes no tools key. Choice strings match by exact case: "auto" gives
    // AUTO, but "AUTO" sets no toolConfig at all.
    run_golden(convert, {
        {"generation settings",
         R"({"temperature":0.2,"top_p":1,"max_completion_tokens":50,"max_tokens":100,"stop":"END","n":2,"frequency_penalty":1})",
         R"({"contents":[],"generationConfig":{"candidateCount":2,"maxOutputTokens":50,"stopSequences":["END"],"temperature":0.2,"topP":1}})"},
        {"null max_completion_tokens still wins", R"({"max_completion_tokens":null,"max_tokens":100,"stop":["a"]})",
         R"({"contents":[],"generationConfig":{"maxOutputTokens":null,"stopSequences":["a"]}})"},
        {"max_tokens alone; null stop", R"({"max_tokens":100,"stop":null})",
         R"({"contents":[],"generationConfig":{"maxOutputTokens":100,"stopSequences":null}})"},
        {"null temperature", R"({"temperature":null})", R"({"contents":[],"generationConfig":{"temperature":null}})"},
        {"tools",
         R"({"tools":[{"type":"function","function":{"name":"f","description":null,"parameters":{"type":"object","additionalProperties":false}}},
             {"type":"function"},{"function":{"name":"g","description":"d","parameters":null}}],"tool_choice":"required"})",
         R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"ANY"}},"tools":[{"functionDeclarations":[{"name":"f","parameters":{"additionalProperties":false,"type":"object"}},{"description":"d","name":"g"}]}]})"},
        {"empty tools", R"({"tools":[],"tool_choice":"auto"})", R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})"},
        {"choice none", R"({"tool_choice":"none"})", R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})"},
        {"named choice", R"({"tool_choice":{"type":"function","function":{"name":"F"}}})",
         R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
        {"upper case choice", R"({"tool_choice":"AUTO"})", R"({"contents":[]})"},
    });
}

}  // namespace
}  // namespace zarvex::proxy::translation
