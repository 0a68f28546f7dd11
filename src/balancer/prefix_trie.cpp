/*
 * Remembers prompts in a compressed byte trie whose nodes refer to each other by arena index, and
 * forgets them in order of last sending. An insertion walks down from the root, splits a label
 * where the prompt parts or ends, raises the pass count of each node on its way and queues a
 * shared record stamped with a new tick. Eviction takes records from the front of that queue and
 * walks the same path, lowering counts until it meets a node that one prompt alone uses, whose
 * subtree it frees. Matching follows the same child lookups but changes nothing, not even recency.
 */
#include "balancer/prefix_trie.hpp"

#include <cstring>
#include <utility>

namespace zarvex::balancer {

namespace {

// Length of the common prefix of a and b, eight bytes at a time.
std::size_t common_prefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i + 8 <= n) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        // The target is taken as little-endian, where the lowest set bit of the XOR lies in the
        // first differing byte: if that is byte 2, there are 16 to 23 trailing zeros, and dividing
        // by 8 gives 2.
        if (x != y) return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
        i += 8;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

// Node 0 is the root; its label stays empty and it is not counted in `node_count_`.
PrefixTrie::PrefixTrie(std::uint64_t node_budget) : node_budget_(node_budget) { nodes_.emplace_back(); }

// A node with a table is answered by one lookup, so the table must mirror the sibling list at all
// times; the list is kept as well because walks over all children use it.
PrefixTrie::Index PrefixTrie::find_child(Index parent, unsigned char byte) const {
    if (nodes_[parent].table != kNone) return tables_[nodes_[parent].table][byte];
    for (Index c = nodes_[parent].first_child; c != kNone; c = nodes_[c].next_sibling)
        if (nodes_[c].byte == byte) return c;
    return kNone;
}

// `label` must not be empty, since its first byte becomes the lookup key, and must not view a
// label in the arena. Growing `nodes_` invalidates references to nodes, so callers take theirs
// after this call.
PrefixTrie::Index PrefixTrie::new_node(std::string_view label) {
    Index i;
    if (free_head_ != kNone) {
        i = free_head_;
        free_head_ = nodes_[i].next_sibling;
        nodes_[i] = Node{};
    } else {
        i = static_cast<Index>(nodes_.size());
        nodes_.emplace_back();
    }
    nodes_[i].label.assign(label);
    nodes_[i].byte = static_cast<unsigned char>(label[0]);
    return i;
}

void PrefixTrie::add_child(Index parent, Index child) {
    Node& p = nodes_[parent];
    nodes_[child].next_sibling = p.first_child;
    p.first_child = child;
    ++p.child_count;
    // The ninth child triggers the table. The new child is already in the list by then, so filling
    // from the list covers it too.
    if (p.table == kNone && p.child_count > kTableFanout) {
        Index t;
        if (!free_tables_.empty()) {
            t = free_tables_.back();
            free_tables_.pop_back();
        } else {
            t = static_cast<Index>(tables_.size());
            tables_.emplace_back();
        }
        // A recycled table still holds the slots of its former node.
        tables_[t].fill(kNone);
        for (Index c = p.first_child; c != kNone; c = nodes_[c].next_sibling) tables_[t][nodes_[c].byte] = c;
        p.table = t;
    } else if (p.table != kNone) {
        tables_[p.table][nodes_[child].byte] = child;
    }
}

// `prev` is the sibling directly before `child`, or kNone when `child` heads the list. A table
// stays with its node even if the fanout drops again.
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

// Splitting "abcdef" at 2 leaves "ab" in the node and puts "cdef" in the tail, which takes over
// the children, table and end flag. Both halves keep the pass count, as the same prompts run
// through them. The node keeps its index and first byte, so its parent needs no update.
void PrefixTrie::split(Index node, std::size_t at) {
    // Copy first: growing the arena moves the labels.
    const std::string rest = nodes_[node].label.substr(at);
    const Index tail = new_node(rest);
    Node& n = nodes_[node];
    Node& t = nodes_[tail];
    t.first_child = n.first_child;
    t.table = n.table;
    t.child_count = n.child_count;
    t.pass = n.pass;
    t.end = n.end;
    n.label.resize(at);
    n.first_child = tail;
    n.table = kNone;
    n.child_count = 1;
    n.end = false;
}

// Returns the label bytes freed, which is the amount to take off `node_count_`. Children are
// pushed before the node is reset, because the reset wipes the links to them.
std::uint64_t PrefixTrie::free_subtree(Index root) {
    // The subtree is already unlinked from its parent; walk it with an explicit stack.
    std::uint64_t removed = 0;
    std::vector<Index> stack{root};
    while (!stack.empty()) {
        const Index i = stack.back();
        stack.pop_back();
        for (Index c = nodes_[i].first_child; c != kNone; c = nodes_[c].next_sibling) stack.push_back(c);
        if (nodes_[i].table != kNone) free_tables_.push_back(nodes_[i].table);
        removed += nodes_[i].label.size();
        nodes_[i] = Node{};
        nodes_[i].next_sibling = free_head_;
        free_head_ = i;
    }
    return removed;
}

void PrefixTrie::insert_prompt(std::string_view prompt) {
    prompt = cut(prompt);
    if (prompt.empty()) return;

    // A repeated prompt leaves the trie alone, so pass counts reflect distinct prompts rather than
    // sendings. Its older queue entry turns stale through the tick change.
    if (auto it = latest_.find(prompt); it != latest_.end()) {
        it->second->tick = ++insert_tick_;
        queue_.push_back({it->second, insert_tick_});
        compact_queue_if_stale();
        return;
    }

    Index cur = 0;
    std::size_t pos = 0;
    std::uint64_t created = 0;
    // With "abcd" stored, inserting "abxy" splits it into "ab" and "cd", raises "ab" to 2 and adds
    // "xy" with a pass of 1. The node count goes from 4 to 6, since a split moves bytes without
    // creating any.
    while (pos < prompt.size()) {
        const std::string_view rest = prompt.substr(pos);
        const Index child = find_child(cur, static_cast<unsigned char>(rest[0]));
        if (child == kNone) {
            const Index fresh = new_node(rest);
            add_child(cur, fresh);
            nodes_[fresh].pass = 1;
            created += rest.size();
            cur = fresh;
            break;
        }
        const std::size_t common = common_prefix(nodes_[child].label, rest);
        if (common < nodes_[child].label.size()) split(child, common);
        // The count saturates instead of wrapping to 0.
        if (nodes_[child].pass != 0xFFFFFFFFu) ++nodes_[child].pass;
        pos += common;
        cur = child;
    }
    nodes_[cur].end = true;
    node_count_ += created;

    // The map key views the record's own text, not the caller's buffer, so the record must outlive
    // its map entry.
    auto record = std::make_shared<Prompt>();
    record->text.assign(prompt);
    record->tick = ++insert_tick_;
    latest_.emplace(std::string_view(record->text), record);
    queue_.push_back({std::move(record), insert_tick_});

    // A prompt longer than the whole budget ends up evicting itself; the loop also stops once the
    // queue is empty.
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

        // `entry` still owns the record here, so the text stays valid after the map lets go of it.
        latest_.erase(std::string_view(entry.prompt->text));
        entry.prompt->tick = 0;

        const std::string_view text = entry.prompt->text;
        Index parent = 0;
        std::size_t pos = 0;
        bool reached_end = true;
        while (pos < text.size()) {
            const std::string_view rest = text.substr(pos);
            const Index child = find_child(parent, static_cast<unsigned char>(rest[0]));
            if (child == kNone) {
                reached_end = false;
                break;
            }
            if (nodes_[child].pass > 1) {
                // Lower the counts of the bytes the prompt runs through; a prompt that ends
                // or parts inside the label lowers only its part of it.
                const std::size_t common = common_prefix(nodes_[child].label, rest);
                if (common < nodes_[child].label.size()) split(child, common);
                --nodes_[child].pass;
                pos += common;
                parent = child;
                continue;
            }
            // A count of 1 means that no other remembered prompt runs through this node, so
            // everything below it belongs to this prompt. The list is singly linked, hence the
            // scan for the predecessor.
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
    // With 10 live prompts the queue is rebuilt at 21 entries. The subtraction cannot wrap, as
    // each live prompt has an entry; keeping the order preserves the eviction order.
    if (queue_.size() - live <= live) return;
    std::deque<QueueEntry> kept;
    for (auto& e : queue_)
        if (e.prompt->tick == e.tick) kept.push_back(std::move(e));
    queue_ = std::move(kept);
}

std::size_t PrefixTrie::matched_length(std::string_view prompt) const {
    prompt = cut(prompt);
    Index cur = 0;
    std::size_t pos = 0;
    while (pos < prompt.size()) {
        const std::string_view rest = prompt.substr(pos);
        const Index child = find_child(cur, static_cast<unsigned char>(rest[0]));
        if (child == kNone) break;
        const std::string& label = nodes_[child].label;
        // A partly matched label counts too: with "abcdef" stored, "abcx" matches 3 bytes.
        const std::size_t common = common_prefix(label, rest);
        pos += common;
        if (common < label.size()) break;
        cur = child;
    }
    return pos;
}

bool PrefixTrie::has_prompt_end(std::string_view prompt) const {
    prompt = cut(prompt);
    if (prompt.empty()) return false;
    Index cur = 0;
    std::size_t pos = 0;
    while (pos < prompt.size()) {
        const std::string_view rest = prompt.substr(pos);
        const Index child = find_child(cur, static_cast<unsigned char>(rest[0]));
        if (child == kNone) return false;
        const std::string& label = nodes_[child].label;
        if (common_prefix(label, rest) < label.size()) return false;  // ends or parts inside the label
        pos += label.size();
        cur = child;
    }
    return nodes_[cur].end;
}

}  // namespace zarvex::balancer
