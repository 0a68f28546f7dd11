// POST /v1/embeddings for the built-in model: for every input text a vector of 8 numbers in
// [-1, 1) drawn from the FNV-1a hash of its bytes, so equal texts get equal vectors. With
// "encoding_format": "base64" (what the OpenAI SDKs ask for by default) each vector is the
// base64 text of its values as little-endian 32-bit floats; otherwise JSON numbers.

#include <bit>
#include <cstdint>

#include "core/hash/base64.hpp"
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

namespace {

bool wants_base64(const Value& body) {
    auto format = body.find("encoding_format");
    return format != body.end() && format->is_string() && format->get_ref<const std::string&>() == "base64";
}

// The values as little-endian IEEE 754 binary32, base64 with padding.
std::string base64_floats(const std::array<double, 8>& values) {
    std::string bytes;
    bytes.reserve(values.size() * 4);
    for (double x : values) {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(x));
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xffu));
    }
    return core::hash::base64_encode(bytes);
}

}  // namespace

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
    const bool base64 = wants_base64(body);

    std::uint64_t tokens = 0;
    Value data = Value::array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        tokens += count_words(texts[i]);
        const auto vector = fake_embedding_vector(texts[i]);
        Value embedding = Value::array();
        if (base64) {
            embedding = base64_floats(vector);
        } else {
            for (double x : vector) embedding.push_back(x);
        }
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
