// Anthropic stream events to chat chunks, and chat chunks to Anthropic stream events.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/json/pull_reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/join.hpp"
#include "proxy/translation/answer_fields.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/member_reads.hpp"
#include "proxy/translation/response.hpp"
#include "proxy/translation/stream_translator.hpp"

namespace zarvex::proxy::translation {

using namespace std::string_view_literals;

namespace {

using namespace detail;

// A named event whose data carries the same name as its "type".
void emit(Frames& out, std::string_view type, Value data) {
    data["type"] = std::string(type);
    append_sse_event(out, type, data);
}

// The Anthropic usage of a chunk's usage (`append_anthropic_usage`), plain counts written
// as that gives them: no cache reads among them.
void append_chunk_usage(Frame& f, const ChatChunkView* chunk, bool with_output) {
    const ChatUsageCounts* counts = chunk ? chunk->usage_counts : nullptr;
    if (!counts) {
        const Value* usage = chunk ? chunk->usage : nullptr;
        // No usage object, no counts: every count zero.
        if (!usage || !usage->is_object()) {
            f.append(R"({"input_tokens":0,"output_tokens":0})"sv);
            return;
        }
        append_anthropic_usage(f, usage, with_output);
        return;
    }
    f.append("{\"input_tokens\":"sv);
    append_count(f, counts->prompt_tokens.value_or(0));
    f.append(",\"output_tokens\":"sv);
    append_count(f, with_output ? counts->completion_tokens.value_or(0) : 0);
    f.push_back('}');
}

// Bytes put at `p` (room made by the caller); the end of what was put. Fixed texts are of
// known sizes, so they are copied without calls.
[[gnu::always_inline]] inline char* put(char* p, std::string_view bytes) {
    std::memcpy(p, bytes.data(), bytes.size());
    return p + bytes.size();
}

// The usual usage of an event (plain counts, or none: all zeros), put at `p` as
// `append_chunk_usage` writes it; nullptr, and nothing put, for any other usage.
char* put_usage(char* p, const ChatChunkView* chunk, bool with_output) {
    const ChatUsageCounts* counts = chunk ? chunk->usage_counts : nullptr;
    if (!counts) {
        const Value* usage = chunk ? chunk->usage : nullptr;
        if (usage && usage->is_object()) return nullptr;
        return put(p, R"({"input_tokens":0,"output_tokens":0})"sv);
    }
    p = put(p, "{\"input_tokens\":"sv);
    p = std::to_chars(p, p + 20, counts->prompt_tokens.value_or(0)).ptr;
    p = put(p, ",\"output_tokens\":"sv);
    p = std::to_chars(p, p + 20, with_output ? counts->completion_tokens.value_or(0) : 0).ptr;
    *p++ = '}';
    return p;
}

// The most bytes of the usual id, model and stop reason the frames below write at once.
constexpr std::size_t kPutText = 120;

// A text known short and plain, between quotes.
char* put_text(char* p, std::string_view text) {
    *p++ = '"';
    p = core::text::put_bytes(p, text);
    *p++ = '"';
    return p;
}
bool short_plain(std::string_view text) { return text.size() <= kPutText && is_plain_json_text(text); }

// The chat-to-Anthropic events are written straight as text, in the key order a value
// tree would give them (members sorted by name): fixed texts around the parts that vary.
// The usual ones (short plain texts, a usage of counts) are put together on the stack and
// made a frame at once.
void write_message_start(const ChatAnthropicState& st, const ChatChunkView* chunk, Frames& out) {
    if (short_plain(st.id) && short_plain(st.model)) {
        char buf[512];
        char* p = put(buf, "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":"sv);
        p = put_text(p, st.id);
        p = put(p, ",\"model\":"sv);
        p = put_text(p, st.model);
        p = put(p, ",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":"sv);
        if (char* end = put_usage(p, chunk, false)) {
            p = put(end, "},\"type\":\"message_start\"}\n\n"sv);
            out.emplace_back(buf, static_cast<std::size_t>(p - buf));
            return;
        }
    }
    Frame& f = begin_frame(out, "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":",
                           st.id.size() + st.model.size() + 160);
    append_json_text(f, st.id);
    f.append(",\"model\":"sv);
    append_json_text(f, st.model);
    f.append(",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":"sv);
    append_chunk_usage(f, chunk, false);
    f.append("},\"type\":\"message_start\"}\n\n"sv);
}

// Frames of fixed bytes but for the one-digit block index after their first "index", and
// where that digit is.
constexpr std::string_view kTextBlockStart =
    "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,\"type\":"
    "\"content_block_start\"}\n\n";
constexpr std::string_view kBlockStop = "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n";
constexpr std::size_t digit_at(std::string_view frame) { return frame.find("\"index\":") + 8; }

template <std::size_t At>
void put_indexed(std::string_view frame, std::uint64_t index, Frames& out) {
    Frame& f = out.emplace_back(frame);
    f[At] = static_cast<char>('0' + index);
}

void write_block_stop(std::uint64_t index, Frames& out) {
    if (index < 10) return put_indexed<digit_at(kBlockStop)>(kBlockStop, index, out);
    Frame& f = begin_frame(out, "event: content_block_stop\ndata: {\"index\":", 40);
    append_count(f, index);
    f.append(",\"type\":\"content_block_stop\"}\n\n"sv);
}

void write_text_block_start(std::uint64_t index, Frames& out) {
    if (index < 10) return put_indexed<digit_at(kTextBlockStart)>(kTextBlockStart, index, out);
    Frame& f = begin_frame(
        out, "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":", 40);
    append_count(f, index);
    f.append(",\"type\":\"content_block_start\"}\n\n"sv);
}

void write_tool_block_start(std::uint64_t index, const Value& call, Frames& out) {
    Frame& f = begin_frame(out, "event: content_block_start\ndata: {\"content_block\":{\"id\":", 96);
    append_or_null(f, at(call, "id"));
    f.append(",\"input\":{},\"name\":"sv);
    append_or_null(f, ptr(call, "/function/name"));
    f.append(",\"type\":\"tool_use\"},\"index\":"sv);
    append_count(f, index);
    f.append(",\"type\":\"content_block_start\"}\n\n"sv);
}

// A content_block_delta: `head`, the text as a JSON string, `tail` and the block index. The
// usual delta, a plain text (known to be, with `plain`) in a block of one digit, is written
// at once into a frame of its exact size.
inline void write_block_delta(std::uint64_t index, std::string_view head, std::string_view text,
                              std::string_view tail, Frames& out, bool plain = false) {
    constexpr std::string_view kEnd = ",\"type\":\"content_block_delta\"}\n\n";
    if (index < 10 && (plain || is_plain_json_text(text))) {
        Frame& f = out.emplace_back(head.size() + text.size() + tail.size() + kEnd.size() + 3, '\0');
        char* p = core::text::put_bytes(f.data(), head);
        *p++ = '"';
        p = core::text::put_bytes(p, text);
        *p++ = '"';
        p = core::text::put_bytes(p, tail);
        *p++ = static_cast<char>('0' + index);
        core::text::put_bytes(p, kEnd);
        return;
    }
    Frame& f = begin_frame(out, head, text.size() + 96);
    core::json::append_string(f, text);
    f.append(tail);
    append_count(f, index);
    f.append(kEnd);
}

void write_text_delta(std::uint64_t index, std::string_view text, bool plain, Frames& out) {
    if (index < 10 && (plain || is_plain_json_text(text))) {
        // The usual delta: fixed bytes of known sizes around the text, copied without calls.
        constexpr std::string_view kHead = "event: content_block_delta\ndata: {\"delta\":{\"text\":\"";
        constexpr std::string_view kIndex = "\",\"type\":\"text_delta\"},\"index\":";
        constexpr std::string_view kEnd = ",\"type\":\"content_block_delta\"}\n\n";
        Frame& f = out.emplace_back(kHead.size() + text.size() + kIndex.size() + 1 + kEnd.size(), '\0');
        char* p = f.data();
        std::memcpy(p, kHead.data(), kHead.size());
        p = core::text::put_bytes(p + kHead.size(), text);
        std::memcpy(p, kIndex.data(), kIndex.size());
        p += kIndex.size();
        *p++ = static_cast<char>('0' + index);
        std::memcpy(p, kEnd.data(), kEnd.size());
        return;
    }
    write_block_delta(index, "event: content_block_delta\ndata: {\"delta\":{\"text\":", text,
                      ",\"type\":\"text_delta\"},\"index\":", out, plain);
}

void write_json_delta(std::uint64_t index, std::string_view partial_json, Frames& out) {
    write_block_delta(index, "event: content_block_delta\ndata: {\"delta\":{\"partial_json\":", partial_json,
                      ",\"type\":\"input_json_delta\"},\"index\":", out);
}

// A message_delta: with the stop reason when one was given (a name, or none for null),
// else an empty delta.
void write_message_delta(const std::optional<std::string_view>* stop_reason, const ChatChunkView& chunk, Frames& out) {
    // The names are short plain texts.
    char buf[384];
    char* p = put(buf, "event: message_delta\ndata: {\"delta\":"sv);
    if (stop_reason) {
        p = put(p, "{\"stop_reason\":"sv);
        p = *stop_reason ? put_text(p, **stop_reason) : put(p, "null"sv);
        p = put(p, ",\"stop_sequence\":null}"sv);
    } else {
        p = put(p, "{}"sv);
    }
    p = put(p, ",\"type\":\"message_delta\",\"usage\":"sv);
    if (char* end = put_usage(p, &chunk, true)) {
        p = put(end, "}\n\n"sv);
        out.emplace_back(buf, static_cast<std::size_t>(p - buf));
        return;
    }
    Frame& f = begin_frame(out, std::string_view(buf, static_cast<std::size_t>(p - buf)), 96);
    append_chunk_usage(f, &chunk, true);
    f.append("}\n\n"sv);
}

// The frame just written, one of the two events that carry usage, from the usage of
// `chunk`, kept where the stream keeps them when it does: written from plain counts, as
// the counts it holds (the output ones with `with_output`, else zero) and its size, else
// as its text. Without a usage object or counts the frame's usage is every count zero,
// which adds nothing to what a reader of the stream's usage finds: such a frame is not kept.
void keep_usage_event(ChatAnthropicState& st, const ChatChunkView* chunk, bool with_output, const Frames& out) {
    if (!st.keep_usage_events || !chunk) return;
    KeptUsageEvents& kept = st.usage_events;
    if (const ChatUsageCounts* counts = chunk->usage_counts; counts && !kept.counts_as_text) {
        kept.input_tokens = std::max(kept.input_tokens, counts->prompt_tokens.value_or(0));
        if (with_output) kept.output_tokens = std::max(kept.output_tokens, counts->completion_tokens.value_or(0));
        kept.counted_bytes += out.back().size();
        return;
    }
    if (chunk->usage_counts || (chunk->usage && chunk->usage->is_object())) kept.text.append(out.back());
}

constexpr std::string_view kMessageStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// Stops every open block, in ascending index order.
void close_blocks(ChatAnthropicState& st, Frames& out) {
    if (st.tool_blocks.empty()) {
        // The usual answer: its text block alone, if any.
        if (st.text_block) write_block_stop(*st.text_block, out);
        st.text_block.reset();
        return;
    }
    std::vector<std::uint64_t> open;
    if (st.text_block) open.push_back(*st.text_block);
    for (const auto& [chat_index, block] : st.tool_blocks) open.push_back(block);
    std::sort(open.begin(), open.end());
    for (auto b : open) write_block_stop(b, out);
    st.text_block.reset();
    st.tool_blocks.clear();
}

Value anthropic_error_body(const Value& chat_error) {
    const std::string* type = str(at(chat_error, "type"));
    return {{"error", {{"message", copy_or(at(chat_error, "message"), "")}, {"type", type ? *type : std::string("api_error")}}}};
}

// A content_block_delta walked with the pull reader, without a tree: the block index, the
// delta type and its text ("text" or "partial_json", "" when absent). Shapes the walk does
// not read (a top level that is not an object, a delta text that is not a string) are
// left to the whole parse.
enum class DeltaKind : std::uint8_t { None, Text, Json, Other };

DeltaKind delta_kind(std::string_view type) {
    if (type == "text_delta") return DeltaKind::Text;
    if (type == "input_json_delta") return DeltaKind::Json;
    return DeltaKind::Other;
}

JsonWalk walk_delta_members(core::json::PullReader& r, DeltaKind& kind, std::string& text) {
    using core::json::ValueKind;
    std::string json;
    const JsonWalk w = walk_members(r, [&](std::string_view name) {
        const bool is_text = name == "text";
        if (name != "type" && !is_text && name != "partial_json") return walk_checked(r.skip_value(true).ok());
        auto value_kind = r.peek_kind();
        if (!value_kind) return JsonWalk::Invalid;
        if (*value_kind != ValueKind::String) {
            if (is_text || name == "partial_json") return JsonWalk::Whole;
            kind = DeltaKind::None;
            return walk_checked(r.skip_value(true).ok());
        }
        // `name` is not read past this point: the string read replaces it.
        std::string* slot = name == "type" ? nullptr : is_text ? &text : &json;
        auto value = r.read_string();
        if (!value) return JsonWalk::Invalid;
        if (slot) {
            slot->assign(*value);
        } else {
            kind = delta_kind(*value);
        }
        return JsonWalk::Read;
    });
    if (kind == DeltaKind::Json) {
        text = std::move(json);
    } else if (kind != DeltaKind::Text) {
        text.clear();
    }
    return w;
}

JsonWalk walk_block_delta(std::string_view data, std::uint64_t& index, DeltaKind& kind, std::string& text) {
    using core::json::ValueKind;
    core::json::PullReader r(without_bom(data), kMaxJsonDepth + 1);
    index = 0;
    kind = DeltaKind::None;
    text.clear();
    auto top = r.peek_kind();
    if (!top) return JsonWalk::Invalid;
    if (*top != ValueKind::Object) return JsonWalk::Whole;
    const JsonWalk w = walk_members(r, [&](std::string_view name) {
        if (name == "index") {
            auto v = r.read_value();
            if (!v) return JsonWalk::Invalid;
            index = count_or0(&*v);
            return JsonWalk::Read;
        }
        if (name != "delta") return walk_checked(r.skip_value(true).ok());
        // A repeated "delta" replaces the earlier one; one that is not an object has no type.
        kind = DeltaKind::None;
        text.clear();
        auto value_kind = r.peek_kind();
        if (!value_kind) return JsonWalk::Invalid;
        if (*value_kind != ValueKind::Object) return walk_checked(r.skip_value(true).ok());
        return walk_delta_members(r, kind, text);
    });
    if (w != JsonWalk::Read) return w;
    return walk_checked(r.finish().ok());
}

}  // namespace

void anthropic_events_to_chat(AnthropicChatState& st, std::optional<std::string_view> event, std::string_view data,
                              ChatSink& out) {
    // Text and tool-argument deltas, nearly every event of a stream, are read without a tree.
    if (event == "content_block_delta") {
        std::uint64_t index = 0;
        DeltaKind kind = DeltaKind::None;
        switch (walk_block_delta(data, index, kind, st.delta_text)) {
            case JsonWalk::Invalid: return;
            case JsonWalk::Whole: break;
            case JsonWalk::Read:
                if (st.failed) return;
                if (kind == DeltaKind::Text) {
                    out.text(st.id, st.model, st.delta_text);
                } else if (kind == DeltaKind::Json) {
                    auto it = st.tool_calls.find(index);
                    const std::uint64_t call = it == st.tool_calls.end() ? 0 : it->second;
                    Value tool = {{"function", {{"arguments", st.delta_text}}}, {"index", call}};
                    Value delta = Value::object();
                    delta["tool_calls"] = Value::array({std::move(tool)});
                    out.chunk(st.id, st.model, std::move(delta), nullptr);
                }
                return;
        }
    }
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

bool chat_text_to_anthropic_event(ChatAnthropicState& st, const ChatChunkView& chunk, Frames& out) {
    // What the general conversion below does for such a chunk: the message is started and
    // the text block open, so the delta is the one frame it writes.
    if (st.failed || !st.text_block || *st.text_block >= 10 || !chunk.content || !chunk.content_plain ||
        chunk.error_chunk || chunk.tool_calls || chunk.usage_counts || (chunk.usage && !chunk.usage->is_null()) ||
        (chunk.finish && !chunk.finish->is_null())) {
        return false;
    }
    write_text_delta(*st.text_block, *chunk.content, true, out);
    return true;
}

void chat_text_to_anthropic_delta(const ChatAnthropicState& st, std::string_view text, Frames& out) {
    write_text_delta(*st.text_block, text, true, out);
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
            write_message_start(st, nullptr, out);
        }
        close_blocks(st, out);
        out.emplace_back(kMessageStop);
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
        if (v.id) {
            st.id.assign(*v.id);
        } else {
            st.id = "msg_zarvex";
        }
        st.model.assign(v.model.value_or(std::string_view()));
    }
    if (!st.message_started) {
        st.message_started = true;
        write_message_start(st, &v, out);
        keep_usage_event(st, &v, false, out);
    }
    if (v.content) {
        if (!st.text_block) {
            st.text_block = st.next_block++;
            write_text_block_start(*st.text_block, out);
        }
        write_text_delta(*st.text_block, *v.content, v.content_plain, out);
    }
    if (v.tool_calls) {
        for (const auto& call : *v.tool_calls) {
            const std::uint64_t chat_index = count_or0(at(call, "index"));
            auto it = st.tool_blocks.find(chat_index);
            if (it == st.tool_blocks.end()) {
                it = st.tool_blocks.emplace(chat_index, st.next_block++).first;
                write_tool_block_start(it->second, call, out);
            }
            if (const std::string* args = str(ptr(call, "/function/arguments"))) write_json_delta(it->second, *args, out);
        }
    }
    const Value* finish = v.finish;
    if (finish && !finish->is_null()) {
        close_blocks(st, out);
        st.stop_reason = anthropic_stop_reason_name(finish);
        st.finish_seen = true;
        write_message_delta(&st.stop_reason, v, out);
        keep_usage_event(st, &v, true, out);
    } else if ((v.usage && !v.usage->is_null()) || v.usage_counts) {
        // A null usage reports nothing: a stream asked for its usage carries one in every
        // chunk before the usage chunk. Clients take stop_reason from every message_delta:
        // a usage-only delta after the finish repeats it.
        write_message_delta(st.finish_seen ? &st.stop_reason : nullptr, v, out);
        keep_usage_event(st, &v, true, out);
    }
}

}  // namespace zarvex::proxy::translation
