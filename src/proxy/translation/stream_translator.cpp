#include "proxy/translation/stream_translator.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "net/async/worker_local.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/translation/answer_fields.hpp"
#include "proxy/translation/json_body.hpp"

namespace zarvex::proxy::translation {
namespace {

using net::http::StreamItem;

constexpr std::size_t kFirstQueueRoom = 32;

void pass_through(std::string_view text, Frames& out) {
    Frame f;
    f.reserve(text.size() + 2);
    f.append(text);
    f.append("\n\n");
    out.push_back(std::move(f));
}

// --- the stages, by state type ---

void first_stage(AnthropicChatState& st, const SseBlock& b, ChatSink& out) {
    anthropic_events_to_chat(st, b.event, b.data, out);
}
void first_stage(GeminiChatState& st, const SseBlock& b, ChatSink& out) { gemini_chunks_to_chat(st, b.data, out); }
void first_stage(InteractionsChatState& st, const SseBlock& b, ChatSink& out) {
    interactions_events_to_chat(st, b.event, b.data, out);
}

void chat_stage(ChatAnthropicState& st, const ChatChunkView* chunk, Frames& out) {
    chat_chunk_to_anthropic_events(st, chunk, out);
}
void chat_stage(ChatResponsesState& st, const ChatChunkView* chunk, Frames& out) {
    chat_chunk_to_responses_events(st, chunk, out);
}

// The second stage of a chain as the first stage's sink: it reads the parts of each chunk
// as the chunk would carry them, without building the chunk.
template <class Second>
class ChainSink final : public ChatSink {
public:
    ChainSink(Second& st, Frames& out) : st_(st), out_(out) {}
    void chunk(std::string_view id, std::string_view model, Value delta, Value finish_reason,
               const Value* usage) override {
        Value usage_value;
        if (usage) usage_value = detail::chat_chunk_usage(*usage);
        ChatChunkView view;
        view.id = id;
        view.model = model;
        view.usage = usage ? &usage_value : nullptr;
        view_chat_delta(delta, view);
        view.finish = &finish_reason;
        chat_stage(st_, &view, out_);
    }
    void text(std::string_view id, std::string_view model, std::string_view text) override {
        ChatChunkView view;
        view.id = id;
        view.model = model;
        view.content = text;
        chat_stage(st_, &view, out_);
    }
    void error(Value body) override {
        const ChatChunkView view = view_chat_chunk(body);
        chat_stage(st_, &view, out_);
    }
    void done() override { chat_stage(st_, nullptr, out_); }

private:
    Second& st_;
    Frames& out_;
};

// Provider events to chat chunk frames.
template <class First>
class ToChat final : public StreamConversion {
public:
    void event(const SseBlock& block, Frames& out) override {
        ChatFrameWriter sink(out);
        first_stage(st_, block, sink);
    }

private:
    First st_;
};

// The conversions of ended streams that a thread keeps for its next streams of the same
// kind, so a stream's conversion is not made and destroyed with it, nor its texts' room.
template <class Conversion, std::size_t Keep = 16>
class SpareConversions {
public:
    static std::unique_ptr<StreamConversion> take() {
        auto& spare = net::worker_local<SpareConversions>();
        if (spare.count_ > 0) return std::unique_ptr<StreamConversion>(spare.kept_[--spare.count_]);
        return std::make_unique<Conversion>();
    }
    // Keeps `c` (already emptied); false when there is no room, or the thread is ending.
    static bool give(Conversion* c) {
        auto& spare = net::worker_local<SpareConversions>();
        if (spare.closed_ || spare.count_ == Keep) return false;
        spare.kept_[spare.count_++] = c;
        return true;
    }

    ~SpareConversions() {
        closed_ = true;
        for (std::size_t i = 0; i < count_; ++i) delete kept_[i];
        count_ = 0;
    }

private:
    std::array<Conversion*, Keep> kept_{};
    std::size_t count_ = 0;
    bool closed_ = false;
};

// Chat chunks to the client's events.
template <class Second>
class FromChat final : public StreamConversion {
public:
    void event(const SseBlock& block, Frames& out) override {
        texts_in_place_ = false;
        if (block.data == "[DONE]") {
            chat_stage(st_, nullptr, out);
            return;
        }
        if (const ChatChunkView* view = reader_.read(block.data)) chat_stage(st_, view, out);
    }
    std::size_t event_in_place(std::string_view bytes, Frames& out) override {
        std::size_t size = 0;
        const ChatChunkView* view = reader_.read_same_shape_event(bytes, size);
        if (!view) return 0;
        // The usual chunk, a text in the open block, is written without the general turn;
        // the chunks after one so written differ from it only in their text, so they are
        // written so without its checks while nothing else reaches the state.
        if constexpr (std::is_same_v<Second, ChatAnthropicState>) {
            if (texts_in_place_) {
                chat_text_to_anthropic_delta(st_, *view->content, out);
                return size;
            }
            if (chat_text_to_anthropic_event(st_, *view, out)) {
                texts_in_place_ = true;
                return size;
            }
        }
        chat_stage(st_, view, out);
        return size;
    }
    bool reads_in_place() const override { return true; }
    KeptUsageEvents* keep_usage_events() override {
        if constexpr (std::is_same_v<Second, ChatAnthropicState>) {
            st_.keep_usage_events = true;
            return &st_.usage_events;
        } else {
            return nullptr;
        }
    }

