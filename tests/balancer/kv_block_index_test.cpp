#include "balancer/kv/kv_block_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash/siphash.hpp"

namespace zarvex::balancer {
namespace {

std::vector<std::string> keys(std::initializer_list<const char*> k) { return {k.begin(), k.end()}; }

TEST(HashTokenBlock, ChainsBlocksWithTheKnownValues) {
    const std::vector<std::uint32_t> a{1, 2, 3}, b{4, 5, 6}, c{7};
    EXPECT_EQ(hash_token_block(0, a), 14690365167885939561ull);
    EXPECT_EQ(hash_token_block(14690365167885939561ull, b), 1348076363234236580ull);
    EXPECT_EQ(hash_token_block(0, c), 3071306066651404140ull);
    // The same bytes through the generic SipHash-1-3, for every tail length.
    for (std::size_t n = 0; n < 9; ++n) {
        std::vector<std::uint32_t> t;
        core::hash::SipHasher13 generic(0, 0);
        generic.write_u64_le(42).write_u64_le(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            t.push_back(0x9e3779b9u * (i + 1));
            generic.write_u32_le(t.back());
        }
        EXPECT_EQ(hash_token_block(42, t), generic.finish()) << n;
    }
    // The parent is part of the hash: the same tokens elsewhere in a prompt differ.
    EXPECT_NE(hash_token_block(1, a), hash_token_block(0, a));
}

TEST(KvBlockIndex, StoresOneChainedBlockPerEngineHash) {
    const std::vector<std::uint32_t> tokens{10, 11, 12, 13, 14};
    const std::vector<std::uint32_t> first{10, 11}, second{12, 13}, third{14};
    const std::uint64_t h1 = hash_token_block(0, first);
    const std::uint64_t h2 = hash_token_block(h1, second);

    KvBlockIndex two(100, 30);
    two.store_blocks(keys({"i1", "i2"}), tokens, 2);  // token 14 has no engine hash: ignored
    EXPECT_EQ(two.block_count(), 2u);
    EXPECT_TRUE(two.contains(h1));
    EXPECT_TRUE(two.contains(h2));
    EXPECT_EQ(two.block_of("i1"), h1);
    EXPECT_EQ(two.block_of("i2"), h2);
    EXPECT_EQ(two.block_size(), 2u);

    KvBlockIndex three(100, 30);
    three.store_blocks(keys({"i1", "i2", "i3", "i4"}), tokens, 2);  // i4 has no tokens left
    EXPECT_EQ(three.block_count(), 3u);
    EXPECT_TRUE(three.contains(hash_token_block(h2, third)));
    EXPECT_EQ(three.block_of("i4"), 0u);
}

TEST(KvBlockIndex, EvictsTheOldestStoredBlocksAndTheirEngineKeys) {
    const std::vector<std::uint32_t> a{1}, b{2}, c{3};
    KvBlockIndex index(2, 30);
    index.store_blocks(keys({"A"}), a, 4);
    index.store_blocks(keys({"B"}), b, 4);
    index.store_blocks(keys({"C"}), c, 4);
    EXPECT_EQ(index.block_count(), 2u);
    EXPECT_FALSE(index.contains(hash_token_block(0, a)));
    EXPECT_EQ(index.block_of("A"), 0u);
    EXPECT_EQ(index.engine_key_count(), 2u);
    EXPECT_EQ(index.store_order_size(), 2u);

    // A removed block leaves a stale queue entry that eviction skips without freeing a slot.
    KvBlockIndex removed(2, 30);
    removed.store_blocks(keys({"A"}), a, 4);
    removed.remove_blocks(keys({"A"}));
    removed.store_blocks(keys({"B"}), b, 4);
    removed.store_blocks(keys({"C"}), c, 4);
    EXPECT_EQ(removed.block_count(), 2u);  // no eviction yet
    const std::vector<std::uint32_t> d{4};
    removed.store_blocks(keys({"D"}), d, 4);
    EXPECT_FALSE(removed.contains(hash_token_block(0, b)));  // B went, not C
    EXPECT_TRUE(removed.contains(hash_token_block(0, c)));

    KvBlockIndex none(0, 30);
    none.store_blocks(keys({"A", "B"}), std::vector<std::uint32_t>{1, 2, 3}, 1);
    EXPECT_EQ(none.block_count(), 0u);
    EXPECT_EQ(none.engine_key_count(), 0u);
}

TEST(KvBlockIndex, StoreOrderStaysBoundedUnderChurn) {
    // Re-storing resident blocks queues nothing new, and entries of removed blocks are
    // compacted away, so the queue never grows far beyond the resident set.
    KvBlockIndex index(1000, 30);
    const std::vector<std::uint32_t> tokens{1, 2, 3, 4};
    for (int i = 0; i < 10000; ++i) index.store_blocks(keys({"x", "y"}), tokens, 2);
    EXPECT_EQ(index.store_order_size(), 2u);
    for (std::uint32_t i = 0; i < 20000; ++i) {
        const std::vector<std::uint32_t> t{i};
        const std::string k = "k" + std::to_string(i);
        index.store_blocks(std::vector<std::string>{k}, t, 1);
        index.remove_blocks(std::vector<std::string>{k});
    }
    EXPECT_EQ(index.block_count(), 2u);
    EXPECT_LE(index.store_order_size(), 2u + 64u + 1u);
    // Eviction at the bound touches only what it evicts.
    KvBlockIndex bounded(100, 30);
    for (std::uint32_t i = 0; i < 5000; ++i)
        bounded.store_blocks(std::vector<std::string>{"k" + std::to_string(i)}, std::vector<std::uint32_t>{i}, 1);
    EXPECT_EQ(bounded.block_count(), 100u);
    EXPECT_EQ(bounded.engine_key_count(), 100u);
    EXPECT_EQ(bounded.store_order_size(), 100u);
    EXPECT_EQ(bounded.block_of("k4999"), hash_token_block(0, std::vector<std::uint32_t>{4999}));
    EXPECT_EQ(bounded.block_of("k4899"), 0u);
}

TEST(KvBlockIndex, RemovalAndClearing) {
    const std::vector<std::uint32_t> tokens{1, 2, 3, 4, 5, 6};
    KvBlockIndex index(100, 30);
    index.store_blocks(keys({"a", "b"}), tokens, 3);
    index.remove_blocks(keys({"never-stored"}));
    EXPECT_EQ(index.block_count(), 2u);
    EXPECT_FLOAT_EQ(index.prefix_overlap(tokens), 1.0f);

    index.remove_blocks(keys({"a"}));  // the first block goes: nothing of the prefix counts
    EXPECT_EQ(index.block_count(), 1u);
    EXPECT_FLOAT_EQ(index.prefix_overlap(tokens), 0.0f);

    index.last_event_ms().store(1234);
    index.clear_blocks();
    EXPECT_EQ(index.block_count(), 0u);
    EXPECT_EQ(index.engine_key_count(), 0u);
    EXPECT_EQ(index.block_size(), 0u);
    EXPECT_EQ(index.last_event_ms(), 1234u);  // freshness is the subscriber's business
}

TEST(KvBlockIndex, PrefixOverlapCountsLeadingResidentBlocks) {
    KvBlockIndex index(100, 30);
    index.store_blocks(keys({"a"}), std::vector<std::uint32_t>{1, 2, 3}, 3);
    struct Case {
        std::vector<std::uint32_t> prompt;
        float expected;
    };
    const std::vector<Case> cases{
        {{1, 2, 3}, 1.0f}, {{1, 2, 3, 4, 5, 6}, 0.5f}, {{9, 1, 2, 3}, 0.0f}, {{}, 0.0f}, {{1, 2}, 0.0f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(index.prefix_overlap(c.prompt), c.expected);

    // 10 tokens in blocks of 4, 4 and 2 with the first two resident: 2/3.
    KvBlockIndex ten(100, 30);
    std::vector<std::uint32_t> prompt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ten.store_blocks(keys({"a", "b"}), std::span<const std::uint32_t>(prompt).first(8), 4);
    EXPECT_EQ(ten.prefix_overlap(prompt), 2.0f / 3.0f);
}

}  // namespace
}  // namespace zarvex::balancer
