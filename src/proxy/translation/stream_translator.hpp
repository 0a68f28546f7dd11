#pragma once
// Streamed answers converted event by event into the client's dialect.
//
// `StreamTranslator` holds one stream's conversion: the SSE splitter and the conversion
// made by the route's table row (`TranslatorRow::make_stream`). A row through chat
// completions runs two stages, each on a state of its own: the first reads the provider's
// events and hands the parts of each chat chunk straight to the second (`ChatSink`), so no
// chunk is written and read again in between. `TranslatingStream`
// is the client's response body: it awaits the upstream body's chunks and hands out the
// converted frames.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/result.hpp"
#include "net/http/response.hpp"
#include "proxy/translation/chat_chunk.hpp"
#include "proxy/translation/protocol.hpp"
#include "proxy/translation/sse.hpp"

namespace zarvex::net {
class HttpResponse;
}

namespace zarvex::proxy::translation {

// The frames of a stream that may report usage, kept for a reader of its usage, who may
// empty them at any time. A frame whose usage was written from plain counts
// ({"input_tokens":N,"output_tokens":M}, nothing else) is kept as those counts, the
// largest of each, and its size; any other such frame as its text.
struct KeptUsageEvents {
    std::string text;                 // the frames kept as text
    std::uint64_t input_tokens = 0;   // the largest "input_tokens" of the counted frames
    std::uint64_t output_tokens = 0;  // the largest "output_tokens" of the counted frames
    std::size_t counted_bytes = 0;    // the size of the counted frames
    // Every frame kept as text, the counted ones too (so tests can read both ways).
    bool counts_as_text = false;

    // The bytes of the frames kept since the last `clear`.
    std::size_t size() const { return text.size() + counted_bytes; }
    void clear() {
        text.clear();
        input_tokens = 0;
        output_tokens = 0;
        counted_bytes = 0;
    }
};

}  // namespace zarvex::proxy::translation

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
    std::string delta_text;                      // the text of the delta being read
};

// Chat chunks -> Anthropic events.
struct ChatAnthropicState {
    // As a new state, keeping the room of its texts (every member below is reset).
    void reset();

    std::string id;
    std::string model;
    bool started = false;
    bool message_started = false;
    bool message_stopped = false;
    bool failed = false;
    std::optional<std::uint64_t> text_block;              // index of the open text block
    std::map<std::uint64_t, std::uint64_t> tool_blocks;   // chat tool-call index -> open block index
    std::uint64_t next_block = 0;
    std::optional<std::string_view> stop_reason;          // of the last finish chunk; none: null
    bool finish_seen = false;
    // With `keep_usage_events`, message_start and message_delta, the only events written
    // that report usage, are also kept in `usage_events` as they are written, those
    // written from a chunk's usage (the others give every count zero).
    bool keep_usage_events = false;
    KeptUsageEvents usage_events;
};

// Chat chunks -> Responses events.
struct ChatResponsesState {
    struct ToolItem {
        std::uint64_t output_index = 0;
        Value id;
        Value name;
        std::string arguments;
    };
    // As a new state, keeping the room of its texts (every member below is reset).
    void reset();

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

// --- converters ---

// Provider events to chat chunks: one event's name and data payload; the chunks go to `out`.
void anthropic_events_to_chat(AnthropicChatState& st, std::optional<std::string_view> event, std::string_view data,
                              ChatSink& out);
void gemini_chunks_to_chat(GeminiChatState& st, std::string_view data, ChatSink& out);
void interactions_events_to_chat(InteractionsChatState& st, std::optional<std::string_view> event, std::string_view data,
                                 ChatSink& out);

// Chat chunks to the client's events: one chunk, or nullptr for the end of the chat stream.
void chat_chunk_to_anthropic_events(ChatAnthropicState& st, const ChatChunkView* chunk, Frames& out);
// The same for a chunk that is a plain content text alone (`content_plain`; no finish
// reason, usage, tool calls or error) once the stream's text block is open, as most chunks
// of an answer are: its one content_block_delta. False, and nothing written, otherwise.
bool chat_text_to_anthropic_event(ChatAnthropicState& st, const ChatChunkView& chunk, Frames& out);
// The frame `chat_text_to_anthropic_event` writes for a plain `text`, once it has taken a
// chunk that differs from this one only in that text, the stream unchanged since: no check.
void chat_text_to_anthropic_delta(const ChatAnthropicState& st, std::string_view text, Frames& out);
void chat_chunk_to_responses_events(ChatResponsesState& st, const ChatChunkView* chunk, Frames& out);
void finish_responses_events(ChatResponsesState& st, Frames& out);

// --- the conversion of one stream, made by a table row ---

class StreamConversion {
public:
    virtual ~StreamConversion() = default;
    // The frames of one event block that carries a data payload.
    virtual void event(const SseBlock& block, Frames& out) = 0;
    // The frames of the event block at the start of `bytes` when the conversion reads it
    // in place, as `event` would read it once cut (a block of the shape it has just seen):
    // the size of the block with the blank line after it; 0, and nothing done, otherwise.
    virtual std::size_t event_in_place(std::string_view bytes, Frames& out) {
        (void)bytes;
        (void)out;
        return 0;
    }
    // Whether `event_in_place` ever takes a block (else the translator does not offer any).
    virtual bool reads_in_place() const { return false; }
    // From now on, also keeps every frame it writes that may report usage (the others
    // report none) in what is returned, which lives as long as the conversion and which
    // the caller may empty; null, and nothing kept, when the conversion cannot tell them.
    virtual KeptUsageEvents* keep_usage_events() { return nullptr; }
    // The stream is done with it: deleted, or kept by the calling thread, emptied, for the
    // next stream of its kind (which then converts as with a new one).
    virtual void release() { delete this; }

