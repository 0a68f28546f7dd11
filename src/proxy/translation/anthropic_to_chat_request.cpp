// Anthropic Messages request to chat completions request.

#include "core/json/writer.hpp"
#include "proxy/translation/request.hpp"

namespace zarvex::proxy::translation {
namespace {

// Where an image or document source points: its "type" and the source object itself.
struct Source {
    // Points into the block given to `source_of`, so it is valid only while that block lives. Null
    // unless "source" is an object.
    const Value* object = nullptr;
    // A view of the source's own string, empty when it has no type.
    std::string_view type;
};

// `type` is set only after `object`, so a type that is not empty implies an object. The callers
// rely on this when they dereference `object` after comparing the type with "file" or "base64".
Source source_of(const Value& block) {
    Source s;
    const Value* src = find_member(block, "source");
    if (src && src->is_object()) {
        s.object = src;
        if (auto t = string_at(*src, "type")) s.type = *t;
    }
    return s;
}

// Builds the URL without decoding anything: media type "image/png" and data "AAAA" give
// "data:image/png;base64,AAAA". A missing media type falls back to the generic one, and missing
// data leaves nothing after the comma.
std::string data_url_of(const Value& source) {
    auto media = string_at(source, "media_type");
    auto data = string_at(source, "data");
    std::string url = "data:";
    url.append(media ? *media : std::string_view("application/octet-stream"));
    url.append(";base64,");
    url.append(data ? *data : std::string_view());
    return url;
}

// Serves each source that is neither a file nor base64. Without an object or a "url" the result is
// empty, and the part is still made.
std::string url_of(const Source& s) {
    if (!s.object) return {};
    auto u = string_at(*s.object, "url");
    return u ? std::string(*u) : std::string();
}

// A missing member becomes JSON null, so the key is still present in the converted object.
Value copy_or_null(const Value& obj, std::string_view key) {
    const Value* v = find_member(obj, key);
    return v ? *v : Value();
}

// A file source keeps its id in an "image_file" part. Base64 data and plain URLs share the
// "image_url" form, since inline data is written as a data URL.
Value image_part(const Value& block) {
    Source s = source_of(block);
    if (s.type == "file") {
        return Value{{"type", "image_file"}, {"image_file", Value{{"file_id", copy_or_null(*s.object, "file_id")}}}};
    }
    std::string url = s.type == "base64" ? data_url_of(*s.object) : url_of(s);
    return Value{{"type", "image_url"}, {"image_url", Value{{"url", std::move(url)}}}};
}

Value document_part(const Value& block) {
    Source s = source_of(block);
    if (s.type == "file") {
        return Value{{"type", "input_file"}, {"input_file", Value{{"file_id", copy_or_null(*s.object, "file_id")}}}};
    }
    // "file_data" takes either the data URL or, for a URL source, the URL itself.
    Value file{{"file_data", s.type == "base64" ? data_url_of(*s.object) : url_of(s)}};
    // A missing or null title leaves "filename" out altogether.
    if (const Value* title = find_member(block, "title"); title && !title->is_null()) file["filename"] = *title;
    return Value{{"type", "input_file"}, {"input_file", std::move(file)}};
}

// The input is serialized because chat arguments are JSON text: the input {"q":1} becomes a string
// holding those same characters. The id is copied unchanged so that the tool message answering the
// call still matches it.
Value tool_call_of(const Value& block) {
    const Value* input = find_member(block, "input");
    return Value{{"id", copy_or_null(block, "id")},
                 {"type", "function"},
                 {"function", Value{{"name", copy_or_null(block, "name")},
                                    {"arguments", input ? core::json::to_text(*input) : std::string("null")}}}};
}

// "tool_use_id" becomes "tool_call_id" unchanged, pairing this message with the call made by
// `tool_call_of`.
Value tool_message_of(const Value& block) {
    return Value{{"role", "tool"},
                 {"tool_call_id", copy_or_null(block, "tool_use_id")},
                 {"content", content_text(find_member(block, "content"))}};
}

// Built member by member: an initializer list copies what it holds and costs ten times more.
Value text_block(Value text) {
    Value block(Value::value_t::object);
    block["text"] = std::move(text);
    block["type"] = "text";
    return block;
}

// Appends the chat messages for one Anthropic turn.
void convert_message(Value& message, Value::array_t& out) {
    // A turn without a role counts as the user's.
    auto role_text = string_at(message, "role");
    std::string role = role_text ? std::string(*role_text) : std::string("user");
    Value* content = find_member(message, "content");
    if (content && content->is_string()) {
        // One text block: the chat message's content is the text as it stands.
        Value msg(Value::value_t::object);
        msg["role"] = std::move(role);
        msg["content"] = std::move(*content);
        out.push_back(std::move(msg));
        return;
    }
    // One turn can become several messages, so its blocks are sorted into three lists first. A
    // user turn of two tool results and a text gives two "tool" messages and then one "user"
    // message.
    Value::array_t parts, calls, tool_messages;
    // The blocks are copies held by the returned array, so the loop may move them into `parts`
    // without touching the request.
    for (auto& block : anthropic_content_blocks(content)) {
        auto type = string_at(block, "type");
        if (!type) {
            parts.push_back(std::move(block));
        } else if (*type == "tool_result") {
            tool_messages.push_back(tool_message_of(block));
        } else if (*type == "tool_use") {
            calls.push_back(tool_call_of(block));
        } else if (*type == "text") {
            const Value* text = find_member(block, "text");
            parts.push_back(Value{{"type", "text"}, {"text", text ? *text : Value("")}});
        } else if (*type == "image") {
            parts.push_back(image_part(block));
        } else if (*type == "document") {
            parts.push_back(document_part(block));
        } else if (*type == "thinking" || *type == "redacted_thinking") {
            // Reasoning of an earlier answer has no chat form; chat upstreams refuse
            // unknown part types, and the provider regenerates its reasoning anyway.
        } else {
            parts.push_back(std::move(block));
        }
    }
    // Tool results answer the previous assistant turn's calls, so they come first: a chat
    // upstream requires the tool messages right after the assistant message that made the
    // calls.
    for (auto& t : tool_messages) out.push_back(std::move(t));
    // A turn of tool results or reasoning alone, or one without content, adds no message under its
    // own role.
    if (parts.empty() && calls.empty()) return;
    Value msg{{"role", std::move(role)}};
    // Only calls are left here, and their message carries null content.
    if (parts.empty()) {
        msg["content"] = nullptr;
    } else if (parts.size() == 1 && string_at(parts[0], "type") == std::optional<std::string_view>("text")) {
        // A lone text is unwrapped to its bare value; two or more parts stay an array. Only the
        // "text" branch above makes a part of this type, and it fills in "text" each time, so the
        // member exists.
        msg["content"] = std::move(parts[0]["text"]);
    } else {
        msg["content"] = std::move(parts);
    }
    if (!calls.empty()) msg["tool_calls"] = std::move(calls);
    out.push_back(std::move(msg));
}

// Builds a new function object from the name, schema and description; other members of the tool
// are not carried over. Without "input_schema" the parameters are {"type":"object"}.
Value convert_tool(const Value& tool) {
    const Value* name = find_member(tool, "name");
    const Value* schema = find_member(tool, "input_schema");
    Value fn{{"name", name ? *name : Value("")}, {"parameters", schema ? *schema : Value{{"type", "object"}}}};
    if (const Value* d = find_member(tool, "description"); d && !d->is_null()) fn["description"] = *d;
    return Value{{"type", "function"}, {"function", std::move(fn)}};
}

// A choice that is not an object, or has no "type", is returned unchanged.
Value convert_tool_choice(Value choice) {
    if (!choice.is_object()) return choice;
    const Value* type = find_member(choice, "type");
    if (!type) return choice;
    // "any" means that some tool must be called, which chat spells "required".
    if (type->is_string() && type->get_ref<const std::string&>() == "any") return Value("required");
    if (type->is_string() && type->get_ref<const std::string&>() == "tool") {
        return Value{{"type", "function"}, {"function", Value{{"name", copy_or_null(choice, "name")}}}};
    }
    // Other types shrink to the bare value: {"type":"auto"} becomes "auto".
    return *type;
}

}  // namespace

// Brings the content forms to one list, so callers need a single loop: nothing gives an empty
// list, a string one text block, an array its elements, and another value a single block as it
// stands. The result is a copy and `content` is unchanged.
Value::array_t anthropic_content_blocks(const Value* content) {
    Value::array_t out;
    if (!content) return out;
    if (content->is_string()) {
        out.push_back(text_block(*content));
    } else if (content->is_array()) {
        out = content->get<Value::array_t>();
    } else {
        out.push_back(*content);
    }
    return out;
}

// Rewrites the body in place, so members not named here, such as "model" or "temperature", pass
// through as they are. A body that is not an object is returned unchanged.
Value anthropic_to_chat_request(Value body) {
    if (!body.is_object()) return body;
    Value::array_t messages;
    // The system prompt must be added before the turns, as it leads the chat messages. Its content
    // stays a list of blocks even for a plain string: "Be brief" gives one text block.
    if (auto system = take_member(body, "system")) {
        Value::array_t blocks;
        if (system->is_string()) {
            blocks.push_back(text_block(std::move(*system)));
        } else {
            blocks = anthropic_content_blocks(&*system);
        }
        Value msg(Value::value_t::object);
        msg["content"] = std::move(blocks);
        msg["role"] = "system";
        messages.push_back(std::move(msg));
    }
    // A turn may add no message, one or several, so positions in the two lists need not match.
    if (auto input = take_member(body, "messages"); input && input->is_array()) {
        for (auto& m : *input) convert_message(m, messages);
    }
    // Written even when empty, so the result has a "messages" array whatever the request held.
    body["messages"] = std::move(messages);

    if (auto stop = take_member(body, "stop_sequences")) body["stop"] = std::move(*stop);

    if (Value* tools = find_member(body, "tools"); tools && tools->is_array()) {
        // `convert_tool` returns a new value before the assignment, so each tool can be replaced
        // where it stands and the order is kept.
        for (auto& tool : *tools) tool = convert_tool(tool);
    }
    if (auto choice = take_member(body, "tool_choice")) body["tool_choice"] = convert_tool_choice(std::move(*choice));
    return body;
}

}  // namespace zarvex::proxy::translation
