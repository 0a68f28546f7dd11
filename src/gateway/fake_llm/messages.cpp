// POST /v1/messages for the built-in model: one assistant message with the fixed reply, or
// the Anthropic event stream of 24 frames (message start, one text block streamed word by
// word, message delta, message stop).

#include "gateway/fake_llm/fake_llm.hpp"
#include "proxy/translation/sse.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

// Answers a messages request with the fixed reply, whole or as named events. The stream spreads
// the contents of the whole message over its frames: the opening event carries the id and input
// count, the deltas carry the text, and the closing events carry the stop reason and output count.
// Frames are appended in protocol order, so moving a block changes what a client sees.
constexpr std::uint64_t kReplyWords = FAKE_REPLY_WORDS.size();

Value text_block(std::string_view text) {
    Value block = Value::object();
    block["text"] = std::string(text);
    block["type"] = "text";
    return block;
}

// Writes the event name into the payload's "type" as well, so the two cannot differ. Callers leave
// "type" unset, since a value there would be overwritten.
void add_event(std::vector<std::string>& frames, std::string_view name, Value payload) {
    payload["type"] = std::string(name);
    frames.push_back(proxy::translation::write_sse_event(name, payload));
}

}  // namespace

Response fake_message(const Value& body, const FakeContext& ctx) {
    // Counted from the text by whitespace, so "amet," is one word and the result is 19, the same
    // as the number of streamed words.
    const std::uint64_t output_tokens = count_words(FAKE_REPLY_TEXT);
    const std::uint64_t input_tokens = count_prompt_words(body);
    const bool stream = wants_stream(body);
    // Taken in both modes, so a whole answer uses up a counter value just as a stream does.
    const std::string id = make_fake_id("msg-fake", ctx);

    if (!stream) {
        Value usage = Value::object();
        usage["input_tokens"] = input_tokens;
        usage["output_tokens"] = output_tokens;
        Value message = Value::object();
        message["content"] = Value::array();
        message["content"].push_back(text_block(FAKE_REPLY_TEXT));
        message["id"] = id;
        message["model"] = std::string(kFakeModelName);
        message["role"] = "assistant";
        message["stop_reason"] = "end_turn";
        message["stop_sequence"] = nullptr;
        message["type"] = "message";
        message["usage"] = std::move(usage);
        return fake_json_response(message);
    }

    std::vector<std::string> frames;
    // The 5 are the message start, block start, block stop, message delta and message stop.
    frames.reserve(kReplyWords + 5);
    {
        Value usage = Value::object();
        usage["input_tokens"] = input_tokens;
        // Nothing has been produced at this point; the real output count follows in the message
        // delta.
        usage["output_tokens"] = std::uint64_t{0};
        Value message = Value::object();
        // Stays empty because the text arrives through the block events.
        message["content"] = Value::array();
        message["id"] = id;
        message["model"] = std::string(kFakeModelName);
        message["role"] = "assistant";
        message["stop_reason"] = nullptr;
        message["stop_sequence"] = nullptr;
        message["type"] = "message";
        message["usage"] = std::move(usage);
        Value payload = Value::object();
        payload["message"] = std::move(message);
        add_event(frames, "message_start", std::move(payload));
    }
    {
        Value payload = Value::object();
        // Opens block 0 with empty text for the deltas to extend. The index in the delta and stop
        // events must match this one.
        payload["content_block"] = text_block("");
        payload["index"] = std::uint64_t{0};
        add_event(frames, "content_block_start", std::move(payload));
    }
    for (std::string_view word : FAKE_REPLY_WORDS) {
        std::string text(word);
        text.push_back(' ');
        Value delta = Value::object();
        delta["text"] = std::move(text);
        delta["type"] = "text_delta";
        Value payload = Value::object();
        payload["delta"] = std::move(delta);
        payload["index"] = std::uint64_t{0};
        add_event(frames, "content_block_delta", std::move(payload));
    }
    {
        Value payload = Value::object();
        payload["index"] = std::uint64_t{0};
        add_event(frames, "content_block_stop", std::move(payload));
    }
    {
        Value delta = Value::object();
        // Supplies the stop reason that was null in the opening message. The usage here holds just
        // the output count, as the input count was already sent.
        delta["stop_reason"] = "end_turn";
        delta["stop_sequence"] = nullptr;
        Value usage = Value::object();
        usage["output_tokens"] = output_tokens;
        Value payload = Value::object();
        payload["delta"] = std::move(delta);
        payload["usage"] = std::move(usage);
        add_event(frames, "message_delta", std::move(payload));
    }
    // The empty object gains its "type" in the helper, so the payload is not empty on the wire.
    add_event(frames, "message_stop", Value::object());
    return fake_sse_response(std::move(frames));
}

}  // namespace zarvex::gateway::fake_llm
