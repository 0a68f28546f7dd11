// JSON reading and writing on chat-completions request bodies: the pull reader against
// nlohmann::json::parse, and core::json::to_text against dump().

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/json/pull_reader.hpp"
#include "core/json/writer.hpp"

namespace {

using zarvex::core::json::PullReader;

// A request body with `turns` messages of varied content, roughly 200 bytes per turn.
nlohmann::json chat_request(int turns) {
    nlohmann::json messages = nlohmann::json::array();
    // The system message comes on top of `turns`: 10 turns give 11 messages.
    messages.push_back({{"role", "system"}, {"content", "You are a helpful assistant. Answer briefly and cite sources."}});
    for (int i = 0; i < turns; ++i) {
        // Even turns are the user's and odd ones the assistant's, so the roles alternate. The two
        // texts need different escapes: quotes in the question, a newline and a tab in the answer.
        const bool user = i % 2 == 0;
        std::string content = user ? "Question " + std::to_string(i) + ": how do I configure \"retries\" for provider "
                                   : "Answer " + std::to_string(i) + ": set max_retries under [retry]\n\tand base_backoff_ms.";
        // The escapes spell UTF-8 sequences of two, three and four bytes, so both libraries handle
        // each multi-byte length. Each sequence is followed by a space because \x takes in as many
        // hex digits as follow it; a letter such as `a` directly behind would become part of the
        // escape.
        content += " Unicode: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 padding text to reach a realistic message size.";
        messages.push_back({{"role", user ? "user" : "assistant"}, {"content", content}});
    }
    nlohmann::json body = {
        {"model", "gpt-4o-mini"},
        {"messages", messages},
        {"temperature", 0.7},
        {"top_p", 0.95},
        {"max_tokens", 1024},
        {"stream", false},
        {"user", "user-1234"},
        {"tools", nlohmann::json::array({{{"type", "function"},
                                          {"function",
                                           {{"name", "lookup"},
                                            {"description", "Look a term up"},
                                            {"parameters",
                                             {{"type", "object"},
                                              {"properties", {{"term", {{"type", "string"}}}}},
                                              {"required", {"term"}}}}}}}})},
    };
    return body;
}

// Both bodies are built on the first call, whichever size is asked for, and live until the program
// ends. The benchmarks call this before their loops, so the building is not timed and the
// reference stays valid throughout.
const std::string& body_text(int size) {
    static const std::string small = zarvex::core::json::to_text(chat_request(10));
    static const std::string large = zarvex::core::json::to_text(chat_request(1200));
    // Zero selects the small body, any other value the large one.
    return size == 0 ? small : large;
}

void BM_PullReaderTree(benchmark::State& state) {
    const std::string& text = body_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A new reader per iteration makes each pass start at the beginning of the text; its
        // construction is part of the measured time.
        PullReader r(text);
        auto v = r.read_value();
        benchmark::DoNotOptimize(v);
    }
    // Throughput counts input bytes: 1,000 iterations over a 2,000-byte text are reported as
    // 2,000,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_PullReaderSkip(benchmark::State& state) {
    const std::string& text = body_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        PullReader r(text);
        auto ok = r.skip_value();
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = body_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // No callback and no exceptions: malformed text would yield a discarded value instead of a
        // throw.
        auto v = nlohmann::json::parse(text, nullptr, false);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_ToText(benchmark::State& state) {
    // Parsing happens ahead of the loop, so only the writing is timed. This parse keeps exceptions
    // on and would throw on malformed text.
    const nlohmann::json v = nlohmann::json::parse(body_text(static_cast<int>(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string s = zarvex::core::json::to_text(v);
        // `v` is const, so each iteration writes the same text and the last size can stand for
        // them all.
        bytes = s.size();
        benchmark::DoNotOptimize(s);
    }
    // Here the throughput is based on the bytes written, not on the length of the text that was
    // parsed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_Dump(benchmark::State& state) {
    const nlohmann::json v = nlohmann::json::parse(body_text(static_cast<int>(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Without arguments dump() writes the compact form, with no indentation.
        std::string s = v.dump();
        bytes = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Argument 0: the ~2 KB body; 1: the ~200 KB body.
BENCHMARK(BM_PullReaderTree)->Arg(0)->Arg(1);
BENCHMARK(BM_PullReaderSkip)->Arg(0)->Arg(1);
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1);
BENCHMARK(BM_ToText)->Arg(0)->Arg(1);
BENCHMARK(BM_Dump)->Arg(0)->Arg(1);

}  // namespace
