#pragma once
// The semantic layer of the response cache: the prompt's embedding from an embeddings
// provider, a bounded Redis list per (path, key part, route model, stream flag) of recently
// stored replies with their embeddings, and the most similar stored reply at or above the
// route's threshold.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/provider_records.hpp"
#include "core/config/server_records.hpp"
#include "gateway/admission/redis_stores.hpp"
#include "gateway/cache/cache_entry.hpp"
#include "net/redis/redis_connection.hpp"
#include "proxy/send/upstream_sender.hpp"

namespace zarvex::gateway::cache {

namespace asio = boost::asio;

// Kept from a semantic miss until the store step.
struct PendingSemanticStore {
    std::string index_key;
    std::string exact_key;
    std::vector<float> embedding;
    std::uint64_t max_candidates = 0;
};

// {"input": prompt, "model": model}, members in that order.
std::string embedding_request_body(std::string_view prompt_text, std::string_view model);

// The most values an embedding may have: far above the dimension of any embedding model,
// far below what would make each stored entry and each lookup costly.
inline constexpr std::size_t kMaxEmbeddingValues = 65536;

// The embedding of a 2xx reply body: data[0].embedding, every element a JSON number
// (converted to a 32-bit float). Nothing for any other shape, for invalid JSON, or for an
// embedding of more than `kMaxEmbeddingValues` values (the call then counts as failed).
std::optional<std::vector<float>> read_embedding_reply(std::string_view body);

// One embeddings call through the upstream send: POST "/v1/embeddings" to `provider` with
// its primary credential, no model override and no extra headers. Nothing on a send
// failure, a non-2xx status, an unreadable body or an unexpected shape.
asio::awaitable<std::optional<std::vector<float>>> embed_prompt(proxy::UpstreamSender& sender,
                                                                const core::config::ProviderConfig& provider,
                                                                const core::config::SemanticCacheConfig& semantic,
                                                                std::string prompt_text);

// Cosine similarity computed in double precision over widened elements, clamped to -1..1
// and narrowed; nothing when the lengths differ, the query is empty or a norm is 0.
std::optional<float> semantic_similarity(const std::vector<float>& query, const std::vector<float>& candidate);

// The index (into `values`, newest first) of the best entry whose similarity reaches
// `threshold`: the greatest similarity by the IEEE total order, the later (older) one among
// equals. Missing and undecodable values are skipped.
struct SemanticMatch {
    std::size_t index = 0;
    float similarity = 0;
    CachedResponse response;
};
std::optional<SemanticMatch> best_semantic_match(const std::vector<std::optional<std::string>>& values,
                                                 const std::vector<float>& query, float threshold);

// LRANGE of the index (0 .. max_candidates - 1), one MGET of the listed members' entries,
// then the scan. Redis errors count as no candidates.
asio::awaitable<std::optional<CachedResponse>> lookup_semantic_entry(const admission::CacheStore& store, std::string index_key,
                                                                     std::vector<float> query, float threshold,
                                                                     std::uint64_t max_candidates);

// One MULTI/EXEC: SETEX of the entry, LREM of the member, LPUSH, LTRIM to max_candidates,
// EXPIRE of the index. A failed transaction is logged.
asio::awaitable<void> store_semantic_entry(const net::RedisConnection& connection, const PendingSemanticStore& pending,
                                           std::uint64_t ttl_secs, const CachedResponse& response);

void log_semantic_store_failure(std::string_view error);

}  // namespace zarvex::gateway::cache
