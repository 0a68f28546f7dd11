// The compressed trie against a plain one-node-per-byte trie written from the rules:
// random prompts over a small alphabet, so that prompts share prefixes, end inside each
// other and part at every depth.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "balancer/prefix_trie.hpp"

namespace zarvex::balancer {
namespace {

// Reference model with one node per byte. pass counts the live prompts whose path uses a node;
// latest_ holds each live prompt's newest tick; queue_ lists uses in time order, and an entry
// whose tick differs from latest_ is stale. The root stands for the empty prompt and is left out
// of count_.
class ByteTrie {
public:
    explicit ByteTrie(std::uint64_t budget) : budget_(budget) {}

    void insert(const std::string& p) {
        if (auto it = latest_.find(p); it != latest_.end()) {
            // A repeat only renews the tick; raising pass again would leave nodes behind, since
            // evict lowers it once per prompt.
            it->second = ++tick_;
            queue_.emplace_back(p, tick_);
            compact();
            return;
        }
        Node* cur = &root_;
        for (char c : p) {
            auto& child = cur->children[c];
            if (!child) {
                child = std::make_unique<Node>();
                ++count_;
            }
            ++child->pass;
            cur = child.get();
        }
        cur->end = true;
        latest_[p] = ++tick_;
        queue_.emplace_back(p, tick_);
        // Budget 0 means no limit. The new prompt is already queued, so one longer than the budget
        // ends up evicting itself.
        if (budget_ != 0)
            while (count_ > budget_ && evict()) {
            }
        compact();
    }

    // Removes the least recently used live prompt and returns true even when that frees no nodes;
    // false means none was left.
    bool evict() {
        while (!queue_.empty()) {
            auto [p, t] = queue_.front();
            queue_.pop_front();
            auto it = latest_.find(p);
            if (it == latest_.end() || it->second != t) continue;
            latest_.erase(it);
            Node* cur = &root_;
            bool reached = true;
            for (char c : p) {
                auto child = cur->children.find(c);
                if (child == cur->children.end()) {
                    reached = false;
                    break;
                }
                // A shared node just loses one user. The first node with pass 1 belongs to this
                // prompt alone, as does all below it, so the whole subtree goes: evicting "abc"
                // beside "ab" lowers a and b to 1 and removes c.
                if (child->second->pass > 1) {
                    --child->second->pass;
                    cur = child->second.get();
                    continue;
                }
                count_ -= nodes(*child->second);
                cur->children.erase(child);
                reached = false;
                break;
            }
            // Longer prompts still run through the whole path, so only the end mark goes.
            if (reached) cur->end = false;
            return true;
        }
        return false;
    }

    std::size_t matched(const std::string& p) const {
        const Node* cur = &root_;
        std::size_t n = 0;
        for (char c : p) {
            auto it = cur->children.find(c);
            if (it == cur->children.end()) break;
            cur = it->second.get();
            ++n;
        }
        return n;
    }

    bool ends(const std::string& p) const {
        const Node* cur = &root_;
        for (char c : p) {
            auto it = cur->children.find(c);
            if (it == cur->children.end()) return false;
            cur = it->second.get();
        }
        return cur != &root_ && cur->end;
    }

    std::uint64_t count() const { return count_; }
    std::size_t queue_length() const { return queue_.size(); }

private:
    struct Node {
        std::map<char, std::unique_ptr<Node>> children;
        std::uint32_t pass = 0;
        bool end = false;
    };
    static std::uint64_t nodes(const Node& n) {
        std::uint64_t c = 1;
        for (const auto& [_, child] : n.children) c += nodes(*child);
        return c;
    }
    void compact() {
        const std::size_t live = latest_.size();
        // Each live prompt has exactly one current entry, so the subtraction cannot wrap. With 2
        // live prompts, a fifth entry makes 3 stale ones and triggers the rebuild.
        if (queue_.size() - live <= live) return;
        std::deque<std::pair<std::string, std::uint64_t>> kept;
        // The lookup by at cannot throw: a prompt's older entries leave the front before its
        // current one, so an evicted prompt has none left in the queue.
        for (auto& e : queue_)
            if (latest_.at(e.first) == e.second) kept.push_back(e);
        queue_ = std::move(kept);
    }

    Node root_;
    std::map<std::string, std::uint64_t> latest_;
    std::deque<std::pair<std::string, std::uint64_t>> queue_;
    std::uint64_t count_ = 0, budget_, tick_ = 0;
};

TEST(PrefixTrieModel, AgreesWithAByteTrie) {
    std::mt19937_64 rng(20261219);
    // Budget 5 is below the longest prompt of 12 bytes, so single prompts can overflow it too.
    for (std::uint64_t budget : {0ull, 5ull, 12ull, 40ull, 200ull}) {
        SCOPED_TRACE(budget);
        PrefixTrie trie(budget);
        ByteTrie model(budget);
        std::vector<std::string> pool;
        for (int op = 0; op < 3000; ++op) {
            std::string p;
            if (!pool.empty() && rng() % 3 == 0) {
                p = pool[rng() % pool.size()];
                if (rng() % 2) p.resize(1 + rng() % p.size());  // a prefix of an earlier prompt
            } else {
                const std::size_t len = 1 + rng() % 12;
                for (std::size_t i = 0; i < len; ++i) p.push_back(static_cast<char>('a' + rng() % 3));
            }
            // Prompts of eviction rounds join the pool without being inserted, so probes can also
            // hit unknown ones.
            pool.push_back(p);
            if (rng() % 10 == 0) {
                ASSERT_EQ(trie.evict_least_recent(), model.evict());
            } else {
                trie.insert_prompt(p);
                model.insert(p);
            }
            ASSERT_EQ(trie.node_count(), model.count()) << "op " << op;
            ASSERT_EQ(trie.queue_length(), model.queue_length()) << "op " << op;
            const std::string& probe = pool[rng() % pool.size()];
            ASSERT_EQ(trie.matched_length(probe), model.matched(probe)) << probe;
            ASSERT_EQ(trie.has_prompt_end(probe), model.ends(probe)) << probe;
        }
    }
}

}  // namespace
}  // namespace zarvex::balancer
