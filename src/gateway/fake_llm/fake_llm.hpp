#pragma once
// The built-in model "fake-llm": local, deterministic answers on every generation endpoint,
// whole and streamed, with no provider, credential or database behind them.
//
// Every operation takes the request body as parsed JSON and returns a finished HTTP
// response (a refusal is a rendered error response, never an exception). Ids and creation
// times come from a `FakeContext`; the default one reads the system clock and the
// process-wide `fake_id_counter`.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/access_records.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway::fake_llm {

using Value = nlohmann::json;
using net::http::Response;

// The model name, exactly these 8 bytes; also the `model` member of every fake answer.
inline constexpr std::string_view kFakeModelName = "fake-llm";

inline constexpr std::array<std::string_view, 19> FAKE_REPLY_WORDS = {
    "Lorem", "ipsum", "dolor",  "sit",        "amet,", "consectetur", "adipiscing",
    "elit.", "Sed",   "do",     "eiusmod",    "tempor", "incididunt", "ut",
    "labore", "et",   "dolore", "magna",      "aliqua."};
inline constexpr std::string_view FAKE_REPLY_TEXT =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit. Sed do eiusmod tempor incididunt ut labore "
    "et dolore magna aliqua.";

// A 1x1 transparent RGBA PNG (73 bytes), base64 with padding.
inline constexpr std::string_view FAKE_PNG_BASE64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAEElEQVR4AQEFAPr/AAAAAAAABQABZHiVOAAAAABJRU5ErkJggg==";

// The id counter of the chat, messages and responses answers: starts at 1, never reset.
extern std::atomic<std::uint64_t> fake_id_counter;

// Where ids and creation times come from.
struct FakeContext {
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    std::atomic<std::uint64_t>* id_counter = nullptr;

    // The system clock and `fake_id_counter`.
    static const FakeContext& process();
};

// ---- shared pieces ----

// Words split at runs of Unicode White_Space; at least 1.
std::uint64_t count_words(std::string_view text);
// The prompt size of a chat-style body from its "messages" (string contents and the string
// "text" of content parts); at least 1.
std::uint64_t count_prompt_words(const Value& body);
// prefix "-" hex(clock ns) hex(counter value); takes one counter value, then one clock reading.
std::string make_fake_id(std::string_view prefix, const FakeContext& ctx = FakeContext::process());
// Whole seconds since the epoch from a separate clock reading; 0 before the epoch.
std::uint64_t fake_creation_time(const FakeContext& ctx = FakeContext::process());
// True exactly when the body is an object whose "stream" is the JSON true.
bool wants_stream(const Value& body);
// 200, "application/json", the compact JSON of `answer`.
Response fake_json_response(const Value& answer);
// 200 "text/event-stream", "cache-control: no-cache"; each frame goes out as one chunk.
Response fake_sse_response(std::vector<std::string> frames);

// ---- the operations, one per endpoint ----

Response fake_chat_completion(const Value& body, const FakeContext& ctx = FakeContext::process());
Response fake_embeddings(const Value& body, const FakeContext& ctx = FakeContext::process());
Response fake_speech(const Value& body, const FakeContext& ctx = FakeContext::process());
Response fake_message(const Value& body, const FakeContext& ctx = FakeContext::process());
Response fake_rerank(const Value& body, const FakeContext& ctx = FakeContext::process());
Response fake_image(const Value& body, const FakeContext& ctx = FakeContext::process());
Response fake_response(const Value& body, const FakeContext& ctx = FakeContext::process());
// The transcription and translation answer, from the "response_format" form field.
Response fake_text_response(std::optional<std::string_view> response_format);

// The 8-value vector of one embedding input text.
std::array<double, 8> fake_embedding_vector(std::string_view text);
// The relevance score of a document text for a query, in (0, 1).
double fake_rerank_score(std::string_view query, std::string_view document);

// ---- the hand-over from the request pipelines ----

// True when the requested model is the built-in one ("fake-llm" byte for byte). The
// pipelines answer with it only while the compiled runtime has no route of that name.
inline bool is_fake_model(std::string_view model) { return model == kFakeModelName; }

using FakeOperation = Response (*)(const Value& body, const FakeContext& ctx);
// The operation that answers a JSON-pipeline endpoint path, or null for a path without one.
FakeOperation fake_operation_for(std::string_view endpoint_path);

// The JSON pipeline's fake answer: the operation of `endpoint_path` with the body as the
// plugins left it, or 404 "'{model}' is not served on {path}" for a path without one.
Response fake_json_answer(std::string_view endpoint_path, std::string_view model, const Value& body,
                          const FakeContext& ctx = FakeContext::process());

// ---- the model list ----

// One route of the compiled runtime as the model list sees it.
struct ModelListRoute {
    std::string_view model;
    // For a resolved key: the route is visible to it and admits it (`model_visible_to_key`
    // and `key_allows_route`); not read when no key was resolved.
    bool visible_and_admitted = true;
};

// What the model list reads of a resolved virtual key.
struct ModelListKey {
    std::span<const std::string> models;                // empty: every model
    const core::config::ModelPolicy* policy = nullptr;  // none: no policy
};

// The entries of GET /v1/models before the handler's own: the routes in table order that
// the key may see, then "fake-llm" unless a route has that name. `key` is null when the
// gateway runs without keys. Each entry is {"id", "object": "model", "owned_by": "zarvex"}.
std::vector<Value> model_list_entries(std::span<const ModelListRoute> routes, const ModelListKey* key);

}  // namespace zarvex::gateway::fake_llm