    // How the translator lets go of its conversion.
    struct Release {
        void operator()(StreamConversion* c) const { c->release(); }
    };
};

// The stream conversions of the table rows: one stage, or two meeting at chat chunks.
std::unique_ptr<StreamConversion> chat_to_anthropic_stream();
std::unique_ptr<StreamConversion> anthropic_to_chat_stream();
std::unique_ptr<StreamConversion> chat_to_responses_stream();
std::unique_ptr<StreamConversion> anthropic_to_responses_stream();
std::unique_ptr<StreamConversion> gemini_to_chat_stream();
std::unique_ptr<StreamConversion> gemini_to_anthropic_stream();
std::unique_ptr<StreamConversion> gemini_to_responses_stream();
std::unique_ptr<StreamConversion> interactions_to_chat_stream();
std::unique_ptr<StreamConversion> interactions_to_anthropic_stream();
std::unique_ptr<StreamConversion> interactions_to_responses_stream();

// --- the per-stream translator ---

class StreamTranslator {
public:
    explicit StreamTranslator(ProtocolRoute route, std::size_t max_pending = kMaxPendingSseBytes);

    // The frames of every event block that `bytes` complete; fails when an unfinished event
    // grows beyond the pending bound.
    core::Result<Frames> feed(std::string_view bytes);
    // As `feed`, appending to `out`; the frames of blocks completed before a failure stay.
    core::Result<void> feed_into(std::string_view bytes, Frames& out);
    // End of the upstream body: the bytes after the last blank line, read as one last block.
    Frames finish();
    // The frames of one event block (without its separator).
    Frames translate_event(std::string_view block);
    void translate_event_into(std::string_view block, Frames& out);
    // From now on, the frames that may report usage (a stream's usage as a reader of every
    // frame's "usage" members finds it) are also kept in what is returned, which the
    // caller may empty at any time (it lives as long as the translator); null when the
    // conversion cannot tell those frames.
    KeptUsageEvents* keep_usage_events() { return conversion_ ? conversion_->keep_usage_events() : nullptr; }

private:
    // `known_valid`: the block is valid UTF-8, as the bytes it was cut from were;
    // `one_line`: it holds no line feed (the repair of invalid bytes adds none).
    void translate_block(std::string_view block, bool known_valid, bool one_line, Frames& out);

    SseSplitter splitter_;
    std::unique_ptr<StreamConversion, StreamConversion::Release> conversion_;  // null: blocks pass through
    SseBlock scratch_;
    std::string decoded_;
    bool pending_valid_ = false;  // the held bytes are valid UTF-8 as a whole
};

// --- the translating response body ---

// A body stream over the upstream's body stream: each upstream chunk is split and
// converted, and its frames go out as one item, their bytes joined in order (none when
// it completes no event). An upstream error item is
// handed on unchanged after the frames queued before it; asked again, the stream reads
// the upstream on. At the upstream's end the bytes left after the last blank line are
// converted as one last block. An event that grows beyond the pending bound ends the
// stream with an error item after the frames converted before it.
class TranslatingStream final : public net::http::BodyStream {
public:
    TranslatingStream(std::unique_ptr<net::http::BodyStream> upstream, ProtocolRoute route,
                      std::size_t max_pending = kMaxPendingSseBytes);

    boost::asio::awaitable<net::http::StreamItem> next() override;
    // The frames already converted (the server writes them together with the item before),
    // then a pending failure or the end; once they are gone, what the upstream has without
    // waiting is converted; nothing while the upstream must be read.
    std::optional<net::http::StreamItem> try_next() override;
    // True once the upstream body has ended (or failed for good).
    bool done() const { return done_; }
    // See `StreamTranslator::keep_usage_events`; what is kept lives as long as the stream.
    KeptUsageEvents* keep_usage_events() { return translator_.keep_usage_events(); }

private:
    // The frames converted last, then a pending failure or the end; nothing once the
    // upstream must be read.
    std::optional<net::http::StreamItem> ready_item();
    // One upstream piece or its end, converted and joined.
    void convert(net::http::StreamItem item);
    // The frames of `queue_` into `joined_` (the one frame moved), the queue emptied.
    void join_frames();
    // `try_next` once the queue is handed out: what the upstream has without waiting.
    [[gnu::noinline]] std::optional<net::http::StreamItem> read_on();

    StreamTranslator translator_;
    std::unique_ptr<net::http::BodyStream> upstream_;
    Frames queue_;         // the frames of the piece being converted
    std::string joined_;   // their bytes, handed out as one item
    bool joined_ready_ = false;
    std::optional<std::string> failure_;
    bool done_ = false;
};

}  // namespace zarvex::proxy::translation
