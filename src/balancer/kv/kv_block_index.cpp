/*
 * Indexes cached token blocks by a chained hash, in which each block's hash includes its parent's,
 * so one hash stands for the whole prefix up to that block. `store_blocks` and `remove_blocks`
 * keep three structures in step: the blocks, the map from engine keys to hashes, and a queue in
 * store order for eviction. Removal leaves its queue entry behind as stale, to be skipped by
 * `evict_locked` or swept out by `compact_locked`. Methods ending in `_locked` expect the caller
 * to hold `mutex_`.
 */
#include "balancer/kv/kv_block_index.hpp"

#include <algorithm>

#include "core/hash/siphash.hpp"

namespace zarvex::balancer {

std::uint64_t hash_token_block(std::uint64_t parent, std::span<const std::uint32_t> tokens) {
    // SipHash-1-3 under the zero key over parent, count and the tokens, all little-endian;
    // two tokens go in as one word, so no per-byte loop runs on the request path.
    core::hash::SipHasher13 h;
    // The count goes in before the tokens, so blocks of different lengths differ in their input
    // from the start. Five tokens are then written as two 64-bit words and one 32-bit word.
    h.write_u64_le(parent).write_u64_le(static_cast<std::uint64_t>(tokens.size()));
    const std::size_t pairs = tokens.size() / 2;
    for (std::size_t i = 0; i < pairs; ++i)
        h.write_u64_le(static_cast<std::uint64_t>(tokens[2 * i]) | (static_cast<std::uint64_t>(tokens[2 * i + 1]) << 32));
    if (tokens.size() % 2) h.write_u32_le(tokens.back());
    return h.finish();
}

namespace {

// Compaction waits for this many skipped entries at least, so small indexes do not
// rebuild their queue on every removal.
constexpr std::size_t kMinStaleForCompaction = 64;

}  // namespace

// Pairs the i-th key with the i-th block and stops when either runs out. With a block size of 4,
// 10 tokens and 3 keys give blocks of 4, 4 and 2 tokens.
void KvBlockIndex::store_blocks(std::span<const std::string> engine_keys, std::span<const std::uint32_t> tokens,
                                std::uint64_t block_size) {
    std::lock_guard lock(mutex_);
    block_size_ = block_size;
    if (block_size == 0) return;
    // Each call starts a new chain from 0, so the tokens must begin at the start of a prompt to
    // match what `prefix_overlap` computes.
    std::uint64_t parent = 0;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < engine_keys.size() && pos < tokens.size(); ++i) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, tokens.size() - pos));
        const std::uint64_t h = hash_token_block(parent, tokens.subspan(pos, n));
        auto [it, inserted] = blocks_.try_emplace(h);
        // A block already present keeps its first sequence number, so storing it again does not
        // delay its eviction.
        if (inserted) {
            it->second.stored_seq = next_seq_;
            store_order_.push_back({h, next_seq_++});
        }
        const std::string& key = engine_keys[i];
        auto kit = engine_keys_.find(key);
        if (kit == engine_keys_.end()) {
            engine_keys_.emplace(key, h);
            it->second.engine_keys.push_back(key);
        } else if (kit->second != h) {
            // A key names one block at a time, though a block may have several keys. The old block
            // loses this key but stays in the index, even if no key is left.
            unlink_key_locked(key, kit->second);
            kit->second = h;
            it->second.engine_keys.push_back(key);
        }
        parent = h;
        pos += n;
    }
    evict_locked();
    compact_locked();
}

void KvBlockIndex::remove_blocks(std::span<const std::string> engine_keys) {
    std::lock_guard lock(mutex_);
    for (const std::string& key : engine_keys) {
        auto kit = engine_keys_.find(key);
        if (kit == engine_keys_.end()) continue;
        auto it = blocks_.find(kit->second);
        if (it == blocks_.end()) {
            engine_keys_.erase(kit);
            continue;
        }
        // The block goes with every key that names it, so no key is left pointing at a
        // hash that a later event may store again.
        drop_block_locked(it);
        // The block's queue entry is not searched for, only counted, which keeps removal cheap.
        ++stale_entries_;
    }
    compact_locked();
}

