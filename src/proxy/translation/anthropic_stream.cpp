// Anthropic stream events to chat chunks, and chat chunks to Anthropic stream events.

#include <algorithm>
#include <vector>

#include "proxy/translation/response.hpp"
#include "proxy/translation/stream_translator.hpp"
#include "proxy/translation/common.hpp"
#include "proxy/translation/translation_util.hpp"

namespace zarvex::proxy::translation {
namespace {

using namespace detail;

// A named event whose data carries the same name as its "type".
void emit(Frames& out, std::string_view type, Value data) {
    data["type"] = std::string(type);
    append_sse_event(out, type, data);
}

Value message_start(const ChatAnthropicState& st, Value usage) {
    return {{"message",
             {{"content", Value::array()},
              {"id", st.id},
              {"model", st.model},
              {"role", "assistant"},
              {"stop_reason", nullptr},
              {"stop_sequence", nullptr},
              {"type", "message"},
              {"usage", std::move(usage)}}}};
}

// Stops every open block, in ascending index order.
void close_blocks(ChatAnthropicState& st, Frames& out) {
    std::vector<std::uint64_t> open;
    if (st.text_block) open.push_back(*st.text_block);
    for (const auto& [chat_index, block] : st.tool_blocks) open.push_back(block);
    std::sort(open.begin(), open.end());
    for (auto b : open) emit(out, "content_block_stop", {{"index", b}});
    st.text_block.reset();
    st.tool_blocks.clear();
}

Value anthropic_error_body(const Value& chat_error) {
    const std::string* type = str(at(chat_error, "type"));
    return {{"error", {{"message", copy_or(at(chat_error, "message"), "")}, {"type", type ? *type : std::string("api_error")}}}};
}

}  // namespace

void anthropic_events_to_chat(AnthropicChatState& st, std::optional<std::string_view> event, std::string_view data,
                              ChatSink& out) {
    auto parsed = parse_json(data);
    if (!parsed) return;
    const Value& v = *parsed;
    std::string_view type;
    if (event) {
        type = *event;
    } else if (const std::string* t = str(at(v, "type"))) {
        type = *t;
    } else {
        return;
    }
    if (st.failed) return;

    if (type == "message_start") {
        const std::string* id = str(ptr(v, "/message/id"));
        st.id = id ? *id : std::string("chatcmpl-zarvex");
        const std::string* model = str(ptr(v, "/message/model"));
        st.model = model ? *model : std::string();
        const Value* usage = ptr(v, "/message/usage");
        st.start_usage = usage && usage->is_object() ? *usage : Value();
        out.chunk(st.id, st.model, {{"content", ""}, {"role", "assistant"}}, nullptr, usage);
    } else if (type == "content_block_start") {
        const std::uint64_t index = count_or0(at(v, "index"));
        const std::string* block_type = str(ptr(v, "/content_block/type"));
        if (!block_type || *block_type != "tool_use") return;
        const std::uint64_t call = st.next_tool_call++;
        st.tool_calls[index] = call;
        Value tool = {{"function", {{"arguments", ""}, {"name", copy_or(ptr(v, "/content_block/name"), nullptr)}}},
                      {"id", copy_or(ptr(v, "/content_block/id"), nullptr)},
                      {"index", call},
                      {"type", "function"}};
        Value delta = Value::object();
        delta["tool_calls"] = Value::array({std::move(tool)});
        out.chunk(st.id, st.model, std::move(delta), nullptr);
    } else if (type == "content_block_delta") {
        const std::string* delta_type = str(ptr(v, "/delta/type"));
        if (!delta_type) return;
        if (*delta_type == "input_json_delta") {
            auto it = st.tool_calls.find(count_or0(at(v, "index")));
            const std::uint64_t call = it == st.tool_calls.end() ? 0 : it->second;
            Value tool = {{"function", {{"arguments", copy_or(ptr(v, "/delta/partial_json"), "")}}}, {"index", call}};
            Value delta = Value::object();
            delta["tool_calls"] = Value::array({std::move(tool)});
            out.chunk(st.id, st.model, std::move(delta), nullptr);
        } else if (*delta_type == "text_delta") {
            Value delta = Value::object();
            delta["content"] = copy_or(ptr(v, "/delta/text"), "");
            out.chunk(st.id, st.model, std::move(delta), nullptr);
        }
    } else if (type == "message_delta") {
        Value finish = chat_finish_reason(ptr(v, "/delta/stop_reason"));
        const Value* usage = at(v, "usage");
        if (!usage) {
            out.chunk(st.id, st.model, Value::object(), std::move(finish));
            return;
        }
        // message_delta counts only what changed since message_start (usually the output):
        // the input and cache counts of message_start complete the final usage.
        Value merged = st.start_usage.is_object() ? st.start_usage : Value::object();
        if (usage->is_object()) {
            for (const auto& [k, val] : usage->items()) merged[k] = val;
        } else if (!st.start_usage.is_object()) {
            merged = *usage;
        }
        out.chunk(st.id, st.model, Value::object(), std::move(finish), &merged);
    } else if (type == "message_stop") {
        out.done();
    } else if (type == "error") {
        st.failed = true;
        out.error(chat_error_body(v));
    }
}

void chat_chunk_to_anthropic_events(ChatAnthropicState& st, const ChatChunkView* chunk, Frames& out) {
    if (st.failed) return;
    if (!chunk) {
        if (st.message_stopped) return;
        st.message_stopped = true;
        if (!st.message_started) {
            // A stream that ends before any chunk still opens the message it stops.
            st.message_started = true;
            if (!st.started) st.id = "msg_zarvex";
            emit(out, "message_start", message_start(st, {{"input_tokens", std::uint64_t{0}}, {"output_tokens", std::uint64_t{0}}}));
        }
        close_blocks(st, out);
        emit(out, "message_stop", Value::object());
        return;
    }
    const ChatChunkView& v = *chunk;
    if (v.error_chunk) {
        st.failed = true;
        emit(out, "error", anthropic_error_body(chat_error_from(*v.error_chunk)));
        return;
    }
    if (!st.started) {
        st.started = true;
        const std::string* id = str(v.id);
        st.id = id ? *id : std::string("msg_zarvex");
        const std::string* model = str(v.model);
        st.model = model ? *model : std::string();
    }
    if (!st.message_started) {
        st.message_started = true;
        emit(out, "message_start", message_start(st, anthropic_usage_from_chat(v.usage, false)));
    }
    const Value* delta = v.delta;
    if (delta && delta->is_object() && !delta->empty()) {
        if (const Value* text = at(delta, "content"); is_string(text)) {
            if (!st.text_block) {
                st.text_block = st.next_block++;
                emit(out, "content_block_start",
                     {{"content_block", {{"text", ""}, {"type", "text"}}}, {"index", *st.text_block}});
            }
            emit(out, "content_block_delta",
                 object_of("delta", object_of("text", *text, "type", "text_delta"), "index", *st.text_block));
        }
        if (const Value* calls = at(delta, "tool_calls"); calls && calls->is_array()) {
            for (const auto& call : *calls) {
                const std::uint64_t chat_index = count_or0(at(call, "index"));
                auto it = st.tool_blocks.find(chat_index);
                if (it == st.tool_blocks.end()) {
                    it = st.tool_blocks.emplace(chat_index, st.next_block++).first;
                    emit(out, "content_block_start",
                         {{"content_block",
                           {{"id", copy_or(at(call, "id"), nullptr)},
                            {"input", Value::object()},
                            {"name", copy_or(ptr(call, "/function/name"), nullptr)},
                            {"type", "tool_use"}}},
                          {"index", it->second}});
                }
                if (const Value* args = ptr(call, "/function/arguments"); is_string(args)) {
                    emit(out, "content_block_delta",
                         object_of("delta", object_of("partial_json", *args, "type", "input_json_delta"), "index",
                                   it->second));
                }
            }
        }
    }
    const Value* finish = v.finish;
    if (finish && !finish->is_null()) {
        close_blocks(st, out);
        st.stop_reason = anthropic_stop_reason(finish);
        st.finish_seen = true;
        emit(out, "message_delta",
             {{"delta", {{"stop_reason", st.stop_reason}, {"stop_sequence", nullptr}}},
              {"usage", anthropic_usage_from_chat(v.usage, true)}});
    } else if (v.usage) {
        // Clients take stop_reason from every message_delta: a usage-only delta after the
        // finish repeats it.
        Value d = st.finish_seen ? Value{{"stop_reason", st.stop_reason}, {"stop_sequence", nullptr}} : Value::object();
        emit(out, "message_delta", {{"delta", std::move(d)}, {"usage", anthropic_usage_from_chat(v.usage, true)}});
    }
}

}  // namespace zarvex::proxy::translation
