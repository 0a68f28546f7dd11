// Throughput of response and stream translation: upstream bytes translated per second.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/json/writer.hpp"
#include "proxy/translation/response.hpp"
#include "proxy/translation/sse.hpp"
#include "proxy/translation/stream_translator.hpp"

namespace {

using namespace zarvex::proxy::translation;
using W = WireProtocol;

// Sets the length of the streamed text for every upstream body and for the whole-response
// benchmark, so their answers carry the same text.
constexpr int kTextDeltas = 400;

// piece(7) gives "token 7 of the answer, ". The result is pasted into hand-written JSON strings
// without escaping, so it must stay free of quotes, backslashes and control characters.
std::string piece(int i) { return "token " + std::to_string(i) + " of the answer, "; }

// Builds 424 events: one role chunk, 400 text chunks, one chunk that opens the tool call, 20
// argument chunks, one finishing chunk with usage, and the [DONE] marker.
std::string chat_upstream() {
    std::string s;
    // The prefix stops inside the open choice object, so each append has to finish that object and
    // close the array and the chunk. The blank line is an ordinary literal next to the raw one,
    // because \n inside a raw string would stay a backslash and an n.
    const std::string pre = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt","choices":[{"index":0,)";
    s += pre + R"("delta":{"role":"assistant","content":""},"finish_reason":null}]})" "\n\n";
    for (int i = 0; i < kTextDeltas; ++i) s += pre + R"("delta":{"content":")" + piece(i) + R"("},"finish_reason":null}]})" "\n\n";
    s += pre + R"("delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":""}}]},"finish_reason":null}]})" "\n\n";
    for (int i = 0; i < 20; ++i) s += pre + R"("delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"k\":1}"}}]},"finish_reason":null}]})" "\n\n";
    // The choices array is closed before the usage member here, which puts usage at the top level
    // of the chunk.
    s += pre + R"("delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":100,"completion_tokens":420,"total_tokens":520}})" "\n\n";
    s += "data: [DONE]\n\n";
    return s;
}

// Carries the same text and the same 20 argument fragments as the chat body, but as named events
// in two content blocks: index 0 for text and index 1 for the tool call, each opened and closed
// explicitly. The stream ends with message_stop, without a [DONE] marker.
std::string anthropic_upstream() {
    std::string s;
    // Writes a single data: line per event, so the JSON passed in must not contain a line break.
    auto ev = [&](const char* name, const std::string& data) {
        s.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    };
    ev("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude","content":[],"usage":{"input_tokens":100,"output_tokens":1}}})");
    ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    for (int i = 0; i < kTextDeltas; ++i) {
        ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + piece(i) + R"("}})");
    }
    ev("content_block_stop", R"({"type":"content_block_stop","index":0})");
    ev("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"lookup","input":{}}})");
    for (int i = 0; i < 20; ++i) {
        ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"k\":1}"}})");
    }
    ev("content_block_stop", R"({"type":"content_block_stop","index":1})");
    ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":420}})");
    ev("message_stop", R"({"type":"message_stop"})");
    return s;
}

// Uses unnamed events, and the function call arrives whole in the last one together with the
// finish reason and usage. That makes 401 events, with no argument fragments to join.
std::string gemini_upstream() {
    std::string s;
    for (int i = 0; i < kTextDeltas; ++i) {
        s += R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":")" + piece(i) +
             R"("}]},"index":0}],"modelVersion":"gemini-2","responseId":"r1"})" "\n\n";
    }
    s += R"(data: {"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"lookup","args":{"k":1}}}]},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":420,"totalTokenCount":520},"modelVersion":"gemini-2","responseId":"r1"})" "\n\n";
    return s;
}

