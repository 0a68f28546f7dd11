// Converted streams are valid in the client's dialect: block and item numbering, closing
// events with the accumulated content, usage carried to the end, errors kept as errors.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "stream_test_util.hpp"

namespace zarvex::proxy::translation {
namespace {

using namespace test;
using W = WireProtocol;
using nlohmann::json;

// Anthropic: one message_start first, blocks numbered in the order they start, every delta
// and stop for a started, unstopped block of the matching type, message_stop last.
void expect_valid_anthropic(const std::string& out) {
    // Replays the client's view of the stream as a small state machine. This helper fits streams
    // that end normally: an error event would land in the last branch and fail there, so the error
    // tests compare bytes instead.
    auto events = parse_events(out);
    // ASSERT returns from this void function at once, which keeps events[0] below from reading an
    // empty vector.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].name, "message_start");
    // Maps the index of each block still open to the type it started with. An entry lives from
    // content_block_start to content_block_stop, so a late delta, a second stop or an unclosed
    // block shows up as a missing or leftover key.
    std::map<std::uint64_t, std::string> open;
    std::uint64_t started = 0;
    bool stopped = false;
    // Starts at 1 because event 0 was checked above. A second message_start would fall through to
    // the last branch and fail, since that branch accepts message_delta alone.
    for (std::size_t i = 1; i < events.size(); ++i) {
        const auto& e = events[i];
        SCOPED_TRACE("event " + std::to_string(i) + " " + e.name);
        EXPECT_FALSE(stopped) << "event after message_stop";
        // The SSE event name and the "type" inside the data must agree. An event without a name
        // gives "" and data without a type gives null, and these differ too, so neither can go
        // missing unnoticed.
        EXPECT_EQ(json(e.name), e.data.value("type", json()));
        if (e.name == "content_block_start") {
            // `started` is the number of blocks begun so far and so the next index allowed: 0,
            // then 1, then 2. Indexes are not reused after a stop, because the count never goes
            // down.
            EXPECT_EQ(e.data["index"], started);
            open[started++] = e.data["content_block"]["type"].get<std::string>();
        } else if (e.name == "content_block_delta") {
            auto it = open.find(e.data["index"].get<std::uint64_t>());
            // ASSERT rather than EXPECT, as the next check dereferences the iterator, which must
            // not be end().
            ASSERT_NE(it, open.end()) << "delta for a block that is not open";
            // Any delta that is not text_delta is taken to belong to a tool call, so
            // input_json_delta sent to a block started as "text" fails here.
            EXPECT_EQ(it->second, e.data["delta"]["type"] == "text_delta" ? "text" : "tool_use");
        } else if (e.name == "content_block_stop") {
            // erase returns how many keys it removed: 1 for an open block, 0 for one that was
            // never started or was stopped before.
            EXPECT_EQ(open.erase(e.data["index"].get<std::uint64_t>()), 1u) << "stop for a block that is not open";
        } else if (e.name == "message_stop") {
            stopped = true;
            EXPECT_TRUE(open.empty());
        } else {
            EXPECT_EQ(e.name, "message_delta");
            // Blocks must be closed before the message-level events begin. The number of
            // message_delta events is not limited, since an upstream that finishes twice yields
            // two of them.
            EXPECT_TRUE(open.empty()) << "message_delta with blocks open";
        }
    }
    // Catches a stream that simply breaks off, which the checks inside the loop cannot see.
    EXPECT_TRUE(stopped);
}

// Responses: response.created with an output list first, items numbered in the order they
// are added, deltas for existing items, ".done" events and the final response carrying
// what the deltas built.
json expect_valid_responses(const std::string& out) {
    // Rebuilds every output item from its deltas and holds that against each closing event. The
    // final response is returned so that a caller can check its contents further; null comes back
    // when no events or no final response were found.
    auto events = parse_events(out);
    EXPECT_FALSE(events.empty());
    // ASSERT needs a function returning void, so this one records the failure with EXPECT and
    // leaves by hand before events[0] is read.
    if (events.empty()) return json();
    EXPECT_EQ(events[0].name, "response.created");
    EXPECT_TRUE(events[0].data["response"]["output"].is_array());
    // `items` holds each item as announced and `built` the text or arguments its deltas have added
    // up to. The two grow together, so one output_index serves for both.
    std::vector<json> items;
    std::vector<std::string> built;
    // Filled in the order the done events arrive, which need not be the output order; they are
    // sorted by item further down.
    json done_items = json::array();
    // Also serves as the "stream is over" flag: it stays null until the final event sets it, and
    // any event after that fails the first check in the loop.
    json final_response;
    for (std::size_t i = 1; i < events.size(); ++i) {
        const auto& e = events[i];
        SCOPED_TRACE("event " + std::to_string(i) + " " + e.name);
        EXPECT_TRUE(final_response.is_null()) << "event after the final response";
        EXPECT_EQ(json(e.name), e.data.value("type", json()));
        // 99 stands for an event without an output_index. It is larger than the item counts of
        // these streams, so such an event ends in the "not added" failure, while the final event
        // is handled before the index is looked at.
        const std::size_t oi = e.data.value("output_index", std::size_t{99});
        if (e.name == "response.output_item.added") {
            EXPECT_EQ(oi, items.size());
            // The item is stored even if its index was wrong, so that the events after it are
            // still looked up by arrival position.
            items.push_back(e.data["item"]);
            built.emplace_back();
            continue;
        }
        // Both closing names are accepted here; a caller that cares which one came checks the last
        // event itself.
        if (e.name == "response.completed" || e.name == "response.incomplete") {
            final_response = e.data["response"];
            continue;
        }
        // Must stay ahead of the lookups below, which index `items` and `built` with `oi`
        // unchecked.
        if (oi >= items.size()) {
            ADD_FAILURE() << "event for an item that was not added";
            continue;
        }
        const std::string type = items[oi]["type"];
        if (e.name == "response.content_part.added" || e.name == "response.content_part.done") {
            EXPECT_EQ(type, "message");
            if (e.name == "response.content_part.done") {
                // The closing part has to repeat the whole text, not the last piece: after deltas
                // "after" and " tools" it must hold "after tools".
                EXPECT_EQ(e.data["part"]["text"], built[oi]);
            }
        } else if (e.name == "response.output_text.delta") {
            EXPECT_EQ(type, "message");
            built[oi] += e.data["delta"].get<std::string>();
        } else if (e.name == "response.function_call_arguments.delta") {
            EXPECT_EQ(type, "function_call");
            // Arguments deltas name their item twice, by output_index and by item_id, and both
            // must lead to the same call.
            EXPECT_EQ(e.data["item_id"], items[oi]["id"]);
            built[oi] += e.data["delta"].get<std::string>();
        } else if (e.name == "response.output_text.done") {
            EXPECT_EQ(e.data["text"], built[oi]);
        } else if (e.name == "response.function_call_arguments.done") {
            EXPECT_EQ(e.data["arguments"], built[oi]);
        } else if (e.name == "response.output_item.done") {
            // The finished item keeps the identity it was announced with; only its content may
            // have grown.
            const json& item = e.data["item"];
            EXPECT_EQ(item["type"], type);
            EXPECT_EQ(item["id"], items[oi]["id"]);
            if (type == "function_call") {
                EXPECT_EQ(item["arguments"], built[oi]);
                EXPECT_EQ(item["name"], items[oi]["name"]);
            } else if (!item["content"].empty()) {
                // A message that never received text may close with an empty content list, as a
                // stream of tool calls alone can produce; the text is compared only when a part is
                // there.
                EXPECT_EQ(item["content"][0]["text"], built[oi]);
            }
            done_items.push_back(item);
        } else {
            ADD_FAILURE() << "unexpected event";
        }
    }
    EXPECT_FALSE(final_response.is_null());
    // Compares counts only. Which item was finished, and whether one was finished twice in place
    // of another, comes out in the ordering step that follows.
    EXPECT_EQ(done_items.size(), items.size());
    // The final response lists the finished items in output order.
    json by_index = json::array();
    // Walks the items in output order and picks the done item with the same id and type. An item
    // never finished leaves a gap and one finished twice appears twice, and either makes the
    // comparison below fail.
    for (std::size_t k = 0; k < items.size(); ++k) {
        for (const auto& d : done_items) {
            if (d["id"] == items[k]["id"] && d["type"] == items[k]["type"]) by_index.push_back(d);
        }
    }
    // Compares whole objects, so status, names and content in the final response must equal what
    // the done events said, not just the ids.
    EXPECT_EQ(final_response["output"], by_index);
    return final_response;
}

// Chat chunks carry no event name, so each payload becomes a bare data line, and the "[DONE]"
// marker closes the stream as a Chat upstream would.
std::string chat_stream(const std::vector<std::string>& chunks) {
    std::vector<Ev> evs;
    for (const auto& c : chunks) evs.push_back({"", c});
    evs.push_back({"", "[DONE]"});
    return sse(evs);
}

// Two calls, one after the other, then text. The second call's arguments are split as {"z": and
// 1}, so they are valid JSON only once joined; the first call opens with empty arguments and gets
// {} in the next chunk.
const std::vector<std::string> kToolsThenText = {
    R"({"id":"c","model":"m","choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":""}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{\"z\":"}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"1}"}}]}}]})",
    R"({"choices":[{"delta":{"content":"after"}}]})",
    R"({"choices":[{"delta":{"content":" tools"}}]})",
    R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
};
// Text, then a call, then one chunk that continues both at once: the arguments {"q" and :2} join
// across it to {"q":2}. The finish reason arrives twice, the second time with usage, so a
// converter must not close its blocks again.
const std::vector<std::string> kTextToolText = {
    R"({"id":"c","model":"m","choices":[{"delta":{"role":"assistant","content":"before"}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"q\""}}]}}]})",
    R"({"choices":[{"delta":{"content":" and after","tool_calls":[{"index":0,"function":{"arguments":":2}"}}]}}]})",
    R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
    R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
};
// Both calls open in one chunk and get their arguments in the reverse order, index 1 before index
// 0, so deltas must be matched by index and not by which call came last. The "length" finish is
// reused further down as a case of an incomplete response.
const std::vector<std::string> kInterleavedTools = {
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}},{"index":1,"id":"b","function":{"name":"g"}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"b\":1}"}},{"index":0,"function":{"arguments":"{\"a\":1}"}}]}}]})",
    R"({"choices":[{"delta":{"content":"x"}}]})",
    R"({"choices":[{"delta":{},"finish_reason":"length"}]})",
};

