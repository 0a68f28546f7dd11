// Whole chat completions to Responses objects.

#include "proxy/translation/answer_fields.hpp"
#include "proxy/translation/member_reads.hpp"
#include "proxy/translation/response.hpp"

namespace zarvex::proxy::translation {

using namespace detail;

// Builds the object from the first choice only. The message item comes first in output even when
// the answer holds nothing but tool calls, and each call follows as an item of its own, in the
// order of tool_calls.
Value chat_to_responses_response(Value body) {
    const Value* choice = ptr(body, "/choices/0");
    const Value* message = at(choice, "message");
    // One value decides both the status and incomplete_details, so the two cannot disagree: null
    // means completed and leaves the details out.
    const Value incomplete = responses_incomplete_reason(at(choice, "finish_reason"));
    const char* status = incomplete.is_null() ? "completed" : "incomplete";

    Value content = Value::array();
    // Content that is absent, null or not a string leaves the content array empty, but the message
    // item is still written.
    if (const Value* text = at(message, "content"); is_string(text)) {
        content.push_back({{"text", *text}, {"type", "output_text"}});
    }
    Value output = Value::array();
    output.push_back({{"content", std::move(content)},
                      {"id", "msg_zarvex"},
                      {"role", "assistant"},
                      {"status", status},
                      {"type", "message"}});
    if (const Value* calls = at(message, "tool_calls"); calls && calls->is_array()) {
        for (const auto& call : *calls) {
            const Value* fn = at(call, "function");
            // A chat call has a single id, so it fills both call_id and id.
            const Value id = copy_or(at(call, "id"), nullptr);
            output.push_back({{"arguments", copy_or(at(fn, "arguments"), nullptr)},
                              {"call_id", id},
                              {"id", id},
                              {"name", copy_or(at(fn, "name"), nullptr)},
                              {"type", "function_call"}});
        }
    }
    Value out = Value::object();
    out["id"] = body.is_object() ? copy_or(at(body, "id"), "resp_zarvex") : Value("resp_zarvex");
    if (!incomplete.is_null()) out["incomplete_details"] = {{"reason", incomplete}};
    out["model"] = copy_or(at(body, "model"), nullptr);
    out["object"] = "response";
    out["output"] = std::move(output);
    out["status"] = status;
    out["usage"] = responses_usage_from_chat(at(body, "usage"), false);
    return out;
}

}  // namespace zarvex::proxy::translation
