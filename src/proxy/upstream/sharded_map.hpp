#pragma once
// A concurrent hash map split into shards, each under its own reader-writer lock. Lookups
// take one shard's read lock, inserts and removals its write lock; no lock is held once a
// call returns, so values should be cheap handles (shared pointers, client copies).

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvex::proxy {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
public:
    static constexpr std::size_t kShards = 16;

    explicit ShardedMap(Hash hash = Hash{}) : hash_(std::move(hash)) {
        for (auto& s : shards_) s.map = std::unordered_map<K, V, Hash, Eq>(0, hash_);
    }

    std::optional<V> find(const K& key) const {
        const auto& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    // Inserts `value` unless the key is present; returns the value now stored.
    V insert_or_get(const K& key, V value) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto [it, inserted] = s.map.try_emplace(key, std::move(value));
        return it->second;
    }

    // The stored value, made by `make` under the shard's write lock when missing.
    template <class Make>
    V get_or_insert_with(const K& key, Make&& make) {
        if (auto hit = find(key)) return *hit;
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) it = s.map.emplace(key, make()).first;
        return it->second;
    }

    // Empties the map shard by shard.
    void clear() {
        for (auto& s : shards_) {
            std::unique_lock lock(s.mutex);
            s.map.clear();
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }

    // A copy of every entry, shard by shard.
    std::vector<std::pair<K, V>> entries() const {
        std::vector<std::pair<K, V>> out;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            out.insert(out.end(), s.map.begin(), s.map.end());
        }
        return out;
    }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<K, V, Hash, Eq> map;
    };
    Shard& shard(const K& key) { return shards_[hash_(key) % kShards]; }
    const Shard& shard(const K& key) const { return shards_[hash_(key) % kShards]; }

    Hash hash_;
    std::array<Shard, kShards> shards_;
};

}  // namespace zarvex::proxy
