// Usage, cost, finish reasons and the answering model read from bodies as the client
// receives them, in every dialect and stream kind.

#include <gtest/gtest.h>

#include "core/json/pull_reader.hpp"
#include "gateway/pipeline/body_observer.hpp"
#include "gateway/pipeline/usage.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/response.hpp"
#include "proxy/translation/stream_translator.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::pipeline;
namespace tr = zarvex::proxy::translation;
using Json = nlohmann::json;

namespace {

// Builds a price entry in dollars-per-million style units. The model name is a fixed placeholder,
// since response_cost is handed the entry directly and no lookup by model takes place in these
// tests. A nullopt for cached leaves the cached-input price unset, which is a different case from
// a price of 0: unset means cache reads are charged at the input price, as CostFormula checks.
zarvex::core::config::ModelPriceConfig price(double in, double out, std::optional<double> cached) {
    zarvex::core::config::ModelPriceConfig p;
    p.model = "m";
    p.input_per_mtok = in;
    p.output_per_mtok = out;
    p.cached_input_per_mtok = cached;
    return p;
}

// Writes server-sent events the way a provider would. A null name leaves out the event line, as
// chat and Gemini streams do, while the Responses and Messages cases give a name for each event.
// The JSON goes in as it stands, so a caller must pass it on one line.
std::string sse(std::initializer_list<std::pair<const char*, std::string>> events) {
    std::string out;
    for (const auto& [name, data] : events) {
        // The test is on the pointer, so only nullptr drops the line; an empty string would still
        // write an event line with nothing after it. The std::string is needed because two
        // character pointers cannot be added.
        if (name) out += std::string("event: ") + name + "\n";
        // The first newline ends the data line and the second makes the blank line that ends the
        // event. Without the second, consecutive events would run together as one event with
        // several data lines.
        out += "data: " + data + "\n\n";
    }
    return out;
}

// Puts translated frames together in order and adds nothing between them, so the blank lines that
// separate the events have to come from the frames themselves. The result is scanned as a captured
// stream body.
std::string joined(const tr::Frames& frames) {
    std::string out;
    for (const auto& f : frames) out += f;
    return out;
}

// A Gemini answer of 100 prompt tokens (40 cached) and 20 candidate tokens, as the chat
// client receives it after translation.
std::string gemini_whole_as_chat() {
    // Gemini's prompt count of 100 already includes the 40 cached tokens, so 60 are left to be
    // charged at the full input price. The total of 120 is 100 + 20; the cached tokens are not
    // added again.
    const std::string body =
        R"({"candidates":[{"content":{"parts":[{"text":"hi"}],"role":"model"},"finishReason":"STOP"}],)"
        R"("modelVersion":"gemini-2.0","usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":20,)"
        R"("totalTokenCount":120,"cachedContentTokenCount":40}})";
    // The second member is the protocol the client speaks and the third the one the body is
    // written in: here a GenerateContent answer becomes a chat completion. Swapping them would ask
    // for the opposite translation.
    return tr::translate_response({tr::RoleProfile::openai, tr::WireProtocol::Chat, tr::WireProtocol::GenerateContent},
                                  body, false);
}

// The same figures as the whole body, but spread over two events. The first has text and no usage,
// the second has the finish reason and the counts together. No totalTokenCount is sent here, so
// the 120 that the table expects has to come from 100 + 20.
std::string gemini_stream_as_chat() {
    // The translator keeps state between calls, so each stream gets its own object, and feed has
    // to come before finish.
    tr::StreamTranslator t({tr::RoleProfile::openai, tr::WireProtocol::Chat, tr::WireProtocol::GenerateContent});
    std::string out;
    auto a = t.feed(sse({{nullptr, R"({"candidates":[{"content":{"parts":[{"text":"h"}]}}],"modelVersion":"gemini-2.0"})"},
                         {nullptr, R"({"candidates":[{"content":{"parts":[{"text":"i"}]},"finishReason":"STOP"}],)"
                                   R"("usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":20,)"
                                   R"("cachedContentTokenCount":40}})"}}));
    EXPECT_TRUE(a);
    out += joined(*a);
    // What the translator gives out only at the end of the stream goes after the frames of feed.
    // Leaving it out would hand the scan a stream cut short, possibly without its counts.
    out += joined(t.finish());
    return out;
}

// A chat completion of 100 prompt tokens (40 cached) as an Anthropic client receives it.
std::string chat_whole_as_messages() {
    // In a chat completion prompt_tokens includes the cached tokens, while Messages input_tokens
    // leaves them out. The translation has to carry that over: a Messages body with input_tokens
    // 100 beside cache_read_input_tokens 40 would be read back as 140 prompt tokens, whereas 60
    // and 40 are read back as 100.
    const std::string body =
        R"({"id":"c1","object":"chat.completion","model":"gpt","choices":[{"index":0,"message":{"role":"assistant",)"
        R"("content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":20,)"
        R"("total_tokens":120,"prompt_tokens_details":{"cached_tokens":40}}})";
    // The roles are turned round from the Gemini helper: the client speaks Messages and the body
    // is a chat completion.
    return tr::translate_response({tr::RoleProfile::openai, tr::WireProtocol::Messages, tr::WireProtocol::Chat}, body,
                                  false);
}

// The streamed form of the same chat completion. Its counts come in an event of their own with
// empty choices, after the one with the finish reason, so the translated stream can state the real
// figures only near its end.
std::string chat_stream_as_messages() {
    tr::StreamTranslator t({tr::RoleProfile::openai, tr::WireProtocol::Messages, tr::WireProtocol::Chat});
    // Four events in the order a chat stream sends them: text, finish reason, usage, then the
    // [DONE] mark. The last is no JSON, so it also checks that the translator takes it as the end
    // of the stream and not as a broken event.
    auto frames = t.feed(sse({{nullptr, R"({"id":"c1","model":"gpt","choices":[{"index":0,"delta":{"role":"assistant","content":"hi"}}]})"},
                              {nullptr, R"({"id":"c1","model":"gpt","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"},
                              {nullptr, R"({"id":"c1","model":"gpt","choices":[],"usage":{"prompt_tokens":100,)"
                                        R"("completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":40}}})"},
                              {nullptr, "[DONE]"}}));
    EXPECT_TRUE(frames);
    // The frames of feed already exist when this line runs, so calling finish inside the
    // expression cannot change them, and the left-to-right joining keeps the order of the stream.
    return joined(*frames) + joined(t.finish());
}

// What `scan_document_usage` and `scan_named_document_usage` read of `text`: the value
// tree's usage when the text is one JSON document, else nothing.
void expect_scan_agrees_with_tree(const std::string& text) {
    // The same nesting budget goes to both scans and to the tree reader, so a different verdict on
    // deep text cannot come from different limits. The nested cases in the tests below are sized
    // around 64, so a change here means choosing their depths anew.
    constexpr std::size_t kDepth = 64;
    // Many texts go through the same assertions, so a failure's line number does not tell which
    // one it was. The trace prints the text.
    SCOPED_TRACE(text);
    UsageTotals scanned;
    // Gets the text with any byte-order mark still on it, so the scan has to step over the mark
    // itself. The tree reader below gets the text with the mark already removed.
    scan_document_usage(scanned, text, kDepth);
    UsageTotals from_tree;
    // This reading is the yardstick: the text is parsed into a full value and the counts are taken
    // from that by extract_usage, with no knowledge of provider layouts.
    zarvex::core::json::PullReader reader(tr::without_bom(text), kDepth);
    auto value = reader.read_value(false);
    // Both conditions matter. A text such as {"usage":{"prompt_tokens":3}} x yields a complete
    // value, but finish rejects what follows it, so from_tree stays at zero. Taking the counts
    // after read_value alone would accept trailing text. When read_value fails, finish is not
    // called.
    if (value && reader.finish()) extract_usage(from_tree, *value);
    // For broken text from_tree is all zeros, so this also demands that a scan that met counts
    // before the break reports none of them.
    EXPECT_EQ(scanned, from_tree);
    // Read without the look for "usage" first, the same.
    UsageTotals named;
    // Uses a total of its own. If the first scan's total were passed in again, counts left there
    // could hide ones that this scan does not find.
    scan_named_document_usage(named, text, kDepth);
    EXPECT_EQ(named, from_tree);
}

}  // namespace

// Every case holds 100 prompt tokens of which 40 are cache reads and 20 completion tokens:
// at input 2.5, cached input 1.25 and output 10 per million it costs
// (20 × 10 + 40 × 1.25 + 60 × 2.5) / 1e6 = 0.0004.
TEST(Usage, EveryDialectAndStreamKindGivesTheSameFigures) {
    // One row for each body. The expected figures are written once in the loop, so a new row must
    // describe the same 100 prompt, 20 completion and 40 cache-read tokens in its own dialect.
    struct Case {
        const char* name;
        std::string body;
        // Chooses how the body is read: as server-sent events when true, as a single JSON document
        // when false.
        bool stream;
        // The one figure that differs between rows. Only the native Messages bodies report cache
        // writes, and these 5 are part of the 100 prompt tokens: 55 + 40 + 5.
        std::uint32_t cache_creation;
    };
    // The rows differ in where the counts stand and what they include. Chat and Responses give 100
    // with the 40 cached tokens inside it; Messages gives 55, to which 40 and 5 are added. In the
    // Messages stream, message_start says 1 output token and message_delta says 20. These are
    // running figures, so the larger one counts and the result is 20, not 21. The translated rows
    // call their helpers while the array is being built.
    const Case cases[] = {
        {"chat whole",
         R"({"id":"c","choices":[{"index":0,"message":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,)"
         R"("completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":40}}})",
         false, 0},
        {"chat stream",
         sse({{nullptr, R"({"choices":[{"index":0,"delta":{"content":"x"}}],"usage":null})"},
              {nullptr, R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"},
              {nullptr, R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,)"
                        R"("prompt_tokens_details":{"cached_tokens":40}}})"},
              {nullptr, "[DONE]"}}),
         true, 0},
        {"responses whole",
         R"({"id":"resp_1","object":"response","status":"completed","usage":{"input_tokens":100,"output_tokens":20,)"
         R"("total_tokens":120,"input_tokens_details":{"cached_tokens":40}}})",
         false, 0},
        {"responses stream",
         sse({{"response.created", R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress","usage":null}})"},
              {"response.output_text.delta", R"({"type":"response.output_text.delta","delta":"x"})"},
              {"response.completed", R"({"type":"response.completed","response":{"id":"resp_1","status":"completed",)"
                                     R"("usage":{"input_tokens":100,"output_tokens":20,"total_tokens":120,)"
                                     R"("input_tokens_details":{"cached_tokens":40}}}})"}}),
         true, 0},
        // Messages input tokens leave out cache reads (40) and writes (5).
        {"messages whole",
         R"({"id":"msg_1","type":"message","stop_reason":"end_turn","usage":{"input_tokens":55,)"
         R"("cache_read_input_tokens":40,"cache_creation_input_tokens":5,"output_tokens":20}})",
         false, 5},
        {"messages stream",
         sse({{"message_start", R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":55,)"
                                R"("cache_read_input_tokens":40,"cache_creation_input_tokens":5,"output_tokens":1}}})"},
              {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"},
              {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":20}})"},
              {"message_stop", R"({"type":"message_stop"})"}}),
         true, 5},
        // Translated bodies: counts are neither lost nor counted twice.
        {"gemini whole as chat", gemini_whole_as_chat(), false, 0},
        {"gemini stream as chat", gemini_stream_as_chat(), true, 0},
        {"chat whole as messages", chat_whole_as_messages(), false, 0},
        {"chat stream as messages", chat_stream_as_messages(), true, 0},
    };
    // The three prices are all different, so charging tokens at the wrong rate changes the result.
    // With cached input at 2.5, for example, the sum would be 450 and not 400 millionths.
    const auto p = price(2.5, 10, 1.25);
    for (const auto& c : cases) {
        // Goes through the entry point for captured bodies and not through extract_usage, so
        // splitting the stream into events and merging their counts are tested along with reading
        // the fields.
        const ObservedUsage seen = scan_captured_body(c.body, c.stream, false);
        const UsageTotals& got = seen.usage;
        // The body is printed too, because the translated ones are made at run time and cannot be
        // read off the table.
        EXPECT_EQ(got.prompt_tokens, 100u) << c.name << "\n" << c.body;
        EXPECT_EQ(got.completion_tokens, 20u) << c.name;
        EXPECT_EQ(got.cache_read_tokens, 40u) << c.name;
        EXPECT_EQ(got.cache_creation_tokens, c.cache_creation) << c.name;
        // The Messages bodies carry no total, so for them the 120 is the sum of 100 and 20. Cache
        // reads and writes are already within the 100 and must not be added once more.
        EXPECT_EQ(effective_total_tokens(got), 120u) << c.name;
        // The 5 cache writes of the Messages rows have no rate of their own here: with the 55
        // plain tokens they make up the 60 charged at the input price, so those rows cost the same
        // as the others. The comparison allows for rounding, since 0.0004 has no exact binary
        // form.
        EXPECT_DOUBLE_EQ(response_cost(p, got), 0.0004) << c.name;
    }
}

// Covers the rules extract_usage keeps when it is called several times on one total, as happens
// with the events of a stream: each field keeps the largest count seen, and a value that is not a
// non-negative whole number is passed over.
TEST(Usage, MergesByMaximumAndIgnoresWhatIsNotACount) {
    // The same total goes through the first three calls. That is the point of the check, as each
    // call has to build on what the earlier ones left.
    UsageTotals t;
    // Usage nested under message, where message_start has it. The next call has it at the top
    // level, where message_delta has it. Both places feed the same total.
    extract_usage(t, Json::parse(R"({"message":{"usage":{"input_tokens":10}}})"));
    extract_usage(t, Json::parse(R"({"usage":{"output_tokens":5}})"));
    // The fields stand in the order prompt, completion, total, cache reads, cache writes. The
    // third stays 0 because no body reported a total; the sum is worked out only by
    // effective_total_tokens.
    EXPECT_EQ(t, (UsageTotals{10, 5, 0, 0, 0}));
    // With no reported total the result is 10 + 5.
    EXPECT_EQ(effective_total_tokens(t), 15u);
    // Smaller or malformed later values change nothing.
    extract_usage(t, Json::parse(R"({"usage":{"input_tokens":3,"output_tokens":-1,"total_tokens":1.5,)"
                                 R"("cache_read_input_tokens":"9"}})"));
    // Each of the four values fails for a reason of its own: 3 is below the 10 already held, -1 is
    // negative, 1.5 is a fraction, and "9" is a string even though it spells a number.
    EXPECT_EQ(t, (UsageTotals{10, 5, 0, 0, 0}));
    // prompt_tokens wins over input_tokens; a null prompt_tokens falls back to it.
    UsageTotals u;
    extract_usage(u, Json::parse(R"({"usage":{"prompt_tokens":7,"input_tokens":50,"cache_read_input_tokens":2}})"));
    // 7, not 9: the 2 cache reads are recorded but not added, because prompt_tokens is taken to
    // include them. Adding them on is right only when the count came from input_tokens in the
    // Messages manner.
    EXPECT_EQ(u.prompt_tokens, 7u);
    EXPECT_EQ(u.cache_read_tokens, 2u);
    UsageTotals v;
    extract_usage(v, Json::parse(R"({"usage":{"prompt_tokens":null,"input_tokens":50}})"));
    // A null counts as no value, so the 50 of input_tokens is used. If the mere presence of
    // prompt_tokens decided, the result would be 0.
    EXPECT_EQ(v.prompt_tokens, 50u);
    // Sums and counts saturate at the 32-bit maximum.
    UsageTotals w;
    // Two ways past the limit in one body. The prompt is a sum, 4294967295 + 10, which would wrap
    // round to 9 in 32 bits; the output count of 99999999999 does not fit to begin with. Both have
    // to stop at 4294967295, because a wrapped figure would look like a small and believable
    // count.
    extract_usage(w, Json::parse(R"({"usage":{"input_tokens":4294967295,"cache_read_input_tokens":10,"output_tokens":99999999999}})"));
    EXPECT_EQ(w.prompt_tokens, 4294967295u);
    EXPECT_EQ(w.completion_tokens, 4294967295u);
    // Adding two counts that are both at the maximum overflows as well, so the total needs a limit
    // of its own; plain 32-bit addition would give 4294967294.
    EXPECT_EQ(effective_total_tokens(w), 4294967295u);
    UsageTotals none;
    // An array at the top is not searched for objects that hold usage, even though its first
    // element would fit. The next call covers a usage member that is itself an array.
    extract_usage(none, Json::parse(R"([{"usage":{"prompt_tokens":1}}])"));
    extract_usage(none, Json::parse(R"({"usage":[1]})"));
    // One total serves both calls, as neither may leave anything in it.
    EXPECT_EQ(none, UsageTotals{});
}

// Checks the price formula on totals written by hand, apart from any parsing. The completion
// tokens, the cache reads and the rest of the prompt are each charged at their own price per
// million.
TEST(Usage, CostFormula) {
    // 60 of the 100 prompt tokens are not cached, so the sum is 20 × 10 + 40 × 1.25 + 60 × 2.5 =
    // 400 millionths. The reported total of 120 plays no part in it.
    UsageTotals t{100, 20, 120, 40, 0};
    EXPECT_DOUBLE_EQ(response_cost(price(2.5, 10, 1.25), t), 0.0004);
    // Without a cached-input price cache reads cost the input price.
    EXPECT_DOUBLE_EQ(response_cost(price(2.5, 10, std::nullopt), t), (200 + 250) / 1e6);
    // More cache reads than prompt tokens are capped at the prompt.
    UsageTotals over{10, 0, 10, 50, 0};
    // The 50 cache reads are cut to the 10 prompt tokens, which leaves no uncached part: 10 × 1 +
    // 0 × 2 = 10 millionths. Without the cap the uncached part would be 10 − 50, which is
    // negative, or a huge number in unsigned arithmetic.
    EXPECT_DOUBLE_EQ(response_cost(price(2, 0, 1), over), 10 / 1e6);
    // An exact comparison is fine here, as products and sums of zeros involve no rounding.
    EXPECT_EQ(response_cost(price(2.5, 10, 1.25), UsageTotals{}), 0.0);
}

// Checks that a stream is read leniently: what holds no counts is passed over and the reading goes
// on to the next event, so one bad event does not cost the figures of the others.
TEST(Usage, StreamScanSkipsDoneCommentsAndBrokenEvents) {
    // Only two lines yield counts. The first of them has blanks before the field name, none after
    // the colon, blanks at its end and CRLF line ends. The other is the last line, where no
    // newline follows and the scan has to take the rest of the body as a line. The event named
    // usage holds text that is not JSON, so its name alone must not matter.
    const std::string body =
        ": keep-alive\n"
        "event: usage\n"
        "id: 1\n"
        "data: not json\n\n"
        "  data:{\"usage\":{\"prompt_tokens\":3}}  \r\n\r\n"
        "data: [DONE]\n\n"
        "data: {\"usage\":{\"completion_tokens\":4}}";  // a last line without newline counts
    const ObservedUsage seen = scan_captured_body(body, true, false);
    // The 3 comes from one event and the 4 from another, so this also shows that counts are merged
    // across events. The total stays 0, as neither event reports one.
    EXPECT_EQ(seen.usage, (UsageTotals{3, 4, 0, 0, 0}));
    // The same bytes read as one JSON body report nothing.
    EXPECT_EQ(scan_captured_body(body, false, false).usage, UsageTotals{});
}

// The scan of a document's text (its tight scanner, and the reader where the scanner gives
// up) reports what the value tree of the same text reports, and nothing for text that is no
// JSON document.
TEST(Usage, DocumentScanAgreesWithTheValueTree) {
    // The parts of a compact chat completion that most of its cases below share.
    const std::string kHead =
        R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini",)";
    // Ends with a comma, as kHead does, so that the next member can follow directly. Cases that
    // change the choices write their own text in this place and have to keep that comma.
    const std::string kHiChoices =
        R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hi.","refusal":null},"logprobs":null,)"
        R"("finish_reason":"stop"}],)";
    // Closes the details and the usage object but leaves the outer object open, with no comma
    // after it. Each case adds its own ending, from a plain closing brace to further members, a
    // second usage or broken text. The main counts are all different (212, 19, 231, 7), so a
    // mix-up between fields shows in the comparison.
    const std::string kUsage =
        R"("usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,)"
        R"("audio_tokens":0,"accepted_prediction_tokens":0,"rejected_prediction_tokens":0}})";
    // 70 nested arrays inside at least one object make 71 levels or more, past the budget of 64
    // that expect_scan_agrees_with_tree passes on.
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    // The rows carry no expected figures, because the tree reading supplies them; a new row needs
    // only its text. Pieces without a comma between them form one row. Repeated names follow the
    // last one and not the maximum used between events: prompt_tokens 5 and then 3 in one object
    // reads as 3, and a second usage object replaces the first as a whole. The 61 and 62 arrays
    // inside usage stand under two objects, which makes 63 and 64 levels, just below and right at
    // the budget.
    const std::string cases[] = {
        R"({"id":"c","choices":[{"index":0,"message":{"content":"x \"q\" \\ \u00e9 \ud83d\ude00"}}],)"
        R"("usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}}})",
        R"({"usage":{"input_tokens":55,"cache_read_input_tokens":40,"cache_creation_input_tokens":5,"output_tokens":20}})",
        R"({"usage":{"input_tokens":100,"output_tokens":20,"input_tokens_details":{"cached_tokens":40}}})",
        R"({"type":"message_start","message":{"usage":{"input_tokens":9,"output_tokens":1}}})",
        R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":8,"output_tokens":2}}})",
        // Repeated names: the last one counts, in the usage object and for "usage" itself.
        R"({"usage":{"prompt_tokens":5,"prompt_tokens":3},"x":1})",
        R"({"usage":{"prompt_tokens":5},"usage":{"completion_tokens":4}})",
        R"({"usage":{"prompt_tokens":5},"usage":null})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":4},"prompt_tokens_details":{"audio_tokens":1}}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":4},"prompt_tokens_details":[1]}})",
        // Names with escapes, one of them spelling "usage".
        R"({"\u0075sage":{"prompt_tokens":6}})",
        R"({"usage":{"prompt\u005ftokens":6,"completion_tokens":2}})",
        R"({"a\"b":1,"usage":{"total_tokens":9}})",
        // Counts that are none: negative, fractions, exponents, strings, too large, leading zero.
        R"({"usage":{"prompt_tokens":-1,"completion_tokens":1.5,"total_tokens":1e2}})",
        R"({"usage":{"prompt_tokens":"9","completion_tokens":true,"total_tokens":null}})",
        R"({"usage":{"prompt_tokens":99999999999999999999,"completion_tokens":18446744073709551615}})",
        R"({"usage":{"prompt_tokens":4294967296,"completion_tokens":0}})",
        R"({"usage":{"prompt_tokens":012}})",
        R"({"usage":{"prompt_tokens":9999999999999999999,"completion_tokens":10000000000000000000}})",
        R"({"usage":{"prompt_tokens":0,"completion_tokens":7,"total_tokens":0.5}})",
        R"({"usage":{"total_tokens":12E1}})",
        // Names of the same length as the counted ones, and near misses.
        R"({"usage":{"total_tokenz":1,"input_tokenz":2,"prompt_tokenz":3,"output_tokenz":4,"completion_tokenz":5}})",
        R"({"usage":{"input_tokens_detailz":{"cached_tokens":1},"prompt_tokens_detailz":{"cached_tokens":2}}})",
        R"({"usage":{"cache_read_input_tokenz":1,"cache_creation_input_tokenz":2,"cached_tokens":3,"prompt":4}})",
        R"({"usage":{"input_tokens":5,"output_tokens":6,"total_tokens":11}})",
        R"({"usage":{"prompt_tokens":-0,"completion_tokens":0.0}})",
        R"({"usage":[{"prompt_tokens":1}],"message":"m","response":7})",
        R"([{"usage":{"prompt_tokens":1}}])",
        // Whitespace everywhere, and a byte-order mark.
        " {\n \"usage\" : { \"prompt_tokens\" : 3 ,\t\"completion_tokens\" :4 } }\r\n",
        "\xef\xbb\xbf{\"usage\":{\"prompt_tokens\":3}}",
        // Broken documents report nothing.
        R"({"usage":{"prompt_tokens":3}} x)",
        R"({"usage":{"prompt_tokens":3},})",
        R"({"usage":{"prompt_tokens":3})",
        R"({"usage":{"prompt_tokens":31)",
        "{\"usage\":{\"prompt_tokens\":3},\"s\":\"\xff\"}",
        "{\"usage\":{\"prompt_tokens\":3},\"s\":\"\xed\xa0\x80\"}",
        "{\"usage\":{\"prompt_tokens\":3},\"s\":\"tab\there\"}",
        R"({"usage":{"prompt_tokens":3},"s":"\ud83d"})",
        R"({"usage":{"prompt_tokens":3},"s":"\x"})",
        R"({"usage":{"prompt_tokens":3},"n":1e400})",
        // Nesting: within the budget, and past it.
        R"({"a":[[[[[[[[1]]]]]]]],"usage":{"prompt_tokens":3}})",
        "{\"usage\":{\"prompt_tokens\":3},\"d\":" + deep + "}",
        // The layouts providers write, read as such, and texts that depart from them.
        R"({"id":"c","choices":[],"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":3},"completion_tokens_details":{"reasoning_tokens":4,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":8}},"system_fingerprint":"f"})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231}})",
        R"({"usage":{"input_tokens":12,"output_tokens":34},"type":"message_delta"})",
        R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":34}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,"prompt_tokens":5}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":3}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":3},"completion_tokens_details":{"reasoning_tokens":4,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":8},"cached_tokens":9}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0.5},"completion_tokens_details":{"reasoning_tokens":4,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":8}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":3},"completion_tokens_details":{"reasoning_tokens":4,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":08}}})",
        // The details objects with single digits, compared at once, and near misses.
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":0}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":9,"audio_tokens":1},"completion_tokens_details":{"reasoning_tokens":2,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":3}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":1920,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":0}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":10,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":0}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":9}}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":0}},"x":1})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":0}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens"::,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":0}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":/},"completion_tokens_details":{"reasoning_tokens":0,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":0}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens": ,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":0}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":\u0030}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":a}}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231,)"
        R"("prompt_tokens_details":{"cached_tokens":-,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,)"
        R"("audio_tokens":5,"accepted_prediction_tokens":6,"rejected_prediction_tokens":0}}})",
        "{\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1,\"total_tokens\":3,\"prompt_tokens_details\":{\"cached_tokens\":\xb7,\"audio_tokens\":0},\"completion_tokens_details\":{\"reasoning_tokens\":0,\"audio_tokens\":0,\"accepted_prediction_tokens\":0,\"rejected_prediction_tokens\":0}}}",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":-231}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":19,"total_tokens":231)",
        R"({"usage":{"prompt_tokens":2120000000000000000000,"completion_tokens":19,"total_tokens":231}})",
        R"({"usage":{"prompt_tokens":212,"completion_tokens":null,"total_tokens":231}})",
        R"({"usage":{"prompt_tokens": 212,"completion_tokens":19,"total_tokens":231}})",
        R"({"usage":{"input_tokens":12,"output_tokens":34,"cache_read_input_tokens":5}})",
        R"({"usage":{"input_tokens":12,"output_tokens":3e4}})",
        R"({"usage":{"input_tokens":12,"output_tokens":34}x})",
        // The usage events of a translated Messages stream, read as their layout, and texts
        // that depart from it.
        R"({"message":{"content":[],"id":"msg_1","model":"gpt-4o","role":"assistant","stop_reason":null,)"
        R"("stop_sequence":null,"type":"message","usage":{"input_tokens":12,"output_tokens":0}},"type":"message_start"})",
        R"({"message":{"content":[],"id":"chatcmpl-0123456789abcdef0123","model":"m\u00e9 \" \u00e9","role":"assistant",)"
        R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":7,"output_tokens":3}},)"
        R"("type":"message_start"} )" "\r\n",
        "{\"message\":{\"content\":[],\"id\":\"a\tb\",\"model\":\"m\",\"role\":\"assistant\",\"stop_reason\":null,"
        "\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"input_tokens\":7,\"output_tokens\":3}},"
        "\"type\":\"message_start\"}",
        "{\"message\":{\"content\":[],\"id\":\"caf\xc3\xa9\",\"model\":\"m\",\"role\":\"assistant\",\"stop_reason\":null,"
        "\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"input_tokens\":7,\"output_tokens\":3}},"
        "\"type\":\"message_start\"}",
        "{\"message\":{\"content\":[],\"id\":\"a\",\"model\":\"\xff\",\"role\":\"assistant\",\"stop_reason\":null,"
        "\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"input_tokens\":7,\"output_tokens\":3}},"
        "\"type\":\"message_start\"}",
        R"({"message":{"content":[],"id":"a","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,)"
        R"("type":"message","usage":{"input_tokens":7,"output_tokens":3},"usage":{"output_tokens":5}},"type":"message_start"})",
        R"({"message":{"content":[],"id":"a","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,)"
        R"("type":"message","usage":{"input_tokens":7,"output_tokens":3}},"type":"message_start","usage":{"input_tokens":9}})",
        R"({"message":{"content":[],"id":"a","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,)"
        R"("type":"message","usage":{"input_tokens":7,"output_tokens":3}},"type":"message_start"}})",
        R"({"message":{"content":[],"id":"a","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,)"
        R"("type":"message","usage":{"input_tokens":7,"output_tokens":3}},"type":"message_start")",
        R"({"message":{"content":[],"id":"a","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,)"
        R"("type":"message","usage":{"input_tokens":7,"output_tokens":3,"cache_read_input_tokens":2}},"type":"message_start"})",
        R"({"message":{"content":[],"id":"a","model":7,"role":"assistant","stop_reason":null,"stop_sequence":null,)"
        R"("type":"message","usage":{"input_tokens":7,"output_tokens":3}},"type":"message_start"})",
        R"({"message":{"content":[],"id":"a)",
        R"({"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta",)"
        R"("usage":{"input_tokens":12,"output_tokens":34}})",
        R"({"delta":{"stop_reason":null,"stop_sequence":null},"type":"message_delta","usage":{"input_tokens":1,"output_tokens":2}})",
        R"({"delta":{},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}}  )",
        R"({"delta":{"stop_reason":"x\"y\u00e9","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":1,"output_tokens":2}})",
        R"({"delta":{"stop_reason":1,"stop_sequence":null},"type":"message_delta","usage":{"input_tokens":1,"output_tokens":2}})",
        R"({"delta":{},"type":"message_delta","usage":{"input_tokens":1,"output_tokens":2},"usage":{"output_tokens":7}})",
        R"({"delta":{"usage":{"input_tokens":5,"output_tokens":6}},"type":"message_delta","usage":{"input_tokens":1,"output_tokens":2}})",
        R"({"delta":{},"type":"message_delta","\u0075sage":{"input_tokens":1,"output_tokens":2}})",
        R"({"delta":{},"type":"message_delta","usage":{"output_tokens":34}})",
        R"({"delta":{},"type":"message_delta","usage":{"input_tokens":1,"output_tokens":2}}})",
        R"({"delta":{},"type":"message_delta","usage":{"input_tokens":1,"output_tokens":2})",
        R"({"delta":{},"type":"message_delta","usage":{"input_tokens":1,"output_tokens":2}} x)",
        R"({"delta":{},"type":"message_delta","usage":{"input_tokens":01,"output_tokens":2}})",
        // A whole chat completion, read as its layout, and texts that depart from it.
        kHead + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        kHead +
        R"("choices":[{"index":0,"message":{"role":"assistant","content":"x \"q\" \u00e9 caf\u00e9","refusal":null,)"
        R"("annotations":[]},"logprobs":null,"finish_reason":null}],)"
        + kUsage +
        R"(,"service_tier":"default","system_fingerprint":null} )" "\n",
        kHead +
        R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":null},"logprobs":null,)"
        R"("finish_reason":"length"}],)"
        + kUsage +
        R"(})",
        kHead +
        "\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"a\tb\",\"refusal\":null},\"logprobs\":null,\"finish_reason\":\"stop\"}],"
        + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        kHead +
        "\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"caf\xc3\xa9 \xff\",\"refusal\":null},\"logprobs\":null,\"finish_reason\":\"stop\"}],"
        + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        "{\"id\":\"c\x01\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\","
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        kHead +
        R"("choices":[{"index":0,"message":{"role":"assistant","content":"a","refusal":null},"logprobs":null,)"
        R"("finish_reason":"stop"},{"index":1,"message":{"role":"assistant","content":"b"},"finish_reason":"stop"}],)"
        + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        kHead +
        R"("choices":[{"index":0,"message":{"role":"assistant","content":"a","refusal":null},"logprobs":null,)"
        R"("finish_reason":"stop"}, "usage":{"prompt_tokens":1}],)"
        + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        kHead +
        R"("choices":[{"index":0,"message":{"role":"assistant","content":"a","refusal":null},"logprobs":null,)"
        R"("finish_reason":"stop"},)"
        + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        kHead +
        R"("choices":"none",)"
        + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        "{\"id\":\"c\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,"
        "\"message\":{\"role\":\"assistant\",\"content\":\"a\",\"refusal\":null},\"logprobs\":null,\"finish_reason\x01:"
        "\"stop\"}],\"usage\":{\"prompt_tokens\":1}}",
        R"({"id":"c","object":"chat.completion","created":1700000000.5,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        R"({"id":"c","object":"chat.completion","created":01,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
                R"({"id":"c","object":"chat.completion","created":0,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
                R"({"id":"c","object":"chat.completion","created":1234567,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
                R"({"id":"c","object":"chat.completion","created":12345678,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
                R"({"id":"c","object":"chat.completion","created":123456789,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
                R"({"id":"c","object":"chat.completion","created":1234567890123456,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
                R"({"id":"c","object":"chat.completion","created":12345678901234567,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
                R"({"id":"c","object":"chat.completion","created":123456789012345678901234,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
                R"({"id":"c","object":"chat.completion","created":1234a678,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
                R"({"id":"c","object":"chat.completion","created":12345678a,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
                R"({"id":"c","object":"chat.completion","created":-1,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
                R"({"id":"c","object":"chat.completion","created":1 ,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        R"({"id":"c","object":"chat.completion","created":1234)",
        R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        R"({"id":"c","object":"chat.completion","created":1,"model":7,)"
        + kHiChoices + kUsage +
        R"(,"system_fingerprint":"fp_1"})",
        kHead + kHiChoices + kUsage +
        R"(,"system_fingerprint":"f","usage":{"prompt_tokens":5}})",
        kHead + kHiChoices + kUsage +
        R"(,"system_fingerprint":"f"} x)",
        kHead + kHiChoices + kUsage +
        R"(,"system_fingerprint":"f")",
        kHead + kHiChoices + kUsage +
        R"(,"system_fingerprint":"f"}})",
        kHead + kHiChoices + kUsage +
        R"(,"service_tier":7})",
        kHead + kHiChoices +
        R"("usage":null)"
        R"(,"system_fingerprint":"fp_1"})",
        kHead + kHiChoices +
        R"("usage":{"prompt_tokens":3,"prompt_tokens":4})"
        R"(,"system_fingerprint":"fp_1"})",
        kHead + kHiChoices +
        R"("usage":)"
        R"()",
        kHead + kHiChoices +
        R"("\u0075sage":{"prompt_tokens":3})"
        R"(,"system_fingerprint":"fp_1"})",
        // Inside the usage object: counts among nested values, and nesting near the bound.
        R"({"usage":{"x":{"prompt_tokens":1,"cached_tokens":2},"prompt_tokens_details":[{"cached_tokens":3}],)"
        R"("input_tokens_details":{"n":{"cached_tokens":4}},"completion_tokens":5,"total_tokens":[6]}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":3},"prompt_tokens_details":null,"completion_tokens":null}})",
        R"({"usage":{"prompt_tokens_details":{},"input_tokens_details":{"cached_tokens":-1}}})",
        R"({"usage":{"x":{"a\u0062":1},"prompt_tokens":2}})",
        "{\"usage\":{\"prompt_tokens\":3,\"d\":" + std::string(61, '[') + std::string(61, ']') + "}}",
        "{\"usage\":{\"prompt_tokens\":3,\"d\":" + std::string(62, '[') + std::string(62, ']') + "}}",
        "{\"usage\":{\"prompt_tokens\":3,\"d\":" + deep + "}}",
        // No "usage" anywhere, nor an escape.
        R"({"id":"c","choices":[{"index":0,"message":{"content":"usag"}}]})",
        R"({"usagE":{"prompt_tokens":3},"Usage":{"prompt_tokens":4}})",
        R"({"message":{"prompt_tokens":3}})",
    };
    // Each text goes through both scans, so a row that targets one provider's layout also tests
    // the general reading on the same bytes.
    for (const std::string& text : cases) expect_scan_agrees_with_tree(text);
}

