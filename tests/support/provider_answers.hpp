#pragma once
// What the pipeline tests script their providers with: a chat completion, whole or as
// server-sent events (paced, or in lockstep with the test), and a chat stream that honours
// "stream_options.include_usage".

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_provider.hpp"

namespace zarvex::test {

inline constexpr const char* kChatAnswer =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hi","role":"assistant"}}],"created":1,)"
    R"("id":"chatcmpl-1","model":"gpt","object":"chat.completion","usage":{"completion_tokens":1,"prompt_tokens":3,"total_tokens":4}})";

inline ProviderScript whole(unsigned status, std::string body, HeaderList headers = {}) {
    ProviderScript s;
    s.status = status;
    s.pieces = {std::move(body)};
    s.headers = std::move(headers);
    return s;
}

inline ProviderScript event_stream(std::vector<std::string> pieces, std::chrono::milliseconds gap = {}) {
    ProviderScript s;
    s.act = ProviderScript::Act::stream;
    s.content_type = "text/event-stream";
    s.pieces = std::move(pieces);
    s.gap = gap;
    return s;
}

// The pieces as server-sent events, each written only once the test has released the one
// before (`ScriptedProvider::release`).
inline ProviderScript lockstep_stream(std::vector<std::string> pieces) {
    ProviderScript s = event_stream(std::move(pieces));
    s.act = ProviderScript::Act::lockstep;
    return s;
}

// The chat completion above as a stream of chunks ending with "[DONE]".
inline std::vector<std::string> chat_stream_pieces() {
    return {
        "data: {\"choices\":[{\"delta\":{\"content\":\"hi\",\"role\":\"assistant\"},\"index\":0}],\"id\":\"c1\","
        "\"model\":\"gpt\",\"object\":\"chat.completion.chunk\",\"created\":1}\n\n",
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"id\":\"c1\",\"model\":\"gpt\","
        "\"object\":\"chat.completion.chunk\",\"created\":1,\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1,"
        "\"total_tokens\":4}}\n\n",
        "data: [DONE]\n\n",
    };
}

// A chat stream as OpenAI's API streams it: with "stream_options.include_usage" true in the
// request, every chunk carries "usage": null and a chunk with empty "choices" and the usage
// comes before "[DONE]"; without, neither.
inline std::vector<std::string> openai_stream_pieces(bool include_usage) {
    const std::string usage = include_usage ? ",\"usage\":null" : "";
    const std::string head = "data: {\"id\":\"chatcmpl-u\",\"object\":\"chat.completion.chunk\",\"created\":1,"
                             "\"model\":\"gpt-4o\",\"choices\":[";
    std::vector<std::string> pieces = {
        head + "{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"finish_reason\":null}]" +
            usage + "}\n\n",
        head + "{\"index\":0,\"delta\":{\"content\":\"hel\"},\"finish_reason\":null}]" + usage + "}\n\n",
        head + "{\"index\":0,\"delta\":{\"content\":\"lo\"},\"finish_reason\":null}]" + usage + "}\n\n",
        head + "{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]" + usage + "}\n\n",
    };
    if (include_usage) {
        pieces.push_back(head + "],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3,\"total_tokens\":10}}\n\n");
    }
    pieces.push_back("data: [DONE]\n\n");
    return pieces;
}

// True when the request body asks for the stream's usage.
inline bool asks_stream_usage(const SeenRequest& req) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    const auto* options = body.is_object() && body.contains("stream_options") ? &body["stream_options"] : nullptr;
    return options && options->is_object() && options->value("include_usage", false);
}

}  // namespace zarvex::test
