// POST /v1/responses for the built-in model: one completed response holding one assistant
// message with the fixed reply, or 26 Responses events that end with the same object.

#include "gateway/fake_llm/fake_llm.hpp"
#include "proxy/translation/sse.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

// The input size: the "input" member when there is one, else the chat-style "messages".
std::uint64_t input_token_count(const Value& body) {
    if (!body.is_object()) return count_prompt_words(body);
    auto input = body.find("input");
    // Only an absent "input" falls back to "messages"; one that is present decides the count,
    // whatever its type.
    if (input == body.end()) return count_prompt_words(body);
    if (input->is_string()) return count_words(input->get_ref<const std::string&>());
    // Null, a number or an object counts as the minimum of 1.
    if (!input->is_array()) return 1;
    std::uint64_t sum = 0;
    for (const auto& element : *input) {
        if (!element.is_object()) continue;
        auto content = element.find("content");
        // Only string contents add to the sum. An array with "hi there" in one element and a list
        // of parts in another gives 2 + 0 = 2.
        if (content != element.end() && content->is_string()) sum += count_words(content->get_ref<const std::string&>());
    }
    // Keeps the minimum of 1 for an empty array or one without string contents.
    return sum == 0 ? 1 : sum;
}

Value text_part(std::string_view text) {
    Value part = Value::object();
    part["text"] = std::string(text);
    part["type"] = "output_text";
    return part;
}

// Sets the payload's "type" from the event name, so callers pass only the event's own members.
void add_event(std::vector<std::string>& frames, std::string_view name, Value payload) {
    payload["type"] = std::string(name);
    frames.push_back(proxy::translation::write_sse_event(name, payload));
}

}  // namespace

// Builds the completed response before looking at the stream flag, because both modes need it: the
// whole answer returns it directly, and the stream takes its closing events from the same values.
Response fake_response(const Value& body, const FakeContext& ctx) {
    const std::uint64_t input_tokens = input_token_count(body);
    const std::uint64_t output_tokens = count_words(FAKE_REPLY_TEXT);
    const std::string id = make_fake_id("resp-fake", ctx);
    // Derived from the response id instead of drawn separately, so a request uses one counter
    // value. The result starts with "msg_resp-fake-", and every event that names the message must
    // repeat it.
    const std::string item_id = "msg_" + id;
    const std::uint64_t created = fake_creation_time(ctx);

    Value item = Value::object();
    item["content"] = Value::array();
    item["content"].push_back(text_part(FAKE_REPLY_TEXT));
    item["id"] = item_id;
    item["role"] = "assistant";
    item["status"] = "completed";
    item["type"] = "message";
    Value usage = Value::object();
    usage["input_tokens"] = input_tokens;
    usage["output_tokens"] = output_tokens;
    usage["total_tokens"] = input_tokens + output_tokens;
    Value response = Value::object();
    response["created_at"] = created;
    response["id"] = id;
    response["model"] = std::string(kFakeModelName);
    response["object"] = "response";
    response["output"] = Value::array();
    // Copied, not moved, because the stream reads the item again for its part and item done
    // events.
    response["output"].push_back(item);
    response["status"] = "completed";
    response["usage"] = std::move(usage);

    if (!wants_stream(body)) return fake_json_response(response);

    std::vector<std::string> frames;
    // The 7 are the created, item added, part added, text done, part done, item done and completed
    // events.
    frames.reserve(FAKE_REPLY_WORDS.size() + 7);
    {
        Value head = Value::object();
        head["id"] = id;
        head["model"] = std::string(kFakeModelName);
        head["object"] = "response";
        // An empty output list: SDK stream accumulators append the added items to it.
        head["output"] = Value::array();
        // This opening object announces the response before any output, so it carries no usage;
        // the counts come with the completed event.
        head["status"] = "in_progress";
        Value payload = Value::object();
        payload["response"] = std::move(head);
        add_event(frames, "response.created", std::move(payload));
    }
    {
        Value added = Value::object();
        // Empty for the same reason as the output list above: the part is announced by the next
        // event.
        added["content"] = Value::array();
        added["id"] = item_id;
        added["role"] = "assistant";
        added["status"] = "in_progress";
        added["type"] = "message";
        Value payload = Value::object();
        payload["item"] = std::move(added);
        payload["output_index"] = std::uint64_t{0};
        add_event(frames, "response.output_item.added", std::move(payload));
    }
    // The part and text events all point at the one part of the one message.
    auto part_payload = [] {
        // Returns a new object on each call, so members added for one event cannot leak into the
        // next.
        Value payload = Value::object();
        payload["content_index"] = std::uint64_t{0};
        payload["output_index"] = std::uint64_t{0};
        return payload;
    };
    {
        Value payload = part_payload();
        // The part starts with empty text, which the deltas then fill.
        payload["part"] = text_part("");
        add_event(frames, "response.content_part.added", std::move(payload));
    }
    for (std::string_view word : FAKE_REPLY_WORDS) {
        std::string delta(word);
        // Each delta carries its own separator, since the word table has none.
        delta.push_back(' ');
        Value payload = part_payload();
        payload["delta"] = std::move(delta);
        add_event(frames, "response.output_text.delta", std::move(payload));
    }
    {
        Value payload = part_payload();
        // Sent from the constant and not joined from the deltas, so it ends at the final full stop
        // without the last delta's space.
        payload["text"] = std::string(FAKE_REPLY_TEXT);
        add_event(frames, "response.output_text.done", std::move(payload));
    }
    {
        Value payload = part_payload();
        // Taken from the finished item, so this event and the item done event show the same part.
        payload["part"] = item["content"][0];
        add_event(frames, "response.content_part.done", std::move(payload));
    }
    {
        Value payload = Value::object();
        payload["item"] = item;
        payload["output_index"] = std::uint64_t{0};
        add_event(frames, "response.output_item.done", std::move(payload));
    }
    {
        Value payload = Value::object();
        // The last use of the object, so it can be moved. A client reading just this event gets
        // the same structure as a caller that did not stream.
        payload["response"] = std::move(response);
        add_event(frames, "response.completed", std::move(payload));
    }
    return fake_sse_response(std::move(frames));
}

}  // namespace zarvex::gateway::fake_llm
