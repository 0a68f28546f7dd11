// Chat completions request to Gemini generateContent request.

#include <map>

#include "core/json/writer.hpp"
#include "proxy/translation/request.hpp"

namespace zarvex::proxy::translation {
namespace {

// This text appears in the refusal message, for example "the gemini generateContent upstream has
// no equivalent for content part type 'input_audio'".
constexpr std::string_view kUpstream = "gemini generateContent";

// Builds one functionCall part that has both name and args whatever the call holds: with no
// "function" member the name is "" and args is an empty object.
Value function_call_part(const Value& call) {
    const Value* fn = find_member(call, "function");
    const Value* name = fn ? find_member(*fn, "name") : nullptr;
    Value args = Value::object();
    if (fn) {
        // Chat sends the arguments as JSON text, while args takes a JSON value: the string
        // {"city":"Oslo"} becomes an object with one member. Arguments that are missing, not a
        // string, malformed or nested too deep for parse_json leave args as the empty object.
        if (auto text = string_at(*fn, "arguments")) {
            if (auto parsed = parse_json(*text)) args = std::move(*parsed);
        }
    }
    return Value{{"functionCall", Value{{"name", name ? *name : Value("")}, {"args", std::move(args)}}}};
}

}  // namespace

// Translates a single content part by its "type". A part with no usable type, or with one not
// handled here, gives an error value, and chat_to_gemini_request passes that error on, so one such
// part refuses the whole request.
Result<Value> part_to_gemini_part(const Value& part) {
    auto type = string_at(part, "type");
    if (!type) return unsupported_part_error(kUpstream, std::nullopt);
    if (*type == "text" || *type == "input_text") {
        const Value* text = find_member(part, "text");
        return Value{{"text", text ? *text : Value("")}};
    }
    if (*type == "image_url" || *type == "input_image") {
        const Value* image = find_member(part, "image_url");
        const Value* url = image ? find_member(*image, "url") : nullptr;
        // Two shapes are accepted: "image_url" as an object with a "url" member, and "image_url"
        // as the string itself. Without a "url" member the value of "image_url" is tried as the
        // address, and the string check on the next line catches whatever is still not text.
        if (!url) url = image;
        if (!url || !url->is_string()) return Value{{"fileData", Value{{"fileUri", ""}}}};
        const auto& text = url->get_ref<const std::string&>();
        // A data URL carries the image itself: "data:image/png;base64,AAAA" gives inlineData with
        // mimeType "image/png" and data "AAAA". Other strings, such as an https address, are
        // passed on as a fileUri. DataUrl holds views into the request text, so both halves are
        // copied into the new value.
        if (auto d = parse_data_url(text)) {
            return Value{{"inlineData", Value{{"mimeType", std::string(d->media_type)}, {"data", std::string(d->data)}}}};
        }
        return Value{{"fileData", Value{{"fileUri", text}}}};
    }
    return unsupported_part_error(kUpstream, *type);
}

// Missing or null content gives an empty list, which is a success and not an error. A string gives
// one part, even when it is empty, and an array gives one part per element in the same order.
Result<Value::array_t> chat_content_to_gemini_parts(const Value* content) {
    Value::array_t parts;
    if (!content || content->is_null()) return parts;
    if (content->is_string()) {
        parts.push_back(Value{{"text", *content}});
    } else if (content->is_array()) {
        parts.reserve(content->size());
        for (const auto& p : *content) {
            auto converted = part_to_gemini_part(p);
            if (!converted) return std::move(converted).error();
            parts.push_back(std::move(converted).value());
        }
    } else {
        // Content of another kind, such as a number or a bare object, is sent as its JSON text, so
        // 42 becomes a text part "42".
        parts.push_back(Value{{"text", core::json::to_text(*content)}});
    }
    return parts;
}

Value::array_t tools_to_function_declarations(const Value::array_t& tools) {
    Value::array_t out;
    for (const auto& tool : tools) {
        const Value* fn = find_member(tool, "function");
        // Tools without a "function" member are skipped, so the result can be shorter than the
        // input or even empty; the caller then writes no "tools" member.
        if (!fn) continue;
        const Value* name = find_member(*fn, "name");
        Value decl{{"name", name ? *name : Value("")}};
        // A null description or parameters is left out of the declaration and not copied as null.
        if (const Value* d = find_member(*fn, "description"); d && !d->is_null()) decl["description"] = *d;
        if (const Value* p = find_member(*fn, "parameters"); p && !p->is_null()) decl["parameters"] = *p;
        out.push_back(std::move(decl));
    }
    return out;
}

// Empties the chat body member by member and builds a new object, so members that are not read
// here do not reach the provider. A body that is not an object is returned unchanged.
Result<Value> chat_to_gemini_request(Value body) {
    if (!body.is_object()) return body;
    Value input = take_member(body, "messages").value_or(Value());

    Value::array_t system_parts;
    Value::array_t contents;
    // Function names of the calls made so far, by call id: the provider pairs a function
    // response with its call by the function's name.
    std::map<std::string, Value, std::less<>> call_names;
    bool last_is_function_response = false;
    if (input.is_array()) {
        for (const auto& entry : input) {
            auto role_text = string_at(entry, "role");
            // An entry without a string role counts as a user message. The view points into the
            // entry, which stays alive for the whole loop step.
            std::string_view role = role_text ? *role_text : std::string_view("user");
            const Value* content = find_member(entry, "content");
            // System and developer messages from every position are gathered, in order, into one
            // systemInstruction. They add nothing to contents and leave last_is_function_response
            // alone, so one standing between two tool messages does not split the turn of
            // responses.
            if (role == "system" || role == "developer") {
                auto parts = chat_content_to_gemini_parts(content);
                if (!parts) return std::move(parts).error();
                for (auto& p : *parts) system_parts.push_back(std::move(p));
                continue;
            }
            if (role == "tool") {
                const Value* id = find_member(entry, "tool_call_id");
                // The name is chosen in this order: the function recorded for this call id, the
                // message's own "name", then the id itself, or "tool" when there is no id. For
                // example, after a call "c1" to get_weather, a tool message with tool_call_id "c1"
                // is sent under the name get_weather.
                Value name = id ? *id : Value("tool");
                if (auto id_text = string_at(entry, "tool_call_id")) {
                    if (auto it = call_names.find(*id_text); it != call_names.end()) name = it->second;
                    else if (const Value* own = find_member(entry, "name"); own && own->is_string()) name = *own;
                }
                Value part{{"functionResponse",
                            Value{{"name", std::move(name)}, {"response", Value{{"result", content_text(content)}}}}}};
                // The responses to one turn's parallel calls go back together, in one turn
                // holding as many response parts as the turn held calls.
                if (last_is_function_response) {
                    // The last element of contents is certain to be a function response turn here,
                    // because the flag is set only after such a turn was written and is cleared
                    // before any other turn is added. Two tool messages in a row thus give one
                    // user turn with two parts.
                    contents.back()["parts"].push_back(std::move(part));
                } else {
                    contents.push_back(Value{{"role", "user"}, {"parts", Value::array({std::move(part)})}});
                }
                last_is_function_response = true;
                continue;
            }
            // A user or assistant message ends the run of responses, so the next tool message
            // opens a new turn.
            last_is_function_response = false;
            auto parts = chat_content_to_gemini_parts(content);
            if (!parts) return std::move(parts).error();
            if (const Value* calls = find_member(entry, "tool_calls"); calls && calls->is_array()) {
                // An empty text beside function calls ("content": "" is common) is refused
                // by the provider; the calls alone carry the turn.
                if (!calls->empty()) {
                    // string_at finds no text in image parts, so these compare unequal to "" and
                    // stay.
                    std::erase_if(*parts, [](const Value& p) { return string_at(p, "text") == std::optional<std::string_view>(""); });
                }
                for (const auto& call : *calls) {
                    Value part = function_call_part(call);
                    if (auto id = string_at(call, "id")) {
                        // The name must be recorded before the part is moved into the list below.
                        // If an id is used again in a later turn, the newer name replaces the
                        // older one, so responses match the latest call.
                        call_names.insert_or_assign(std::string(*id), part["functionCall"]["name"]);
                    }
                    parts->push_back(std::move(part));
                }
            }
            // Roles other than "assistant" that get this far are sent as "user".
            contents.push_back(Value{{"role", role == "assistant" ? "model" : "user"}, {"parts", std::move(*parts)}});
        }
    }

    Value out = Value::object();
    out["contents"] = std::move(contents);
    if (!system_parts.empty()) out["systemInstruction"] = Value{{"parts", std::move(system_parts)}};

    Value config = Value::object();
    if (auto v = take_member(body, "temperature")) config["temperature"] = std::move(*v);
    if (auto v = take_member(body, "top_p")) config["topP"] = std::move(*v);
    // max_completion_tokens wins when the client sends both limits; max_tokens is read only in its
    // absence.
    if (auto v = take_member(body, "max_completion_tokens")) {
        config["maxOutputTokens"] = std::move(*v);
    } else if (auto m = take_member(body, "max_tokens")) {
        config["maxOutputTokens"] = std::move(*m);
    }
    if (auto v = take_member(body, "stop")) {
        // Chat allows a single stop string, while stopSequences is a list: "END" becomes ["END"],
        // and an array goes through as it is.
        config["stopSequences"] = v->is_string() ? Value::array({std::move(*v)}) : std::move(*v);
    }
    if (auto v = take_member(body, "n")) config["candidateCount"] = std::move(*v);
    if (!config.empty()) out["generationConfig"] = std::move(config);

    if (auto tools = take_member(body, "tools"); tools && tools->is_array()) {
        auto decls = tools_to_function_declarations(tools->get_ref<const Value::array_t&>());
        // All declarations go into one tool entry, not one entry per function.
        if (!decls.empty()) out["tools"] = Value::array({Value{{"functionDeclarations", std::move(decls)}}});
    }

    if (auto choice = take_member(body, "tool_choice")) {
        // An unknown string leaves the mode empty, and then no toolConfig is written.
        std::string_view mode;
        if (choice->is_string()) {
            const auto& s = choice->get_ref<const std::string&>();
            if (s == "auto") mode = "AUTO";
            else if (s == "none") mode = "NONE";
            else if (s == "required") mode = "ANY";
        } else if (choice->is_object()) {
            mode = "ANY";
        }
        if (!mode.empty()) out["toolConfig"] = Value{{"functionCallingConfig", Value{{"mode", std::string(mode)}}}};
    }
    return out;
}

}  // namespace zarvex::proxy::translation
