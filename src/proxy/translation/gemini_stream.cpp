// Gemini streamGenerateContent events to chat chunks.

#include "proxy/translation/answer_fields.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/member_reads.hpp"
#include "proxy/translation/response.hpp"
#include "proxy/translation/stream_translator.hpp"

namespace zarvex::proxy::translation {

using namespace detail;

// Handles one event; st must be the same object for all events of a stream, as it holds the
// opening, the call counter and the end. The order sent is an opening chunk, text and call chunks,
// then one finish chunk and done, or an error in place of the finish.
void gemini_chunks_to_chat(GeminiChatState& st, std::string_view data, ChatSink& out) {
    if (st.failed) return;
    auto parsed = parse_json(data);
    // Data that does not parse is dropped without touching the state, so the next event carries on
    // as usual.
    if (!parsed) return;
    const Value& v = *parsed;
    // An error that arrives after the finish chunk is ignored, because the client has already been
    // told that the stream is complete.
    if (chunk_error(v)) {
        // A failed stream ends with the error, never with a finish chunk.
        if (st.finished) return;
        st.finished = true;
        st.failed = true;
        out.error(chat_error_body(v));
        return;
    }
    // The first event that is not an error fixes the id and model for all later chunks, even if
    // later events carry others.
    if (!st.started) {
        st.started = true;
        const std::string* id = str(at(v, "responseId"));
        st.id = id ? *id : std::string("chatcmpl-zarvex");
        const std::string* model = str(at(v, "modelVersion"));
        st.model = model ? *model : std::string();
        out.chunk(st.id, st.model, {{"content", ""}, {"role", "assistant"}}, nullptr);
    }
    const Value* candidate = ptr(v, "/candidates/0");
    if (const Value* parts = ptr(candidate, "/content/parts"); parts && parts->is_array()) {
        for (const auto& part : *parts) {
            if (!part.is_object() || part.empty()) continue;
            if (const Value* text = at(part, "text"); is_string(text)) {
                Value delta = Value::object();
                delta["content"] = *text;
                out.chunk(st.id, st.model, std::move(delta), nullptr);
            } else if (const Value* call = at(part, "functionCall")) {
                // The counter runs over the whole stream, not per event: calls in two separate
                // events get the indexes 0 and 1, and so separate ids.
                const std::uint64_t index = st.next_tool_call++;
                const bool obj = call->is_object();
                Value tool = {{"function", {{"arguments", gemini_arguments(obj ? at(call, "args") : nullptr)},
                                            {"name", obj ? copy_or(at(call, "name"), "") : Value("")}}},
                              {"id", call_id_text(index)},
                              {"index", index},
                              {"type", "function"}};
                Value delta = Value::object();
                delta["tool_calls"] = Value::array({std::move(tool)});
                out.chunk(st.id, st.model, std::move(delta), nullptr);
            }
        }
    }
    const Value* reason = at(candidate, "finishReason");
    // Looked at after the parts, so text in the last event goes out before the finish chunk. A
    // second finish reason sends nothing more.
    if (reason && !reason->is_null()) {
        if (st.finished) return;
        st.finished = true;
        // The counter also remembers calls from earlier events, so the reason is "tool_calls" even
        // when the last event has no parts.
        Value finish = st.next_tool_call > 0 ? Value("tool_calls") : gemini_finish_reason(reason);
        const Value* meta = at(v, "usageMetadata");
        Value usage = {{"input_tokens", copy_or(at(meta, "promptTokenCount"), std::uint64_t{0})},
                       {"output_tokens", copy_or(at(meta, "candidatesTokenCount"), std::uint64_t{0})}};
        if (const Value* cached = at(meta, "cachedContentTokenCount"); is_count(cached)) {
            usage["prompt_tokens_details"] = {{"cached_tokens", *cached}};
        }
        out.chunk(st.id, st.model, Value::object(), std::move(finish), &usage);
        out.done();
    }
}

}  // namespace zarvex::proxy::translation
