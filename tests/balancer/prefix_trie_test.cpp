#include "balancer/prefix_trie.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarvex::balancer {
namespace {

TEST(PrefixTrie, MatchesTheLongestStoredPrefix) {
    PrefixTrie trie;
    trie.insert_prompt("abc");
    struct Case {
        const char* prompt;
        std::size_t matched;
    };
    for (const Case& c : {Case{"abd", 2}, Case{"abcdef", 3}, Case{"x", 0}, Case{"abc", 3}, Case{"", 0}})
        EXPECT_EQ(trie.matched_length(c.prompt), c.matched) << c.prompt;
    EXPECT_EQ(trie.node_count(), 3u);
}

TEST(PrefixTrie, RepeatedPromptAddsAQueueEntryButNoNodes) {
    PrefixTrie trie(3);
    trie.insert_prompt("abc");
    trie.insert_prompt("abc");
    EXPECT_EQ(trie.node_count(), 3u);
    EXPECT_EQ(trie.queue_length(), 2u);
    EXPECT_EQ(trie.prompt_count(), 1u);
    // Over budget: the first entry is stale and skipped, the second evicts "abc".
    trie.insert_prompt("x");
    EXPECT_EQ(trie.matched_length("abc"), 0u);
    EXPECT_EQ(trie.matched_length("x"), 1u);
    EXPECT_EQ(trie.node_count(), 1u);
    EXPECT_EQ(trie.prompt_count(), 1u);
}

TEST(PrefixTrie, EvictingALongerPromptKeepsTheSharedPath) {
    PrefixTrie trie;
    trie.insert_prompt("abc");
    trie.insert_prompt("ab");
    ASSERT_TRUE(trie.evict_least_recent());  // abc
    EXPECT_EQ(trie.node_count(), 2u);
    EXPECT_EQ(trie.matched_length("abc"), 2u);
    EXPECT_TRUE(trie.has_prompt_end("ab"));
    // The pass counts of a and b went from 2 to 1: evicting ab now removes both.
    ASSERT_TRUE(trie.evict_least_recent());
    EXPECT_EQ(trie.node_count(), 0u);
    EXPECT_FALSE(trie.evict_least_recent());
}

TEST(PrefixTrie, EvictingAPrefixPromptOnlyClearsItsEndFlag) {
    PrefixTrie trie;
    trie.insert_prompt("ab");
    trie.insert_prompt("abc");
    ASSERT_TRUE(trie.evict_least_recent());  // ab
    EXPECT_EQ(trie.node_count(), 3u);
    EXPECT_FALSE(trie.has_prompt_end("ab"));
    EXPECT_TRUE(trie.has_prompt_end("abc"));
    EXPECT_EQ(trie.matched_length("abc"), 3u);
}

TEST(PrefixTrie, InsertionEvictsUntilWithinBudget) {
    // ab then abc, budget 3, then a new prompt: ab frees nothing, so abc goes too.
    PrefixTrie trie(3);
    trie.insert_prompt("ab");
    trie.insert_prompt("abc");
    trie.insert_prompt("y");
    EXPECT_EQ(trie.node_count(), 1u);
    EXPECT_EQ(trie.matched_length("abc"), 0u);
    EXPECT_EQ(trie.matched_length("y"), 1u);
}

TEST(PrefixTrie, EvictionStopsAtTheBudgetOrAnEmptyQueue) {
    PrefixTrie trie(10);
    for (int i = 0; i < 50; ++i) {
        trie.insert_prompt("prompt-" + std::to_string(i));
        EXPECT_LE(trie.node_count(), 10u);
    }
    // A single prompt larger than the budget empties the queue and stays over nothing.
    PrefixTrie small(2);
    small.insert_prompt("abcdef");
    EXPECT_EQ(small.node_count(), 0u);
    EXPECT_EQ(small.queue_length(), 0u);
    EXPECT_EQ(small.matched_length("abcdef"), 0u);
}

TEST(PrefixTrie, RecencyQueueStaysBoundedForAHotPrompt) {
    PrefixTrie trie;
    trie.insert_prompt("cold");
    for (int i = 0; i < 100000; ++i) trie.insert_prompt("hot prompt");
    EXPECT_EQ(trie.prompt_count(), 2u);
    // Stale entries never outnumber live ones after an insertion.
    EXPECT_LE(trie.queue_length(), 2 * trie.prompt_count());
    EXPECT_EQ(trie.matched_length("hot prompt"), 10u);
    EXPECT_EQ(trie.matched_length("cold"), 4u);
}

TEST(PrefixTrie, CompactionKeepsRecencyOrder) {
    // a, b, a, a: after compaction the queue is b then a, so b is evicted first.
    PrefixTrie trie(2);
    trie.insert_prompt("a");
    trie.insert_prompt("b");
    trie.insert_prompt("a");
    trie.insert_prompt("a");
    EXPECT_LE(trie.queue_length(), 4u);
    trie.insert_prompt("c");
    EXPECT_EQ(trie.matched_length("b"), 0u);
    EXPECT_EQ(trie.matched_length("a"), 1u);
    EXPECT_EQ(trie.matched_length("c"), 1u);
}

TEST(PrefixTrie, HugePromptIsCutAtTheDepthLimit) {
    const std::string huge(1 << 20, 'q');
    PrefixTrie trie;
    trie.insert_prompt(huge);
    EXPECT_EQ(trie.node_count(), PrefixTrie::kMaxPromptBytes);
    EXPECT_EQ(trie.matched_length(huge), PrefixTrie::kMaxPromptBytes);
    // A prompt that differs only beyond the limit is the same prompt to the trie.
    std::string other = huge;
    other.back() = 'r';
    trie.insert_prompt(other);
    EXPECT_EQ(trie.prompt_count(), 1u);
    EXPECT_EQ(trie.node_count(), PrefixTrie::kMaxPromptBytes);
}

TEST(PrefixTrie, DeepTrieIsDestroyedWithoutRecursion) {
    // Many deep distinct paths; destruction and subtree removal walk iteratively.
    auto trie = std::make_unique<PrefixTrie>(0);
    std::string base(PrefixTrie::kMaxPromptBytes, 'd');
    for (int i = 0; i < 8; ++i) {
        base[static_cast<std::size_t>(i)] = static_cast<char>('A' + i);
        trie->insert_prompt(base);
    }
    EXPECT_GT(trie->node_count(), 8u * (PrefixTrie::kMaxPromptBytes - 8));
    trie.reset();

    PrefixTrie bounded(PrefixTrie::kMaxPromptBytes);
    bounded.insert_prompt(std::string(PrefixTrie::kMaxPromptBytes, 'e'));
    bounded.insert_prompt("f");  // evicts the whole deep path in one subtree removal
    EXPECT_EQ(bounded.node_count(), 1u);
}

TEST(PrefixTrie, WideBranchPointsStayConsistentThroughEvictions) {
    auto prompt = [](const char* head, int b) { return std::string(head) + static_cast<char>(b) + "tail"; };
    PrefixTrie trie(0);
    for (int b = 0; b < 256; ++b) trie.insert_prompt(prompt("k", b));
    EXPECT_EQ(trie.node_count(), 1u + 256u * 5u);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(trie.evict_least_recent());
    for (int b = 0; b < 256; ++b) EXPECT_EQ(trie.matched_length(prompt("k", b)), b < 100 ? 1u : 6u) << b;
    for (int b = 0; b < 10; ++b) trie.insert_prompt(prompt("k", b));
    for (int b = 0; b < 10; ++b) EXPECT_EQ(trie.matched_length(prompt("k", b)), 6u);
    EXPECT_EQ(trie.node_count(), 1u + 166u * 5u);

    // A whole wide level below the root goes away and is built again.
    PrefixTrie root_wide(0);
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) root_wide.insert_prompt(prompt("", b));
        EXPECT_EQ(root_wide.node_count(), 256u * 5u);
        EXPECT_EQ(root_wide.matched_length(prompt("", 7)), 5u);
        while (root_wide.evict_least_recent()) {
        }
        EXPECT_EQ(root_wide.node_count(), 0u);
        EXPECT_EQ(root_wide.matched_length(prompt("", 7)), 0u);
    }
}

}  // namespace
}  // namespace zarvex::balancer
