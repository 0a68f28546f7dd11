/*
 * Decides whether a request may use the response cache, looks it up before the upstream call and
 * stores the reply afterwards. The steps share one CacheState: planning fills in the exact key,
 * TTL and semantic settings, a semantic miss adds the pending entry, and the store step reads them
 * all. An absent exact key switches off both lookup and store, so planning has to come first.
 * Redis trouble ends as a miss or a skipped write, never as an error for the caller.
 */
#include "gateway/cache/response_cache.hpp"

#include <utility>

#include "core/logging.hpp"

namespace zarvex::gateway::cache {

using net::RedisCommand;

CacheState plan_response_cache(const core::config::CacheConfig& config,
                               const std::optional<core::config::RouteCache>& route_cache, bool store_exists,
                               const CacheRequest& request) {
    CacheState state;
    // The route's TTL is tested for presence, not for being above zero: a route value of 0 beats a
    // default of 300, and the store step then writes nothing.
    state.ttl_secs = route_cache && route_cache->ttl_secs ? *route_cache->ttl_secs : config.default_ttl_secs;
    bool cacheable = false;
    if (request.path != "/v1/responses") {
        // The override works in both directions: false turns caching off on a route that enables
        // it, and true turns it on for a route without a cache table.
        if (request.key_override)
            cacheable = *request.key_override;
        else
            cacheable = route_cache && route_cache->enabled;
    }
    if (!cacheable || !config.enabled || !store_exists) return state;
    // Has to be set before the exact key is computed from it. The lookup puts the same part into
    // the semantic index key, so both layers separate scopes alike; without per_key, it stays
    // empty and scopes share entries.
    if (route_cache && route_cache->per_key) state.key_part = std::string(request.scope_id);
    state.exact_key = cache_key(config.namespace_, request.path, state.key_part, request.body);
    if (route_cache) state.semantic = route_cache->semantic;
    return state;
}

void log_cache_decode_failure(std::string_view error, std::string_view key) {
    core::log_warn(kCacheLogTarget, "failed to decode cached response", {{"error", error}, {"key", key}});
}

void log_cache_store_failure(std::string_view error, std::string_view key) {
    core::log_warn(kCacheLogTarget, "failed to store cached response", {{"error", error}, {"key", key}});
}

asio::awaitable<std::optional<CachedResponse>> lookup_cached_response(const admission::CacheStore& store, std::string key) {
    auto connection = co_await admission::connect_cache_store(store);
    if (!connection) co_return std::nullopt;
    RedisCommand get("GET", key);
    auto reply = co_await connection->command(std::move(get));
    if (!reply) co_return std::nullopt;
    // Redis answers a missing key with nil, which is not a string. That is an ordinary miss and is
    // not logged, unlike a value that fails to decode.
    const std::string* value = reply->string();
    if (!value) co_return std::nullopt;
    auto decoded = read_cached_response(*value);
    if (!decoded) {
        log_cache_decode_failure(decoded.error().message(), key);
        co_return std::nullopt;
    }
    co_return std::move(decoded.value());
}

std::string_view cache_hit_kind_text(CacheHitKind kind) {
    return kind == CacheHitKind::semantic ? "semantic" : "exact";
}

namespace {

// Exact and semantic hits both pass through here, which keeps the counter and the reported kind in
// step.
std::optional<CacheHit> counted_hit(metrics::GatewayMetrics& metrics, CachedResponse response, CacheHitKind kind) {
    metrics.inc(kind == CacheHitKind::exact ? metrics::Counter::cache_hits_total : metrics::Counter::semantic_cache_hits_total);
    CacheHit hit;
    hit.response = std::move(response);
    hit.kind = kind;
    return hit;
}

}  // namespace

asio::awaitable<std::optional<CacheHit>> lookup_response_cache(CacheLookupContext context, CacheState& state,
                                                               CacheRequest request, PromptTextFn prompt_text) {
    if (!state.exact_key || !context.store) co_return std::nullopt;
    auto exact = co_await lookup_cached_response(*context.store, *state.exact_key);
    if (exact) co_return counted_hit(context.metrics, std::move(*exact), CacheHitKind::exact);
    // Counted before the semantic layer is tried, so a request answered by a semantic hit moves
    // both cache_misses_total and semantic_cache_hits_total.
    context.metrics.inc(metrics::Counter::cache_misses_total);

    if (!state.semantic || !context.sender) co_return std::nullopt;
    const core::config::SemanticCacheConfig& semantic = *state.semantic;
    std::optional<std::string> prompt;
    if (prompt_text) prompt = prompt_text();
    // From here until the semantic lookup, an early exit (no prompt, unknown provider, failed
    // embedding) counts no semantic miss and leaves no pending store. The reply can then be stored
    // under its exact key only.
    if (!prompt) co_return std::nullopt;
    const auto provider = context.providers.find(semantic.provider);
    if (provider == context.providers.end()) co_return std::nullopt;
    auto embedding = co_await embed_prompt(*context.sender, provider->second, semantic, std::move(*prompt));
    if (!embedding) co_return std::nullopt;

    std::string index_key = semantic_cache_key(context.config.namespace_, request.path, state.key_part,
                                               request.route_model, request.stream);
    // The index key and embedding are passed by value, so both are still intact to be moved into
    // the pending store after a miss. A Redis failure in this call also looks like a miss and
    // leaves a pending store.
    auto found = co_await lookup_semantic_entry(*context.store, index_key, *embedding, semantic.threshold,
                                                semantic.max_candidates);
    if (found) co_return counted_hit(context.metrics, std::move(*found), CacheHitKind::semantic);
    context.metrics.inc(metrics::Counter::semantic_cache_misses_total);
    PendingSemanticStore pending;
    pending.index_key = std::move(index_key);
    // Copied rather than moved, since the store step still reads the exact key from the state.
    pending.exact_key = *state.exact_key;
    pending.embedding = std::move(*embedding);
    pending.max_candidates = semantic.max_candidates;
    state.pending_semantic = std::move(pending);
    co_return std::nullopt;
}

std::string cached_content_type(std::optional<std::string_view> header_value) {
    if (!header_value) return "application/json";
    for (char c : *header_value) {
        const auto b = static_cast<unsigned char>(c);
        // A single byte outside the range drops the whole value: "text/plain" followed by a
        // carriage return is stored as "application/json".
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return "application/json";
    }
    return std::string(*header_value);
}

unsigned cached_reply_status(const CachedResponse& response) {
    return response.status >= 100 && response.status <= 999 ? response.status : 200;
}

asio::awaitable<void> store_cached_response(const net::RedisConnection& connection, const std::string& key,
                                            std::uint64_t ttl_secs, const CachedResponse& response) {
    RedisCommand setex("SETEX", key);
    setex.arg(ttl_secs).arg(write_cached_response(response));
    auto done = co_await connection.command(std::move(setex));
    if (!done) log_cache_store_failure(done.error().message, key);
}

asio::awaitable<void> store_in_response_cache(metrics::GatewayMetrics& metrics, const admission::CacheStore* store,
                                              const core::config::CacheConfig& config, const CacheState& state,
                                              CacheableReply reply) {
    if (!state.exact_key) co_return;
    // A body of exactly max_entry_bytes is still stored. A larger one returns before the pending
    // semantic entry is looked at, so neither layer keeps it.
    if (config.max_entry_bytes != 0 && reply.body.size() > config.max_entry_bytes) {
        metrics.inc(metrics::Counter::cache_too_large_total);
        co_return;
    }
    CachedResponse response;
    response.status = reply.status;
    response.content_type = cached_content_type(reply.content_type);
    response.body = std::string(reply.body);

    std::optional<net::RedisConnection> connection;
    // A TTL of 0 never opens a connection, because Redis rejects SETEX with a zero expiry. The
    // empty connection then makes both the exact and the semantic write below skip.
    if (state.ttl_secs != 0 && store) connection = co_await admission::connect_cache_store(*store);
    if (connection) co_await store_cached_response(*connection, *state.exact_key, state.ttl_secs, response);

    if (state.pending_semantic) {
        const PendingSemanticStore& pending = *state.pending_semantic;
        // The check on max_candidates also protects store_semantic_entry, which subtracts 1 from
        // the unsigned value and would wrap at 0.
        if (connection && pending.max_candidates != 0 && !pending.embedding.empty())
            co_await store_semantic_entry(*connection, pending, state.ttl_secs, response);
        // Moves whenever a semantic miss left a pending entry, even if the write above was skipped
        // or failed.
        metrics.inc(metrics::Counter::semantic_cache_stores_total);
    }
    metrics.inc(metrics::Counter::cache_stores_total);
}

}  // namespace zarvex::gateway::cache
