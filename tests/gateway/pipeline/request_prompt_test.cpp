// The prompt text of a request and client-supplied prompt token ids.

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "gateway/edge/headers.hpp"
#include "gateway/pipeline/prepare.hpp"
#include "gateway/pipeline/request_prompt.hpp"
#include "telemetry/trace_context.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::pipeline;
namespace http = zarvex::net::http;

TEST(PromptText, WordsOfMessagesOrInputAndPrompt) {
    struct Case {
        std::string body;
        std::optional<std::string> text;
    };
    // For messages, each role comes before its content and runs of whitespace become one space.
    // Image parts, bare strings in a content array, non-string values and non-object messages add
    // nothing. A messages array takes precedence over input and prompt, but one of the wrong type
    // is passed over. The ideographic and no-break spaces separate words too. Where no word is
    // found the result is nullopt.
    const Case cases[] = {
        {R"({"messages":[{"role":"user","content":"hello   world "}]})", "user hello world"},
        {R"({"messages":[{"role":"system","content":[{"type":"text","text":" be\nbrief"},{"type":"image"},"x",{"text":5}]},
            {"content":"no role"},7,{"role":3,"content":null}]})",
         "system be brief no role"},
        {R"({"input":"in put","prompt":"pro mpt"})", "in put pro mpt"},
        {R"({"input":[{"text":"a"},{"text":"b"}],"prompt":["c"]})", "a b"},
        {R"({"messages":[{"role":"user","content":"m"}],"input":"ignored","prompt":"ignored"})", "user m"},
        {R"({"messages":"not an array","input":"taken"})", "taken"},
        {"{\"input\":\"a\\u3000b\\u00a0c\"}", "a b c"},
        {R"({"messages":[]})", std::nullopt},
        {R"({"input":"   "})", std::nullopt},
        {R"(["input"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    // The optionals are compared whole, so an empty string where nullopt is expected fails.
    for (const auto& c : cases) EXPECT_EQ(request_prompt_text(c.body), c.text) << c.body;
}

// The same output string is passed through three calls, since the separator depends on what it
// already holds: none before the first word, one between calls.
TEST(PromptText, NormalisedWordsAppendWithOneSpace) {
    std::string out;
    append_normalized_words("  a \t b  ", out);
    EXPECT_EQ(out, "a b");
    append_normalized_words("c", out);
    EXPECT_EQ(out, "a b c");
    // Whitespace alone must not add even the separator, or the next append would leave two spaces.
    append_normalized_words("   ", out);
    EXPECT_EQ(out, "a b c");
}

TEST(VllmTokenIds, CommaSeparatedU32) {
    using Ids = std::vector<std::uint32_t>;
    struct Case {
        std::optional<std::string> value;
        std::optional<Ids> ids;
    };
    // Blanks around a number and a leading plus are accepted. 4294967295 is the largest 32-bit
    // value and the next number is refused. One bad element rejects the whole list, so "1,,2" does
    // not give 1 and 2.
    const Case cases[] = {
        {"1, 2 ,3", Ids{1, 2, 3}},
        {"+7", Ids{7}},
        {"\t4294967295\t", Ids{4294967295u}},
        {"4294967296", std::nullopt},
        {"1,,2", std::nullopt},
        {"1,-2", std::nullopt},
        {"1,", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"1,\x01" "2", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        http::Fields headers;
        // The header is left out when there is no value, which keeps the absent case apart from
        // the empty one.
        if (c.value) headers.set(kVllmTokenIdsHeader, *c.value);
        EXPECT_EQ(read_vllm_token_ids(headers), c.ids) << c.value.value_or("<absent>");
    }
}

// One walk over the headers reads what a lookup of each name reads.
TEST(SelectionHeaders, OneWalkReadsWhatEachLookupReads) {
    using Lines = std::vector<std::pair<std::string, std::string>>;
    // No expected values are written here, since the separate lookups below supply them. The lines
    // cover what a single walk could get wrong: repeated names, mixed case, values outside ASCII,
    // and names of equal length that differ in the last letter.
    const Lines cases[] = {
        {},
        {{"Host", "h"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
        {{"x-session-id", "s1"}, {"X-Session-Id", "s2"}, {"x-zarvex-vllm-token-ids", "1, 2,3"}},
        {{"X-SESSION-ID", "caf\xc3\xa9"}, {"x-session-id", "later"}},
        {{"x-request-id", "r"}, {"x-session-ix", "near"}, {"x-zarvex-vllm-token-idz", "9"}},
        {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}},
        {{"accept", "*/*"}, {"X-B3-TraceId", "abc"}, {"x-session-id", "s"}},
        {{"b3", "x"}},
        {{"tracestat", "short"}, {"x-b3", "short"}, {"B3x", "long"}},
        {{"x-zarvex-vllm-token-ids", "\x7f"}, {"x-zarvex-vllm-token-ids", "4"}, {"TraceState", "k=v"}},
    };
    // Copied into a vector so that the generated cases can be added to the fixed ones.
    std::vector<Lines> all(std::begin(cases), std::end(cases));
    // Each trace header alone, and next to names one byte longer or shorter.
    for (std::string_view name : zarvex::telemetry::kTraceHeaderNames) {
        all.push_back({{std::string(name), "v"}});
        // A name of n bytes gives neighbours of n+1 and n-1 bytes, so a match on a prefix or a
        // suffix alone would show.
        all.push_back({{std::string(name) + "x", "v"}, {std::string(name.substr(1)), "v"}});
    }
    for (const Lines& lines : all) {
        http::Fields headers;
        // insert keeps repeated names as separate lines, where set would replace the earlier one
        // and remove the duplicates under test.
        for (const auto& [name, value] : lines) headers.insert(name, value);
        const SelectionHeaders seen = read_selection_headers(headers);
        const std::string shown = lines.empty() ? "<none>" : lines.front().first;
        EXPECT_EQ(seen.session_id, edge::header_text(headers, "x-session-id")) << shown;
        EXPECT_EQ(seen.vllm_token_ids, edge::header_text(headers, kVllmTokenIdsHeader)) << shown;
        bool traced = false;
        for (std::string_view name : zarvex::telemetry::kTraceHeaderNames)
            traced = traced || headers.find(boost::beast::string_view(name.data(), name.size())) != headers.end();
        EXPECT_EQ(seen.trace_context, traced) << shown;
        // Parsing the text found by the walk must give the same ids, or the same refusal, as
        // reading the header directly.
        EXPECT_EQ(parse_vllm_token_ids(seen.vllm_token_ids), read_vllm_token_ids(headers)) << shown;
    }
}