void KvBlockIndex::clear_blocks() {
    std::lock_guard lock(mutex_);
    store_order_.clear();
    stale_entries_ = 0;
    blocks_.clear();
    engine_keys_.clear();
    block_size_ = 0;
}

float KvBlockIndex::prefix_overlap(std::span<const std::uint32_t> tokens) const {
    std::lock_guard lock(mutex_);
    if (tokens.empty() || block_size_ == 0 || blocks_.empty()) return 0.0f;
    const std::uint64_t bs = block_size_;
    // Rounds up so that a short tail counts as a block. With a block size of 4, 10 tokens make 3
    // blocks; if the first two are stored, the result is 2/3.
    const std::uint64_t total = (tokens.size() + bs - 1) / bs;
    std::uint64_t matched = 0;
    std::uint64_t parent = 0;
    for (std::size_t pos = 0; pos < tokens.size();) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bs, tokens.size() - pos));
        const std::uint64_t h = hash_token_block(parent, tokens.subspan(pos, n));
        if (!blocks_.count(h)) break;  // later blocks no longer count
        ++matched;
        parent = h;
        pos += n;
    }
    return static_cast<float>(matched) / static_cast<float>(total);
}

void KvBlockIndex::evict_locked() {
    while (blocks_.size() > max_blocks_ && !store_order_.empty()) {
        const Queued q = store_order_.front();
        store_order_.pop_front();
        auto it = blocks_.find(q.hash);
        // The sequence number tells a live entry from a stale one. If a block was stored as 5,
        // removed and stored again as 9, the entry with 5 is skipped and only the one with 9 may
        // evict it.
        if (it != blocks_.end() && it->second.stored_seq == q.seq) drop_block_locked(it);
        else if (stale_entries_ > 0) --stale_entries_;
    }
}

// Keys are unlinked first because their list lives inside the block. The queue is left to the
// caller: eviction has already popped the entry, removal counts it as stale.
void KvBlockIndex::drop_block_locked(std::unordered_map<std::uint64_t, Block>::iterator it) {
    for (const std::string& key : it->second.engine_keys) {
        auto kit = engine_keys_.find(key);
        if (kit != engine_keys_.end() && kit->second == it->first) engine_keys_.erase(kit);
    }
    blocks_.erase(it);
}

void KvBlockIndex::unlink_key_locked(const std::string& key, std::uint64_t hash) {
    auto it = blocks_.find(hash);
    if (it == blocks_.end()) return;
    auto& keys = it->second.engine_keys;
    auto k = std::find(keys.begin(), keys.end(), key);
    if (k != keys.end()) {
        *k = std::move(keys.back());
        keys.pop_back();
    }
}

void KvBlockIndex::compact_locked() {
    // Rebuilding walks the whole queue, so it waits until stale entries outnumber the blocks. With
    // 100 blocks, 64 stale entries still wait and 101 trigger it.
    if (stale_entries_ < kMinStaleForCompaction || stale_entries_ <= blocks_.size()) return;
    std::deque<Queued> kept;
    for (const Queued& q : store_order_) {
        auto it = blocks_.find(q.hash);
        if (it != blocks_.end() && it->second.stored_seq == q.seq) kept.push_back(q);
    }
    store_order_ = std::move(kept);
    stale_entries_ = 0;
}

std::size_t KvBlockIndex::block_count() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

std::size_t KvBlockIndex::engine_key_count() const {
    std::lock_guard lock(mutex_);
    return engine_keys_.size();
}

std::size_t KvBlockIndex::store_order_size() const {
    std::lock_guard lock(mutex_);
    return store_order_.size();
}

std::uint64_t KvBlockIndex::block_size() const {
    std::lock_guard lock(mutex_);
    return block_size_;
}

bool KvBlockIndex::contains(std::uint64_t block_hash) const {
    std::lock_guard lock(mutex_);
    return blocks_.count(block_hash) != 0;
}

// Gives 0 for an unknown key, the same value that starts a chain as the parent of the first block.
std::uint64_t KvBlockIndex::block_of(const std::string& engine_key) const {
    std::lock_guard lock(mutex_);
    auto it = engine_keys_.find(engine_key);
    return it == engine_keys_.end() ? 0 : it->second;
}

}  // namespace zarvex::balancer
