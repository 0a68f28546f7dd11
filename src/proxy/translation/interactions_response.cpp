// Whole Gemini Interactions answers to chat completions.

#include "proxy/translation/answer_fields.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/member_reads.hpp"
#include "proxy/translation/response.hpp"

namespace zarvex::proxy::translation {

using namespace detail;

Value fallback_call_id(std::uint64_t index) { return call_id_text(index); }

// Prefers "call_id" to "id", and makes an id from the index only when the step has neither.
Value interactions_call_id(const Value* step, std::uint64_t index) {
    if (const Value* cid = at(step, "call_id")) return *cid;
    if (const Value* sid = at(step, "id")) return *sid;
    return fallback_call_id(index);
}

// A missing, non-string or unlisted status counts as "stop"; calls found in the steps take
// precedence over this result in the caller.
Value interactions_finish_reason(const Value* status) {
    const std::string* s = str(status);
    if (s && *s == "incomplete") return "length";
    if (s && *s == "requires_action") return "tool_calls";
    return "stop";
}

InteractionsUsage interactions_usage(const Value* usage) {
    InteractionsUsage u;
    if (!usage || !usage->is_object()) return u;
    // Each count may come under two names. The second is read only when the first is not a valid
    // count, and if neither is, the result is 0.
    auto first_count = [&](std::string_view a, std::string_view b) -> std::uint64_t {
        if (const Value* v = at(usage, a); is_count(v)) return count_or0(v);
        return count_or0(at(usage, b));
    };
    u.prompt = first_count("total_input_tokens", "input_tokens");
    u.completion = first_count("total_output_tokens", "output_tokens");
    const Value* total = at(usage, "total_tokens");
    // With input_tokens 7, output_tokens 5 and no valid total, the total becomes 12.
    u.total = is_count(total) ? count_or0(total) : u.prompt + u.completion;
    return u;
}

// Walks the steps in order, joining their texts into one message and collecting function calls on
// the side, so the position of a call between two texts is not kept.
Value interactions_to_chat_response(Value body) {
    std::string text;
    Value::array_t tool_calls;
    if (const Value* steps = at(body, "steps"); steps && steps->is_array()) {
        for (const auto& step : *steps) {
            if (!step.is_object() || step.empty()) continue;
            const std::string* type = str(at(step, "type"));
            // Thought steps are skipped before their content is read, which keeps reasoning out of
            // the answer text.
            if (type && (*type == "thought" || *type == "thought_summary")) continue;
            if (type && *type == "function_call") {
                // The index is the number of calls collected before this one, not the step number:
                // the first call gets 0 even if text steps precede it.
                Value id = interactions_call_id(&step, tool_calls.size());
                // Chat needs the arguments as a string, so json_to_string encodes an object, keeps
                // a string as it is and gives "{}" when there are none.
                tool_calls.push_back({{"function", {{"arguments", json_to_string(at(step, "arguments"))},
                                                    {"name", copy_or(at(step, "name"), "")}}},
                                      {"id", std::move(id)},
                                      {"type", "function"}});
                continue;
            }
            const Value* content = at(step, "content");
            // String content comes first, then an array of parts; the step's own "text" is read
            // only when the content is neither. Array parts without a string text are passed over.
            if (const std::string* s = str(content)) {
                text += *s;
            } else if (content && content->is_array()) {
                for (const auto& part : *content) {
                    if (const std::string* t = str(at(part, "text"))) text += *t;
                }
            } else if (const std::string* t = str(at(step, "text"))) {
                text += *t;
            }
        }
    }
    // output_text is only a fallback for steps that gave no text; it is not added to text already
    // found.
    if (text.empty()) {
        if (const std::string* t = str(at(body, "output_text"))) text = *t;
    }
    // Calls decide the finish reason whatever the status says. The test has to come before the
    // list is moved into the message.
    Value finish = tool_calls.empty() ? interactions_finish_reason(at(body, "status")) : Value("tool_calls");
    Value message = {{"content", text.empty() ? Value(nullptr) : Value(std::move(text))}, {"role", "assistant"}};
    if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
    const InteractionsUsage u = interactions_usage(at(body, "usage"));

    Value out = Value::object();
    out["choices"] = Value::array({Value{{"finish_reason", std::move(finish)}, {"index", std::uint64_t{0}}, {"message", std::move(message)}}});
    out["created"] = std::uint64_t{0};
    out["id"] = copy_or(at(body, "id"), "chatcmpl-zarvex");
    out["model"] = copy_or(at(body, "model"), nullptr);
    out["object"] = "chat.completion";
    out["usage"] = {{"completion_tokens", u.completion}, {"prompt_tokens", u.prompt}, {"total_tokens", u.total}};
    return out;
}

}  // namespace zarvex::proxy::translation
