// POST /v1/embeddings for the built-in model: for every input text a vector of 8 numbers in
// [-1, 1) drawn from the FNV-1a hash of its bytes, so equal texts get equal vectors.

#include "core/hash/fnv.hpp"
#include "core/json/writer.hpp"
#include "gateway/fake_llm/fake_llm.hpp"
#include "gateway/fake_llm/internal.hpp"

namespace zarvex::gateway::fake_llm {

std::array<double, 8> fake_embedding_vector(std::string_view text) {
    std::uint64_t s = core::hash::fnv1a64(text);
    std::array<double, 8> v{};
    for (std::uint64_t i = 0; i < v.size(); ++i) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t x = (s >> 11) ^ i;
        v[i] = static_cast<double>(x) * 0x1p-53 * 2.0 - 1.0;
    }
    return v;
}

Response fake_embeddings(const Value& body, const FakeContext&) {
    std::vector<std::string> texts;
    auto input = body.is_object() ? body.find("input") : body.end();
    if (body.is_object() && input != body.end()) {
        if (input->is_string()) {
            texts.push_back(input->get<std::string>());
        } else if (input->is_array() && !input->empty()) {
            texts.reserve(input->size());
            for (const auto& element : *input) {
                texts.push_back(element.is_string() ? element.get<std::string>() : core::json::to_text(element));
            }
        }
    }
    if (texts.empty()) return missing_parameter("missing or empty 'input' field", "input");

    std::uint64_t tokens = 0;
    Value data = Value::array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        tokens += count_words(texts[i]);
        Value embedding = Value::array();
        for (double x : fake_embedding_vector(texts[i])) embedding.push_back(x);
        Value item = Value::object();
        item["embedding"] = std::move(embedding);
        item["index"] = static_cast<std::uint64_t>(i);
        item["object"] = "embedding";
        data.push_back(std::move(item));
    }
    Value usage = Value::object();
    usage["prompt_tokens"] = tokens;
    usage["total_tokens"] = tokens;
    Value answer = Value::object();
    answer["data"] = std::move(data);
    answer["model"] = std::string(kFakeModelName);
    answer["object"] = "list";
    answer["usage"] = std::move(usage);
    return fake_json_response(answer);
}

}  // namespace zarvex::gateway::fake_llm
