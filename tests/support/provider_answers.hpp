#pragma once
// What the pipeline tests script their providers with: a chat completion, whole or as
// server-sent events (paced, or in lockstep with the test).

#include <chrono>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace zarvex::test
