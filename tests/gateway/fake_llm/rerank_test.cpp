// Fake rerank: scores from the hash of query and document, best first.

#include <map>
#include <optional>

#include "core/hash/fnv.hpp"
#include "fake_test_util.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;

// Ranks without a scripted clock or counter: the answer follows from the request body alone. The
// tests below all go through it, first pinning one hash and score, then order, limits, token
// counts and refusals.
Response rerank(const json& body) { return fake_rerank(body); }

// Pins the hash and the score separately, so a failure tells whether the hashing or the mapping to
// a score changed.
TEST(FakeRerank, ScoreOfAbcForAbc) {
    // The explicit length 7 keeps the zero byte between query and document; without it the view
    // would end at "abc". The separator makes "ab" with "c" hash differently from "a" with "bc".
    EXPECT_EQ(core::hash::fnv1a64(std::string_view("abc\0abc", 7)), 0xb81228385f1efa0fULL);
    // The score is close to the hash divided by 2^64: its top byte alone, 0xb8, gives 184 / 256 =
    // 0.71875. The doubles are compared exactly, with no tolerance.
    EXPECT_EQ(fake_rerank_score("abc", "abc"), 0.7190270555139441);
    Response r = rerank(json({{"query", "abc"}, {"documents", {"abc"}}, {"model", "other"}}));
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.body(),
              R"({"model":"fake-llm","results":[{"index":0,"relevance_score":0.7190270555139441}],"usage":{"prompt_tokens":2,"total_tokens":2}})");
}

// Equal texts keep their request order; an object's "text" is its document text; other
// elements are their JSON text; usage counts every document, also those not returned.
TEST(FakeRerank, RankedWithDocumentsGolden) {
    // Elements 0 and 4 have the same text, one as a string and one as an object, so their scores
    // tie and index 0 must come before 4. top_n cuts five documents to three.
    const json body = json::parse(
        R"({"query":"which fox","documents":["the quick brown fox","lazy dog",5,{"title":"x"},{"text":"the quick brown fox"}],"top_n":3,"return_documents":true})");
    Response r = rerank(body);
    EXPECT_EQ(r.body(), golden("rerank.json"));
    json a = body_json(r);
    ASSERT_EQ(a["results"].size(), 3u);
    EXPECT_EQ(a["results"][0]["index"], 0);
    EXPECT_EQ(a["results"][1]["index"], 4);
    // The document comes back as an object with "text"; the golden body fixes the form of the
    // others.
    EXPECT_EQ(a["results"][1]["document"], json({{"text", "the quick brown fox"}}));
}

TEST(FakeRerank, ScoresDependOnTextNotPosition) {
    json a = body_json(rerank(json({{"query", "q"}, {"documents", {"x", "y", "z"}}})));
    json b = body_json(rerank(json({{"query", "q"}, {"documents", {"z", "x", "y"}}})));
    std::map<std::string, double> by_text_a, by_text_b;
    const std::vector<std::string> docs_a = {"x", "y", "z"}, docs_b = {"z", "x", "y"};
    // "index" is the position in the request, so it leads back to the text. Keyed by text, the two
    // differently ordered requests must give equal maps.
    for (const auto& res : a["results"]) by_text_a[docs_a[res["index"].get<std::size_t>()]] = res["relevance_score"];
    for (const auto& res : b["results"]) by_text_b[docs_b[res["index"].get<std::size_t>()]] = res["relevance_score"];
    EXPECT_EQ(by_text_a, by_text_b);
    // Higher than any score, so the first comparison passes; later ones allow equal neighbours.
    double previous = 2;
    for (const auto& res : a["results"]) {
        const double s = res["relevance_score"];
        EXPECT_GT(s, 0.0);
        EXPECT_LT(s, 1.0);
        EXPECT_LE(s, previous);
        previous = s;
    }
}

TEST(FakeRerank, TopNAndReturnDocumentsFallBackOnOtherTypes) {
    // These hold 1 + 2 + 1 words and the empty query counts 1, so usage is 5 in each case, however
    // few results top_n leaves.
    const json docs = {"a", "b c", "d"};
    struct Case {
        // nullopt leaves the field out of the request, which is a different case from sending JSON
        // null.
        std::optional<json> top_n;
        std::optional<json> return_documents;
        std::size_t results;
        bool documents;
    };
    // An integer top_n from 0 up limits the results: 0 gives none, and 10 gives the three there
    // are. Negative, fractional, string and null values return all. Documents are included only
    // for the JSON value true, not for "true" or 1.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 3, false}, {0, true, 0, true},      {2, false, 2, false},
        {10, "true", 3, false},                 {-1, 1, 3, false},       {2.5, std::nullopt, 3, false},
        {"2", true, 3, true},                   {nullptr, true, 3, true},
    };
    for (const auto& c : cases) {
        json body = {{"query", ""}, {"documents", docs}};
        if (c.top_n) body["top_n"] = *c.top_n;
        if (c.return_documents) body["return_documents"] = *c.return_documents;
        json a = body_json(rerank(body));
        SCOPED_TRACE(body.dump());
        ASSERT_EQ(a["results"].size(), c.results);
        for (const auto& res : a["results"]) EXPECT_EQ(res.contains("document"), c.documents);
        // The empty query counts 1, like every document.
        EXPECT_EQ(a["usage"], json({{"prompt_tokens", 5}, {"total_tokens", 5}}));
    }
}

TEST(FakeRerank, RefusalsInCheckOrder) {
    const std::string query_error =
        R"({"error":{"code":"missing_required_parameter","message":"missing 'query' field","param":"query","type":"invalid_request_error"}})";
    const std::string documents_error =
        R"({"error":{"code":"missing_required_parameter","message":"missing or empty 'documents' field","param":"documents","type":"invalid_request_error"}})";
    // The query is checked first, so {} names the query although both fields are missing, and a
    // body that is no object is refused the same way. Absent, empty and non-array documents share
    // one message. An empty query string is no error, as the test above uses one.
    const std::pair<const char*, const std::string*> cases[] = {
        {R"({})", &query_error},
        {R"({"query":5,"documents":["a"]})", &query_error},
        {R"(["a"])", &query_error},
        {R"({"query":"q"})", &documents_error},
        {R"({"query":"q","documents":[]})", &documents_error},
        {R"({"query":"q","documents":"a"})", &documents_error},
    };
    for (const auto& [body, expected] : cases) {
        Response r = rerank(json::parse(body));
        EXPECT_EQ(r.status_code(), 400u) << body;
        EXPECT_EQ(r.body(), *expected) << body;
    }
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
