#pragma once
// A mirror of one inference engine's KV cache: the prompt-prefix blocks resident there,
// each named by a chained 64-bit hash of its tokens (`hash_token_block`) that the gateway
// computes itself. The engine's own block hashes (rendered as text by the caller, type
// and value both) only serve to find blocks again when the engine removes them.
//
// One writer (the provider's KV-event subscriber) and any number of readers (the
// KV-overlap source, the metrics page). Each operation takes the index lock once, does
// its whole work and releases it, so a reader sees every event whole or not at all.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace zarvex::balancer {

// SipHash-1-3 under the all-zero key over: parent (8 bytes LE), the token count (8 bytes
// LE), each token (4 bytes LE). Block i of a prompt is hashed with the hash of block i-1
// as parent (0 for block 0), so a block hash names a whole prefix.
std::uint64_t hash_token_block(std::uint64_t parent, std::span<const std::uint32_t> tokens);

class KvBlockIndex {
public:
    KvBlockIndex(std::uint64_t max_blocks, std::uint64_t stale_secs) : max_blocks_(max_blocks), stale_secs_(stale_secs) {}
    KvBlockIndex(const KvBlockIndex&) = delete;
    KvBlockIndex& operator=(const KvBlockIndex&) = delete;

    // One `BlockStored` event: cuts `tokens` into chained blocks of `block_size` (at least
    // 1) tokens and stores one block per engine key, in order; surplus tokens or keys are
    // ignored. Then evicts the oldest stored blocks while more than `max_blocks` are held.
    void store_blocks(std::span<const std::string> engine_keys, std::span<const std::uint32_t> tokens,
                      std::uint64_t block_size);
    // One `BlockRemoved` event: drops the block of every known engine key.
    void remove_blocks(std::span<const std::string> engine_keys);
    // One `AllBlocksCleared` event, and the reset after a lost event: an empty body with
    // block size 0. `last_event_ms` is kept.
    void clear_blocks();

    // The share of the prompt's leading blocks (cut with the index's block size) that are
    // resident, counting up to the first missing block; 0 for an empty prompt or while
    // the block size is 0.
    float prefix_overlap(std::span<const std::uint32_t> tokens) const;

    std::uint64_t max_blocks() const { return max_blocks_; }
    std::uint64_t stale_secs() const { return stale_secs_; }
    // Unix milliseconds of the last fully applied event batch; 0 = never (or reset).
    std::atomic<std::uint64_t>& last_event_ms() { return last_event_ms_; }
    std::uint64_t last_event_ms() const { return last_event_ms_.load(std::memory_order_acquire); }

    // Views for tests and the metrics page, each under the lock.
    std::size_t block_count() const;
    std::size_t engine_key_count() const;
    std::size_t store_order_size() const;
    std::uint64_t block_size() const;
    bool contains(std::uint64_t block_hash) const;
    // The block an engine key names, 0 when the key is unknown.
    std::uint64_t block_of(const std::string& engine_key) const;

private:
    struct Block {
        std::uint64_t stored_seq = 0;          // the store-order entry that counts for eviction
        std::vector<std::string> engine_keys;  // keys naming this block
    };
    struct Queued {
        std::uint64_t hash;
        std::uint64_t seq;
    };
    void evict_locked();
    void drop_block_locked(std::unordered_map<std::uint64_t, Block>::iterator it);
    void unlink_key_locked(const std::string& key, std::uint64_t hash);
    void compact_locked();

    const std::uint64_t max_blocks_;
    const std::uint64_t stale_secs_;
    std::atomic<std::uint64_t> last_event_ms_{0};

    mutable std::mutex mutex_;
    // Oldest first. A block is queued once while resident (its first storing decides its
    // eviction); entries of blocks removed since are skipped, and compacted away once they
    // outnumber the live ones, so the queue stays within twice the resident blocks.
    std::deque<Queued> store_order_;
    std::uint64_t next_seq_ = 1;
    std::size_t stale_entries_ = 0;
    std::unordered_map<std::uint64_t, Block> blocks_;
    std::unordered_map<std::string, std::uint64_t> engine_keys_;
    std::uint64_t block_size_ = 0;
};

}  // namespace zarvex::balancer
