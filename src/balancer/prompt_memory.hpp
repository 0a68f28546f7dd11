#pragma once
// One prefix trie per target, each behind its own mutex, with a counter per target of the
// prompts inserted there: the request memory of cache_aware and of the prefix_cache scorer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "balancer/prefix_trie.hpp"

namespace zarvex::balancer {

class PromptMemory {
public:
    explicit PromptMemory(std::size_t n, std::uint64_t node_budget = PrefixTrie::kDefaultNodeBudget);

    std::size_t size() const { return n_; }
    // Matched length / length of the prompt as the trie sees it (its first 64 KiB), taken
    // under the target's mutex; 0 for an empty prompt or a target of n or more.
    float match_ratio(std::size_t target, std::string_view prompt) const;
    // Inserts under the target's mutex, then raises its counter. Ignores a target of n or
    // more and an empty prompt.
    void insert(std::size_t target, std::string_view prompt) const;
    std::uint64_t insert_count(std::size_t target) const;

private:
    struct Slot {
        mutable std::mutex mutex;
        PrefixTrie trie;
        std::atomic<std::uint64_t> inserts{0};
        explicit Slot(std::uint64_t budget) : trie(budget) {}
    };
    std::size_t n_;
    std::unique_ptr<std::unique_ptr<Slot>[]> slots_;
};

}  // namespace zarvex::balancer
