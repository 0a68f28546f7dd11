#pragma once
// The response cache as the request pipeline uses it: the eligibility decision and the keys
// of one request (`plan_response_cache`), the lookup before the upstream call (exact, then
// semantic; `lookup_response_cache`) and the store step after the reply has been read and
// translated (`store_in_response_cache`). Every Redis problem is a miss or a skipped write;
// the cache never fails a request. A hit is answered by the pipeline from the returned
// `CachedResponse`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/provider_records.hpp"
#include "core/config/server_records.hpp"
#include "gateway/admission/redis_stores.hpp"
#include "gateway/cache/cache_entry.hpp"
#include "gateway/cache/semantic_cache.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "proxy/send/upstream_sender.hpp"

namespace zarvex::gateway::cache {

namespace asio = boost::asio;

inline constexpr const char* kCacheLogTarget = "zarvex_gateway::cache";

// What one request brings to the cache.
struct CacheRequest {
    std::string_view path;                // the endpoint path of the route that received it
    std::string_view body;                // the body as forwarded upstream (before translation)
    std::optional<bool> key_override;     // the resolved key's cache setting; none without one
    std::string_view scope_id;            // the key's cache scope id; empty without a key
    std::string_view route_model;         // the route's public model name
    bool stream = false;                  // the request asks for an event stream
};

// What the pipeline keeps between the lookup and the store step.
struct CacheState {
    std::optional<std::string> exact_key;  // none: not eligible (no lookup, no store, no counter)
    std::uint64_t ttl_secs = 0;
    std::string key_part;                  // the scope id when the route caches per key
    std::optional<core::config::SemanticCacheConfig> semantic;  // the route's semantic layer
    std::optional<PendingSemanticStore> pending_semantic;        // after a semantic miss
};

// Eligibility, TTL and the exact key. "/v1/responses" is never cached; a key's override
// decides when set; otherwise the route's enabled `cache` table does. A key exists only when
// the request is cacheable, the cache section is on and a store exists.
CacheState plan_response_cache(const core::config::CacheConfig& config,
                               const std::optional<core::config::RouteCache>& route_cache, bool store_exists,
                               const CacheRequest& request);

// One GET: the decoded entry, or nothing (no connection, Redis error, no value, a value that
// does not decode, which is logged).
asio::awaitable<std::optional<CachedResponse>> lookup_cached_response(const admission::CacheStore& store, std::string key);

// What the lookup needs besides the request.
struct CacheLookupContext {
    metrics::GatewayMetrics& metrics;
    const admission::CacheStore* store;  // null without Redis
    const core::config::CacheConfig& config;
    // The compiled runtime's provider table, where the semantic layer finds its provider.
    const std::unordered_map<std::string, core::config::ProviderConfig>& providers;
    // The upstream send of the embedding call; null: the semantic layer is skipped.
    proxy::UpstreamSender* sender;
};

enum class CacheHitKind { exact, semantic };
std::string_view cache_hit_kind_text(CacheHitKind kind);  // "exact" / "semantic"

struct CacheHit {
    CachedResponse response;
    CacheHitKind kind = CacheHitKind::exact;
};

// The prompt text of the forwarded body; asked for only after an exact miss on a route
// with a semantic layer.
using PromptTextFn = std::function<std::optional<std::string>()>;

// The exact lookup, then on a miss the semantic one when the route has it. Counts the hits
// and misses; a semantic miss leaves its pending store in `state`. Nothing happens (and no
// counter moves) when `state` has no exact key.
asio::awaitable<std::optional<CacheHit>> lookup_response_cache(CacheLookupContext context, CacheState& state,
                                                               CacheRequest request, PromptTextFn prompt_text);

// The reply handed to the store step: status below 400, body translated for the client.
struct CacheableReply {
    std::uint16_t status = 200;
    std::optional<std::string_view> content_type;  // the reply's header value, if any
    std::string_view body;
};

// The content type to store: the header value when it holds only 0x20..0x7E and tabs, else
// (or when absent) "application/json".
std::string cached_content_type(std::optional<std::string_view> header_value);

// The status a hit is answered with: the stored one when within 100..999, else 200.
unsigned cached_reply_status(const CachedResponse& response);

// The store step: a body over `max_entry_bytes` (when not 0) counts as too large and writes
// nothing; otherwise the exact SETEX (skipped for a TTL of 0 or without a connection), then
// the pending semantic store, then one count of `zarvex_cache_stores_total` whatever the
// writes did. Does nothing without an exact key in `state`.
asio::awaitable<void> store_in_response_cache(metrics::GatewayMetrics& metrics, const admission::CacheStore* store,
                                              const core::config::CacheConfig& config, const CacheState& state,
                                              CacheableReply reply);

// One SETEX of an encoded entry; a Redis error is logged.
asio::awaitable<void> store_cached_response(const net::RedisConnection& connection, const std::string& key,
                                            std::uint64_t ttl_secs, const CachedResponse& response);

// The cache's warnings.
void log_cache_decode_failure(std::string_view error, std::string_view key);
void log_cache_store_failure(std::string_view error, std::string_view key);

}  // namespace zarvex::gateway::cache