TEST(AnthropicStreamValidity, BlocksAreNumberedInStartOrder) {
    // The returned bytes are those of the unsplit run. Since the other chunkings are compared with
    // them inside the helper, checking this one output covers them all.
    const std::string out = run_all_chunkings(route(W::Messages, W::Chat), chat_stream(kToolsThenText));
    expect_valid_anthropic(out);
    std::vector<std::pair<std::uint64_t, std::string>> starts;
    std::string text_deltas;
    for (const auto& e : parse_events(out)) {
        if (e.name == "content_block_start") starts.emplace_back(e.data["index"], e.data["content_block"]["type"]);
        if (e.name == "content_block_delta" && e.data["delta"]["type"] == "text_delta") {
            // The text must stay in one block: " tools" continues block 2 that "after" opened,
            // rather than opening a block 3.
            EXPECT_EQ(e.data["index"], 2u);
            text_deltas += e.data["delta"]["text"].get<std::string>();
        }
    }
    // Tool calls before any text take blocks 0 and 1; the text that follows takes block 2.
    const std::vector<std::pair<std::uint64_t, std::string>> expected = {{0, "tool_use"}, {1, "tool_use"}, {2, "text"}};
    // Compares order as well as content, so swapped indexes or a text block opened early, before
    // the calls, would fail.
    EXPECT_EQ(starts, expected);
    EXPECT_EQ(text_deltas, "after tools");
}

