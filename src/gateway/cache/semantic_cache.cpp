/*
 * Finds a stored reply whose prompt resembles the current one, and stores new replies for later
 * comparison. A prompt is embedded through the upstream sender, the index list names the recent
 * entries, and their embeddings are scored against the query by cosine similarity. The list holds
 * exact keys, newest first, while each entry lives under its own Redis key; the two can expire
 * separately, so the scan tolerates members without a value. Failures in embedding, reading or
 * lookup come back as an empty result, and a failed store is only logged.
 */
#include "gateway/cache/semantic_cache.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "core/json/pull_reader.hpp"
#include "core/json/writer.hpp"
#include "core/logging.hpp"
#include "gateway/cache/response_cache.hpp"

namespace zarvex::gateway::cache {

namespace json = core::json;
using net::RedisCommand;

namespace {

// 64 shifted left by 20 is 67108864 bytes (64 MiB), the limit given to read_all for the embedding
// reply.
constexpr std::size_t kEmbeddingReplyLimit = std::size_t{64} << 20;

// The IEEE total order of floats as an integer order.
std::int32_t total_order_key(float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    // Negative floats have the sign bit set, and their bits grow with magnitude, so flipping the
    // other 31 bits reverses them into ascending order. For example, -0.0 becomes -1, just below
    // +0.0 at 0.
    return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

// Moves the reader into data[0].embedding and reads it; any other shape fails.
std::optional<std::vector<float>> read_first_embedding(json::PullReader& r) {
    auto kind = r.peek_kind();
    if (!kind || *kind != json::ValueKind::Object || !r.begin_object()) return std::nullopt;
    std::optional<std::vector<float>> found;
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::nullopt;
        // The reader's result has two levels: an empty outer value is a read failure, and an empty
        // inner one is the end of the object. The element loops below rely on the same
        // distinction.
        if (!*key) break;
        // The first "data" member wins, and later duplicates are skipped. Inside the element it is
        // the other way round: a repeated "embedding" replaces the earlier one.
        if (**key != "data" || found) {
            if (!r.skip_value()) return std::nullopt;
            continue;
        }
        auto k = r.peek_kind();
        if (!k || *k != json::ValueKind::Array || !r.begin_array()) return std::nullopt;
        auto first = r.next_element();
        if (!first || !*first) return std::nullopt;  // not an array's element, or an empty "data"
        // The first element: an object holding "embedding".
        auto ek = r.peek_kind();
        if (!ek || *ek != json::ValueKind::Object || !r.begin_object()) return std::nullopt;
        std::optional<std::vector<float>> embedding;
        for (;;) {
            auto ekey = r.next_key();
            if (!ekey) return std::nullopt;
            if (!*ekey) break;
            if (**ekey != "embedding") {
                if (!r.skip_value()) return std::nullopt;
                continue;
            }
            auto values = read_f32_array(r, kMaxEmbeddingValues);
            if (!values) return std::nullopt;
            embedding = std::move(*values);
        }
        if (!embedding) return std::nullopt;
        // The rest of "data" is read only for well-formedness.
        for (;;) {
            // The array has to be read to its end even though only its first element is used;
            // otherwise the outer loop could not go on to the next key.
            auto more = r.next_element();
            if (!more) return std::nullopt;
            if (!*more) break;
            if (!r.skip_value()) return std::nullopt;
        }
        found = std::move(embedding);
    }
    return found;
}

}  // namespace

std::string embedding_request_body(std::string_view prompt_text, std::string_view model) {
    json::TextWriter w;
    w.begin_object();
    w.key("input").string(prompt_text);
    w.key("model").string(model);
    w.end_object();
    return std::move(w).text();
}

std::optional<std::vector<float>> read_embedding_reply(std::string_view body) {
    json::PullReader r(body);
    auto embedding = read_first_embedding(r);
    // An embedding that was read successfully is still dropped when finish() fails, so the reply
    // is accepted as a whole or not at all.
    if (!embedding || !r.finish()) return std::nullopt;
    return embedding;
}

asio::awaitable<std::optional<std::vector<float>>> embed_prompt(proxy::UpstreamSender& sender,
                                                                const core::config::ProviderConfig& provider,
                                                                const core::config::SemanticCacheConfig& semantic,
                                                                std::string prompt_text) {
    proxy::UpstreamRequest request;
    request.body = std::make_shared<const std::string>(embedding_request_body(prompt_text, semantic.model));
    request.api_key = core::config::provider_credential(provider.api_keys, provider.api_key, provider.api_key_env);
    request.endpoint_path = "/v1/embeddings";
    request.provider = proxy::borrowed_provider(provider);
    auto reply = co_await sender.send(std::move(request));
    if (!reply) co_return std::nullopt;
    const unsigned status = reply->status();
    if (status < 200 || status > 299) co_return std::nullopt;
    auto body = co_await reply->read_all(kEmbeddingReplyLimit);
    if (!body) co_return std::nullopt;
    co_return read_embedding_reply(*body);
}

std::optional<float> semantic_similarity(const std::vector<float>& query, const std::vector<float>& candidate) {
    // Vectors of different lengths, such as after a change of embedding model, cannot be compared.
    // The entry is passed over rather than scored.
    if (query.empty() || query.size() != candidate.size()) return std::nullopt;
    double dot = 0, qq = 0, cc = 0;
    for (std::size_t i = 0; i < query.size(); ++i) {
        // Widening before multiplying avoids float overflow: 1e30 squared is beyond a 32-bit float
        // but well within a double.
        const double a = query[i];
        const double b = candidate[i];
        dot += a * b;
        qq += a * a;
        cc += b * b;
    }
    const double norms = std::sqrt(qq) * std::sqrt(cc);
    // Written as a negated comparison so that a NaN norm is rejected together with zero.
    if (!(norms > 0)) return std::nullopt;
    // Rounding can push the quotient of two parallel vectors slightly past 1, so it is clamped
    // before narrowing.
    const double score = std::clamp(dot / norms, -1.0, 1.0);
    return static_cast<float>(score);
}

std::optional<SemanticMatch> best_semantic_match(const std::vector<std::optional<std::string>>& values,
                                                 const std::vector<float>& query, float threshold) {
    // Scores come from the embeddings alone; only the candidates are decoded whole, best
    // first, and the first that decodes is the match. An entry that does not decode is
    // skipped, as it would be by decoding every entry first.
    struct Candidate {
        // Position in values, kept because sorting moves the candidates away from their list
        // order.
        std::size_t index;
        float score;
        // Filled during scoring only when the whole entry had to be decoded to get its embedding;
        // otherwise empty until the candidate's turn comes after the sort.
        std::optional<CachedResponse> decoded;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) continue;
        std::optional<CachedResponse> decoded;
        // Tries the embedding alone first. If that fails, the full decode supplies both embedding
        // and response, and the response is kept so the entry is not decoded twice.
        auto embedding = read_leading_embedding(*values[i]);
        if (!embedding) {
            auto entry = read_semantic_entry(*values[i]);
            if (!entry) continue;
            embedding = std::move(entry->embedding);
            decoded = std::move(entry->response);
        }
        auto score = semantic_similarity(query, *embedding);
        // A score equal to the threshold qualifies. The negated form also drops a NaN score, and
        // with a NaN threshold nothing qualifies.
        if (!score || !(*score >= threshold)) continue;
        candidates.push_back(Candidate{i, *score, std::move(decoded)});
    }
    // Greatest score first (IEEE total order); among equals the later (older) entry.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // Comparing integer keys gives std::sort a consistent order for whatever floats arrive,
        // and the distinct indexes settle ties. With 0.95 at indexes 0 and 3, index 3 is tried
        // first.
        const auto ka = total_order_key(a.score), kb = total_order_key(b.score);
        return ka != kb ? ka > kb : a.index > b.index;
    });
    for (auto& c : candidates) {
        if (!c.decoded) {
            auto entry = read_semantic_entry(*values[c.index]);
            // A candidate whose embedding was readable but whose full entry is not gives way to
            // the next best score.
            if (!entry) continue;
            c.decoded = std::move(entry->response);
        }
        return SemanticMatch{c.index, c.score, std::move(*c.decoded)};
    }
    return std::nullopt;
}