// Text deltas use index 0 and the function call uses index 1, which step.start introduces with its
// id and name before the 20 argument deltas.
std::string interactions_upstream() {
    std::string s;
    auto ev = [&](const char* name, const std::string& data) {
        s.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    };
    ev("interaction.start", R"({"event_type":"interaction.start","interaction":{"id":"int-1","model":"gemini-2","status":"in_progress"}})");
    for (int i = 0; i < kTextDeltas; ++i) {
        ev("step.delta", R"({"event_type":"step.delta","index":0,"delta":{"type":"text","text":")" + piece(i) + R"("}})");
    }
    ev("step.start", R"({"event_type":"step.start","index":1,"step":{"type":"function_call","id":"fc1","name":"lookup"}})");
    for (int i = 0; i < 20; ++i) ev("step.delta", R"({"event_type":"step.delta","index":1,"delta":{"type":"arguments_delta","arguments":"{\"k\":1}"}})");
    ev("interaction.completed", R"({"event_type":"interaction.completed","interaction":{"status":"completed","usage":{"total_input_tokens":100,"total_output_tokens":420}}})");
    return s;
}

// The first call builds all four bodies and later calls reuse them, so the returned reference
// stays valid until the program exits. The benchmarks call this before their timed loops, which
// keeps construction out of the results.
const std::string& upstream_body(W upstream) {
    static const std::string chat = chat_upstream(), anthropic = anthropic_upstream(), gemini = gemini_upstream(),
                             interactions = interactions_upstream();
    switch (upstream) {
        case W::Messages: return anthropic;
        case W::GenerateContent: return gemini;
        case W::Interactions: return interactions;
        // Chat has no case of its own and lands here, as would any protocol without a body above.
        default: return chat;
    }
}

// The client member is the protocol translated into; the upstream member is the one the body is
// written in.
struct KindRoute {
    W client;
    W upstream;
};
// The position in this table is the kind number used in benchmark arguments and labels, so
// reordering entries changes what a reported kind means. The registrations below name these
// indexes literally and must change with the table.
constexpr KindRoute kKinds[10] = {
    {W::Messages, W::Chat},         {W::Chat, W::Messages},          {W::Responses, W::Chat},
    {W::Responses, W::Messages},    {W::Chat, W::GenerateContent},   {W::Messages, W::GenerateContent},
    {W::Responses, W::GenerateContent}, {W::Chat, W::Interactions},  {W::Messages, W::Interactions},
    {W::Responses, W::Interactions},
};

// Arguments: stream kind, upstream chunk size in bytes.
void BM_StreamKind(benchmark::State& state) {
    const auto& k = kKinds[state.range(0)];
    ProtocolRoute route;
    route.client = k.client;
    route.upstream = k.upstream;
    const std::string& body = upstream_body(k.upstream);
    const auto chunk = static_cast<std::size_t>(state.range(1));
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        // A translator carries the state of one stream and is finished at its end, so each
        // iteration needs a new one. Its construction is part of the measured time.
        StreamTranslator t(route);
        // Pieces are cut by byte count, regardless of event boundaries, so at 64 bytes an event is
        // spread over several feeds. substr shortens the last piece when fewer bytes remain.
        for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
            auto frames = t.feed(std::string_view(body).substr(pos, chunk));
            for (const auto& f : *frames) out_bytes += f.size();
        }
        // Frames produced only once the input has ended are counted as output too.
        for (const auto& f : t.finish()) out_bytes += f.size();
    }
    benchmark::DoNotOptimize(out_bytes);
    // The rate is based on upstream bytes, not on out_bytes, so kinds that share an upstream body
    // can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetLabel("kind " + std::to_string(state.range(0)));
}
BENCHMARK(BM_StreamKind)->ArgsProduct({benchmark::CreateDenseRange(0, 9, 1), {64, 4096}});

// The reference cost of a stream kind: the same upstream body split into events, each
// event's data parsed with nlohmann and written back as a frame. Argument: the kind whose
// upstream body is used (the same numbering as BM_StreamKind), upstream chunk size.
void BM_StreamBaseline(benchmark::State& state) {
    const std::string& body = upstream_body(kKinds[state.range(0)].upstream);
    const auto chunk = static_cast<std::size_t>(state.range(1));
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        SseSplitter splitter;
        SseBlock block;
        auto on_block = [&](std::string_view text) {
            read_sse_block(text, block);
            // Events without data and the end marker are not JSON, so they are counted as passed
            // through, with 2 bytes added for the blank-line ending.
            if (block.data.empty() || block.data == "[DONE]") {
                out_bytes += text.size() + 2;
                return;
            }
            // The last argument turns exceptions off: malformed data would yield a discarded value
            // instead of throwing.
            nlohmann::json v = nlohmann::json::parse(block.data, nullptr, false);
            out_bytes += write_sse_event(block.event, v).size();
        };
        for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
            (void)splitter.feed(std::string_view(body).substr(pos, chunk), on_block);
        }
        // Covers a last event that is not closed by a blank line. The bodies built above all end
        // with one.
        const std::string rest = splitter.take_pending();
        if (!rest.empty()) on_block(rest);
    }
    benchmark::DoNotOptimize(out_bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetLabel("kind " + std::to_string(state.range(0)));
}
// Kinds 0, 1, 4 and 7 are the first table entries whose upstream is Chat, Messages,
// GenerateContent and Interactions, so each body is measured once per chunk size.
BENCHMARK(BM_StreamBaseline)->ArgsProduct({{0, 1, 4, 7}, {64, 4096}});

