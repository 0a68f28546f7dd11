// KV-cache signal costs on one core: ingesting engine events (MessagePack decode, checks,
// block hashing and index update, as the subscriber thread does per message) and the
// overlap lookup a precise_cache_aware pick makes over an index of 10,000 blocks.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "gateway/signals/cache_telemetry.hpp"
#include "gateway/signals/kv_event_subscriber.hpp"

namespace {

using Json = nlohmann::json;
using namespace zarvex;

constexpr std::uint64_t kBlockSize = 16;

// One message: `events` BlockStored events of one 16-token block each (an engine reports
// each newly filled block), engine hashes counting up from `first_hash`.
std::vector<std::string> message(std::uint64_t seq, std::uint64_t first_hash, int events) {
    Json list = Json::array();
    for (int e = 0; e < events; ++e) {
        Json tokens = Json::array();
        for (std::uint64_t t = 0; t < kBlockSize; ++t) tokens.push_back((first_hash + e) * 31 + t);
        list.push_back(Json::array({"BlockStored", Json::array({first_hash + e}), nullptr, tokens, kBlockSize, nullptr}));
    }
    const auto payload = Json::to_msgpack(Json::array({1700000000.25, list}));
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(seq >> (8 * (7 - i)));
    return {"kv-events", s, std::string(payload.begin(), payload.end())};
}

// Events per second through `KvEventStream::handle_message`; the index is bounded at
// 100,000 blocks, so the steady state includes eviction.
void BM_KvEventIngest(benchmark::State& state) {
    const int per_batch = static_cast<int>(state.range(0));
    auto index = std::make_shared<balancer::KvBlockIndex>(100000, 30);
    gateway::signals::KvEventStream stream("bench", index, std::make_shared<gateway::metrics::GatewayMetrics>());
    stream.subscribed();
    constexpr int kMessages = 4096;
    std::vector<std::vector<std::string>> messages;
    for (int m = 0; m < kMessages; ++m) messages.push_back(message(m, static_cast<std::uint64_t>(m) * per_batch, per_batch));
    std::uint64_t seq = 0;
    for (auto _ : state) {
        auto& msg = messages[seq % kMessages];
        // Keep the sequence contiguous across laps of the message list.
        for (int i = 0; i < 8; ++i) msg[1][i] = static_cast<char>(seq >> (8 * (7 - i)));
        stream.handle_message(msg);
        ++seq;
    }
    state.SetItemsProcessed(state.iterations() * per_batch);
    state.counters["blocks"] = static_cast<double>(index->block_count());
}
BENCHMARK(BM_KvEventIngest)->Arg(1)->Arg(16)->Arg(64);

// One overlap lookup for a route of two targets on two providers whose indexes each hold
// 10,000 blocks; the prompt is `range(0)` tokens, its leading blocks all resident.
void BM_KvOverlapLookup(benchmark::State& state) {
    const std::size_t prompt_tokens = static_cast<std::size_t>(state.range(0));
    auto store = std::make_shared<gateway::signals::CacheTelemetryStore>(nullptr);
    std::vector<std::uint32_t> prompt(prompt_tokens);
    for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>(i * 7 + 3);
    for (const char* provider : {"a", "b"}) {
        auto index = store->put_kv_index(provider, 1000000, 30);
        // The prompt's own blocks, then unrelated chains up to 10,000 blocks.
        std::vector<std::string> keys;
        for (std::size_t b = 0; b < (prompt.size() + kBlockSize - 1) / kBlockSize; ++b) keys.push_back("p" + std::to_string(b));
        index->store_blocks(keys, prompt, kBlockSize);
        std::uint32_t next = 1u << 30;
        while (index->block_count() < 10000) {
            std::vector<std::uint32_t> other(kBlockSize * 64);
            for (auto& t : other) t = next++;
            std::vector<std::string> k;
            for (int b = 0; b < 64; ++b) k.push_back("o" + std::to_string(next) + "-" + std::to_string(b));
            index->store_blocks(k, other, kBlockSize);
        }
        index->last_event_ms().store(gateway::signals::unix_now_ms());
    }
    gateway::signals::CacheKvOverlapSource source({"a", "b"}, store);
    for (auto _ : state) {
        auto v = source.lookup_kv_overlap(prompt);
        benchmark::DoNotOptimize(v);
    }
    state.counters["blocks_per_target"] = static_cast<double>(store->kv_index("a")->block_count());
}
BENCHMARK(BM_KvOverlapLookup)->Arg(512)->Arg(2048)->Arg(8192);

}  // namespace