asio::awaitable<std::optional<CachedResponse>> lookup_semantic_entry(const admission::CacheStore& store, std::string index_key,
                                                                     std::vector<float> query, float threshold,
                                                                     std::uint64_t max_candidates) {
    // Besides saving a round trip, this keeps max_candidates - 1 below from wrapping when the
    // limit is 0.
    if (query.empty() || max_candidates == 0) co_return std::nullopt;
    auto connection = co_await admission::connect_cache_store(store);
    if (!connection) co_return std::nullopt;
    RedisCommand lrange("LRANGE", index_key);
    // LRANGE includes its end index, so a limit of 20 asks for 0 to 19. Limits too large for a
    // signed 64-bit integer are capped before the cast.
    lrange.arg(0).arg(max_candidates > static_cast<std::uint64_t>(INT64_MAX)
                          ? INT64_MAX
                          : static_cast<std::int64_t>(max_candidates - 1));
    auto listed = co_await connection->command(std::move(lrange));
    // An empty index has to stop here, since Redis rejects an MGET without keys.
    if (!listed || !listed->array() || listed->array()->empty()) co_return std::nullopt;
    RedisCommand mget("MGET");
    for (const auto& member : *listed->array()) {
        const std::string* exact = member.string();
        mget.arg(semantic_entry_key(index_key, exact ? std::string_view(*exact) : std::string_view()));
    }
    auto fetched = co_await connection->command(std::move(mget));
    if (!fetched || !fetched->array()) co_return std::nullopt;
    std::vector<std::optional<std::string>> values;
    values.reserve(fetched->array()->size());
    // MGET returns nil for an entry that has expired. An empty slot is kept for it so that indexes
    // still match the list's newest-first order, which the tie-break depends on.
    for (auto& v : *fetched->array()) {
        if (const std::string* s = v.string())
            values.emplace_back(*s);
        else
            values.emplace_back(std::nullopt);
    }
    auto match = best_semantic_match(values, query, threshold);
    if (!match) co_return std::nullopt;
    co_return std::move(match->response);
}

