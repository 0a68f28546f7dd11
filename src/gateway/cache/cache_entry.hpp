#pragma once
// The response cache's keys and stored values: the exact entry key, the semantic index and
// entry keys, `CachedResponse` and `SemanticEntry` with their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/pull_reader.hpp"
#include "core/result.hpp"

namespace zarvex::gateway::cache {

// One stored reply, as translated into the client's protocol.
struct CachedResponse {
    std::uint16_t status = 200;
    std::string content_type;
    std::string body;  // bytes: a JSON document, or a whole buffered event stream
    bool operator==(const CachedResponse&) const = default;
};

// One semantic-cache entry: the reply and the embedding of the request that produced it.
struct SemanticEntry {
    std::vector<float> embedding;
    CachedResponse response;
};

// `prefix` ":" hex(SHA-256(path 0x1F key_part 0x1F body)). Both separators are always there.
std::string cache_key(std::string_view prefix, std::string_view path, std::string_view key_part,
                      std::string_view body);

// The semantic index of (path, key part, route model): `cache_key` under the prefix
// "{namespace}:semantic" with the route's model name in place of the body. A streamed
// request's index is a different one (the flag is hashed after the model name), so a stored
// event stream never answers a whole request, nor the reverse.
std::string semantic_cache_key(std::string_view ns, std::string_view path, std::string_view key_part,
                               std::string_view route_model, bool stream);

// "{index}:entry:{exact}": where a semantic index member's entry lives.
std::string semantic_entry_key(std::string_view index_key, std::string_view exact_key);

// {"status":N,"content_type":"...","body":[b0,b1,...]}, compact, one number per body byte.
std::string write_cached_response(const CachedResponse& response);
void append_cached_response(std::string& out, const CachedResponse& response);
// Reads the object (members in any order, unknown members ignored) or the array
// [status, content_type, body]; only white space may follow. Fails on a missing or repeated
// member, a status outside 16 bits, a body element outside 0..255 or a body given as text.
core::Result<CachedResponse> read_cached_response(std::string_view text);

// A JSON number as a 32-bit float (integers and floats alike).
float json_number_to_f32(const core::json::Number& n);
// A JSON array of numbers at the reader's position, as 32-bit floats; any other element
// fails, and so does an array of more than `max_values` elements (it is not read further).
core::Result<std::vector<float>> read_f32_array(core::json::PullReader& r,
                                                std::size_t max_values = static_cast<std::size_t>(-1));

// {"embedding":[...],"response":{...}}: floats in their shortest 32-bit form, non-finite
// ones as null (which then fail to decode).
std::string write_semantic_entry(const SemanticEntry& entry);
// Reads either member order or the array [embedding, response]; unknown members ignored;
// a missing or repeated member fails.
core::Result<SemanticEntry> read_semantic_entry(std::string_view text);
// The embedding alone when it is the entry's first member (as written here); nothing
// otherwise. Says nothing about whether the rest of the entry decodes.
std::optional<std::vector<float>> read_leading_embedding(std::string_view text);

}  // namespace zarvex::gateway::cache
