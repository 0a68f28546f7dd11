// POST /v1/rerank for the built-in model: every document scored by the FNV-1a hash of the
// query, a zero byte and the document text, ranked best first (stable for equal scores).

#include <algorithm>
#include <compare>

#include "core/hash/fnv.hpp"
#include "core/json/writer.hpp"
#include "gateway/fake_llm/fake_llm.hpp"
#include "gateway/fake_llm/internal.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

// Ranks documents by a hash score that depends only on the query and the document text, so the
// same request gives the same order each time. Each document is first reduced to a string, which
// is used for scoring, for word counting and for the optional echo in the results. Sorting moves
// small index and score pairs, and the index leads back to the text and to the caller's position.
std::string document_text(const Value& element) {
    if (element.is_string()) return element.get<std::string>();
    if (element.is_object()) {
        auto text = element.find("text");
        if (text != element.end() && text->is_string()) return text->get<std::string>();
    }
    // Other elements are represented by their JSON text: the number 42 becomes "42", and an object
    // whose "text" is not a string is serialised as a whole.
    return core::json::to_text(element);
}

struct Scored {
    std::size_t index;
    double score;
};

}  // namespace

double fake_rerank_score(std::string_view query, std::string_view document) {
    std::uint64_t h = core::hash::fnv1a64(query);
    // The separator keeps query "ab" with document "c" apart from "a" with "bc", which would
    // otherwise hash the same bytes. The explicit length 1 is needed, because a view built from
    // the literal alone would be empty.
    h = core::hash::fnv1a64_update(h, std::string_view("\0", 1));
    h = core::hash::fnv1a64_update(h, document);
    // The shift leaves 53 bits, so the numerator runs from 1 to 2^53 and converts to double
    // exactly. Dividing by 2^53 + 2 keeps the score strictly between 0 and 1.
    return static_cast<double>((h >> 11) + 1) / 9007199254740994.0;
}

Response fake_rerank(const Value& body, const FakeContext&) {
    auto query = body.is_object() ? body.find("query") : body.end();
    // An empty query string is accepted; only an absent or non-string one is refused.
    if (!body.is_object() || query == body.end() || !query->is_string()) {
        return missing_parameter("missing 'query' field", "query");
    }
    auto documents = body.find("documents");
    if (documents == body.end() || !documents->is_array() || documents->empty()) {
        return missing_parameter("missing or empty 'documents' field", "documents");
    }
    const std::string& query_text = query->get_ref<const std::string&>();

    std::vector<std::string> texts;
    texts.reserve(documents->size());
    for (const auto& element : *documents) texts.push_back(document_text(element));

    auto flag = body.find("return_documents");
    const bool return_documents = flag != body.end() && flag->is_boolean() && flag->get<bool>();

    std::vector<Scored> ranked;
    ranked.reserve(texts.size());
    // The query counts once and every document is added, including those that "top_n" later cuts
    // off.
    std::uint64_t tokens = count_words(query_text);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ranked.push_back(Scored{i, fake_rerank_score(query_text, texts[i])});
        tokens += count_words(texts[i]);
    }
    // Sorts in descending order. Identical documents at positions 0 and 2 have equal scores, and
    // stability keeps 0 ahead of 2.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Scored& a, const Scored& b) {
        return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
    });

    std::size_t count = texts.size();
    if (auto top_n = body.find("top_n"); top_n != body.end()) {
        // With 3 documents, 10 leaves the count at 3 and 0 gives an empty result list. Comparing
        // before the cast means the narrowed value is always below the document count.
        if (auto n = non_negative_integer(*top_n); n && *n < count) count = static_cast<std::size_t>(*n);
    }

    Value results = Value::array();
    for (std::size_t k = 0; k < count; ++k) {
        Value result = Value::object();
        if (return_documents) {
            Value document = Value::object();
            // Looked up through the stored index, since the texts keep their request order while
            // the ranking does not.
            document["text"] = texts[ranked[k].index];
            result["document"] = std::move(document);
        }
        result["index"] = static_cast<std::uint64_t>(ranked[k].index);
        result["relevance_score"] = ranked[k].score;
        results.push_back(std::move(result));
    }
    Value usage = Value::object();
    usage["prompt_tokens"] = tokens;
    usage["total_tokens"] = tokens;
    Value answer = Value::object();
    answer["model"] = std::string(kFakeModelName);
    answer["results"] = std::move(results);
    answer["usage"] = std::move(usage);
    return fake_json_response(answer);
}

}  // namespace zarvex::gateway::fake_llm
