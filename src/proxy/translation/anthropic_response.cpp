// Whole Anthropic messages to chat completions and back.

#include "core/json/writer.hpp"
#include "proxy/translation/answer_fields.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/member_reads.hpp"
#include "proxy/translation/request.hpp"
#include "proxy/translation/response.hpp"

namespace zarvex::proxy::translation {
namespace {

using namespace detail;

}  // namespace

// Gives null for a reason outside the names tested here. Both "end_turn" and "stop_sequence"
// become "stop", so converting back through `anthropic_stop_reason_name` gives "end_turn" for
// either one. The stream converter maps the stop reason of a message_delta through here too, which
// keeps streamed and whole answers alike.
Value chat_finish_reason(const Value* stop_reason) {
    const std::string* s = str(stop_reason);
    if (!s) return nullptr;
    if (*s == "end_turn" || *s == "stop_sequence") return "stop";
    if (*s == "max_tokens") return "length";
    if (*s == "tool_use") return "tool_calls";
    return nullptr;
}

// The views returned point at string literals, not into `finish_reason`, so the stream state can
// keep one after the chunk it came from is gone. A name without a counterpart, "content_filter"
// for example, gives nullopt.
std::optional<std::string_view> anthropic_stop_reason_name(const Value* finish_reason) {
    const std::string* s = str(finish_reason);
    if (!s) return std::nullopt;
    if (*s == "stop") return "end_turn";
    if (*s == "length") return "max_tokens";
    if (*s == "tool_calls" || *s == "function_call") return "tool_use";
    return std::nullopt;
}

// Turns nullopt into JSON null, so the answer still has its "stop_reason" member when no name
// fits.
Value anthropic_stop_reason(const Value* finish_reason) {
    const std::optional<std::string_view> name = anthropic_stop_reason_name(finish_reason);
    return name ? Value(std::string(*name)) : Value(nullptr);
}

// Walks the blocks once, joining texts without a separator and collecting tool calls in order.
// Text "Hel", a tool_use, then text "lo" give the content "Hello" and one call. Blocks of other
// types are dropped.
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
                // Chat carries arguments as JSON text, Anthropic as a JSON value, hence the
                // serializing. A block without "input" gets the text "null".
                tool_calls.push_back({{"function",
                                       {{"arguments", input ? core::json::to_text(*input) : std::string("null")},
                                        {"name", copy_or(at(block, "name"), nullptr)}}},
                                      {"id", copy_or(at(block, "id"), nullptr)},
                                      {"type", "function"}});
            }
        }
    }
    // An answer of tool calls alone has null content, not an empty string.
    Value message = {{"content", text.empty() ? Value(nullptr) : Value(std::move(text))}, {"role", "assistant"}};
    // Left out when there are no calls, so a client never sees an empty list.
    if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
    Value choice = {{"finish_reason", chat_finish_reason(at(body, "stop_reason"))},
                    {"index", std::uint64_t{0}},
                    {"message", std::move(message)}};
    Value out = Value::object();
    out["choices"] = Value::array({std::move(choice)});
    // An Anthropic message carries no creation time, so this is a fixed zero.
    out["created"] = std::uint64_t{0};
    out["id"] = copy_or(at(body, "id"), "chatcmpl-zarvex");
    out["model"] = copy_or(at(body, "model"), nullptr);
    out["object"] = "chat.completion";
    out["usage"] = chat_usage_from_anthropic(at(body, "usage"));
    return out;
}

// Converts the first choice only. Chat keeps text and calls in separate members, so the text
// blocks come first and the tool_use blocks follow in call order.
Value chat_to_anthropic_response(Value body) {
    const Value* choice = ptr(body, "/choices/0");
    const Value* message = at(choice, "message");
    Value::array_t content = chat_content_to_anthropic(at(message, "content"), false);
    if (const Value* calls = at(message, "tool_calls"); calls && calls->is_array()) {
        for (const auto& call : *calls) {
            const Value* fn = at(call, "function");
            Value input = Value::object();
            // Arguments that do not parse leave `input` as the empty object: {"a":1} is taken over
            // as a value, while a cut-off {"a": gives {}.
            if (const std::string* args = str(at(fn, "arguments"))) {
                if (auto parsed = parse_json(*args)) input = std::move(*parsed);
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
    // A chat finish reason does not tell which sequence matched, so this stays null.
    out["stop_sequence"] = nullptr;
    out["type"] = "message";
    out["usage"] = anthropic_usage_from_chat(at(body, "usage"), true);
    return out;
}

}  // namespace zarvex::proxy::translation