// One large event arriving in 16-byte pieces: block scanning resumes where it stopped, so
// the time grows linearly with the event's size (fitted to N; the RMS column shows the fit).
void BM_LargeEventSmallChunks(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\ndata: [DONE]\n\n";
    ProtocolRoute route;
    route.client = W::Messages;
    route.upstream = W::Chat;
    for (auto _ : state) {
        StreamTranslator t(route);
        std::size_t n = 0;
        // Here n counts frames, not bytes. The smallest body is 16,384 + 60 = 16,444 bytes, which
        // makes 1,028 feeds.
        for (std::size_t pos = 0; pos < body.size(); pos += 16) n += t.feed(std::string_view(body).substr(pos, 16))->size();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LargeEventSmallChunks)->RangeMultiplier(4)->Range(1 << 14, 1 << 22)->Complexity(benchmark::oN);

// The splitter alone on one event of N bytes in 16-byte pieces, with LF and CRLF endings
// (argument 2: 0 LF, 1 CRLF): linear in N.
void BM_SplitterLargeEvent(benchmark::State& state) {
    const std::string sep = state.range(1) ? "\r\n\r\n" : "\n\n";
    // N is a multiple of 16 and the prefix takes 6 bytes, so the last piece holds six x characters
    // and the complete separator. Every earlier piece leaves the event open.
    const std::string event = "data: " + std::string(static_cast<std::size_t>(state.range(0)), 'x') + sep;
    for (auto _ : state) {
        SseSplitter s;
        std::size_t blocks = 0;
        for (std::size_t pos = 0; pos < event.size(); pos += 16) {
            (void)s.feed(std::string_view(event).substr(pos, 16), [&](std::string_view) { ++blocks; });
        }
        benchmark::DoNotOptimize(blocks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.size()));
    state.SetComplexityN(state.range(0));
}
// LF and CRLF are registered separately because the complexity fit is computed per registration;
// one combined registration would fit both endings to a single curve.
BENCHMARK(BM_SplitterLargeEvent)->ArgsProduct({benchmark::CreateRange(1 << 14, 1 << 22, 4), {0}})->Complexity(benchmark::oN);
BENCHMARK(BM_SplitterLargeEvent)->ArgsProduct({benchmark::CreateRange(1 << 14, 1 << 22, 4), {1}})->Complexity(benchmark::oN);

// Whole answers through translate_response.
void BM_WholeResponse(benchmark::State& state) {
    // The body is assembled before the timed loop, so only the translation and the destruction of
    // its result are measured.
    std::string text;
    for (int i = 0; i < kTextDeltas; ++i) text += piece(i);
    const std::string body = R"({"id":"msg_1","type":"message","role":"assistant","model":"claude","content":[{"type":"text","text":")" + text +
                             R"("},{"type":"tool_use","id":"toolu_1","name":"lookup","input":{"k":1,"b":[1,2,3]}}],"stop_reason":"tool_use","usage":{"input_tokens":100,"output_tokens":420}})";
    ProtocolRoute route;
    // Argument 0 translates the Messages answer to Chat, and argument 1 to Responses.
    route.client = state.range(0) == 0 ? W::Chat : W::Responses;
    route.upstream = W::Messages;
    for (auto _ : state) benchmark::DoNotOptimize(translate_response(route, body, false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WholeResponse)->Arg(0)->Arg(1);

}  // namespace
