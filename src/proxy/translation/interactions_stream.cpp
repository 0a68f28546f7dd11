// Gemini Interactions stream events to chat chunks.

#include "proxy/translation/answer_fields.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/member_reads.hpp"
#include "proxy/translation/response.hpp"
#include "proxy/translation/stream_translator.hpp"

namespace zarvex::proxy::translation {
namespace {

using namespace detail;

// The string at `nested` inside the data's "interaction", else its top-level `key`; a member
// that exists but is not a string ends the search.
std::optional<std::string> identity_text(const Value& v, std::string_view key) {
    // {"interaction":{"id":7},"id":"x"} gives nothing: the 7 is found first, so the top-level "id"
    // is not tried.
    const Value* inner = at(at(v, "interaction"), key);
    if (!inner) inner = at(v, key);
    if (const std::string* s = str(inner)) return *s;
    return std::nullopt;
}

// The data's interaction member `key` when the interaction holds it (null counting as none,
// without falling back), else the top-level one.
const Value* completion_member(const Value& v, std::string_view key) {
    const Value* interaction = at(v, "interaction");
    const Value* m = at(interaction, key);
    if (!m) m = at(v, key);
    return m && !m->is_null() ? m : nullptr;
}

}  // namespace

// Handles one event per call and keeps what must survive between calls in `st`. An error is dealt
// with first, then the opening chunk is sent once, and only then is the event's type acted on.
void interactions_events_to_chat(InteractionsChatState& st, std::optional<std::string_view> event, std::string_view data,
                                 ChatSink& out) {
    if (st.failed) return;
    auto parsed = parse_json(data);
    if (!parsed) return;
    const Value& v = *parsed;
    std::string_view type;
    // A string "event_type" in the data wins over `event`; with neither, `type` stays empty and
    // matches no branch.
    if (const std::string* t = str(at(v, "event_type"))) {
        type = *t;
    } else if (event) {
        type = *event;
    }
    if (type == "error") {
        // A failed interaction reaches the client as an error, never as a finish.
        if (st.finished) return;
        // `failed` makes the first check drop whatever follows; a normal completion sets
        // `finished` alone, which turns away a second completion or a late error.
        st.finished = true;
        st.failed = true;
        out.error(chat_error_body(v));
        return;
    }
    // Runs for the first non-error event that parses, even one with no branch below. The id and
    // model are fixed here for the whole stream.
    if (!st.started) {
        st.started = true;
        st.id = identity_text(v, "id").value_or("chatcmpl-zarvex");
        st.model = identity_text(v, "model").value_or("");
        out.chunk(st.id, st.model, {{"content", ""}, {"role", "assistant"}}, nullptr);
    }
    if (type == "step.start") {
        const Value* step = at(v, "step");
        if (!step) step = &v;
        const std::string* step_type = str(at(step, "type"));
        if (!step_type || *step_type != "function_call") return;
        // Step indexes and chat tool indexes are counted apart: function calls at steps 1 and 2
        // are stored as 1 to 0 and 2 to 1. A missing or negative index is read as 0.
        const std::uint64_t index = count_or0(at(v, "index"));
        const std::uint64_t call = st.next_tool_call++;
        st.tool_calls[index] = call;
        Value id = interactions_call_id(step, call);
        Value tool = {{"function", {{"arguments", ""}, {"name", copy_or(at(step, "name"), "")}}},
                      {"id", std::move(id)},
                      {"index", call},
                      {"type", "function"}};
        Value delta = Value::object();
        delta["tool_calls"] = Value::array({std::move(tool)});
        out.chunk(st.id, st.model, std::move(delta), nullptr);
    } else if (type == "step.delta") {
        const Value* delta_in = at(v, "delta");
        const std::string* delta_type = str(at(delta_in, "type"));
        if (delta_type && *delta_type == "arguments_delta") {
            auto it = st.tool_calls.find(count_or0(at(v, "index")));
            // With the map above, a delta for step 2 goes out under tool index 1; a step with no
            // recorded call gives 0.
            const std::uint64_t call = it == st.tool_calls.end() ? 0 : it->second;
            Value tool = {{"function", {{"arguments", copy_or(at(delta_in, "arguments"), "")}}}, {"index", call}};
            Value delta = Value::object();
            delta["tool_calls"] = Value::array({std::move(tool)});
            out.chunk(st.id, st.model, std::move(delta), nullptr);
        } else if (delta_type && *delta_type == "thought_summary") {
            // Returning here keeps a summary's "text" from going out as content through the next
            // branch.
            return;
        } else if (const Value* text = at(delta_in, "text"); is_string(text)) {
            Value delta = Value::object();
            delta["content"] = *text;
            out.chunk(st.id, st.model, std::move(delta), nullptr);
        }
    } else if (type == "interaction.completed") {
        if (st.finished) return;
        st.finished = true;
        // A single tool call in the stream decides the finish reason; the status counts only while
        // `next_tool_call` is 0.
        Value finish = st.next_tool_call > 0 ? Value("tool_calls") : interactions_finish_reason(completion_member(v, "status"));
        const InteractionsUsage u = interactions_usage(completion_member(v, "usage"));
        const Value usage = {{"input_tokens", u.prompt}, {"output_tokens", u.completion}};
        // `usage` is a local passed by address, so the sink must not keep the pointer after this
        // call.
        out.chunk(st.id, st.model, Value::object(), std::move(finish), &usage);
        out.done();
    }
}

}  // namespace zarvex::proxy::translation
