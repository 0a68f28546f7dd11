#pragma once
// Chat completion chunks: the pivot of every stream conversion. Stages that read a
// provider's events hand each chunk's parts to a `ChatSink`; the sink either writes them
// as a frame or gives them to the stage that turns chat chunks into the client's dialect,
// so a two-stage conversion never writes and re-reads the chunk text.

#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/translation/sse.hpp"

namespace zarvex::proxy::translation {

// A chat.completion.chunk data event: one choice (`delta`, `finish_reason`, index 0),
// created 0, the id and model, and `usage` when given. `usage` is read as Anthropic-style
// (input_tokens/output_tokens, cache counters) or chat-style (prompt_tokens/...) counts.
Frame write_chat_chunk(std::string_view id, std::string_view model, Value delta, Value finish_reason,
                       const Value* usage = nullptr);

// The members of a chat chunk that the chat readers use, as pointers into a chunk value
// (or into the parts a first stage hands on); absent members are nullptr.
struct ChatChunkView {
    const Value* error_chunk = nullptr;  // the whole chunk, when its "error" is an object
    const Value* id = nullptr;
    const Value* model = nullptr;
    const Value* usage = nullptr;
    const Value* delta = nullptr;   // of the first choice
    const Value* finish = nullptr;  // "finish_reason" of the first choice
};
// The view of a parsed chunk: "choices" read as the pointer "/choices/0" reads it.
ChatChunkView view_chat_chunk(const Value& chunk);

// Receives the chat stream of a stage: the parts of each chunk (as `chat_chunk` takes
// them), error objects and the end.
class ChatSink {
public:
    virtual void chunk(std::string_view id, std::string_view model, Value delta, Value finish_reason,
                       const Value* usage = nullptr) = 0;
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
    void error(Value body) override { out_.push_back(write_sse_event(std::nullopt, body)); }
    void done() override { out_.emplace_back(kChatStreamEnd); }

private:
    Frames& out_;
};

}  // namespace zarvex::proxy::translation
