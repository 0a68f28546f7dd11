#pragma once
// Chat completion chunks: the pivot of every stream conversion. Stages that read a
// provider's events hand each chunk's parts to a `ChatSink`; the sink either writes them
// as a frame or gives them to the stage that turns chat chunks into the client's dialect,
// so a two-stage conversion never writes and re-reads the chunk text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/pull_reader.hpp"
#include "proxy/translation/sse.hpp"

namespace zarvex::proxy::translation {

// A chat.completion.chunk data event: one choice (`delta`, `finish_reason`, index 0),
// created 0, the id and model, and `usage` when given. `usage` is read as Anthropic-style
// (input_tokens/output_tokens, cache counters) or chat-style (prompt_tokens/...) counts.
Frame write_chat_chunk(std::string_view id, std::string_view model, Value delta, Value finish_reason,
                       const Value* usage = nullptr);

// The same for a delta that is {"content": text} alone and no finish reason.
Frame write_chat_text_chunk(std::string_view id, std::string_view model, std::string_view text);

// A "usage" object of plain counts: members "prompt_tokens", "completion_tokens" and
// "total_tokens" only, each a non-negative integer, as a stream's last chunk mostly has it.
// The chunk reader keeps such an object as these counts, without a tree.
struct ChatUsageCounts {
    std::optional<std::uint64_t> prompt_tokens, completion_tokens, total_tokens;
    // The object the counts were read from (the members given, as unsigned numbers).
    Value value() const;
};

// The members of a chat chunk that the chat readers use; absent members are nullptr or
// nothing. The views and pointers stay valid until the chunk's reader reads the next chunk
// and the text read is gone (a plain content may view it), or, for parts a first stage
// hands on, until the stage's call returns.
struct ChatChunkView {
    const Value* error_chunk = nullptr;  // the whole chunk, when its "error" is an object
    std::optional<std::string_view> id;     // "id", when a string
    std::optional<std::string_view> model;  // "model", when a string
    const Value* usage = nullptr;
    const ChatUsageCounts* usage_counts = nullptr;  // in place of `usage`: its plain counts
    // Of the first choice:
    std::optional<std::string_view> content;  // delta "content", when a string
    bool content_plain = false;               // known to be a plain text (`is_plain_json_text`)
    const Value* tool_calls = nullptr;        // delta "tool_calls", when an array
    const Value* finish = nullptr;            // "finish_reason"
};
// The chunk's usage as a value (`usage`, else `usage_counts` made into `scratch`), or nullptr.
const Value* chat_usage_value(const ChatChunkView& view, Value& scratch);
// The view of a parsed chunk: "choices" read as the pointer "/choices/0" reads it.
ChatChunkView view_chat_chunk(const Value& chunk);
// The delta members of a view, from a delta value (an object, or anything else: none).
void view_chat_delta(const Value& delta, ChatChunkView& view);

// How a walk of event data with the pull reader ended: the data read, the data not JSON,
// or a shape the walk leaves to the whole parse.
enum class JsonWalk : std::uint8_t { Read, Invalid, Whole };
inline JsonWalk walk_checked(bool ok) { return ok ? JsonWalk::Read : JsonWalk::Invalid; }

// The members of the object the reader stands at: `on_member(name)` reads each value
// (the name is valid until the next read) and returns `Read` to go on.
template <class OnMember>
JsonWalk walk_members(core::json::PullReader& r, OnMember&& on_member) {
    if (!r.begin_object()) return JsonWalk::Invalid;
    while (true) {
        auto key = r.next_key();
        if (!key) return JsonWalk::Invalid;
        if (!*key) return JsonWalk::Read;
        if (const JsonWalk w = on_member(**key); w != JsonWalk::Read) return w;
    }
}

// Reads chat chunk texts into views without building a tree of the whole chunk: the pull
// reader walks the chunk, keeps the members a view needs and checks the rest, so a text is
// accepted exactly when `parse_json` accepts it. Shapes the walk does not handle (an
// "error" member, "choices" that is not an array, a top level that is not an object) are
// parsed whole. One reader serves one stream; its storage is reused from chunk to chunk.
class ChatChunkReader {
public:
    // The view of one chunk text, or nullptr when the text is not JSON.
    const ChatChunkView* read(std::string_view text);
    // The view of the event block at the start of `bytes` when it is one "data: " line of
    // a chunk alike the last one but for a plain content text (as `read_same_shape` takes
    // it), followed by its blank line "\n\n": what `read` gives for its data, and in
    // `size` the bytes of the block and the blank line. nullptr (and nothing changed) for
    // any other bytes.
    const ChatChunkView* read_same_shape_event(std::string_view bytes, std::size_t& size);
    // As a new reader, keeping the room of its texts; false (and nothing changed) when that
    // room is more than a reader should keep.
    bool reset();

private:
    // The usual chunk (names without escapes, no "usage", "error" or "tool_calls") read by
    // the tight scanner; false when it gives up, and the walk below reads the text then.
    bool read_fast(std::string_view text);
    // A chunk that differs from the last one the scan accepted only in the text of its
    // content, which is printable ASCII without a quote or a backslash, and in that its
    // delta may hold the content alone: the last view with that content, a view of the
    // text. Stream chunks mostly differ so.
    bool read_same_shape(std::string_view text);
    // The text walked with the pull reader, or parsed whole: the rare chunks, out of line.
    [[gnu::noinline]] const ChatChunkView* read_walked(std::string_view text);
    JsonWalk walk(core::json::PullReader& r);
    JsonWalk walk_choices(core::json::PullReader& r);
    JsonWalk walk_delta(core::json::PullReader& r);

