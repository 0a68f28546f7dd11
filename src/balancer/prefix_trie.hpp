#pragma once
// A per-target memory of the prompts sent to that target: a byte trie with a node budget,
// forgetting the least recently sent prompts first. Not thread-safe: the owner keeps one
// mutex per trie and holds it for one insertion or one match.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarvex::balancer {

class PrefixTrie {
public:
    // Insertion and matching see at most this many leading bytes of a prompt, so that one
    // huge prompt cannot create millions of nodes only to have them evicted at once.
    static constexpr std::size_t kMaxPromptBytes = 65536;
    static constexpr std::uint64_t kDefaultNodeBudget = 1'000'000;

    // A budget of 0 means no budget.
    explicit PrefixTrie(std::uint64_t node_budget = kDefaultNodeBudget);
    PrefixTrie(const PrefixTrie&) = delete;
    PrefixTrie& operator=(const PrefixTrie&) = delete;

    // The part of a prompt that the trie works on: its first kMaxPromptBytes bytes.
    static std::string_view cut(std::string_view prompt) { return prompt.substr(0, kMaxPromptBytes); }

    // Records one more sending of a prompt (ignored when empty), then evicts the least
    // recently sent prompts while the node count exceeds the budget.
    void insert_prompt(std::string_view prompt);
    // Forgets the least recently sent prompt, skipping stale queue entries; false when the
    // queue ran empty. Insertion calls it while the trie is over its budget.
    bool evict_least_recent();
    // Leading bytes of the (cut) prompt that can be followed from the root.
    std::size_t matched_length(std::string_view prompt) const;

    // Nodes below the root.
    std::uint64_t node_count() const { return node_count_; }
    // Recency entries, stale ones included.
    std::size_t queue_length() const { return queue_.size(); }
    // Distinct prompts currently remembered.
    std::size_t prompt_count() const { return latest_.size(); }
    // Whether a remembered prompt ends exactly at the (cut) text's node.
    bool has_prompt_end(std::string_view prompt) const;

private:
    using Index = std::uint32_t;
    static constexpr Index kNone = 0xFFFFFFFFu;

    // A compressed trie: each node holds the label of the edge that leads to it, and stands
    // for one trie node per label byte. Edges are split wherever a stored prompt ends or two
    // prompts part, so every byte of a label shares the node's pass count and only the last
    // one can carry an end flag: node count, budget and eviction are exactly those of a trie
    // with one node per byte. Children form a sibling list; a node with many children also
    // gets a dense 256-slot table. Nodes and tables live in arenas, so dropping the trie or
    // a subtree never recurses along a path.
    struct Node {
        std::string label;
        Index first_child = kNone;
        Index next_sibling = kNone;
        Index table = kNone;
        std::uint32_t pass = 0;
        std::uint16_t child_count = 0;
        unsigned char byte = 0;  // label[0]
        bool end = false;
    };
    using ChildTable = std::array<Index, 256>;
    static constexpr std::uint16_t kTableFanout = 8;

    struct Prompt {
        std::string text;
        std::uint64_t tick = 0;  // of its latest insertion; 0 once evicted
    };
    struct QueueEntry {
        std::shared_ptr<Prompt> prompt;
        std::uint64_t tick;
    };

    Index find_child(Index parent, unsigned char byte) const;
    Index new_node(std::string_view label);
    // Cuts a node's label at `at` (0 < at < size): the rest moves to a new only child.
    void split(Index node, std::size_t at);
    void add_child(Index parent, Index child);
    void remove_child(Index parent, Index prev, Index child);
    std::uint64_t free_subtree(Index root);
    void compact_queue_if_stale();

    std::vector<Node> nodes_;  // [0] is the root
    Index free_head_ = kNone;  // freed nodes, chained through next_sibling
    std::vector<ChildTable> tables_;
    std::vector<Index> free_tables_;
    std::deque<QueueEntry> queue_;
    std::unordered_map<std::string_view, std::shared_ptr<Prompt>> latest_;  // keys view Prompt::text
    std::uint64_t node_count_ = 0;
    std::uint64_t node_budget_;
    std::uint64_t insert_tick_ = 0;
};

}  // namespace zarvex::balancer