TEST(AnthropicStreamValidity, EveryScenarioIsValid) {
    for (const auto* chunks : {&kToolsThenText, &kTextToolText, &kInterleavedTools}) {
        // Names the scenario by its first chunk, as a failure inside the shared helper would not
        // tell which of the three was running.
        SCOPED_TRACE((*chunks)[0]);
        expect_valid_anthropic(run_all_chunkings(route(W::Messages, W::Chat), chat_stream(*chunks)));
    }
    // Text after a tool call goes on in the text block it started; a second finish sends no
    // second round of stops.
    const std::string out = run_chunks(route(W::Messages, W::Chat), chat_stream(kTextToolText), {});
    // Reduces the stream to names with block indexes, such as "content_block_delta:0";
    // message-level events have no index and stay bare. The third chunk shows as a delta for block
    // 0 followed by one for block 1, with no new start. The two finish chunks show as two
    // message_delta events after a single pair of stops.
    std::vector<std::string> seq;
    for (const auto& e : parse_events(out)) seq.push_back(e.name + (e.data.contains("index") ? ":" + core::json::to_text(e.data["index"]) : ""));
    const std::vector<std::string> expected = {
        "message_start", "content_block_start:0", "content_block_delta:0", "content_block_start:1", "content_block_delta:1",
        "content_block_delta:0", "content_block_delta:1", "content_block_stop:0", "content_block_stop:1",
        "message_delta", "message_delta", "message_stop"};
    EXPECT_EQ(seq, expected);

    // Chained streams from Gemini and Interactions.
    expect_valid_anthropic(run_all_chunkings(
        route(W::Messages, W::GenerateContent),
        sse({{"", R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}},{"text":"t"},{"functionCall":{"name":"g"}}]},"finishReason":"STOP"}]})"}})));
    // The text delta arrives under the same step index as the function call. The validator demands
    // that text goes to a text block and arguments to a tool_use block, so the upstream index
    // alone cannot decide the block.
    expect_valid_anthropic(run_all_chunkings(
        route(W::Messages, W::Interactions),
        sse({{"", R"({"event_type":"step.start","index":0,"step":{"type":"function_call","name":"f"}})"},
             {"", R"({"event_type":"step.delta","index":0,"delta":{"type":"text","text":"x"}})"},
             {"", R"({"event_type":"step.delta","index":0,"delta":{"type":"arguments_delta","arguments":"{}"}})"},
             {"", R"({"event_type":"interaction.completed"})"}})));
}