    // Every member below is emptied by `reset`.
    ChatChunkView view_;
    std::string id_, model_, content_;
    Value usage_, tool_calls_, finish_;
    ChatUsageCounts usage_counts_;
    Value whole_;  // the parsed chunk, for the shapes read whole
    // The bytes of the last accepted chunk up to its first "choices" value (inclusive),
    // when no usage came before it, and whether they gave an id and a model.
    std::string prefix_;
    bool prefix_id_ = false;
    bool prefix_model_ = false;
    // The last chunk the scan accepted whose view ends with a content string: as it came
    // when that string was its delta's only member and held no escape, else with that
    // delta made {"content":""}; where the string's text starts and ends (its closing quote).
    std::string shape_;
    std::size_t shape_head_ = 0;
    std::size_t shape_tail_ = 0;
    // `shape_` opens with "{" and holds no line feed: a block "data: " + such a chunk + the
    // blank line is one line the splitter cuts there and reads as its data unchanged.
    bool shape_event_ = false;
    // `shape_` was made with the delta holding the content alone; the chunk being read did
    // not fit such a shape.
    bool shape_made_ = false;
    bool made_shape_missed_ = false;
};

// Receives the chat stream of a stage: the parts of each chunk (as `chat_chunk` takes
// them), error objects and the end.
class ChatSink {
public:
    virtual void chunk(std::string_view id, std::string_view model, Value delta, Value finish_reason,
                       const Value* usage = nullptr) = 0;
    // A chunk whose delta is {"content": text} alone, without a finish reason or usage.
    virtual void text(std::string_view id, std::string_view model, std::string_view text) = 0;
    // A stream error: {"error":{...}}.
    virtual void error(Value body) = 0;
    // The end of the chat stream ("data: [DONE]").
    virtual void done() = 0;

protected:
    ~ChatSink() = default;
};

// A sink that writes each chunk and error as a data event and the end as "data: [DONE]".
class ChatFrameWriter final : public ChatSink {
public:
    explicit ChatFrameWriter(Frames& out) : out_(out) {}
    void chunk(std::string_view id, std::string_view model, Value delta, Value finish_reason,
               const Value* usage = nullptr) override {
        out_.push_back(write_chat_chunk(id, model, std::move(delta), std::move(finish_reason), usage));
    }
    void text(std::string_view id, std::string_view model, std::string_view text) override {
        out_.push_back(write_chat_text_chunk(id, model, text));
    }
    void error(Value body) override { out_.push_back(write_sse_event(std::nullopt, body)); }
    void done() override { out_.emplace_back(kChatStreamEnd); }

private:
    Frames& out_;
};

}  // namespace zarvex::proxy::translation
