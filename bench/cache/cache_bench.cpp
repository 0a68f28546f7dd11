// Cache hit latency against a real local redis-server: the exact layer (key digest + GET +
// decode) and the semantic layer (exact miss, embeddings call to a loopback provider,
// LRANGE, MGET, similarity scan), each as p50/p99 over a bounded number of sequential
// lookups on one thread. Also the embeddings call alone, to show the cache's own share.
//
//   zarvex_cache_bench [lookups] [body_bytes] [candidates] [dimensions]

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "gateway/cache/response_cache.hpp"
#include "gateway/cache/loopback_sender.hpp"
#include "support/redis_server.hpp"

// GCC 12 misreads the frame allocator of Asio coroutines as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace zarvex;
using namespace zarvex::gateway;
using clock_type = std::chrono::steady_clock;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, which lets the server loops below end quietly when a connection closes.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Answers every request with the same embeddings reply, keeping connections open.
class EmbeddingServer {
public:
    // Port 0 lets the system choose a free port. The acceptor is bound and listening when the
    // constructor returns, so port() is usable at once, but connections are accepted only while
    // `io` is being run.
    EmbeddingServer(asio::io_context& io, std::string reply)
        : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), reply_(std::move(reply)) {
        asio::co_spawn(io, accept(), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Each connection gets its own detached coroutine, so one that is kept open does not hold up
    // the next accept. These coroutines use members of this object, which must therefore outlive
    // any running of `io`.
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
            if (ec) co_return;
            asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), asio::detached);
        }
    }
    asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
        // Lives across requests because a read may take in bytes beyond the current message, and
        // those belong to the next one.
        beast::flat_buffer buf;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            auto [ec, n] = co_await bhttp::async_read(sock, buf, req, kTuple);
            if (ec) co_return;
            bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
            res.set(bhttp::field::content_type, "application/json");
            res.body() = reply_;
            res.keep_alive(true);
            // Sets Content-Length from the body, so it has to come after the body is assigned. On
            // a connection that stays open, the client needs that length to know where the reply
            // ends.
            res.prepare_payload();
            auto [wec, wn] = co_await bhttp::async_write(sock, res, kTuple);
            if (wec) co_return;
        }
    }
    asio::ip::tcp::acceptor acceptor_;
    std::string reply_;
};

struct Figures {
    double p50_us = 0, p99_us = 0, mean_us = 0;
};

// Sorts the caller's vector in place and needs at least one sample. With 5000 samples, p50 is the
// element at index 2500 and p99 the one at index 4950.
Figures summarise(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    Figures f;
    f.p50_us = us[us.size() / 2];
    f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    double sum = 0;
    for (double v : us) sum += v;
    f.mean_us = sum / static_cast<double>(us.size());
    return f;
}

// The rate is derived from the mean of sequential calls: a mean of 200 us prints as 5000/s.
void print(const char* name, Figures f, std::size_t n) {
    std::printf("%-34s n=%zu  p50=%8.1f us  p99=%8.1f us  mean=%8.1f us  (%.0f/s)\n", name, n, f.p50_us, f.p99_us,
                f.mean_us, 1e6 / f.mean_us);
}

