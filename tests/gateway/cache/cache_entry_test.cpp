/*
 * Pins the keys and the stored JSON forms of cached responses as exact strings, so a change to
 * either fails here. The key tests compare whole digests. The form tests write a value, compare
 * the text and read it back, then give the readers hand-written text they must accept or refuse. A
 * semantic entry wraps a cached response together with an embedding, and the reader that fetches
 * only a leading embedding is held to the results of the full reader. The tests share no state and
 * need no Redis.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gateway/cache/cache_entry.hpp"

namespace zarvex::gateway::cache {
namespace {

// A key is the prefix, a colon and 64 hex digits. Comparing with a literal means that a new hash,
// separator or order of parts fails here; with such a change, entries already stored would no
// longer be found.
TEST(CacheKeys, DigestOfPathKeyPartAndBodyWithBothSeparators) {
    EXPECT_EQ(cache_key("zarvex:cache", "/v1/chat/completions", "key-1", R"({"a":1})"),
              "zarvex:cache:0f96326e874636e68b1c917827c920ff858d326862f8688107489da2d976ed3f");
    // Empty parts keep their separators: the digest of the two 0x1F bytes alone.
    EXPECT_EQ(cache_key("p", "", "", ""), "p:b8c9e440ead3ddaccf7cc7e879d512a263272270df2d5504c0c3d1f85d16f9d9");
    // Moving a byte across a separator changes the key.
    EXPECT_NE(cache_key("p", "/a", "b", "c"), cache_key("p", "/ab", "", "c"));
}

// The function takes no body at all, so requests that differ only in their body share one index,
// while whole and streamed replies are kept apart.
TEST(CacheKeys, SemanticIndexIgnoresTheBodyButNotTheStreamFlag) {
    const std::string whole = semantic_cache_key("zarvex:cache", "/v1/chat/completions", "", "gpt-4o", false);
    EXPECT_EQ(whole, "zarvex:cache:semantic:f796d45fc0ce4d89265a266a6eccebd0827e880d49f99bda738b6f73835e0053");
    const std::string streamed = semantic_cache_key("zarvex:cache", "/v1/chat/completions", "", "gpt-4o", true);
    EXPECT_NE(streamed, whole);
    // The flag goes into the digest only: the readable prefix and the total length are the same
    // for both keys.
    EXPECT_EQ(streamed.rfind("zarvex:cache:semantic:", 0), 0u);
    EXPECT_EQ(streamed.size(), whole.size());
    // Key part and model name each give their own index.
    EXPECT_NE(semantic_cache_key("ns", "/p", "k1", "m", false), semantic_cache_key("ns", "/p", "k2", "m", false));
    EXPECT_NE(semantic_cache_key("ns", "/p", "", "m1", false), semantic_cache_key("ns", "/p", "", "m2", false));
    // An entry key is the index key, ":entry:" and the entry's own id, so the entries of an index
    // share its prefix.
    EXPECT_EQ(semantic_entry_key("I", "E"), "I:entry:E");
}

// The body is an array of byte values and not a JSON string, so "ok" becomes [111,107]. Members
// come in a fixed order without white space, and an empty body is still written, as [].
TEST(CachedResponseForm, WrittenCompactlyWithOneNumberPerByte) {
    CachedResponse r{200, "text/plain", "ok"};
    EXPECT_EQ(write_cached_response(r), R"({"status":200,"content_type":"text/plain","body":[111,107]})");
    EXPECT_EQ(write_cached_response(CachedResponse{304, "", ""}), R"({"status":304,"content_type":"","body":[]})");
}

TEST(CachedResponseForm, EveryBodyComesBackByteForByte) {
    std::string all_bytes;
    // The counter is an int because an 8-bit one could never reach 256 and end the loop.
    for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
    // The last case takes the edges together: 65535 is the largest 16-bit status, the quotes and
    // the tab in the content type need escaping, and three zero bytes show that the body's length
    // does not end at a NUL.
    const std::vector<CachedResponse> cases = {
        {200, "application/json", R"({"id":"chatcmpl-1","choices":[{"message":{"content":"héllo"}}]})"},
        {200, "text/event-stream",
         "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n"},
        {203, "application/octet-stream", all_bytes},
        {65535, "x/\"quoted\"\t", std::string(3, '\0')},
    };
    for (const auto& c : cases) {
        auto back = read_cached_response(write_cached_response(c));
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, c) << c.content_type;
    }
}

TEST(CachedResponseForm, ReaderAcceptsOtherOrdersArraysUnknownMembersAndTrailingSpace) {
    const CachedResponse ok{201, "a/b", "ok"};
    // The array form carries no names, so its order is fixed: status, content type, body. An
    // unknown member is skipped with everything nested in it.
    for (const char* text : {
             R"({"body":[111,107],"status":201,"content_type":"a/b"})",
             R"([201,"a/b",[111,107]])",
             R"({"status":201,"extra":{"x":[1,2]},"content_type":"a/b","body":[111,107]})",
             "{\"status\":201,\"content_type\":\"a/b\",\"body\":[111,107]} \t\r\n",
         }) {
        auto r = read_cached_response(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
        EXPECT_EQ(*r, ok) << text;
    }
}

TEST(CachedResponseForm, ReaderRefusesEveryOtherShape) {
    // Numbers must be plain integers in range: 200.0 is refused although its value is whole, and
    // 256 is refused rather than wrapped to 0. The array form needs exactly three elements, so two
    // or four fail.
    for (const char* text : {
             R"({"content_type":"a","body":[]})",                       // status missing
             R"({"status":200,"body":[]})",                             // content_type missing
             R"({"status":200,"content_type":"a"})",                    // body missing
             R"({"status":200,"status":201,"content_type":"a","body":[]})",  // duplicate
             R"({"status":65536,"content_type":"a","body":[]})",        // beyond 16 bits
             R"({"status":-1,"content_type":"a","body":[]})",
             R"({"status":200.0,"content_type":"a","body":[]})",
             R"({"status":200,"content_type":"a","body":[256]})",       // not a byte
             R"({"status":200,"content_type":"a","body":[-1]})",
             R"({"status":200,"content_type":"a","body":[1.5]})",
             R"({"status":200,"content_type":"a","body":"ok"})",        // body as text
             R"({"status":200,"content_type":1,"body":[]})",
             R"({"status":200,"content_type":"a","body":[]}x)",         // trailing text
             R"({"status":200,"content_type":"a","body":[01]})",        // leading zero
             R"({"status":0200,"content_type":"a","body":[]})",
             R"({"status":200,"content_type":"a","body":[1,]})",
             "{\"status\":200,\"content_type\":\"a\nb\",\"body\":[]}",  // raw control character
             R"([200,"a"])",
             R"([200,"a",[],1])",
             "null",
             "",
         }) {
        EXPECT_FALSE(read_cached_response(text).ok()) << text;
    }
}

TEST(SemanticEntryForm, FloatsInShortestSingleFormAndBackAgain) {
    // Widened to double, 0.1f would print as 0.10000000149011612; the writer gives the shortest
    // text that still reads back as the same float. Whole values keep a fraction, as in 1.0. The
    // body "x" is the single byte 120.
    SemanticEntry e{{0.1f, 1.0f, -2.5f, 3e-8f}, CachedResponse{200, "a", "x"}};
    const std::string text = write_semantic_entry(e);
    EXPECT_EQ(text, R"({"embedding":[0.1,1.0,-2.5,3e-8],"response":{"status":200,"content_type":"a","body":[120]}})");
    auto back = read_semantic_entry(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->embedding, e.embedding);
    EXPECT_EQ(back->response, e.response);

    // Member order is free here too, the nested response may use its array form, and integers are
    // accepted as floats.
    auto swapped = read_semantic_entry(R"({"x":0,"response":[200,"a",[120]],"embedding":[1,2]})");
    ASSERT_TRUE(swapped.ok()) << swapped.error().message();
    EXPECT_EQ(swapped->embedding, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_TRUE(read_semantic_entry(R"([[0.5],{"status":200,"content_type":"a","body":[]}])").ok());
}

TEST(SemanticEntryForm, LeadingEmbeddingReadsAsTheWholeEntryDoes) {
    const std::string response = R"(,"response":{"status":200,"content_type":"a","body":[]}})";
    // The list mixes valid numbers, malformed ones and values outside the float range, such as
    // 1e39 and -1e-50. The test does not say which of them are accepted, only that both readers
    // decide alike.
    for (const char* numbers : {"", "0", "-0", "1,2,3", "0.1,-2.5e-3,1E+2,3e38,1e39,-1e-50", "123456789012345678901234",
                                "0.30000001192092896", "1e400", "01", "1.", ".5", "-", "1,", "1e", "+1", "NaN"}) {
        const std::string text = std::string(R"({"embedding":[)") + numbers + "]" + response;
        auto whole = read_semantic_entry(text);
        auto leading = read_leading_embedding(text);
        // Must be fatal: the branch below reads whole because leading has a value, which is sound
        // only once both are known to agree.
        ASSERT_EQ(whole.ok(), leading.has_value()) << text;
        if (leading) {
            ASSERT_EQ(leading->size(), whole->embedding.size()) << text;
            // Bit patterns are compared because == takes 0.0 and -0.0 as equal, and would hide a
            // sign lost by one of the readers.
            for (std::size_t i = 0; i < leading->size(); ++i)
                EXPECT_EQ(std::bit_cast<std::uint32_t>((*leading)[i]), std::bit_cast<std::uint32_t>(whole->embedding[i]))
                    << text << " at " << i;
        }
    }
    // With the response first there is no leading embedding; the array form has one.
    EXPECT_FALSE(read_leading_embedding(R"({"response":{},"embedding":[1]})").has_value());
    // What follows the embedding is not checked: {} is no valid response, yet the numbers are
    // returned. A value from this reader does not prove that the whole entry decodes.
    EXPECT_EQ(*read_leading_embedding(R"([[1,2],{}])"), (std::vector<float>{1, 2}));
}

TEST(SemanticEntryForm, NonFiniteFloatsAreWrittenAsNullAndThenFailToDecode) {
    // JSON has no NaN, so the writer puts null in its place and the reader refuses null as a
    // float. Such an entry can be written but never read back.
    SemanticEntry e{{std::numeric_limits<float>::quiet_NaN(), 1.0f}, CachedResponse{200, "a", ""}};
    const std::string text = write_semantic_entry(e);
    EXPECT_EQ(text.rfind(R"({"embedding":[null,1.0],)", 0), 0u) << text;
    EXPECT_FALSE(read_semantic_entry(text).ok());
    // In turn: no response, no embedding, the embedding given twice, and a number given as text.
    for (const char* bad : {
             R"({"embedding":[1]})",
             R"({"response":{"status":200,"content_type":"a","body":[]}})",
             R"({"embedding":[1],"embedding":[2],"response":{"status":200,"content_type":"a","body":[]}})",
             R"({"embedding":["1"],"response":{"status":200,"content_type":"a","body":[]}})",
         }) {
        EXPECT_FALSE(read_semantic_entry(bad).ok()) << bad;
    }
}

}  // namespace
}  // namespace zarvex::gateway::cache