TEST(ResponsesStreamValidity, EveryItemHasItsOwnIndexAndTheDoneEventsCarryTheContent) {
    for (const auto* chunks : {&kToolsThenText, &kTextToolText, &kInterleavedTools}) {
        SCOPED_TRACE((*chunks)[0]);
        // The returned response is dropped on purpose, as the helper has already compared it with
        // the deltas; exact values are checked for one scenario below.
        expect_valid_responses(run_all_chunkings(route(W::Responses, W::Chat), chat_stream(*chunks)));
    }
    // A stream of tool calls only: the message item keeps index 0, the calls take 1 and 2.
    const json response = expect_valid_responses(run_chunks(route(W::Responses, W::Chat), chat_stream(kToolsThenText), {}));
    // ASSERT, because the lines below index three outputs. The message comes first although its
    // text arrived after both calls in the stream.
    ASSERT_EQ(response["output"].size(), 3u);
    EXPECT_EQ(response["output"][0]["content"][0]["text"], "after tools");
    // The upstream id "a" serves as both id and call_id, and the arguments are the empty opening
    // string plus "{}". The comparison is on parsed JSON, so key order does not matter.
    EXPECT_EQ(response["output"][1], json::parse(R"({"arguments":"{}","call_id":"a","id":"a","name":"f","status":"completed","type":"function_call"})"));
    // Joined from the two pieces {"z": and 1} of the second call.
    EXPECT_EQ(response["output"][2]["arguments"], "{\"z\":1}");
    EXPECT_EQ(response["status"], "completed");

    // Chained streams.
    expect_valid_responses(run_all_chunkings(
        route(W::Responses, W::Messages),
        sse({{"message_start", R"({"message":{"id":"m"}})"},
             {"content_block_start", R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"n"}})"},
             {"content_block_delta", R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})"},
             {"content_block_delta", R"({"index":0,"delta":{"type":"input_json_delta","partial_json":":1}"}})"},
             {"content_block_start", R"({"index":1,"content_block":{"type":"text"}})"},
             {"content_block_delta", R"({"index":1,"delta":{"type":"text_delta","text":"ok"}})"},
             {"message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":1}})"},
             {"message_stop", "{}"}})));
    // One upstream event holds text and a complete call, whose args are a JSON object rather than
    // streamed text. The converter still has to send the full sequence of added, delta and done
    // events for each.
    expect_valid_responses(run_all_chunkings(
        route(W::Responses, W::GenerateContent),
        sse({{"", R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{"x":1}}}]},"finishReason":"STOP"}]})"}})));
    // The first delta has neither an index nor a step.start before it, and the call uses step
    // index 2. Output items are numbered by arrival, so the upstream's 2 cannot be passed on: two
    // items must take 0 and 1.
    expect_valid_responses(run_all_chunkings(
        route(W::Responses, W::Interactions),
        sse({{"", R"({"event_type":"step.delta","delta":{"text":"a"}})"},
             {"", R"({"event_type":"step.start","index":2,"step":{"type":"function_call","name":"f"}})"},
             {"", R"({"event_type":"step.delta","index":2,"delta":{"type":"arguments_delta","arguments":"{}"}})"},
             {"", R"({"event_type":"interaction.completed"})"}})));
}

// Each upstream dialect has its own word for a stream cut short, and all must map to the two
// reasons used by Responses: "length", "max_tokens", "MAX_TOKENS" and the status "incomplete"
// become max_output_tokens, while content_filter keeps its name.
TEST(ResponsesStreamValidity, LengthAndContentFilterFinishesAreIncomplete) {
    struct Case {
        ProtocolRoute r;
        std::string in;
        const char* reason;
    };
    const Case cases[] = {
        {route(W::Responses, W::Chat), chat_stream(kInterleavedTools), "max_output_tokens"},
        {route(W::Responses, W::Chat), chat_stream({R"({"choices":[{"delta":{"content":"x"},"finish_reason":"content_filter"}]})"}), "content_filter"},
        {route(W::Responses, W::Messages),
         sse({{"message_start", R"({"message":{"id":"m"}})"}, {"message_delta", R"({"delta":{"stop_reason":"max_tokens"}})"}, {"message_stop", "{}"}}),
         "max_output_tokens"},
        {route(W::Responses, W::GenerateContent), sse({{"", R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"MAX_TOKENS"}]})"}}),
         "max_output_tokens"},
        {route(W::Responses, W::Interactions), sse({{"", R"({"event_type":"interaction.completed","status":"incomplete"})"}}), "max_output_tokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string out = run_all_chunkings(c.r, c.in);
        const json response = expect_valid_responses(out);
        // The event name is checked apart from the status, because the validator accepts either
        // closing name and a response.completed event with an incomplete status would get past it.
        EXPECT_EQ(parse_events(out).back().name, "response.incomplete");
        EXPECT_EQ(response["status"], "incomplete");
        EXPECT_EQ(response["incomplete_details"], json({{"reason", c.reason}}));
        // The item is marked incomplete as well as the response. The Anthropic and Interactions
        // cases send no text at all, so this also requires a message item at index 0 for an empty
        // answer.
        EXPECT_EQ(response["output"][0]["status"], "incomplete");
    }
}

