// POST /v1/images/generations for the built-in model: 1 to 10 copies of one fixed 1x1 PNG,
// inline as base64 or as a data URL.

#include <algorithm>

#include "gateway/fake_llm/fake_llm.hpp"
#include "gateway/fake_llm/internal.hpp"

namespace zarvex::gateway::fake_llm {

// Validates the prompt, then repeats one constant image as often as asked. The prompt must be a
// non-empty string, but its text does not influence the picture.
Response fake_image(const Value& body, const FakeContext& ctx) {
    auto prompt = body.is_object() ? body.find("prompt") : body.end();
    // A body that is not an object leaves here, so the lookups below can rely on having one.
    if (!body.is_object() || prompt == body.end() || !prompt->is_string() ||
        prompt->get_ref<const std::string&>().empty()) {
        return missing_parameter("missing 'prompt' field", "prompt");
    }

    std::uint64_t count = 1;
    if (auto n = body.find("n"); n != body.end()) {
        // 0 becomes 1 and 25 becomes 10, while -1, 2.0 or "3" yield no value and keep the default
        // of 1.
        if (auto value = non_negative_integer(*n)) count = std::clamp<std::uint64_t>(*value, 1, 10);
    }

    auto format = body.find("response_format");
    // Any other format, or none, selects the data URL.
    const bool base64 = format != body.end() && format->is_string() && format->get_ref<const std::string&>() == "b64_json";

    Value item = Value::object();
    if (base64) {
        item["b64_json"] = std::string(FAKE_PNG_BASE64);
    } else {
        std::string url = "data:image/png;base64,";
        url.append(FAKE_PNG_BASE64);
        item["url"] = std::move(url);
    }
    Value data = Value::array();
    for (std::uint64_t i = 0; i < count; ++i) data.push_back(item);

    Value answer = Value::object();
    answer["created"] = fake_creation_time(ctx);
    answer["data"] = std::move(data);
    return fake_json_response(answer);
}

}  // namespace zarvex::gateway::fake_llm
