/*
 * Keeps one prefix trie per target behind that target's own mutex, so calls for different targets
 * do not wait for each other, and turns a match into a share of the prompt.
 */
#include "balancer/prompt_memory.hpp"

namespace zarvex::balancer {

PromptMemory::PromptMemory(std::size_t n, std::uint64_t node_budget)
    : n_(n), slots_(std::make_unique<std::unique_ptr<Slot>[]>(n)) {
    // A mutex cannot be moved, so each slot gets its own allocation.
    for (std::size_t i = 0; i < n; ++i) slots_[i] = std::make_unique<Slot>(node_budget);
}

float PromptMemory::match_ratio(std::size_t target, std::string_view prompt) const {
    // Cutting first makes the divisor agree with the trie: a 128 KiB prompt whose first 64 KiB
    // match rates 1.0, not 0.5.
    prompt = PrefixTrie::cut(prompt);
    if (target >= n_ || prompt.empty()) return 0.0f;
    std::size_t matched;
    {
        std::lock_guard lock(slots_[target]->mutex);
        matched = slots_[target]->trie.matched_length(prompt);
    }
    return static_cast<float>(matched) / static_cast<float>(prompt.size());
}

void PromptMemory::insert(std::size_t target, std::string_view prompt) const {
    if (target >= n_ || prompt.empty()) return;
    {
        std::lock_guard lock(slots_[target]->mutex);
        slots_[target]->trie.insert_prompt(prompt);
    }
    slots_[target]->inserts.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t PromptMemory::insert_count(std::size_t target) const {
    return target < n_ ? slots_[target]->inserts.load(std::memory_order_relaxed) : 0;
}

}  // namespace zarvex::balancer
