#pragma once
// A concurrent hash map split into shards, each under its own reader-writer lock.
//
// Lookups take one shard's read lock, inserts and removals its write lock; no lock is held
// once a call returns. Two ways to hold a value:
// - by copy (`find`, `insert_or_get`, `get_or_insert_with`, `entries`): values should then
//   be cheap handles (shared pointers, client copies);
// - by reference (`get_or_emplace`, `for_each`): the buckets are node-based, so a reference
//   stays valid until its entry is erased or the map cleared. Values reached this way must
//   do their own synchronisation (atomics), as the map's lock is released on return.
// With a transparent `Hash` and `Eq`, any key type they accept can look up an entry without
// building a `K`.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvex::net {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
public:
    static constexpr std::size_t kShards = 16;

    explicit ShardedMap(Hash hash = Hash{}) : hash_(std::move(hash)) {
        for (auto& s : shards_) s.map = std::unordered_map<K, V, Hash, Eq>(0, hash_);
    }
    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    template <class Key>
    std::optional<V> find(const Key& key) const {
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

    // The stored value, made by `make` under the shard's write lock when missing. The copy is
    // taken under the lock, so a concurrent `clear` cannot pull the value away.
    template <class Make>
    V get_or_insert_with(const K& key, Make&& make) {
        auto& s = shard(key);
        {
            std::shared_lock lock(s.mutex);
            auto it = s.map.find(key);
            if (it != s.map.end()) return it->second;
        }
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) it = s.map.emplace(key, make()).first;
        return it->second;
    }

    // The stored value by reference: found under the shard's read lock, or, when missing,
    // inserted under its write lock with the key `make_key()` and the value `make_value()`.
    // For maps whose entries are never erased while references are held (no `clear`).
    template <class Key, class MakeKey, class MakeValue>
    V& get_or_emplace(const Key& key, MakeKey&& make_key, MakeValue&& make_value) {
        auto& s = shard(key);
        {
            std::shared_lock lock(s.mutex);
            auto it = s.map.find(key);
            if (it != s.map.end()) return it->second;
        }
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) it = s.map.emplace(make_key(), make_value()).first;
        return it->second;
    }

    // Calls `fn(key, value)` for every entry, shard by shard, under each shard's read lock;
    // `fn` must not call back into the map.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            for (const auto& [k, v] : s.map) fn(k, v);
        }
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
        for_each([&](const K& k, const V& v) { out.emplace_back(k, v); });
        return out;
    }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<K, V, Hash, Eq> map;
    };
    template <class Key>
    Shard& shard(const Key& key) {
        return shards_[hash_(key) % kShards];
    }
    template <class Key>
    const Shard& shard(const Key& key) const {
        return shards_[hash_(key) % kShards];
    }

    Hash hash_;
    std::array<Shard, kShards> shards_;
};

}  // namespace zarvex::net
