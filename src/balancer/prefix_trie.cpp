#include "balancer/prefix_trie.hpp"

#include <utility>

namespace zarvex::balancer {

PrefixTrie::PrefixTrie(std::uint64_t node_budget) : node_budget_(node_budget) { nodes_.emplace_back(); }

PrefixTrie::Index PrefixTrie::find_child(Index parent, unsigned char byte) const {
    if (nodes_[parent].table != kNone) return tables_[nodes_[parent].table][byte];
    for (Index c = nodes_[parent].first_child; c != kNone; c = nodes_[c].next_sibling)
        if (nodes_[c].byte == byte) return c;
    return kNone;
}

PrefixTrie::Index PrefixTrie::new_node(unsigned char byte) {
    Index i;
    if (free_head_ != kNone) {
        i = free_head_;
        free_head_ = nodes_[i].next_sibling;
        nodes_[i] = Node{};
    } else {
        i = static_cast<Index>(nodes_.size());
        nodes_.emplace_back();
    }
    nodes_[i].byte = byte;
    return i;
}

void PrefixTrie::add_child(Index parent, Index child) {
    Node& p = nodes_[parent];
    nodes_[child].next_sibling = p.first_child;
    p.first_child = child;
    ++p.child_count;
    if (p.table == kNone && p.child_count > kTableFanout) {
        Index t;
        if (!free_tables_.empty()) {
            t = free_tables_.back();
            free_tables_.pop_back();
        } else {
            t = static_cast<Index>(tables_.size());
            tables_.emplace_back();
        }
        tables_[t].fill(kNone);
        for (Index c = p.first_child; c != kNone; c = nodes_[c].next_sibling) tables_[t][nodes_[c].byte] = c;
        p.table = t;
    } else if (p.table != kNone) {
        tables_[p.table][nodes_[child].byte] = child;
    }
}

void PrefixTrie::remove_child(Index parent, Index prev, Index child) {
    Node& p = nodes_[parent];
    if (prev == kNone) {
        p.first_child = nodes_[child].next_sibling;
    } else {
        nodes_[prev].next_sibling = nodes_[child].next_sibling;
    }
    nodes_[child].next_sibling = kNone;
    --p.child_count;
    if (p.table != kNone) tables_[p.table][nodes_[child].byte] = kNone;
}

std::uint64_t PrefixTrie::free_subtree(Index root) {
    // The subtree is already unlinked from its parent; walk it with an explicit stack.
    std::uint64_t removed = 0;
    std::vector<Index> stack{root};
    while (!stack.empty()) {
        const Index i = stack.back();
        stack.pop_back();
        for (Index c = nodes_[i].first_child; c != kNone; c = nodes_[c].next_sibling) stack.push_back(c);
        if (nodes_[i].table != kNone) free_tables_.push_back(nodes_[i].table);
        nodes_[i] = Node{};
        nodes_[i].next_sibling = free_head_;
        free_head_ = i;
        ++removed;
    }
    return removed;
}

void PrefixTrie::insert_prompt(std::string_view prompt) {
    prompt = cut(prompt);
    if (prompt.empty()) return;

    if (auto it = latest_.find(prompt); it != latest_.end()) {
        it->second->tick = ++insert_tick_;
        queue_.push_back({it->second, insert_tick_});
        compact_queue_if_stale();
        return;
    }

    Index cur = 0;
    std::uint64_t created = 0;
    for (char ch : prompt) {
        const auto byte = static_cast<unsigned char>(ch);
        Index child = find_child(cur, byte);
        if (child == kNone) {
            child = new_node(byte);
            add_child(cur, child);
            ++created;
        }
        if (nodes_[child].pass != 0xFFFFFFFFu) ++nodes_[child].pass;
        cur = child;
    }
    nodes_[cur].end = true;
    node_count_ += created;

    auto record = std::make_shared<Prompt>();
    record->text.assign(prompt);
    record->tick = ++insert_tick_;
    latest_.emplace(std::string_view(record->text), record);
    queue_.push_back({std::move(record), insert_tick_});

    if (node_budget_ != 0)
        while (node_count_ > node_budget_ && evict_least_recent()) {
        }
    compact_queue_if_stale();
}

bool PrefixTrie::evict_least_recent() {
    while (!queue_.empty()) {
        QueueEntry entry = std::move(queue_.front());
        queue_.pop_front();
        if (entry.prompt->tick != entry.tick) continue;  // stale: re-sent later, or evicted

        latest_.erase(std::string_view(entry.prompt->text));
        entry.prompt->tick = 0;

        const std::string& text = entry.prompt->text;
        Index parent = 0;
        bool reached_end = true;
        for (char ch : text) {
            const auto byte = static_cast<unsigned char>(ch);
            const Index child = find_child(parent, byte);
            if (child == kNone) {
                reached_end = false;
                break;
            }
            const std::uint32_t before = nodes_[child].pass;
            if (before > 1) {
                nodes_[child].pass = before - 1;
                parent = child;
                continue;
            }
            Index prev = kNone;
            for (Index c = nodes_[parent].first_child; c != child; c = nodes_[c].next_sibling) prev = c;
            remove_child(parent, prev, child);
            node_count_ -= free_subtree(child);
            reached_end = false;
            break;
        }
        if (reached_end) nodes_[parent].end = false;
        return true;
    }
    return false;
}

void PrefixTrie::compact_queue_if_stale() {
    // Every live prompt has exactly one entry with its current tick; the rest are stale.
    const std::size_t live = latest_.size();
    if (queue_.size() - live <= live) return;
    std::deque<QueueEntry> kept;
    for (auto& e : queue_)
        if (e.prompt->tick == e.tick) kept.push_back(std::move(e));
    queue_ = std::move(kept);
}

std::size_t PrefixTrie::matched_length(std::string_view prompt) const {
    prompt = cut(prompt);
    Index cur = 0;
    std::size_t matched = 0;
    for (char ch : prompt) {
        if (nodes_[cur].first_child == kNone) break;
        const Index child = find_child(cur, static_cast<unsigned char>(ch));
        if (child == kNone) break;
        cur = child;
        ++matched;
    }
    return matched;
}

bool PrefixTrie::has_prompt_end(std::string_view prompt) const {
    prompt = cut(prompt);
    Index cur = 0;
    for (char ch : prompt) {
        cur = find_child(cur, static_cast<unsigned char>(ch));
        if (cur == kNone) return false;
    }
    return cur != 0 && nodes_[cur].end;
}

}  // namespace zarvex::balancer