// A chat completion in the layout providers write, with each byte in turn changed to a letter,
// a control byte and a digit: read as the value tree reads it, whether the change keeps the
// layout, departs from it or breaks the document.
TEST(Usage, AChatAnswerWithAnyByteChangedReadsAsTheValueTree) {
    // Uses the same member order as the compact chat completion in the test above, with the counts
    // near the end. A change early in the text therefore makes the scan depart from the layout
    // before it has read any count, and one near the end makes it do so after the counts have been
    // read.
    const std::string answer =
        R"({"id":"chatcmpl-0123456789abcdefghijklmn","object":"chat.completion","created":1700000000,)"
        R"("model":"gpt-4o-mini-2024-07-18","choices":[{"index":0,"message":{"role":"assistant",)"
        R"("content":"A short answer, long enough to pass the first sixteen-byte steps of a scan.","refusal":null},)"
        R"("logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":212,"completion_tokens":19,)"
        R"("total_tokens":231,"prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0},)"
        R"("completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,"accepted_prediction_tokens":0,)"
        R"("rejected_prediction_tokens":0}},"system_fingerprint":"fp_0123456789"})";
    // The unchanged text goes first, so that a failure in the loop can be put down to the changed
    // byte.
    expect_scan_agrees_with_tree(answer);
    // Each position gives three texts, and each text is read three times by the helper, so the run
    // time grows with the square of the answer's length. Keep this in mind before making the
    // answer longer.
    for (std::size_t i = 0; i < answer.size(); ++i) {
        // Each character tests something else. On the first digit of 212, 'x' breaks the number,
        // while '9' keeps the document valid and gives 912. Within a string, 'x' and '9' are
        // harmless, but the control byte makes the JSON invalid and the counts must drop to zero.
        // Within the name usage, 'x' leaves a valid document with no usage to find.
        for (const char c : {'x', '\x01', '9'}) {
            // Starts from the original each time, so the texts differ from it in at most one byte
            // and changes do not pile up.
            std::string changed = answer;
            // Replacing a byte keeps the length, so all the other bytes stay at their offsets and
            // in the same blocks of a scan that reads several bytes at a time. Where the byte
            // already equals the new one, such as the 9 of 19, the text is simply checked again.
            changed[i] = c;
            expect_scan_agrees_with_tree(changed);
        }
    }
}

