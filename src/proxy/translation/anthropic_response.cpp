// Whole Anthropic messages to chat completions and back.

#include "core/json/writer.hpp"
#include "proxy/translation/response.hpp"
#include "proxy/translation/translation_util.hpp"

namespace zarvex::proxy::translation {
namespace {

using namespace detail;

// --- chat content parts as Anthropic blocks (the answer side needs the same mapping the
// request side uses for assistant turns) ---

struct PartDataUrl {
    std::string media_type;
    std::string data;
};

std::optional<PartDataUrl> data_url(std::string_view text) {
    if (text.substr(0, 5) != "data:") return std::nullopt;
    std::string_view rest = text.substr(5);
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view meta = rest.substr(0, comma);
    constexpr std::string_view kBase64 = ";base64";
    if (meta.size() >= kBase64.size() && meta.substr(meta.size() - kBase64.size()) == kBase64) {
        meta.remove_suffix(kBase64.size());
    }
    return PartDataUrl{std::string(meta), std::string(rest.substr(comma + 1))};
}

Value url_or_base64_source(const std::string& url) {
    if (auto d = data_url(url)) return {{"data", d->data}, {"media_type", d->media_type}, {"type", "base64"}};
    return {{"type", "url"}, {"url", url}};
}

Value image_block(const Value& part) {
    if (const Value* f = at(part, "image_file"); f && f->is_object()) {
        if (const Value* id = at(f, "file_id")) {
            return {{"source", {{"file_id", *id}, {"type", "file"}}}, {"type", "image"}};
        }
    }
    std::string url;
    if (const Value* iu = at(part, "image_url")) {
        if (const std::string* s = str(at(iu, "url"))) {
            url = *s;
        } else if (const std::string* s2 = str(iu)) {
            url = *s2;
        }
    }
    return {{"source", url_or_base64_source(url)}, {"type", "image"}};
}

Value document_block(const Value& part) {
    const Value* file = at(part, "input_file");
    if (!file) file = at(part, "file");
    if (!file) file = &part;
    const Value* ref = at(file, "file_data");
    if (!ref) ref = at(file, "file_url");
    Value block = {{"type", "document"}};
    if (const std::string* s = str(ref)) {
        block["source"] = url_or_base64_source(*s);
        if (const Value* name = at(file, "filename"); name && !name->is_null()) block["title"] = *name;
    } else {
        block["source"] = {{"file_id", copy_or(at(file, "file_id"), nullptr)}, {"type", "file"}};
    }
    return block;
}

Value part_to_block(const Value& part) {
    const std::string* type = str(at(part, "type"));
    if (!type) return part;
    if (*type == "text" || *type == "input_text") {
        return {{"text", copy_or(at(part, "text"), "")}, {"type", "text"}};
    }
    if (*type == "image_url" || *type == "input_image" || *type == "image_file") return image_block(part);
    if (*type == "file" || *type == "input_file") return document_block(part);
    return part;
}

// Message content as blocks, scalars kept as they are.
Value::array_t content_blocks(const Value* content) {
    Value::array_t out;
    if (!content || content->is_null()) return out;
    if (content->is_string()) {
        out.push_back({{"text", *content}, {"type", "text"}});
    } else if (content->is_array()) {
        out.reserve(content->size());
        for (const auto& p : *content) out.push_back(part_to_block(p));
    } else {
        out.push_back(*content);
    }
    return out;
}

}  // namespace

Value chat_finish_reason(const Value* stop_reason) {
    const std::string* s = str(stop_reason);
    if (!s) return nullptr;
    if (*s == "end_turn" || *s == "stop_sequence") return "stop";
    if (*s == "max_tokens") return "length";
    if (*s == "tool_use") return "tool_calls";
    return nullptr;
}

Value anthropic_stop_reason(const Value* finish_reason) {
    const std::string* s = str(finish_reason);
    if (!s) return nullptr;
    if (*s == "stop") return "end_turn";
    if (*s == "length") return "max_tokens";
    if (*s == "tool_calls" || *s == "function_call") return "tool_use";
    return nullptr;
}

Value anthropic_to_chat_response(Value body) {
    std::string text;
    Value::array_t tool_calls;
    if (const Value* content = at(body, "content"); content && content->is_array()) {
        for (const auto& block : *content) {
            const std::string* type = str(at(block, "type"));
            if (!type) continue;
            if (*type == "text") {
                if (const std::string* t = str(at(block, "text"))) text += *t;
            } else if (*type == "tool_use") {
                const Value* input = at(block, "input");
                tool_calls.push_back({{"function",
                                       {{"arguments", input ? core::json::to_text(*input) : std::string("null")},
                                        {"name", copy_or(at(block, "name"), nullptr)}}},
                                      {"id", copy_or(at(block, "id"), nullptr)},
                                      {"type", "function"}});
            }
        }
    }
    Value message = {{"content", text.empty() ? Value(nullptr) : Value(std::move(text))}, {"role", "assistant"}};
    if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
    Value choice = {{"finish_reason", chat_finish_reason(at(body, "stop_reason"))},
                    {"index", std::uint64_t{0}},
                    {"message", std::move(message)}};
    Value out = Value::object();
    out["choices"] = Value::array({std::move(choice)});
    out["created"] = std::uint64_t{0};
    out["id"] = copy_or(at(body, "id"), "chatcmpl-zarvex");
    out["model"] = copy_or(at(body, "model"), nullptr);
    out["object"] = "chat.completion";
    out["usage"] = chat_usage_from_anthropic(at(body, "usage"));
    return out;
}

Value chat_to_anthropic_response(Value body) {
    const Value* choice = ptr(body, "/choices/0");
    const Value* message = at(choice, "message");
    Value::array_t content = content_blocks(at(message, "content"));
    if (const Value* calls = at(message, "tool_calls"); calls && calls->is_array()) {
        for (const auto& call : *calls) {
            const Value* fn = at(call, "function");
            Value input = Value::object();
            if (const std::string* args = str(at(fn, "arguments"))) {
                if (auto parsed = parse_payload(*args)) input = std::move(*parsed);
            }
            content.push_back({{"id", copy_or(at(call, "id"), nullptr)},
                               {"input", std::move(input)},
                               {"name", copy_or(at(fn, "name"), nullptr)},
                               {"type", "tool_use"}});
        }
    }
    Value out = Value::object();
    out["content"] = std::move(content);
    out["id"] = body.is_object() ? copy_or(at(body, "id"), "msg_zarvex") : Value("msg_zarvex");
    out["model"] = copy_or(at(body, "model"), nullptr);
    out["role"] = "assistant";
    out["stop_reason"] = anthropic_stop_reason(at(choice, "finish_reason"));
    out["stop_sequence"] = nullptr;
    out["type"] = "message";
    out["usage"] = anthropic_usage_from_chat(at(body, "usage"), true);
    return out;
}

}  // namespace zarvex::proxy::translation