// Samples a sine wave whose phase is the seed, so the same seed always gives the same vector and
// no random source is needed.
std::vector<float> vector_of(std::size_t dims, float seed) {
    std::vector<float> v(dims);
    for (std::size_t i = 0; i < dims; ++i) v[i] = static_cast<float>(std::sin(seed + static_cast<float>(i)));
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    // Lookups and candidates must both be at least 1: summarise indexes into the samples, and the
    // semantic part needs entry 0 to match.
    const std::size_t lookups = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    const std::size_t body_bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2048;
    const std::size_t candidates = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
    const std::size_t dims = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 256;

    // Declared before the store and `io`, so it is destroyed after them and the server is still
    // there while they shut down.
    test::RedisServer redis;
    asio::io_context io;
    auto store = admission::start_response_cache(redis.url());
    metrics::GatewayMetrics metrics;
    core::config::CacheConfig config;
    config.enabled = true;
    core::config::RouteCache route;
    route.enabled = true;

    const std::string reply_body(body_bytes, 'r');
    const std::string request_body = R"({"messages":[{"content":"what is the capital of france","role":"user"}],"model":"m"})";
    cache::CacheRequest request;
    request.path = "/v1/chat/completions";
    request.body = request_body;
    request.route_model = "m";

    // Exact: one stored entry, then timed plan + lookup.
    std::unordered_map<std::string, core::config::ProviderConfig> providers;
    // Planned from the same config, route and request as the timed loop, so the entry is stored
    // under the key those lookups will compute.
    cache::CacheState seed = cache::plan_response_cache(config, route, true, request);
    test::run(io, cache::store_in_response_cache(metrics, store.get(), config, seed,
                                                 cache::CacheableReply{200, "application/json", reply_body}));
    std::vector<double> exact_us;
    exact_us.reserve(lookups);
    // The lambda is a coroutine that reaches its captures through the closure object. That
    // temporary lives until the end of this full expression, and test::run finishes inside it, so
    // the captures stay valid throughout.
    test::run(io, [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < lookups; ++i) {
            const auto t0 = clock_type::now();
            // Planning sits inside the timed span because working out the key is part of the cost
            // of a hit. The null sender and null prompt function show that an exact hit needs no
            // embeddings call.
            cache::CacheState state = cache::plan_response_cache(config, route, true, request);
            cache::CacheLookupContext ctx{metrics, store.get(), config, providers, nullptr};
            auto hit = co_await cache::lookup_response_cache(ctx, state, request, nullptr);
            const auto t1 = clock_type::now();
            // A miss would mix a different code path into the samples, so the run stops instead of
            // reporting it.
            if (!hit) std::abort();
            exact_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }());

    // Semantic: an index of `candidates` entries; the query matches the last (oldest) one.
    const std::vector<float> query = vector_of(dims, 0.0f);
    std::string reply = R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)";
    for (std::size_t i = 0; i < dims; ++i) {
        if (i) reply.push_back(',');
        // std::to_string keeps six decimals, so the served embedding is a slightly rounded
        // `query`, still close enough to the stored copy to pass the 0.9 threshold.
        reply += std::to_string(query[i]);
    }
    reply += "]}]}";
    EmbeddingServer embedder(io, reply);
    cache::testing::LoopbackSender sender;
    core::config::ProviderConfig provider;
    provider.name = "embedder";
    provider.api_base = "http://127.0.0.1:" + std::to_string(embedder.port());
    // The map key must equal `semantic.provider` below, the name by which the route refers to its
    // embeddings provider.
    providers.emplace("embedder", provider);
    core::config::SemanticCacheConfig semantic;
    semantic.provider = "embedder";
    semantic.model = "embed";
    semantic.threshold = 0.9f;
    semantic.max_candidates = candidates;
    // Set only now, after the exact lookups have run, so those were planned with no semantic layer
    // on the route.
    route.semantic = semantic;

    // Has to be the index that the semantic lookup derives for the same path and model; otherwise
    // the entries written below would not be found.
    const std::string index = cache::semantic_cache_key(config.namespace_, request.path, "", "m", false);
    test::run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await admission::connect_cache_store(*store);
        if (!conn) std::abort();
        for (std::size_t i = 0; i < candidates; ++i) {
            cache::PendingSemanticStore p;
            p.index_key = index;
            p.exact_key = "zarvex:cache:bench-" + std::to_string(i);
            // Entry 0, written first and so the oldest, is an exact copy of `query`; later ones
            // use seeds 2, 3 and so on. The candidate limit equals the number of entries written,
            // which keeps entry 0 within it.
            p.embedding = i == 0 ? query : vector_of(dims, 1.0f + static_cast<float>(i));
            p.max_candidates = candidates;
            cache::CachedResponse stored;
            stored.content_type = "application/json";
            stored.body = reply_body;
            co_await cache::store_semantic_entry(*conn, p, 600, stored);
        }
    }());

    // Worded differently from the stored request, so the exact layer misses and the lookup goes on
    // to the embeddings. Path and model stay the same, which leads to the same index.
    const std::string semantic_body = R"({"messages":[{"content":"capital city of france?","role":"user"}],"model":"m"})";
    cache::CacheRequest semantic_request = request;
    semantic_request.body = semantic_body;
    std::vector<double> semantic_us, embed_us;
    semantic_us.reserve(lookups);
    embed_us.reserve(lookups);
    test::run(io, [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < lookups; ++i) {
            const auto t0 = clock_type::now();
            cache::CacheState state = cache::plan_response_cache(config, route, true, semantic_request);
            cache::CacheLookupContext ctx{metrics, store.get(), config, providers, &sender};
            cache::PromptTextFn prompt_fn = [] { return std::optional<std::string>("user capital city of france?"); };
            auto hit = co_await cache::lookup_response_cache(ctx, state, semantic_request, prompt_fn);
            const auto t1 = clock_type::now();
            // Checking the kind matters as well as the hit: if an exact hit slipped in, its much
            // shorter time would be counted as a semantic one.
            if (!hit || hit->kind != cache::CacheHitKind::semantic) std::abort();
            semantic_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

            // A second, separate embeddings call with the same prompt text, timed after the
            // lookup's clock has stopped, so it adds nothing to `semantic_us`.
            const auto e0 = clock_type::now();
            std::string prompt = "user capital city of france?";
            auto embedding = co_await cache::embed_prompt(sender, provider, semantic, prompt);
            const auto e1 = clock_type::now();
            if (!embedding) std::abort();
            embed_us.push_back(std::chrono::duration<double, std::micro>(e1 - e0).count());
        }
    }());

    // The two Redis reads of a semantic lookup alone, and the scan of their values alone.
    std::vector<double> reads_us, scan_us;
    test::run(io, [&]() -> asio::awaitable<void> {
        // Opened once outside the timed span, so the samples hold only the two commands and the
        // building of their arguments.
        auto conn = co_await admission::connect_cache_store(*store);
        if (!conn) std::abort();
        for (std::size_t i = 0; i < lookups; ++i) {
            const auto t0 = clock_type::now();
            // LRANGE includes its end index, so 64 candidates are read with 0 to 63. The MGET keys
            // come from this reply, so the two round trips cannot be merged.
            net::RedisCommand lrange("LRANGE", index, "0", std::to_string(candidates - 1));
            auto listed = co_await conn->command(std::move(lrange));
            if (!listed || !listed->array()) std::abort();
            net::RedisCommand mget("MGET");
            for (const auto& m : *listed->array()) mget.arg(cache::semantic_entry_key(index, *m.string()));
            auto fetched = co_await conn->command(std::move(mget));
            const auto t1 = clock_type::now();
            if (!fetched || !fetched->array()) std::abort();
            std::vector<std::optional<std::string>> values;
            // Copied out between t1 and t2, so neither the reads nor the scan is charged for it.
            // Each entry must still exist, since a nil reply has no string to dereference.
            for (auto& v : *fetched->array()) values.emplace_back(*v.string());
            const auto t2 = clock_type::now();
            auto match = cache::best_semantic_match(values, query, 0.9f);
            const auto t3 = clock_type::now();
            if (!match) std::abort();
            reads_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            scan_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
        }
    }());

    std::printf("cache hit latency, one thread, local redis-server; body %zu bytes, %zu candidates x %zu dims\n",
                body_bytes, candidates, dims);
    print("exact hit (key + GET + decode)", summarise(exact_us), lookups);
    print("semantic hit (whole lookup)", summarise(semantic_us), lookups);
    // This row and the two below come from separate calls, not from slices of the lookup above, so
    // they need not add up to it.
    print("  of which: embeddings call", summarise(embed_us), lookups);
    print("  of which: LRANGE + MGET", summarise(reads_us), lookups);
    print("  of which: similarity scan", summarise(scan_us), lookups);
    return 0;
}
