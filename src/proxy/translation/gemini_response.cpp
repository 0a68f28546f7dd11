// Whole Gemini generateContent answers to chat completions.

#include "proxy/translation/answer_fields.hpp"
#include "proxy/translation/member_reads.hpp"
#include "proxy/translation/response.hpp"

namespace zarvex::proxy::translation {

using namespace detail;

// A missing or non-string reason gives null, meaning not finished. Unlisted reasons, "STOP" among
// them, give "stop". The stream translator uses the same mapping.
Value gemini_finish_reason(const Value* reason) {
    const std::string* s = str(reason);
    if (!s) return nullptr;
    if (*s == "MAX_TOKENS") return "length";
    if (*s == "SAFETY" || *s == "BLOCKLIST" || *s == "RECITATION" || *s == "PROHIBITED_CONTENT") return "content_filter";
    return "stop";
}

// Only the first candidate is translated. Its parts are flattened: all texts are joined into one
// string, and function calls are collected in their order of appearance.
Value gemini_to_chat_response(Value body) {
    const Value* candidate = ptr(body, "/candidates/0");
    std::string text;
    Value::array_t tool_calls;
    if (const Value* parts = ptr(candidate, "/content/parts"); parts && parts->is_array()) {
        for (const auto& part : *parts) {
            if (!part.is_object() || part.empty()) continue;
            // A part with a string "text" counts as text even if it also holds a functionCall.
            if (const std::string* t = str(at(part, "text"))) {
                text += *t;
            } else if (const Value* call = at(part, "functionCall")) {
                const Value* args = call->is_object() ? at(call, "args") : nullptr;
                // The id is made from the number of calls collected so far, so the first call gets
                // 0 and the next one 1, and ids differ within one answer.
                tool_calls.push_back({{"function", {{"arguments", gemini_arguments(args)},
                                                    {"name", call->is_object() ? copy_or(at(call, "name"), "") : Value("")}}},
                                      {"id", call_id_text(tool_calls.size())},
                                      {"type", "function"}});
            }
        }
    }
    // Any call overrides the provider's reason, so "STOP" with a call is reported as "tool_calls".
    // This must be worked out before the list is moved into the message below.
    Value finish = tool_calls.empty() ? gemini_finish_reason(at(candidate, "finishReason")) : Value("tool_calls");
    // An answer without text, such as one made only of calls, has null content and not "".
    Value message = {{"content", text.empty() ? Value(nullptr) : Value(std::move(text))}, {"role", "assistant"}};
    if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);

    const Value* meta = at(body, "usageMetadata");
    const std::uint64_t prompt = count_or0(at(meta, "promptTokenCount"));
    const std::uint64_t completion = count_or0(at(meta, "candidatesTokenCount"));
    const Value* total = at(meta, "totalTokenCount");
    // If the provider gives no usable total, it is the sum: 12 prompt and 30 completion tokens
    // give 42.
    Value usage = {{"completion_tokens", completion},
                   {"prompt_tokens", prompt},
                   {"total_tokens", is_count(total) ? count_or0(total) : prompt + completion}};
    if (const Value* cached = at(meta, "cachedContentTokenCount"); is_count(cached)) {
        usage["prompt_tokens_details"] = {{"cached_tokens", count_or0(cached)}};
    }

    Value out = Value::object();
    out["choices"] = Value::array({Value{{"finish_reason", std::move(finish)}, {"index", std::uint64_t{0}}, {"message", std::move(message)}}});
    out["created"] = std::uint64_t{0};
    const std::string* response_id = str(at(body, "responseId"));
    out["id"] = response_id ? *response_id : std::string("chatcmpl-zarvex");
    out["model"] = copy_or(at(body, "modelVersion"), nullptr);
    out["object"] = "chat.completion";
    out["usage"] = std::move(usage);
    return out;
}

}  // namespace zarvex::proxy::translation
