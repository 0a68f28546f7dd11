// Chat chunks to Responses stream events.

#include <algorithm>
#include <vector>

#include "core/json/writer.hpp"

#include "proxy/translation/answer_fields.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/member_reads.hpp"
#include "proxy/translation/stream_translator.hpp"

namespace zarvex::proxy::translation {

using namespace std::string_view_literals;

namespace {

using namespace detail;

// The delta writer below spells this id out inside its literal text, so a change here must be made
// there too, or the deltas would name another item than the events around them.
constexpr const char* kMessageItemId = "msg_zarvex";

// The type goes out twice, as the SSE event name and as a member of the data.
void emit(Frames& out, std::string_view type, Value data) {
    data["type"] = std::string(type);
    append_sse_event(out, type, data);
}

// The output is empty here; finish_responses_events replaces it with the collected items before
// the last event.
Value response_object(const ChatResponsesState& st, const char* status) {
    return {{"id", st.id}, {"model", st.model}, {"object", "response"}, {"output", Value::array()}, {"status", status}};
}

Value text_part(const std::string& text) { return {{"text", text}, {"type", "output_text"}}; }

// Runs once per stream, guarded by created. The id and model must be set in the state beforehand,
// since response.created already carries them. The message item is announced at output index 0
// even if only tool calls follow.
void open_response(ChatResponsesState& st, Frames& out) {
    if (st.created) return;
    st.created = true;
    emit(out, "response.created", {{"response", response_object(st, "in_progress")}});
    emit(out, "response.output_item.added",
         {{"item",
           {{"content", Value::array()}, {"id", kMessageItemId}, {"role", "assistant"}, {"status", "in_progress"}, {"type", "message"}}},
          {"output_index", std::uint64_t{0}}});
}

// The two per-chunk events are written straight as text, in the key order a value tree
// would give them.
void write_text_delta(std::string_view text, Frames& out) {
    // The fixed tail takes 79 bytes and the quotes two more, so 96 spare bytes cover text that
    // needs no escaping; escaped text may make the frame grow.
    Frame& f = begin_frame(out, "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":", text.size() + 96);
    append_json_text(f, text);
    f.append(",\"item_id\":\"msg_zarvex\",\"output_index\":0,\"type\":\"response.output_text.delta\"}\n\n"sv);
}

void write_arguments_delta(std::string_view arguments, const Value& item_id, std::uint64_t output_index, Frames& out) {
    Frame& f = begin_frame(out, "event: response.function_call_arguments.delta\ndata: {\"delta\":", arguments.size() + 128);
    append_json_text(f, arguments);
    f.append(",\"item_id\":"sv);
    // The id is a JSON value, not a string, because a call that came without one holds null.
    core::json::append_value(f, item_id);
    f.append(",\"output_index\":"sv);
    append_count(f, output_index);
    f.append(",\"type\":\"response.function_call_arguments.delta\"}\n\n"sv);
}

Value function_call_item(const ChatResponsesState::ToolItem& t, const char* status) {
    return {{"arguments", t.arguments}, {"call_id", t.id}, {"id", t.id}, {"name", t.name}, {"status", status}, {"type", "function_call"}};
}

}  // namespace

// Handles one chunk, or the end of the stream when chunk is null. Each chunk first updates the
// state, then makes sure the response is open, and only then sends deltas, so no delta can precede
// response.created. Once finished is set, by an error or by the end, further calls write nothing.
void chat_chunk_to_responses_events(ChatResponsesState& st, const ChatChunkView* chunk, Frames& out) {
    if (st.finished) return;
    if (!chunk) return finish_responses_events(st, out);
    const ChatChunkView& v = *chunk;
    if (v.error_chunk) {
        // The stream failed: the client gets an error event and no completed response.
        st.finished = true;
        const Value e = chat_error_from(*v.error_chunk);
        const Value* code = at(e, "code");
        // A code that is not a string gives way to the error's type. Type and message are
        // dereferenced unchecked, so chat_error_from has to supply both.
        emit(out, "error",
             {{"code", is_string(code) ? *code : *at(e, "type")}, {"message", *at(e, "message")}, {"param", nullptr}});
        return;
    }
    // The id and model are fixed by the first chunk that is not an error; different values in
    // later chunks are ignored.
    if (!st.started) {
        st.started = true;
        if (v.id) {
            st.id.assign(*v.id);
        } else {
            st.id = "resp_zarvex";
        }
        st.model.assign(v.model.value_or(std::string_view()));
    }
    Value counted;
    // Usage and finish reason are only stored here and take effect in finish_responses_events. A
    // later usage replaces an earlier one, while a finish reason that is not a string leaves the
    // stored one alone.
    if (const Value* usage = chat_usage_value(v, counted)) st.usage = responses_usage_from_chat(usage, true);
    if (const Value* finish = v.finish; is_string(finish)) st.finish_reason = *finish;
    open_response(st, out);

    if (v.content) {
        const std::string_view text = *v.content;
        // The part opens at the first content, even an empty string, and text_open later decides
        // whether the closing text events are sent.
        if (!st.text_open) {
            st.text_open = true;
            emit(out, "response.content_part.added",
                 {{"content_index", std::uint64_t{0}}, {"item_id", kMessageItemId}, {"output_index", std::uint64_t{0}},
                  {"part", text_part("")}});
        }
        // The deltas are also collected, because the closing events repeat the whole text.
        st.text += text;
        write_text_delta(text, out);
    }
    if (v.tool_calls) {
        for (const auto& call : *v.tool_calls) {
            const std::uint64_t chat_index = count_or0(at(call, "index"));
            // Fragments of one call are matched by their chat index. With the fragments {"a" and
            // :1} under the same index, the first creates the item and the second only extends its
            // arguments to {"a":1}.
            auto it = st.tools.find(chat_index);
            if (it == st.tools.end()) {
                ChatResponsesState::ToolItem item;
                // Output indexes follow the order in which calls first appear, not their chat
                // indexes. The id and name are read from the first fragment alone.
                item.output_index = st.next_output_index++;
                item.id = copy_or(at(call, "id"), nullptr);
                item.name = copy_or(ptr(call, "/function/name"), nullptr);
                it = st.tools.emplace(chat_index, std::move(item)).first;
                // Announced before this fragment's arguments are added, so they reach the client
                // once, through the delta below.
                emit(out, "response.output_item.added",
                     {{"item", function_call_item(it->second, "in_progress")}, {"output_index", it->second.output_index}});
            }
            if (const std::string* args = str(ptr(call, "/function/arguments"))) {
                it->second.arguments += *args;
                write_arguments_delta(*args, it->second.id, it->second.output_index, out);
            }
        }
    }
}

// Closes what was opened and sends the final response with the full output. It is reached through
// a null chunk or called directly, and a second call does nothing.
void finish_responses_events(ChatResponsesState& st, Frames& out) {
    if (st.finished) return;
    st.finished = true;
    // A stream that ended before any chunk still gets its opening events, so the closing ones
    // refer to a response and an item the client has seen.
    if (!st.created) {
        if (!st.started) st.id = "resp_zarvex";
        open_response(st, out);
    }
    const Value incomplete = responses_incomplete_reason(&st.finish_reason);
    const char* status = incomplete.is_null() ? "completed" : "incomplete";

    if (st.text_open) {
        emit(out, "response.output_text.done",
             {{"content_index", std::uint64_t{0}}, {"item_id", kMessageItemId}, {"output_index", std::uint64_t{0}}, {"text", st.text}});
        emit(out, "response.content_part.done",
             {{"content_index", std::uint64_t{0}}, {"item_id", kMessageItemId}, {"output_index", std::uint64_t{0}},
              {"part", text_part(st.text)}});
    }
    std::vector<const ChatResponsesState::ToolItem*> tools;
    tools.reserve(st.tools.size());
    for (const auto& [chat_index, item] : st.tools) tools.push_back(&item);
    // The map is keyed by chat index, so its order need not be that of the output. If chat index 1
    // appeared before 0, it holds the lower output index and must come first here.
    std::sort(tools.begin(), tools.end(), [](auto* a, auto* b) { return a->output_index < b->output_index; });

    Value message = {{"content", st.text_open ? Value::array({text_part(st.text)}) : Value::array()},
                     {"id", kMessageItemId},
                     {"role", "assistant"},
                     {"status", status},
                     {"type", "message"}};
    // The message is copied in, since its own done event below still needs it. It leads the
    // output, matching its index 0, although that event follows those of the calls.
    Value output = Value::array({message});
    for (const auto* t : tools) {
        Value item = function_call_item(*t, "completed");
        emit(out, "response.function_call_arguments.done",
             {{"arguments", t->arguments}, {"item_id", t->id}, {"output_index", t->output_index}});
        emit(out, "response.output_item.done", {{"item", item}, {"output_index", t->output_index}});
        output.push_back(std::move(item));
    }
    emit(out, "response.output_item.done", {{"item", std::move(message)}, {"output_index", std::uint64_t{0}}});

    // Built on the same base as response.created, so id and model repeat unchanged; only the
    // status differs and the output, usage and any incomplete details are filled in.
    Value response = response_object(st, status);
    response["output"] = std::move(output);
    response["usage"] = st.usage;
    if (!incomplete.is_null()) response["incomplete_details"] = {{"reason", incomplete}};
    emit(out, incomplete.is_null() ? "response.completed" : "response.incomplete", {{"response", std::move(response)}});
}

}  // namespace zarvex::proxy::translation
