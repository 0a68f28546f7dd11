// Chat completions request to Anthropic Messages request.

#include "core/json/writer.hpp"
#include "proxy/translation/request.hpp"

namespace zarvex::proxy::translation {
namespace {

// `text` goes in as whatever JSON value it is; callers that need a string have to pass one.
Value text_block(Value text) { return Value{{"type", "text"}, {"text", std::move(text)}}; }

// A base64 source for a data URL, else a URL source holding the text whole.
Value url_or_data_source(std::string_view url) {
    // The parsed parts are copied into strings, so the block does not depend on `url` after the
    // call.
    if (auto d = parse_data_url(url)) {
        return Value{{"type", "base64"}, {"media_type", std::string(d->media_type)}, {"data", std::string(d->data)}};
    }
    return Value{{"type", "url"}, {"url", std::string(url)}};
}

// A file id wins over a URL. An "image_file" without "file_id" falls through to "image_url", which
// may be a plain string or an object with a "url" string.
Value image_block(const Value& part) {
    if (const Value* file = find_member(part, "image_file")) {
        if (const Value* id = find_member(*file, "file_id")) {
            return Value{{"type", "image"}, {"source", Value{{"type", "file"}, {"file_id", *id}}}};
        }
    }
    std::string_view url;
    if (const Value* iu = find_member(part, "image_url")) {
        if (iu->is_string()) url = iu->get_ref<const std::string&>();
        else if (auto u = string_at(*iu, "url")) url = *u;
    }
    return Value{{"type", "image"}, {"source", url_or_data_source(url)}};
}

Value document_block(const Value& part) {
    // The file's members may be nested under "input_file" or "file", or lie flat in the part
    // itself, so the part is the last place looked.
    const Value* file = find_member(part, "input_file");
    if (!file) file = find_member(part, "file");
    if (!file) file = &part;
    const Value* ref = find_member(*file, "file_data");
    if (!ref) ref = find_member(*file, "file_url");
    if (!ref || !ref->is_string()) {
        const Value* id = find_member(*file, "file_id");
        return Value{{"type", "document"}, {"source", Value{{"type", "file"}, {"file_id", id ? *id : Value()}}}};
    }
    // "file_data" and "file_url" share this path: a data URL becomes a base64 source, and another
    // string becomes a URL source. Only these blocks get a title from "filename"; a file id source
    // returned above has none.
    Value block{{"type", "document"}, {"source", url_or_data_source(ref->get_ref<const std::string&>())}};
    if (const Value* name = find_member(*file, "filename"); name && !name->is_null()) block["title"] = *name;
    return block;
}

// Chat carries the arguments as JSON text, while "input" is the parsed value: the text
// {"city":"Oslo"} becomes an object with one member. Missing arguments, or text cut off as in
// {"ci, leave the empty object.
Value tool_use_block(const Value& call) {
    const Value* id = find_member(call, "id");
    const Value* fn = find_member(call, "function");
    const Value* name = fn ? find_member(*fn, "name") : nullptr;
    Value input = Value::object();
    if (fn) {
        if (auto args = string_at(*fn, "arguments")) {
            if (auto parsed = parse_json(*args)) input = std::move(*parsed);
        }
    }
    return Value{{"type", "tool_use"},
                 {"id", id ? *id : Value("")},
                 {"name", name ? *name : Value("")},
                 {"input", std::move(input)}};
}

// True only for a "text" block whose text is a string of length zero; a single space or a
// non-string text does not count.
bool is_empty_text_block(const Value& block) {
    auto type = string_at(block, "type");
    auto text = string_at(block, "text");
    return type && *type == "text" && text && text->empty();
}

Value tool_definition(const Value& fn) {
    const Value* name = find_member(fn, "name");
    const Value* params = find_member(fn, "parameters");
    Value def{{"name", name ? *name : Value("")},
              {"input_schema", params ? *params : Value{{"type", "object"}}}};
    if (const Value* d = find_member(fn, "description"); d && !d->is_null()) def["description"] = *d;
    return def;
}

// Strings become objects: "required" gives {"type":"any"}, and another string is kept as the type,
// so "auto" gives {"type":"auto"}. An object with a named "function" becomes
// {"type":"tool","name":...}; other shapes stay as they are.
void convert_tool_choice(Value& choice) {
    if (choice.is_string()) {
        const auto& s = choice.get_ref<const std::string&>();
        // `s` refers into `choice`, so the new value is built in full before the assignment
        // replaces that string, and `s` must not be used afterwards.
        choice = Value{{"type", s == "required" ? std::string("any") : s}};
        return;
    }
    const Value* fn = find_member(choice, "function");
    if (fn && fn->is_object() && !fn->empty()) {
        if (const Value* name = find_member(*fn, "name")) choice = Value{{"type", "tool"}, {"name", *name}};
    }
}

}  // namespace

// Parts with no string "type", or with a type not listed here, are returned unchanged, which lets
// blocks already in Anthropic form through.
Value chat_part_to_anthropic_block(const Value& part) {
    auto type = string_at(part, "type");
    if (!type) return part;
    if (*type == "text" || *type == "input_text") {
        const Value* text = find_member(part, "text");
        return text_block(text ? *text : Value(""));
    }
    if (*type == "image_url" || *type == "input_image" || *type == "image_file") return image_block(part);
    if (*type == "file" || *type == "input_file") return document_block(part);
    return part;
}

// `stringify_scalars` decides what happens to content that is neither string nor array: when true,
// 42 or an object becomes a text block of its JSON text; when false, the value itself is the one
// entry and null adds nothing. Absent content gives an empty list either way.
Value::array_t chat_content_to_anthropic(const Value* content, bool stringify_scalars) {
    Value::array_t out;
    if (!content) return out;
    if (content->is_string()) {
        out.push_back(text_block(*content));
    } else if (content->is_array()) {
        out.reserve(content->size());
        for (const auto& part : *content) out.push_back(chat_part_to_anthropic_block(part));
    } else if (stringify_scalars) {
        out.push_back(text_block(core::json::to_text(*content)));
    } else if (!content->is_null()) {
        out.push_back(*content);
    }
    return out;
}

// Edits its own copy of the body in place, so members this function does not name, such as
// "model", stay as they came. A body that is not an object is returned untouched.
Value chat_to_anthropic_request(Value body) {
    if (!body.is_object()) return body;
    Value input = take_member(body, "messages").value_or(Value());

    Value::array_t system;
    Value::array_t turns;
    // Consecutive tool results go back in one user turn: the provider expects every result
    // of one assistant turn's parallel calls in the turn right after it.
    bool last_is_tool_result = false;
    if (input.is_array()) {
        for (const auto& entry : input) {
            auto role_text = string_at(entry, "role");
            std::string_view role = role_text ? *role_text : std::string_view("user");
            const Value* content = find_member(entry, "content");
            // These messages are gathered in order into the top-level "system", wherever they
            // stand. The tool result flag is left alone, so one lying between two tool results
            // does not split their user turn.
            if (role == "system" || role == "developer") {
                for (auto& b : chat_content_to_anthropic(content, true)) system.push_back(std::move(b));
                continue;
            }
            if (role == "tool") {
                const Value* id = find_member(entry, "tool_call_id");
                Value result{{"type", "tool_result"},
                             {"tool_use_id", id ? *id : Value("")},
                             {"content", content_text(content)}};
                // The flag is set only after a tool result turn was pushed or extended, so `turns`
                // is not empty here and the last turn's "content" is an array.
                if (last_is_tool_result) {
                    turns.back()["content"].push_back(std::move(result));
                } else {
                    turns.push_back(Value{{"role", "user"}, {"content", Value::array({std::move(result)})}});
                }
                last_is_tool_result = true;
                continue;
            }
            last_is_tool_result = false;
            Value::array_t blocks = chat_content_to_anthropic(content, false);
            if (const Value* calls = find_member(entry, "tool_calls"); calls && calls->is_array()) {
                // An empty text beside tool calls ("content": "" is common) is refused by
                // the provider; the calls alone carry the turn.
                if (!calls->empty()) std::erase_if(blocks, is_empty_text_block);
                for (const auto& call : *calls) blocks.push_back(tool_use_block(call));
            }
            // Roles other than "assistant", including a missing one, become "user". Tool calls
            // follow the message's own content blocks.
            turns.push_back(Value{{"role", role == "assistant" ? "assistant" : "user"}, {"content", std::move(blocks)}});
        }
    }
    body["messages"] = std::move(turns);
    // Without system messages, a "system" member already in the body is kept; otherwise the
    // gathered blocks replace it.
    if (!system.empty()) body["system"] = std::move(system);

    // "max_tokens" wins when both limits are given: 100 beside a "max_completion_tokens" of 200
    // leaves 100.
    if (body.contains("max_tokens")) {
        body.erase("max_completion_tokens");
    } else if (auto limit = take_member(body, "max_completion_tokens")) {
        body["max_tokens"] = std::move(*limit);
    }

    if (auto stop = take_member(body, "stop")) {
        // A single string such as "END" is wrapped as ["END"]; a list moves over as it is.
        body["stop_sequences"] = stop->is_string() ? Value::array({std::move(*stop)}) : std::move(*stop);
    }

    if (Value* tools = find_member(body, "tools"); tools && tools->is_array()) {
        for (auto& tool : *tools) {
            // `fn` points into `tool`, which is safe to overwrite because the definition copies
            // what it needs first. Tools without a "function" member stay unchanged.
            if (const Value* fn = find_member(tool, "function")) tool = tool_definition(*fn);
        }
    }

    if (Value* choice = find_member(body, "tool_choice")) convert_tool_choice(*choice);

    // These chat settings have no counterpart in a Messages request, so they are dropped, not
    // renamed.
    remove_request_keys(body, {"n", "presence_penalty", "frequency_penalty", "logprobs", "stream_options"});
    return body;
}

}  // namespace zarvex::proxy::translation
