// Chat completions and Responses requests to Gemini Interactions requests.

#include "core/json/writer.hpp"
#include "proxy/translation/request.hpp"

namespace zarvex::proxy::translation {
namespace {

constexpr std::string_view kUpstream = "interactions";

Value text_part(Value text) { return Value{{"type", "text"}, {"text", std::move(text)}}; }

// Turns one chat tool call into a flat item. A missing id or name becomes an empty string; without
// arguments json_to_string receives a null pointer and must accept it.
Value function_call_item(const Value& call) {
    const Value* id = find_member(call, "id");
    const Value* fn = find_member(call, "function");
    const Value* name = fn && fn->is_object() ? find_member(*fn, "name") : nullptr;
    const Value* args = fn && fn->is_object() ? find_member(*fn, "arguments") : nullptr;
    return Value{{"type", "function_call"},
                 {"call_id", id ? *id : Value("")},
                 {"name", name ? *name : Value("")},
                 {"arguments", json_to_string(args)}};
}

// Accepts the nested chat form and the flat one: {"function": {"name": "f"}} and {"name": "f"}
// both yield name "f", because the tool itself stands in when it has no "function" member. A null
// description or parameters is left out.
Value function_declaration(const Value& tool) {
    const Value* fn = find_member(tool, "function");
    if (!fn) fn = &tool;
    const Value* name = find_member(*fn, "name");
    Value decl{{"type", "function"}, {"name", name ? *name : Value("")}};
    if (const Value* d = find_member(*fn, "description"); d && !d->is_null()) decl["description"] = *d;
    if (const Value* p = find_member(*fn, "parameters"); p && !p->is_null()) decl["parameters"] = *p;
    return decl;
}

}  // namespace

Result<Value> part_to_interactions_part(const Value& part) {
    auto type = string_at(part, "type");
    if (!type) return unsupported_part_error(kUpstream, std::nullopt);
    if (*type == "text" || *type == "input_text") {
        const Value* text = find_member(part, "text");
        return text_part(text ? *text : Value(""));
    }
    if (*type == "image_url" || *type == "input_image") {
        const Value* image = find_member(part, "image_url");
        const Value* url = image ? find_member(*image, "url") : nullptr;
        // The image may be an object or a plain string: {"image_url": {"url": "u"}} and
        // {"image_url": "u"} both end with url at "u". If neither gives a string, the part stays
        // in place with an empty file_uri.
        if (!url) url = image;
        if (!url || !url->is_string()) return Value{{"type", "image"}, {"file_uri", ""}};
        const auto& text = url->get_ref<const std::string&>();
        // A data URL travels inline: "data:image/png;base64,AAAA" gives mime_type "image/png" and
        // data "AAAA". Other strings are passed on as file_uri.
        if (auto d = parse_data_url(text)) {
            return Value{{"type", "image"}, {"mime_type", std::string(d->media_type)}, {"data", std::string(d->data)}};
        }
        return Value{{"type", "image"}, {"file_uri", text}};
    }
    return unsupported_part_error(kUpstream, *type);
}

// Null or absent content gives an empty list and a string gives one text part. An array keeps its
// order, and its first unsupported part fails the whole request. A number, boolean or object is
// not refused but turned into text.
Result<Value::array_t> content_to_interactions_parts(const Value* content) {
    Value::array_t parts;
    if (!content || content->is_null()) return parts;
    if (content->is_string()) {
        parts.push_back(text_part(*content));
    } else if (content->is_array()) {
        parts.reserve(content->size());
        for (const auto& p : *content) {
            auto converted = part_to_interactions_part(p);
            if (!converted) return std::move(converted).error();
            parts.push_back(std::move(converted).value());
        }
    } else {
        parts.push_back(text_part(core::json::to_text(*content)));
    }
    return parts;
}

// Takes body by value and moves members out of it; what is not taken here does not reach the
// result. A body that is not an object comes back unchanged, and messages that are not an array
// give an empty input.
Result<Value> chat_to_interactions_request(Value body) {
    if (!body.is_object()) return body;
    Value messages = take_member(body, "messages").value_or(Value());
    Value::array_t items;
    std::string system_text;
    std::size_t system_count = 0;
    if (messages.is_array()) {
        for (const auto& m : messages) {
            auto role_text = string_at(m, "role");
            std::string_view role = role_text ? *role_text : std::string_view("user");
            const Value* content = find_member(m, "content");
            if (role == "system" || role == "developer") {
                // The separator depends on the count, not on the text, so "a", "" and "b" join
                // with two line breaks between a and b. The count also decides below whether
                // system_instruction is set, even when the joined text is empty.
                if (system_count > 0) system_text.push_back('\n');
                system_text.append(content_text(content));
                ++system_count;
            } else if (role == "assistant") {
                auto parts = content_to_interactions_parts(content);
                if (!parts) return std::move(parts).error();
                // An assistant turn that only calls tools has no content, so no empty model turn
                // is added and just its function_call items follow. With both, the text comes
                // before the calls.
                if (!parts->empty()) items.push_back(Value{{"role", "model"}, {"content", std::move(*parts)}});
                if (const Value* calls = find_member(m, "tool_calls"); calls && calls->is_array()) {
                    for (const auto& call : *calls) items.push_back(function_call_item(call));
                }
            } else if (role == "tool") {
                const Value* id = find_member(m, "tool_call_id");
                // The result is flattened to one text part by content_text, so tool content does
                // not go through the part conversion and its type errors. Without an id the
                // call_id is "tool".
                Value item{{"type", "function_result"},
                           {"call_id", id ? *id : Value("tool")},
                           {"result", Value::array({text_part(content_text(content))})}};
                if (const Value* name = find_member(m, "name"); name && !name->is_null()) item["name"] = *name;
                items.push_back(std::move(item));
            } else {
                // Unknown roles land here too, as does a message without a role. Unlike in the
                // assistant branch, empty content still yields a turn.
                auto parts = content_to_interactions_parts(content);
                if (!parts) return std::move(parts).error();
                items.push_back(Value{{"role", "user"}, {"content", std::move(*parts)}});
            }
        }
    }

    Value out = Value::object();
    if (auto model = take_member(body, "model")) out["model"] = std::move(*model);
    out["input"] = std::move(items);
    if (system_count > 0) out["system_instruction"] = std::move(system_text);
    if (auto stream = take_member(body, "stream"); stream && stream->is_boolean() && stream->get<bool>()) {
        out["stream"] = true;
    }
    auto previous = take_member(body, "previous_interaction_id");
    if (!previous) previous = take_member(body, "previous_response_id");
    if (previous && !previous->is_null()) out["previous_interaction_id"] = std::move(*previous);
    if (auto store = take_member(body, "store"); store && !store->is_null()) out["store"] = std::move(*store);

    Value config = Value::object();
    if (auto v = take_member(body, "temperature")) config["temperature"] = std::move(*v);
    if (auto v = take_member(body, "top_p")) config["top_p"] = std::move(*v);
    // max_completion_tokens wins when both limits are given; max_tokens is then not read.
    if (auto v = take_member(body, "max_completion_tokens")) {
        config["max_output_tokens"] = std::move(*v);
    } else if (auto m = take_member(body, "max_tokens")) {
        config["max_output_tokens"] = std::move(*m);
    }
    if (auto v = take_member(body, "stop")) {
        config["stop_sequences"] = v->is_string() ? Value::array({std::move(*v)}) : std::move(*v);
    }
    if (auto v = take_member(body, "tool_choice")) {
        // An object, which in chat requests names one function, becomes "any" without that name;
        // strings other than none, auto and required set nothing.
        if (v->is_object()) {
            config["tool_choice"] = "any";
        } else if (v->is_string()) {
            const auto& s = v->get_ref<const std::string&>();
            if (s == "none" || s == "auto") config["tool_choice"] = s;
            else if (s == "required") config["tool_choice"] = "any";
        }
    }
    if (!config.empty()) out["generation_config"] = std::move(config);

    if (auto tools = take_member(body, "tools"); tools && tools->is_array() && !tools->empty()) {
        Value::array_t decls;
        decls.reserve(tools->size());
        for (const auto& t : *tools) decls.push_back(function_declaration(t));
        out["tools"] = std::move(decls);
    }
    return out;
}

Result<Value> responses_to_interactions_request(Value body) {
    std::optional<Value> previous, store;
    // Both values are copied before body is moved into the chat conversion, and are put over its
    // result at the end. Null counts as absent, so it does not overwrite what the chat path
    // produced.
    if (body.is_object()) {
        if (const Value* p = find_member(body, "previous_response_id"); p && !p->is_null()) previous = *p;
        if (const Value* s = find_member(body, "store"); s && !s->is_null()) store = *s;
    }
    auto result = chat_to_interactions_request(responses_to_chat_request(std::move(body)));
    if (!result) return result;
    Value out = std::move(result).value();
    if (out.is_object()) {
        if (previous) out["previous_interaction_id"] = std::move(*previous);
        if (store) out["store"] = std::move(*store);
    }
    return out;
}

}  // namespace zarvex::proxy::translation
