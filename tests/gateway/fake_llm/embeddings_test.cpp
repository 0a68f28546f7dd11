// Fake embeddings: 8 values per input from the hash of its text.

#include "fake_test_util.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;

// Pins the vector of "abc" as a reference and checks the embeddings answer against it. The tests
// go through embed, which parses a request text and hands it to fake_embeddings, and compare the
// result with literal JSON, a golden file or a direct call of fake_embedding_vector. Between them
// they cover the two encodings, the kinds of input an array may hold, the range of the values and
// the refusal of unusable bodies.
const std::array<double, 8> kAbc = {0.5510764873485601, -0.06737259704989995, 0.25970571438567314,
                                    0.871351344504824,  0.2556657978973944,   -0.5833762703402823,
                                    -0.6486114525340347, -0.05535238373378548};

// json::parse throws on malformed text, so body must be valid JSON even in the refusal tests.
Response embed(const char* body) { return fake_embeddings(json::parse(body)); }

TEST(FakeEmbeddings, VectorOfAbc) {
    EXPECT_EQ(fake_embedding_vector("abc"), kAbc);
    // "dimensions":3 has no effect: the answer still holds 8 values.
    Response r = embed(R"({"model":"fake-llm","input":"abc","dimensions":3,"encoding_format":"float"})");
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.body(),
              "{\"data\":[{\"embedding\":[0.5510764873485601,-0.06737259704989995,0.25970571438567314,"
              "0.871351344504824,0.2556657978973944,-0.5833762703402823,-0.6486114525340347,"
              "-0.05535238373378548],\"index\":0,\"object\":\"embedding\"}],\"model\":\"fake-llm\","
              "\"object\":\"list\",\"usage\":{\"prompt_tokens\":1,\"total_tokens\":1}}");
}

// "base64" gives the same 8 values as little-endian 32-bit floats; any other format, or none,
// gives JSON numbers.
TEST(FakeEmbeddings, EncodingFormat) {
    // 8 floats of 4 bytes are 32 bytes, which base64 writes as 44 characters with one "=" at the
    // end. The same input twice gives the same string under index 0 and 1, and the token counts
    // add up to 2.
    Response r = embed(R"({"input":["abc","abc"],"dimensions":3,"encoding_format":"base64"})");
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(r.body(),
              "{\"data\":[{\"embedding\":\"WRMNP6X6ib0m+IQ+4hBfP6Hmgj4mWBW/Zgsmvy65Yr0=\",\"index\":0,\"object\":"
              "\"embedding\"},{\"embedding\":\"WRMNP6X6ib0m+IQ+4hBfP6Hmgj4mWBW/Zgsmvy65Yr0=\",\"index\":1,\"object\":"
              "\"embedding\"}],\"model\":\"fake-llm\",\"object\":\"list\",\"usage\":{\"prompt_tokens\":2,"
              "\"total_tokens\":2}}");
    // The name is matched in lower case only, so "BASE64" falls back to numbers, as null does.
    for (const char* body : {R"({"input":"abc"})", R"({"input":"abc","encoding_format":"float"})",
                             R"({"input":"abc","encoding_format":"BASE64"})", R"({"input":"abc","encoding_format":null})"}) {
        EXPECT_EQ(body_json(embed(body))["data"][0]["embedding"], json(kAbc)) << body;
    }
}

// Strings embed their text, other elements their compact JSON; the empty text hashes to the
// offset basis; every input counts at least one word.
TEST(FakeEmbeddings, ArrayOfInputsGolden) {
    Response r = embed(R"({"input":["abc","two words",[1,2,3],42,""]})");
    EXPECT_EQ(r.body(), golden("embeddings.json"));
    json a = body_json(r);
    // A nested array is one input, not three: its text "[1,2,3]", written without spaces, is what
    // gets hashed.
    EXPECT_EQ(a["data"][2]["embedding"], json(fake_embedding_vector("[1,2,3]")));
    EXPECT_EQ(a["data"][3]["embedding"], json(fake_embedding_vector("42")));
    EXPECT_EQ(a["data"][4]["embedding"], json(fake_embedding_vector("")));
}

TEST(FakeEmbeddings, ValuesStayInRangeAndReadBackExactly) {
    // The last text has bytes above 0x7F, which are negative where char is signed; the range must
    // hold for them too.
    for (const char* text : {"", "a", "abc", "The quick brown fox", "\xE6\x97\xA5\xE6\x9C\xAC"}) {
        for (double x : fake_embedding_vector(text)) {
            EXPECT_GE(x, -1.0) << text;
            // The range is half open: -1 may occur, 1 may not.
            EXPECT_LT(x, 1.0) << text;
        }
    }
    json a = body_json(embed(R"({"input":["same","other","same"]})"));
    // The vector depends on the text and not on its position, so inputs 0 and 2 agree while index
    // still tells them apart.
    EXPECT_EQ(a["data"][0]["embedding"], a["data"][2]["embedding"]);
    EXPECT_NE(a["data"][0]["embedding"], a["data"][1]["embedding"]);
    EXPECT_EQ(a["data"][2]["index"], 2);
    for (const auto& item : a["data"]) EXPECT_EQ(item["embedding"].size(), 8u);
    // The written numbers parse back to the computed doubles.
    const auto v = fake_embedding_vector("same");
    // Compares with ==, without a tolerance: the number must be written with enough digits to give
    // back the same double.
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(a["data"][0]["embedding"][i].get<double>(), v[i]);
}

TEST(FakeEmbeddings, RefusesABodyWithoutUsableInput) {
    const std::string refusal =
        R"({"error":{"code":"missing_required_parameter","message":"missing or empty 'input' field","param":"input","type":"invalid_request_error"}})";
    // A bare 42 is refused although 42 inside an array is accepted above. An empty array, an
    // object as input and a body that is itself an array or a string get the same refusal.
    for (const char* body : {R"({})", R"({"input":[]})", R"({"input":42})", R"({"input":{"text":"a"}})",
                             R"({"input":true})", R"({"input":null})", R"(["abc"])", R"("abc")"}) {
        Response r = embed(body);
        EXPECT_EQ(r.status_code(), 400u) << body;
        EXPECT_EQ(header(r, "content-type"), "application/json");
        EXPECT_EQ(r.body(), refusal) << body;
    }
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