// The two results of the extraction work together: reasons holds one entry for each choice, and
// last holds the latest reason found outside the choices. The text is made from the choices when
// there are any, else from last.
TEST(FinishReasons, ChoicesInIndexOrderElseTheLastReason) {
    struct Case {
        // The events of a single answer, read in this order into the same state. A whole body is a
        // list of one.
        std::vector<std::string> events;
        // Reasons are joined by a comma without a space; the text is empty when none was given.
        std::string text;
    };
    // The first row lists index 1 before 0 and still gives stop,length. In the second no entry has
    // an index, so they are told apart by their place, and the null and empty reasons add nothing,
    // not even a blank between commas. Where an index comes twice, the later reason replaces the
    // earlier. For Responses bodies the reason under incomplete_details is preferred to the bare
    // status, and in_progress is no finish reason at all. The last row has both kinds, and the
    // choices win.
    const Case cases[] = {
        {{R"({"choices":[{"index":1,"finish_reason":"length"},{"index":0,"finish_reason":"stop"}]})"}, "stop,length"},
        {{R"({"choices":[{"finish_reason":"stop"},{"finish_reason":null},{"finish_reason":""},{"finish_reason":"length"}]})"},
         "stop,length"},
        {{R"({"choices":[{"index":0,"finish_reason":"stop"}]})", R"({"choices":[{"index":0,"finish_reason":"tool_calls"}]})"},
         "tool_calls"},
        {{R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"}, "max_tokens"},
        {{R"({"stop_reason":"end_turn"})"}, "end_turn"},
        {{R"({"message":{"stop_reason":"tool_use"}})", R"({"delta":{"stop_reason":"end_turn"}})"}, "end_turn"},
        {{R"({"type":"response.completed","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"},
         "max_output_tokens"},
        {{R"({"status":"completed","incomplete_details":null})"}, "completed"},
        {{R"({"status":"in_progress"})"}, ""},
        {{R"({"choices":[{"index":0,"finish_reason":"stop"}],"stop_reason":"x"})"}, "stop"},
    };
    for (const auto& c : cases) {
        // A map keyed by choice index, so walking it gives ascending indexes whatever the order of
        // arrival. It is made anew for each row, since entries from an earlier row would show up
        // in the text.
        std::map<std::uint64_t, std::string> reasons;
        std::optional<std::string> last;
        // The state is carried from one event to the next. This is how tool_calls comes to replace
        // stop, and end_turn to replace tool_use.
        for (const auto& e : c.events) extract_finish_reasons(reasons, last, Json::parse(e));
        // Only the first event is printed on failure, which is enough to find the row.
        EXPECT_EQ(finish_reasons_text(reasons, last), c.text) << c.events.front();
    }
    std::map<std::uint64_t, std::string> reasons;
    std::optional<std::string> last;
    // The return value tells whether this one value held a reason. A choices array whose reasons
    // are all null, as in the ordinary chunks of a chat stream, does not count as having one.
    EXPECT_FALSE(extract_finish_reasons(reasons, last, Json::parse(R"({"choices":[{"finish_reason":null}]})")));
    // A reason outside the choices counts as well. The state is shared with the call above, which
    // found nothing to store.
    EXPECT_TRUE(extract_finish_reasons(reasons, last, Json::parse(R"({"stop_reason":"end_turn"})")));
}

// The top-level model is looked at first, and if the key is there its value settles the matter,
// even when it is unusable. The model under message is read only when the key is absent, as in a
// message_start event.
TEST(ResponseModel, ModelKeyDecidesAlone) {
    struct Case {
        std::string value;
        // No usable model is nullopt and not an empty string, so callers can tell it from a name.
        std::optional<std::string> model;
    };
    // The second and third rows hold a perfectly good name under message, and it still must not be
    // used, because the top-level key is present with null or an empty string. An empty name under
    // message gives nothing either, and an array is not searched although it contains the word
    // model.
    const Case cases[] = {
        {R"({"model":"gpt-4o"})", "gpt-4o"},
        {R"({"model":null,"message":{"model":"claude"}})", std::nullopt},
        {R"({"model":"","message":{"model":"claude"}})", std::nullopt},
        {R"({"message":{"model":"claude"}})", "claude"},
        {R"({"message":{"model":""}})", std::nullopt},
        {R"(["model"])", std::nullopt},
    };
    // Comparing the optionals covers both presence and name in one check, so nullopt against an
    // empty string would fail here.
    for (const auto& c : cases) EXPECT_EQ(extract_response_model(Json::parse(c.value)), c.model) << c.value;
}