asio::awaitable<void> store_semantic_entry(const net::RedisConnection& connection, const PendingSemanticStore& pending,
                                           std::uint64_t ttl_secs, const CachedResponse& response) {
    SemanticEntry entry;
    entry.embedding = pending.embedding;
    entry.response = response;
    const std::string ttl = std::to_string(ttl_secs);
    // Requires max_candidates of at least 1, which store_in_response_cache checks. LTRIM's end is
    // inclusive, so a limit of 1 gives 0 and keeps just the newest member.
    const std::int64_t last = pending.max_candidates > static_cast<std::uint64_t>(INT64_MAX)
                                  ? INT64_MAX
                                  : static_cast<std::int64_t>(pending.max_candidates - 1);
    std::vector<RedisCommand> commands;
    commands.emplace_back("SETEX", semantic_entry_key(pending.index_key, pending.exact_key), ttl,
                          write_semantic_entry(entry));
    // Removing the key before pushing it keeps each exact key in the list once, at the front;
    // trimming after the push makes the new member count towards the limit. With a limit of 3 and
    // the list c, b, a, storing b gives b, c, a, and storing d into the original list gives d, c,
    // b. The entry of a trimmed member is not deleted but lasts until its own TTL ends.
    commands.emplace_back("LREM", pending.index_key, "0", pending.exact_key);
    commands.emplace_back("LPUSH", pending.index_key, pending.exact_key);
    commands.emplace_back("LTRIM", pending.index_key, "0", std::to_string(last));
    // Each store restarts the lifetime of the whole list, whereas older entries keep the expiry
    // they were written with. Listed members may therefore outlive their entries.
    commands.emplace_back("EXPIRE", pending.index_key, ttl);
    // Running the commands as one transaction keeps other clients from seeing the list between the
    // removal and the push.
    auto done = co_await connection.transaction(std::move(commands));
    if (!done) log_semantic_store_failure(done.error().message);
}

void log_semantic_store_failure(std::string_view error) {
    core::log_warn(kCacheLogTarget, "failed to store semantic cache entry", {{"error", error}});
}

}  // namespace zarvex::gateway::cache
