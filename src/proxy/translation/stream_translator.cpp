#include "proxy/translation/stream_translator.hpp"

#include <utility>

namespace zarvex::proxy::translation {
namespace {

Frame pass_through(std::string_view text) {
    Frame f;
    f.reserve(text.size() + 2);
    f.append(text);
    f.append("\n\n");
    return f;
}

void append_all(Frames& out, Frames&& more) {
    if (out.empty()) {
        out = std::move(more);
        return;
    }
    for (auto& f : more) out.push_back(std::move(f));
}

}  // namespace

StreamTranslator::StreamTranslator(ProtocolRoute route, std::size_t max_pending)
    : route_(route), splitter_(max_pending) {
    const TranslatorRow* row = find_translator(route.client, route.upstream);
    if (!row) return;
    converts_ = true;
    switch (row->kind) {
        case 0: first_.emplace<ChatAnthropicState>(); break;
        case 1: first_.emplace<AnthropicChatState>(); break;
        case 2: first_.emplace<ChatResponsesState>(); break;
        case 3: first_.emplace<AnthropicChatState>(); second_.emplace<ChatResponsesState>(); break;
        case 4: first_.emplace<GeminiChatState>(); break;
        case 5: first_.emplace<GeminiChatState>(); second_.emplace<ChatAnthropicState>(); break;
        case 6: first_.emplace<GeminiChatState>(); second_.emplace<ChatResponsesState>(); break;
        case 7: first_.emplace<InteractionsChatState>(); break;
        case 8: first_.emplace<InteractionsChatState>(); second_.emplace<ChatAnthropicState>(); break;
        case 9: first_.emplace<InteractionsChatState>(); second_.emplace<ChatResponsesState>(); break;
        default: converts_ = false; break;
    }
}

void StreamTranslator::run_first(const SseBlock& block, Frames& out) {
    Frames frames = std::visit(
        [&](auto& st) -> Frames {
            using S = std::decay_t<decltype(st)>;
            if constexpr (std::is_same_v<S, AnthropicChatState>) {
                return anthropic_events_to_chat(st, block.event, block.data);
            } else if constexpr (std::is_same_v<S, GeminiChatState>) {
                return gemini_chunks_to_chat(st, block.data);
            } else if constexpr (std::is_same_v<S, InteractionsChatState>) {
                return interactions_events_to_chat(st, block.event, block.data);
            } else if constexpr (std::is_same_v<S, ChatAnthropicState>) {
                return chat_chunks_to_anthropic_events(st, block.data);
            } else if constexpr (std::is_same_v<S, ChatResponsesState>) {
                return chat_chunks_to_responses_events(st, block.data);
            } else {
                return {};
            }
        },
        first_);
    if (std::holds_alternative<std::monostate>(second_)) {
        append_all(out, std::move(frames));
    } else {
        run_second(std::move(frames), out);
    }
}

void StreamTranslator::run_second(Frames first, Frames& out) {
    SseBlock block;
    for (const Frame& frame : first) {
        read_sse_block(frame, block);
        Frames frames = std::visit(
            [&](auto& st) -> Frames {
                using S = std::decay_t<decltype(st)>;
                if constexpr (std::is_same_v<S, ChatAnthropicState>) {
                    return chat_chunks_to_anthropic_events(st, block.data);
                } else if constexpr (std::is_same_v<S, ChatResponsesState>) {
                    return chat_chunks_to_responses_events(st, block.data);
                } else {
                    return {};
                }
            },
            second_);
        append_all(out, std::move(frames));
    }
}

Frames StreamTranslator::translate_event(std::string_view block) {
    Frames out;
    std::string decoded;
    std::string_view text = block;
    if (!sse_text_is_valid(block)) {
        decoded = decode_sse_text(block);
        text = decoded;
    }
    read_sse_block(text, scratch_);
    if (scratch_.data.empty() || !converts_) {
        out.push_back(pass_through(text));
        return out;
    }
    run_first(scratch_, out);
    return out;
}

core::Result<void> StreamTranslator::feed_into(std::string_view bytes, Frames& out) {
    return splitter_.feed(bytes, [&](std::string_view block) { append_all(out, translate_event(block)); });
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

core::Result<Frames> feed_sse_bytes(StreamTranslator& t, std::string_view bytes) { return t.feed(bytes); }

Frames translate_sse_event(StreamTranslator& t, std::string_view block) { return t.translate_event(block); }

TranslatingStream::TranslatingStream(ChunkSource upstream, ProtocolRoute route, std::size_t max_pending)
    : translator_(route, max_pending), upstream_(std::move(upstream)) {}

BodyPoll TranslatingStream::poll() {
    while (true) {
        if (!queue_.empty()) {
            Frame f = std::move(queue_.front());
            queue_.pop_front();
            return f;
        }
        if (failure_) {
            core::CoreError e = std::move(*failure_);
            failure_.reset();
            return e;
        }
        if (done_) return StreamEnd{};
        BodyPoll item = upstream_();
        if (auto* bytes = std::get_if<std::string>(&item)) {
            Frames frames;
            auto r = translator_.feed_into(*bytes, frames);
            for (auto& f : frames) queue_.push_back(std::move(f));
            if (!r) {
                // The frames converted so far go out first, then the error ends the stream.
                failure_.emplace(std::move(r).error());
                done_ = true;
            }
        } else if (std::holds_alternative<StreamEnd>(item)) {
            done_ = true;
            for (auto& f : translator_.finish()) queue_.push_back(std::move(f));
        } else {
            return item;  // an upstream error (the stream goes on) or pending
        }
    }
}

BodyPoll poll_translated_stream(TranslatingStream& s) { return s.poll(); }

}  // namespace zarvex::proxy::translation