// Dialects count cached tokens differently: Anthropic's input_tokens leaves them out, while Chat,
// Responses and Gemini prompt counts include them. The conversion therefore adds in one direction
// and subtracts in the other.
TEST(StreamUsage, SurvivesStagesAndCarriesCacheCounts) {
    struct Case {
        ProtocolRoute r;
        std::string in;
        const char* usage;  // of the last event that carries one
    };
    // Worked numbers: 10 input + 50 cache reads + 5 cache writes gives 65 prompt tokens, and with
    // the final 8 output tokens, which replace the early 1, a total of 73. Without cache writes it
    // is 10 + 50 = 60 and 68. Towards Anthropic, 40 prompt tokens with 30 cached leave 10, and 100
    // with 60 leave 40. Gemini sends no total here, so 103 is 100 + 3.
    const Case cases[] = {
        // message_start's input and cache counts reach the chat finish chunk.
        {route(W::Chat, W::Messages),
         sse({{"message_start", R"({"message":{"id":"m","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":50,"cache_creation_input_tokens":5}}})"},
              {"message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":8}})"}}),
         R"({"completion_tokens":8,"prompt_tokens":65,"prompt_tokens_details":{"cached_tokens":50},"total_tokens":73})"},
        // ... and, through chat, the Responses usage.
        {route(W::Responses, W::Messages),
         sse({{"message_start", R"({"message":{"id":"m","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":50}}})"},
              {"message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":8}})"},
              {"message_stop", "{}"}}),
         R"({"input_tokens":60,"input_tokens_details":{"cached_tokens":50},"output_tokens":8,"total_tokens":68})"},
        // Chat cached tokens become Anthropic cache reads and Responses cached input tokens.
        {route(W::Messages, W::Chat),
         chat_stream({R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":40,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":30}}})"}),
         R"({"cache_read_input_tokens":30,"input_tokens":10,"output_tokens":2})"},
        {route(W::Responses, W::Chat),
         chat_stream({R"({"choices":[],"usage":{"prompt_tokens":40,"completion_tokens":2,"total_tokens":42,"prompt_tokens_details":{"cached_tokens":30}}})"}),
         R"({"input_tokens":40,"input_tokens_details":{"cached_tokens":30},"output_tokens":2,"total_tokens":42})"},
        // Gemini's cached content tokens, through the chained stages.
        {route(W::Messages, W::GenerateContent),
         sse({{"", R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":3,"cachedContentTokenCount":60}})"}}),
         R"({"cache_read_input_tokens":60,"input_tokens":40,"output_tokens":3})"},
        {route(W::Responses, W::GenerateContent),
         sse({{"", R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":3,"cachedContentTokenCount":60}})"}}),
         R"({"input_tokens":100,"input_tokens_details":{"cached_tokens":60},"output_tokens":3,"total_tokens":103})"},
        // Interactions input tokens reach an Anthropic client's final message_delta.
        {route(W::Messages, W::Interactions),
         sse({{"", R"({"event_type":"interaction.completed","interaction":{"usage":{"total_input_tokens":9,"total_output_tokens":2}}})"}}),
         R"({"input_tokens":9,"output_tokens":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Stays null if no event has usage, which then fails the comparison instead of passing
        // quietly.
        json last;
        // Later events overwrite earlier ones, since an opening event may carry usage that is not
        // final yet.
        for (const auto& e : parse_events(run_all_chunkings(c.r, c.in))) {
            // Chat and Anthropic put usage at the top level of the event, Responses inside
            // "response". The is_object test is needed because parse_events turns "[DONE]", which
            // is not JSON, into a plain string.
            if (e.data.is_object() && e.data.contains("usage")) last = e.data["usage"];
            if (e.data.is_object() && e.data.contains("response") && e.data["response"].contains("usage")) last = e.data["response"]["usage"];
        }
        // Compared as text, so the expected strings must list their keys in alphabetical order,
        // the order in which nlohmann::json keeps them.
        EXPECT_EQ(core::json::to_text(last), c.usage);
    }
}

