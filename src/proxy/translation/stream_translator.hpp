#pragma once
// Streamed answers converted event by event into the client's dialect.
//
// `StreamTranslator` holds one stream's conversion: the SSE splitter and the state of each
// conversion stage. Routes through chat completions run two stages; the second reads the
// first stage's chat chunks. `TranslatingStream` pulls upstream body chunks from any source
// and hands out the converted frames.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/result.hpp"
#include "proxy/translation/protocol.hpp"
#include "proxy/translation/sse.hpp"

namespace zarvex::proxy::translation {

// --- conversion states, one per converter ---

// Anthropic events -> chat chunks.
struct AnthropicChatState {
    std::string id;
    std::string model;
    Value start_usage;                           // usage of message_start, merged into the finish chunk
    std::map<std::uint64_t, std::uint64_t> tool_calls;  // content-block index -> tool-call index
    std::uint64_t next_tool_call = 0;
    bool failed = false;                         // an error event was sent
};

// Chat chunks -> Anthropic events.
struct ChatAnthropicState {
    std::string id;
    std::string model;
    bool started = false;
    bool message_started = false;
    bool message_stopped = false;
    bool failed = false;
    std::optional<std::uint64_t> text_block;              // index of the open text block
    std::map<std::uint64_t, std::uint64_t> tool_blocks;   // chat tool-call index -> open block index
    std::uint64_t next_block = 0;
    Value stop_reason;                                    // of the last finish chunk
    bool finish_seen = false;
};

// Chat chunks -> Responses events.
struct ChatResponsesState {
    struct ToolItem {
        std::uint64_t output_index = 0;
        Value id;
        Value name;
        std::string arguments;
    };
    std::string id;
    std::string model;
    Value usage;                                   // latest usage, in Responses form
    std::map<std::uint64_t, ToolItem> tools;       // chat tool-call index -> its output item
    std::uint64_t next_output_index = 1;           // 0 is the message item
    std::string text;                              // the message text so far
    Value finish_reason;                           // the last non-null finish reason
    bool text_open = false;
    bool created = false;
    bool started = false;
    bool finished = false;  // closed, or failed with an error event
};

// Gemini streamGenerateContent -> chat chunks.
struct GeminiChatState {
    std::string id;
    std::string model;
    std::uint64_t next_tool_call = 0;
    bool started = false;
    bool finished = false;
    bool failed = false;  // an error was sent: the stream is over
};

// Gemini Interactions events -> chat chunks.
struct InteractionsChatState {
    std::string id;
    std::string model;
    std::map<std::uint64_t, std::uint64_t> tool_calls;  // step index -> tool-call index
    std::uint64_t next_tool_call = 0;
    bool started = false;
    bool finished = false;
    bool failed = false;  // an error was sent: the stream is over
};

// --- converters: one event's name and data payload to the frames it yields ---

Frames anthropic_events_to_chat(AnthropicChatState& st, std::optional<std::string_view> event, std::string_view data);
Frames chat_chunks_to_anthropic_events(ChatAnthropicState& st, std::string_view data);
Frames chat_chunks_to_responses_events(ChatResponsesState& st, std::string_view data);
Frames finish_responses_events(ChatResponsesState& st);
Frames gemini_chunks_to_chat(GeminiChatState& st, std::string_view data);
Frames interactions_events_to_chat(InteractionsChatState& st, std::optional<std::string_view> event, std::string_view data);

// --- the per-stream translator ---

class StreamTranslator {
public:
    explicit StreamTranslator(ProtocolRoute route, std::size_t max_pending = kMaxPendingSseBytes);

    const ProtocolRoute& route() const { return route_; }

    // The frames of every event block that `bytes` complete; fails when an unfinished event
    // grows beyond the pending bound.
    core::Result<Frames> feed(std::string_view bytes);
    // As `feed`, appending to `out`; the frames of blocks completed before a failure stay.
    core::Result<void> feed_into(std::string_view bytes, Frames& out);
    // End of the upstream body: the bytes after the last blank line, read as one last block.
    Frames finish();
    // The frames of one event block (without its separator).
    Frames translate_event(std::string_view block);

private:
    using First = std::variant<std::monostate, AnthropicChatState, GeminiChatState, InteractionsChatState,
                               ChatAnthropicState, ChatResponsesState>;
    using Second = std::variant<std::monostate, ChatAnthropicState, ChatResponsesState>;

    void run_first(const SseBlock& block, Frames& out);
    void run_second(Frames first, Frames& out);

    ProtocolRoute route_;
    SseSplitter splitter_;
    bool converts_ = false;
    First first_;
    Second second_;
    SseBlock scratch_;
};

// Free forms of the translator's operations.
core::Result<Frames> feed_sse_bytes(StreamTranslator& t, std::string_view bytes);
Frames translate_sse_event(StreamTranslator& t, std::string_view block);

// --- the translating response body ---

struct StreamEnd {};
struct StreamPending {};
// One poll of a body: a chunk of bytes, an error, the end, or nothing ready yet.
using BodyPoll = std::variant<std::string, core::CoreError, StreamEnd, StreamPending>;
// The upstream body: called again after a pending result once the body is ready.
using ChunkSource = std::function<BodyPoll()>;

class TranslatingStream {
public:
    TranslatingStream(ChunkSource upstream, ProtocolRoute route, std::size_t max_pending = kMaxPendingSseBytes);

    // The next converted frame, an upstream error (the stream goes on after it), the end,
    // or pending when the upstream has nothing ready. A pending bound overflow is an error
    // after which the stream ends.
    BodyPoll poll();
    bool done() const { return done_; }

private:
    StreamTranslator translator_;
    std::deque<Frame> queue_;
    ChunkSource upstream_;
    std::optional<core::CoreError> failure_;
    bool done_ = false;
};

BodyPoll poll_translated_stream(TranslatingStream& s);

}  // namespace zarvex::proxy::translation
