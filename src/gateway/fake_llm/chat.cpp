// POST /v1/chat/completions for the built-in model: the fixed reply as one chat completion,
// or as 22 event-stream frames (role, one chunk per word, the stop chunk, "[DONE]").

#include "gateway/fake_llm/fake_llm.hpp"
#include "proxy/translation/sse.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

// Answers a chat request with the fixed reply, either as one JSON object or as a list of finished
// event frames. Id and creation time are taken once, before the two shapes part, so every chunk of
// a stream repeats the same pair. The request body only decides the prompt count and which shape
// is sent. The stream is built completely in memory before it is handed to the response helper.
constexpr std::uint64_t kReplyWords = FAKE_REPLY_WORDS.size();

// Wraps one delta in a full chunk with a single choice at index 0. No event name is passed, so
// clients tell the chunks apart by their content alone.
std::string chunk_frame(const std::string& id, std::uint64_t created, Value delta, Value finish_reason) {
    Value choice = Value::object();
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = std::move(finish_reason);
    choice["index"] = std::uint64_t{0};
    Value chunk = Value::object();
    chunk["choices"] = Value::array();
    chunk["choices"].push_back(std::move(choice));
    chunk["created"] = created;
    chunk["id"] = id;
    chunk["model"] = std::string(kFakeModelName);
    chunk["object"] = "chat.completion.chunk";
    return proxy::translation::write_sse_event(std::nullopt, chunk);
}

}  // namespace

Response fake_chat_completion(const Value& body, const FakeContext& ctx) {
    const std::uint64_t prompt = count_prompt_words(body);
    // Reads the clock for the id, then a second time for the creation time, so a stepping test
    // clock must supply two values here.
    const std::string id = make_fake_id("chatcmpl-fake", ctx);
    const std::uint64_t created = fake_creation_time(ctx);

    if (!wants_stream(body)) {
        Value message = Value::object();
        message["content"] = std::string(FAKE_REPLY_TEXT);
        message["role"] = "assistant";
        Value choice = Value::object();
        choice["finish_reason"] = "stop";
        choice["index"] = std::uint64_t{0};
        choice["message"] = std::move(message);
        Value usage = Value::object();
        usage["completion_tokens"] = kReplyWords;
        usage["prompt_tokens"] = prompt;
        // A prompt of 5 words gives 5 + 19 = 24.
        usage["total_tokens"] = prompt + kReplyWords;
        Value answer = Value::object();
        answer["choices"] = Value::array();
        answer["choices"].push_back(std::move(choice));
        answer["created"] = created;
        answer["id"] = id;
        answer["model"] = std::string(kFakeModelName);
        answer["object"] = "chat.completion";
        answer["usage"] = std::move(usage);
        return fake_json_response(answer);
    }

    std::vector<std::string> frames;
    frames.reserve(kReplyWords + 3);
    Value role = Value::object();
    role["role"] = "assistant";
    // The null finish reason is still written as a member; only the stop chunk replaces it with a
    // string.
    frames.push_back(chunk_frame(id, created, std::move(role), nullptr));
    for (std::string_view word : FAKE_REPLY_WORDS) {
        Value delta = Value::object();
        std::string text(word);
        // The words hold no separators, so each one gets a space, the last included: the joined
        // deltas are the reply text plus one trailing space.
        text.push_back(' ');
        delta["content"] = std::move(text);
        frames.push_back(chunk_frame(id, created, std::move(delta), nullptr));
    }
    frames.push_back(chunk_frame(id, created, Value::object(), "stop"));
    frames.emplace_back(proxy::translation::kChatStreamEnd);
    return fake_sse_response(std::move(frames));
}

}  // namespace zarvex::gateway::fake_llm