    void release() override {
        texts_in_place_ = false;
        if (reader_.reset()) {
            st_.reset();
            if (SpareConversions<FromChat>::give(this)) return;
        }
        delete this;
    }

private:
    Second st_;
    ChatChunkReader reader_;
    // The last block was taken in place and written as a text alone, and the state and the
    // reader's view have not changed since but for its text.
    bool texts_in_place_ = false;
};

// Provider events through chat chunks to the client's events; each stage on its own state.
template <class First, class Second>
class Chain final : public StreamConversion {
public:
    void event(const SseBlock& block, Frames& out) override {
        ChainSink<Second> sink(second_, out);
        first_stage(first_, block, sink);
    }

private:
    First first_;
    Second second_;
};

}  // namespace

std::unique_ptr<StreamConversion> chat_to_anthropic_stream() { return SpareConversions<FromChat<ChatAnthropicState>>::take(); }
std::unique_ptr<StreamConversion> anthropic_to_chat_stream() { return std::make_unique<ToChat<AnthropicChatState>>(); }
std::unique_ptr<StreamConversion> chat_to_responses_stream() { return SpareConversions<FromChat<ChatResponsesState>>::take(); }
std::unique_ptr<StreamConversion> anthropic_to_responses_stream() {
    return std::make_unique<Chain<AnthropicChatState, ChatResponsesState>>();
}
std::unique_ptr<StreamConversion> gemini_to_chat_stream() { return std::make_unique<ToChat<GeminiChatState>>(); }
std::unique_ptr<StreamConversion> gemini_to_anthropic_stream() {
    return std::make_unique<Chain<GeminiChatState, ChatAnthropicState>>();
}
std::unique_ptr<StreamConversion> gemini_to_responses_stream() {
    return std::make_unique<Chain<GeminiChatState, ChatResponsesState>>();
}
std::unique_ptr<StreamConversion> interactions_to_chat_stream() { return std::make_unique<ToChat<InteractionsChatState>>(); }
std::unique_ptr<StreamConversion> interactions_to_anthropic_stream() {
    return std::make_unique<Chain<InteractionsChatState, ChatAnthropicState>>();
}
std::unique_ptr<StreamConversion> interactions_to_responses_stream() {
    return std::make_unique<Chain<InteractionsChatState, ChatResponsesState>>();
}

namespace {

// A value as a new state has it, left as it is when it holds nothing.
void clear_value(Value& v) {
    if (!v.is_null()) v = Value();
}

// The room a state keeps for a message text.
constexpr std::size_t kKeptTextRoom = 4096;

}  // namespace

void ChatAnthropicState::reset() {
    id.clear();
    model.clear();
    started = false;
    message_started = false;
    message_stopped = false;
    failed = false;
    text_block.reset();
    tool_blocks.clear();
    next_block = 0;
    stop_reason.reset();
    finish_seen = false;
    keep_usage_events = false;
    usage_events.clear();
    usage_events.counts_as_text = false;
    if (usage_events.text.capacity() > kKeptTextRoom) std::string().swap(usage_events.text);
}

void ChatResponsesState::reset() {
    id.clear();
    model.clear();
    clear_value(usage);
    tools.clear();
    next_output_index = 1;
    if (text.capacity() > kKeptTextRoom) {
        std::string().swap(text);
    } else {
        text.clear();
    }
    clear_value(finish_reason);
    text_open = false;
    created = false;
    started = false;
    finished = false;
}

StreamTranslator::StreamTranslator(ProtocolRoute route, std::size_t max_pending)
    : splitter_(max_pending) {
    if (const TranslatorRow* row = find_translator(route.client, route.upstream)) conversion_.reset(row->make_stream().release());
}

void StreamTranslator::translate_event_into(std::string_view block, Frames& out) {
    translate_block(block, false, false, out);
}

void StreamTranslator::translate_block(std::string_view block, bool known_valid, bool one_line, Frames& out) {
    std::string_view text = block;
    if (!known_valid && !sse_text_is_valid(block)) {
        decoded_ = decode_sse_text(block);
        text = decoded_;
    }
    read_sse_block(text, scratch_, one_line);
    if (scratch_.data.empty() || !conversion_) {
        // Without a data payload the block reports nothing, whatever its other lines hold.
        pass_through(text, out);
        return;
    }
    conversion_->event(scratch_, out);
}

Frames StreamTranslator::translate_event(std::string_view block) {
    Frames out;
    translate_event_into(block, out);
    return out;
}

core::Result<void> StreamTranslator::feed_into(std::string_view bytes, Frames& out) {
    // Blocks end at line feeds, so each block of held bytes that are valid UTF-8 as a whole
    // is valid too: the bytes are checked once, and each block only when the held bytes are
    // not known valid (an invalid byte, or a character cut off at the end).
    if (splitter_.pending_size() != 0 || !conversion_ || !conversion_->reads_in_place()) {
        const bool valid = (splitter_.pending_size() == 0 || pending_valid_) && sse_text_is_valid(bytes);
        pending_valid_ = valid;
        return splitter_.feed(
            bytes, [&](std::string_view block, bool one_line) { translate_block(block, valid, one_line, out); });
    }
    // Nothing held: the conversion takes the blocks it reads in place (their bytes are the
    // ASCII of a chunk seen before and a plain text, valid as they are), each block it
    // leaves to the search is checked on its own, and so are the bytes kept after them.
    auto r = splitter_.feed(
        bytes, [&](std::string_view block, bool one_line) { translate_block(block, false, one_line, out); },
        [&](std::string_view rest) { return conversion_->event_in_place(rest, out); });
    pending_valid_ = sse_text_is_valid(bytes.substr(bytes.size() - splitter_.pending_size()));
    return r;
}

core::Result<Frames> StreamTranslator::feed(std::string_view bytes) {
    Frames out;
    auto r = feed_into(bytes, out);
    if (!r) return std::move(r).error();
    return out;
}

Frames StreamTranslator::finish() {
    std::string rest = splitter_.take_pending();
    if (rest.empty()) return {};
    return translate_event(rest);
}

namespace {

// A Data item made in the returned object: the frame is moved once on its way out.
std::optional<StreamItem> data_item(std::string& frame) {
    std::optional<StreamItem> item(std::in_place);
    item->kind = StreamItem::Kind::Data;
    item->bytes = std::move(frame);
    return item;
}

}  // namespace

TranslatingStream::TranslatingStream(std::unique_ptr<net::http::BodyStream> upstream, ProtocolRoute route,
                                     std::size_t max_pending)
    : translator_(route, max_pending), upstream_(std::move(upstream)) {}

std::optional<StreamItem> TranslatingStream::ready_item() {
    if (joined_ready_) {
        joined_ready_ = false;
        return data_item(joined_);
    }
    if (failure_) {
        std::string what = std::move(*failure_);
        failure_.reset();
        return StreamItem::error(std::move(what));
    }
    if (done_) return StreamItem::end();
    return std::nullopt;
}

void TranslatingStream::join_frames() {
    if (queue_.empty()) return;
    if (queue_.size() == 1) {
        joined_ = std::move(queue_[0]);
    } else {
        // Written into a buffer of their whole size, each frame's bytes copied once.
        std::size_t size = 0;
        for (const Frame& f : queue_) size += f.size();
        joined_.clear();
        joined_.reserve(size);
        for (const Frame& f : queue_) joined_.append(f);
    }
    queue_.clear();
    joined_ready_ = true;
}

void TranslatingStream::convert(StreamItem item) {
    // Called with the last piece's bytes handed out: the list is empty, its room kept,
    // made at first for the frames of a short answer read at once.
    if (queue_.capacity() == 0) queue_.reserve(kFirstQueueRoom);
    if (item.kind == StreamItem::Kind::End) {
        done_ = true;
        queue_ = translator_.finish();
    } else {
        auto fed = translator_.feed_into(item.bytes, queue_);
        if (!fed) {
            // The frames converted so far go out first, then the error ends the stream.
            failure_.emplace(fed.error().display());
            done_ = true;
        }
    }
    join_frames();
}

std::optional<StreamItem> TranslatingStream::try_next() {
    // The usual turn, the frames of a converted piece, made here in the item returned; the
    // rest out of line, so this turn saves no registers for it.
    if (joined_ready_) {
        joined_ready_ = false;
        return data_item(joined_);
    }
    return read_on();
}

std::optional<StreamItem> TranslatingStream::read_on() {
    while (true) {
        if (joined_ready_) {
            joined_ready_ = false;
            return data_item(joined_);
        }
        if (failure_ || done_) return ready_item();
        // What the upstream has without waiting, mostly its end once its last piece was
        // read: the stream's last frames and its end then go out with the frames before.
        auto item = upstream_->try_next();
        if (!item) return std::nullopt;
        if (item->kind == StreamItem::Kind::Error) return item;  // the stream goes on after it
        convert(std::move(*item));
    }
}

boost::asio::awaitable<StreamItem> TranslatingStream::next() {
    while (true) {
        if (auto ready = try_next()) co_return std::move(*ready);
        StreamItem item = co_await upstream_->next();
        if (item.kind == StreamItem::Kind::Error) co_return std::move(item);  // the stream goes on after it
        convert(std::move(item));
    }
}

}  // namespace zarvex::proxy::translation
