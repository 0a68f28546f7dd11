// OpenAI Responses request to chat completions request.

#include "proxy/translation/request.hpp"

namespace zarvex::proxy::translation {
namespace {

bool has_type(const Value& v, std::string_view type) {
    auto t = string_at(v, "type");
    return t && *t == type;
}

Value member_or_null(const Value& obj, std::string_view key) {
    const Value* v = find_member(obj, key);
    return v ? *v : Value();
}

void convert_part(Value& part) {
    if (has_type(part, "input_text")) {
        part = Value{{"type", "text"}, {"text", member_or_null(part, "text")}};
    } else if (has_type(part, "output_text")) {
        // Text of an earlier answer, sent back as history: chat has one text part type.
        part = Value{{"type", "text"}, {"text", member_or_null(part, "text")}};
    } else if (has_type(part, "input_image")) {
        Value image{{"url", member_or_null(part, "image_url")}};
        if (const Value* detail = find_member(part, "detail")) image["detail"] = *detail;
        part = Value{{"type", "image_url"}, {"image_url", std::move(image)}};
    } else if (has_type(part, "input_file")) {
        Value whole = std::move(part);
        part = Value{{"type", "input_file"}, {"input_file", std::move(whole)}};
    }
}

Value convert_content(Value content) {
    if (content.is_array()) {
        for (auto& part : content) convert_part(part);
    }
    return content;
}

// A function call of an earlier answer, as a chat tool call.
Value tool_call_of(const Value& item) {
    const Value* args = find_member(item, "arguments");
    const Value* name = find_member(item, "name");
    const Value* id = find_member(item, "call_id");
    return Value{{"id", id ? *id : Value("")},
                 {"type", "function"},
                 {"function", Value{{"name", name ? *name : Value("")}, {"arguments", json_to_string(args)}}}};
}

// Appends the chat message for one element of "input".
void convert_item(Value item, Value::array_t& out) {
    if (has_type(item, "function_call_output")) {
        out.push_back(Value{{"role", "tool"},
                            {"tool_call_id", member_or_null(item, "call_id")},
                            {"content", member_or_null(item, "output")}});
        return;
    }
    if (has_type(item, "function_call")) {
        // The calls of one answer share one assistant message: a chat upstream wants every
        // call answered by the tool messages that follow that message. A call that follows
        // the answer's text joins the assistant message holding that text.
        Value call = tool_call_of(item);
        if (!out.empty() && string_at(out.back(), "role") == std::optional<std::string_view>("assistant")) {
            Value& prev = out.back();
            if (!prev.contains("tool_calls") || !prev["tool_calls"].is_array()) prev["tool_calls"] = Value::array();
            prev["tool_calls"].push_back(std::move(call));
        } else {
            out.push_back(Value{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Value::array({std::move(call)})}});
        }
        return;
    }
    if (has_type(item, "reasoning")) {
        // Reasoning of an earlier answer has no chat form.
        return;
    }
    if (item.is_object()) {
        auto role = string_at(item, "role");
        Value msg{{"role", role ? std::string(*role) : std::string("user")}};
        if (auto content = take_member(item, "content")) {
            msg["content"] = convert_content(std::move(*content));
        } else {
            msg["content"] = std::move(item);
        }
        out.push_back(std::move(msg));
        return;
    }
    out.push_back(Value{{"role", "user"}, {"content", convert_content(std::move(item))}});
}

void convert_tool(Value& tool) {
    if (!has_type(tool, "function") || tool.contains("function")) return;
    Value fn{{"name", member_or_null(tool, "name")},
             {"description", member_or_null(tool, "description")},
             {"parameters", member_or_null(tool, "parameters")}};
    tool = Value{{"type", "function"}, {"function", std::move(fn)}};
}

// Responses names a forced function at the top level of the choice; chat nests it.
void convert_tool_choice(Value& choice) {
    if (!has_type(choice, "function") || choice.contains("function")) return;
    const Value* name = find_member(choice, "name");
    if (!name) return;
    choice = Value{{"type", "function"}, {"function", Value{{"name", *name}}}};
}

}  // namespace

Value responses_to_chat_request(Value body) {
    if (!body.is_object()) return body;
    Value::array_t messages;
    auto instructions = take_member(body, "instructions");
    auto input = take_member(body, "input");
    messages.reserve((instructions ? 1 : 0) + (input && input->is_array() ? input->size() : 1));
    if (instructions) messages.push_back(Value{{"role", "system"}, {"content", std::move(*instructions)}});
    if (input) {
        if (input->is_array()) {
            for (auto& item : *input) convert_item(std::move(item), messages);
        } else {
            messages.push_back(Value{{"role", "user"}, {"content", std::move(*input)}});
        }
    }
    body["messages"] = std::move(messages);

    if (auto limit = take_member(body, "max_output_tokens")) body["max_completion_tokens"] = std::move(*limit);

    if (Value* tools = find_member(body, "tools"); tools && tools->is_array()) {
        for (auto& tool : *tools) convert_tool(tool);
    }
    if (Value* choice = find_member(body, "tool_choice")) convert_tool_choice(*choice);

    remove_request_keys(body, {"background", "store", "previous_response_id", "reasoning", "text"});
    return body;
}

}  // namespace zarvex::proxy::translation