TEST(StreamErrors, BecomeErrorsOfTheClientDialect) {
    // Used with and without an "event: error" line in the cases, so the converter has to recognise
    // an error from the payload's own type too.
    const std::string anthropic_error = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
    // The blank line is a separate ordinary literal because \n inside a raw string would be a
    // backslash and an n.
    const std::string chat_err = R"(data: {"error":{"code":null,"message":"Overloaded","param":null,"type":"overloaded_error"}})" "\n\n";
    struct Case {
        ProtocolRoute r;
        std::string in;
        std::string out;  // the bytes after the frames of the events before the error
        // How many complete events the converter sends before the error. For a Chat upstream that
        // sent "a", an Anthropic client has had 3: message_start, content_block_start and one
        // delta. It is 0 when the error comes first, so no opening events may be made up ahead of
        // it.
        std::size_t skip_events;
    };
    // What each dialect keeps differs. Anthropic clients get type and message, so the code "e1" is
    // dropped. Responses clients get a code, taken from the upstream's code, else its type, else
    // "upstream_error". Gemini's status becomes the Chat type and its number 500 stays a number.
    // An Interactions error without any details gets a fixed message and type. Several inputs
    // continue after the error with finish events, which must leave no trace.
    const Case cases[] = {
        {route(W::Chat, W::Messages), sse({{"error", anthropic_error}, {"message_stop", "{}"}}), chat_err, 0},
        {route(W::Chat, W::Messages),
         sse({{"message_start", R"({"message":{"id":"m"}})"}, {"", anthropic_error}, {"message_delta", R"({"delta":{"stop_reason":"end_turn"}})"}, {"message_stop", "{}"}}),
         chat_err, 1},
        {route(W::Responses, W::Messages), sse({{"message_start", R"({"message":{"id":"m"}})"}, {"error", anthropic_error}, {"message_stop", "{}"}}),
         "event: error\ndata: {\"code\":\"overloaded_error\",\"message\":\"Overloaded\",\"param\":null,\"type\":\"error\"}\n\n", 4},
        {route(W::Messages, W::Chat),
         chat_stream({R"({"id":"c","choices":[{"delta":{"content":"a"}}]})", R"({"error":{"message":"boom","type":"server_error","code":"e1"}})"}),
         "event: error\ndata: {\"error\":{\"message\":\"boom\",\"type\":\"server_error\"},\"type\":\"error\"}\n\n", 3},
        {route(W::Responses, W::Chat), chat_stream({R"({"error":{"message":"boom","code":"e1"}})"}),
         "event: error\ndata: {\"code\":\"e1\",\"message\":\"boom\",\"param\":null,\"type\":\"error\"}\n\n", 0},
        {route(W::Chat, W::GenerateContent),
         sse({{"", R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"}, {"", R"({"error":{"code":500,"message":"internal","status":"INTERNAL"}})"},
              {"", R"({"candidates":[{"finishReason":"STOP"}]})"}}),
         "data: {\"error\":{\"code\":500,\"message\":\"internal\",\"param\":null,\"type\":\"INTERNAL\"}}\n\n", 2},
        {route(W::Messages, W::GenerateContent), sse({{"", R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})"}}),
         "event: error\ndata: {\"error\":{\"message\":\"quota\",\"type\":\"RESOURCE_EXHAUSTED\"},\"type\":\"error\"}\n\n", 0},
        {route(W::Chat, W::Interactions), sse({{"error", R"({"error":{"code":"aborted","message":"stopped"}})"}, {"interaction.completed", "{}"}}),
         "data: {\"error\":{\"code\":\"aborted\",\"message\":\"stopped\",\"param\":null,\"type\":\"upstream_error\"}}\n\n", 0},
        {route(W::Responses, W::Interactions),
         sse({{"", R"({"event_type":"step.delta","delta":{"text":"a"}})"}, {"", R"({"event_type":"error","message":"bad"})"}, {"", R"({"event_type":"interaction.completed"})"}}),
         "event: error\ndata: {\"code\":\"upstream_error\",\"message\":\"bad\",\"param\":null,\"type\":\"error\"}\n\n", 5},
        {route(W::Messages, W::Interactions), sse({{"", R"({"event_type":"error"})"}, {"", R"({"event_type":"interaction.completed"})"}}),
         "event: error\ndata: {\"error\":{\"message\":\"the upstream stream failed\",\"type\":\"upstream_error\"},\"type\":\"error\"}\n\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string out = run_all_chunkings(c.r, c.in);
        std::size_t pos = 0;
        // Each step finds the blank line that ends an event and moves past its two bytes, leaving
        // `pos` at the first byte of the next event.
        for (std::size_t k = 0; k < c.skip_events; ++k) pos = out.find("\n\n", pos) + 2;
        // Compares up to the end of the output, so the error must also be the last thing sent:
        // anything converted from later upstream events would show up here.
        EXPECT_EQ(out.substr(pos), c.out);
        // These search the whole output, skipped events included. A closing marker after or before
        // an error would let the client take a failed stream for a finished one.
        EXPECT_EQ(out.find("[DONE]"), std::string::npos);
        EXPECT_EQ(out.find("message_stop"), std::string::npos);
        EXPECT_EQ(out.find("response.completed"), std::string::npos);
    }
}

}  // namespace
}  // namespace zarvex::proxy::translation

namespace zarvex::proxy::translation {
namespace {

// Streams stitched from odd and well-formed events: every route converts them without
// failing, whatever the chunking.
TEST(StreamRobustness, OddEventsInEveryRouteAndChunking) {
    // Mixes well-formed events with JSON of the wrong shape: null or arrays where objects belong,
    // a negative, fractional or string index, a numeric id, text that is an object, and bytes that
    // are not UTF-8. Events of all four upstream dialects share the pool, so each route also meets
    // events meant for another.
    const std::vector<test::Ev> pool = {
        {"", "[DONE]"}, {"", "not json"}, {"", "null"}, {"", "[]"}, {"", "7"}, {"", R"("s")"}, {"", "{}"},
        {"", R"({"choices":null})"}, {"", R"({"choices":[{"delta":{"content":5,"tool_calls":[null,{"index":-1},{"index":1.5,"function":[]}]}}]})"},
        {"", R"({"id":"c","choices":[{"delta":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":-3}})"},
        {"", R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":7,"function":{"name":{},"arguments":"{"}}]}}]})"},
        {"message_start", R"({"message":{"id":1,"usage":[]}})"}, {"content_block_start", R"({"index":"a","content_block":{"type":"tool_use"}})"},
        {"content_block_delta", R"({"delta":{"type":"text_delta","text":{}}})"}, {"message_delta", R"({"usage":{"output_tokens":"x"}})"},
        {"error", R"({"error":"plain"})"}, {"", R"({"error":{"message":1}})"},
        {"", R"({"candidates":[{"content":{"parts":[{"text":1},{"functionCall":null},{"text":"t","functionCall":{}}]},"finishReason":1}]})"},
        {"", R"({"candidates":{"0":1},"usageMetadata":[]})"},
        {"", R"({"event_type":"step.start","step":5})"}, {"", R"({"event_type":"step.delta","delta":{"type":"arguments_delta"}})"},
        {"", R"({"event_type":"interaction.completed","interaction":5})"}, {"", R"({"event_type":7})"},
        {"", "\xFF\xFE"},
    };
    const WireProtocol clients[] = {WireProtocol::Chat, WireProtocol::Responses, WireProtocol::Messages};
    const WireProtocol upstreams[] = {WireProtocol::Chat, WireProtocol::Messages, WireProtocol::GenerateContent, WireProtocol::Interactions};
    // A fixed seed makes a failing stream come back on the next run. Changing the pool's size or
    // order changes every stream drawn.
    std::mt19937 rng(99);
    for (auto c : clients) {
        for (auto u : upstreams) {
            // Without a translator the CRLF runs would return CRLF bytes and so differ from the LF
            // run, failing the comparison for a reason that has nothing to do with conversion.
            if (!find_translator(c, u)) continue;  // blocks pass as they are, line ends included
            for (int round = 0; round < 12; ++round) {
                std::vector<test::Ev> evs;
                // Drawn with repeats, so "[DONE]", a finish or an error can fall in the middle of
                // a stream with more events behind it.
                for (int i = 0; i < 12; ++i) evs.push_back(pool[rng() % pool.size()]);
                // The output itself is not judged here; the checks are those inside the helper,
                // that every feed succeeds and every chunking gives the same bytes.
                test::run_all_chunkings(test::route(c, u), test::sse(evs));
            }
        }
    }
}

// Bytes that are not UTF-8 are replaced in the block that holds them, wherever the
// upstream's pieces cut the stream: before, inside or after a bad byte or a character.
TEST(StreamRobustness, TextThatIsNotUtf8IsReplacedWhereverThePiecesEnd) {
    // Holds valid characters of two and three bytes, a lone 0xFF, which never occurs in UTF-8, and
    // a three-byte character missing its last byte right before the closing quote. Ordinary
    // literals are used where raw bytes are needed, as raw strings do not read \x escapes.
    const std::string input = test::sse({
        {"", "{\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"caf\xc3\xa9 \xe4\xb8\xad\"}}]}"},
        {"", "{\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"bad \xff byte\"}}]}"},
        {"", "{\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"cut \xe4\xb8\"}}]}"},
        {"", R"({"id":"c","model":"m","choices":[{"delta":{"content":"fine"},"finish_reason":"stop"}]})"},
        {"", "[DONE]"},
    });
    const WireProtocol clients[] = {WireProtocol::Messages, WireProtocol::Responses};
    for (auto c : clients) {
        const ProtocolRoute r = test::route(c, WireProtocol::Chat);
        const std::string whole = test::run_chunks(r, input, {});
        // EF BF BD is U+FFFD, the replacement character, in UTF-8. One bad byte becomes one such
        // character and the text around it is kept.
        EXPECT_NE(whole.find("bad \xef\xbf\xbd byte"), std::string::npos) << whole;
        // The second size is larger than what remains, so each run feeds exactly two pieces. Over
        // all cuts the boundary falls once at every position, including inside each multi-byte
        // character.
        for (std::size_t cut = 1; cut < input.size(); ++cut) {
            EXPECT_EQ(test::run_chunks(r, input, {cut, input.size()}), whole) << "cut at " << cut;
            // Leaves at the first failure, since one broken cut often means many more, each
            // printing two whole streams.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Chunks alike but for their content text are read straight from the upstream's piece when
// nothing is held; byte by byte (or cut anywhere) they are cut and read as any block. Every
// way gives the same events, whatever differs from the chunk before: the text's bytes and
// escapes, what follows it, the block's line ends, its "data:" line and its blank line.
// (A stream that mixes "\r\n\r\n" and "\n\n" ends is cut where the bytes held allow, so
// it is left out; the chunkings run it with CRLF ends throughout.)
TEST(StreamRobustness, ChunksLikeTheLastOneConvertAsWhenCutOneByOne) {
    // `p` runs up to the opening quote of the content and `t` starts at its closing quote, so a
    // chunk is p + text + t. The last 12 characters of `p` are {"content":" and one input below
    // cuts them off by that number to write a different delta, so a change to the end of `p` must
    // keep the two in step.
    const std::string p = R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":")";
    const std::string t = R"("},"logprobs":null,"finish_reason":null}]})";
    // The head of a chunk broken at a comma. Put on two data lines, the parts are joined by a line
    // feed, which JSON allows between members, so the result is still a valid chunk.
    const std::string q1 = R"({"id":"c1",)";
    const std::string q2 = R"("choices":[{"index":0,"delta":{"content":")";
    // Leaves out the blank line that ends the block, unlike the two helpers below, so that inputs
    // can try other endings. The text goes in as it is, so it must already be escaped as JSON
    // unless a broken chunk is wanted.
    const auto data = [&](std::string_view text) { return "data: " + p + std::string(text) + t; };
    // A chunk with the text, its choice finished; one with `after` past the choices.
    const auto stop = [&](std::string_view text) {
        return "data: " + p + std::string(text) + "\"},\"finish_reason\":\"stop\"}]}\n\n";
    };
    const auto with = [&](std::string_view text, std::string_view after) {
        // Drops the closing brace of the chunk, adds the extra member and closes it again, so
        // `after` must begin with a comma and lands next to "choices".
        return "data: " + p + std::string(text) + t.substr(0, t.size() - 1) + std::string(after) + "}\n\n";
    };
    // Flat counts here and a nested details object in kUsage, so that both a plain and a deeper
    // object follow the choices.
    constexpr std::string_view kCounts = R"(,"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4})";
    constexpr std::string_view kUsage =
        R"(,"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4,"prompt_tokens_details":{"cached_tokens":2}})";
    // Covers lengths on both sides of 16 and 32 bytes, the empty text, valid escapes and
    // multi-byte characters. The raw control byte, the raw tab and the bare quote make the chunk
    // invalid JSON, while 0x7F is allowed there. The plain "b" at the end shows that reading goes
    // on normally after such chunks.
    const std::string texts[] = {"a", "", " two words", "a text of more than sixteen bytes, thirty-two even, and on",
                                 "sixteen bytes ok", "q\\\"uote", "back\\\\slash", "\\u0041", "caf\xc3\xa9",
                                 "bad \xff byte", "ctl\x01", "del\x7f", "tab\t", "raw \"quote", "b"};
    std::string same;
    for (const auto& text : texts) same += data(text) + "\n\n";
    // Each input sets up a run of like chunks and then breaks the likeness in one way, usually
    // with an ordinary chunk afterwards to show that the state recovered. A single line end
    // between two chunks, as after "g", puts both into one block whose joined data is not one JSON
    // value. Every input has a chunk with the text "a", which a check below relies on.
    const std::vector<std::string> inputs = {
        // The first chunk starts the shape the others repeat; then texts of every kind.
        "data: " + p + "x" + t + "\n\n" + same + "data: [DONE]\n\n",
        // After the text: another tail, a cut-short chunk, bytes of the next block, other lines.
        data("a") + "\n\n" + data("b") + "\n\n" + "data: " + p + "c\"},\"finish_reason\":\"stop\"}]}\n\n" + data("d") +
            "\n\n" + "data: " + p + "e\"}\n\n" + data("f") + "\n\n" + data("g") + "\r\n" + data("h") +
            "\n\n" + data("i") + " \n\n" + data("j") + "\n\n" + "data:" + p + "k" + t + "\n\n" + data("l") +
            "\n\n" + "data:  " + p + "m" + t + "\n\n" + data("n") + "\n\n" + "event: x\n" + data("o") + "\n\n" +
            data("p") + "\n\n" + "data: \xEF\xBB\xBF" + p + "q" + t + "\n\n" + data("r") + "\n\n" + data("s") +
            "\ndata: 1\n\n" + data("u") + "\n\n" + data("v") + "\n" + "\n\n" + data("w") + "\n\n" +
            "data: [DONE]\n\n",
        // Shapes that data lines joined (a line feed before the text, or after the chunk),
        // then a block of those bytes on lines of their own; a shape that opens with a space.
        "data: " + q1 + "\ndata: " + q2 + "a" + t + "\n\n" + "data: " + q1 + "\n" + q2 + "b" + t + "\n\n" +
            "data: " + p + "c\"}}]}\ndata:\n\n" + "data: " + p + "d\"}}]}\n\n\n" + "data: \xEF\xBB\xBF " + p +
            "e" + t + "\n\n" + "data:  " + p + "f" + t + "\n\n" + data("g") + "\n\n" + data("h") + "\n\n",
        // The provider's own error event right after chunks read in place, in the same piece.
        data("a") + "\n\n" + data("b") + "\n\n" +
            R"(data: {"error":{"message":"boom","type":"server_error","code":"e1"}})" "\n\n" + data("c") + "\n\n",
        // A first chunk whose delta holds more than the content, then chunks that hold it alone.
        "data: " + p.substr(0, p.size() - 12) + R"({"role":"assistant","content":"","refusal":null)" + t.substr(1) + "\n\n" +
            data("a") + "\n\n" + data("b") + "\n\n" + "data: " + p + "c\",\"role\":\"x" + t + "\n\n" + data("d") +
            "\n\n" + "data: [DONE]\n\n",
        // Chunks alike whose other parts report something each time: a finish reason, usage
        // counts or a usage object after the choices; and a null usage, which reports nothing.
        data("a") + "\n\n" + stop("b") + stop("c") + stop("d") + with("e", kCounts) + with("f", kCounts) +
            with("g", kUsage) + with("h", kUsage) + with("i", ",\"usage\":null") + with("j", ",\"usage\":null") +
            data("k") + "\n\n" + "data: [DONE]\n\n",
        // Texts read in place one after another, then a finish that closes their block, and a
        // chunk alike that finish: it is written as the block's state after the finish has it.
        data("a") + "\n\n" + data("b") + "\n\n" + data("c") + "\n\n" + stop("d") + stop("e") + data("f") + "\n\n" +
            data("g") + "\n\n" + "data: [DONE]\n\n",
    };
    for (auto c : {WireProtocol::Messages, WireProtocol::Responses}) {
        for (const auto& input : inputs) {
            SCOPED_TRACE(input);
            const ProtocolRoute r = test::route(c, WireProtocol::Chat);
            // The unsplit run gives the converter many chunks in one piece, while the byte-by-byte
            // run never does, so their equality ties the two ways of reading together.
            const std::string whole = test::run_all_chunkings(r, input);
            // Equal outputs could all be equally empty; finding the text "a" as a complete JSON
            // string shows that something was converted.
            EXPECT_NE(whole.find("\"a\""), std::string::npos) << whole;
            if (input.find("boom") != std::string::npos) {
                // The error must reach both client dialects with its message, even though it
                // directly follows chunks of the repeated shape.
                EXPECT_NE(whole.find("\"message\":\"boom\""), std::string::npos) << whole;
            }
            // Tries every split into two pieces, which the random sizes in the helper do not
            // guarantee. An early cut leaves part of a chunk held while the rest of the stream
            // arrives at once, so the reader has to go from held bytes back to reading in place.
            for (std::size_t cut = 1; cut < input.size(); ++cut) {
                EXPECT_EQ(test::run_chunks(r, input, {cut, input.size()}), whole) << "cut at " << cut;
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace zarvex::proxy::translation
