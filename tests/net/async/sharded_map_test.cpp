/*
 * Exercises the sharded map first from one thread, then from eight. The value stored first for a
 * key wins, and a factory runs only when its key is absent. References handed out must survive
 * growth, and threads racing to insert a key must all end up with the same object.
 */
#include "net/async/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zarvex::net {
namespace {

struct TransparentHash {
    using is_transparent = void;
    // Owned strings and views hash through the same function, so a lookup by view finds a key
    // stored as a string.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

TEST(ShardedMap, CopiesOutAndKeepsTheFirstValue) {
    ShardedMap<std::string, int> m;
    EXPECT_FALSE(m.find(std::string("a")));
    EXPECT_EQ(m.insert_or_get("a", 1), 1);
    EXPECT_EQ(m.insert_or_get("a", 2), 1);
    int made = 0;
    EXPECT_EQ(m.get_or_insert_with("a", [&] { return ++made; }), 1);
    // The factory for "a" never ran, so `made` goes from 0 to 1 here and the value is 1 + 10 = 11.
    EXPECT_EQ(m.get_or_insert_with("b", [&] { return ++made + 10; }), 11);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(m.size(), 2u);
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_TRUE(m.entries().empty());
}

TEST(ShardedMap, ReferencesSurviveLaterInsertsAndLookupNeedsNoOwnedKey) {
    ShardedMap<std::string, std::atomic<int>, TransparentHash, std::equal_to<>> m;
    // Builds the owned key on demand. The factory holds only a view, so the text must outlive the
    // call.
    auto key = [](std::string_view k) { return [k] { return std::string(k); }; };
    auto zero = [] { return 0; };
    std::atomic<int>& first = m.get_or_emplace(std::string_view("first"), key("first"), zero);
    first = 7;
    // Enough entries to rehash every shard several times.
    for (int i = 0; i < 5000; ++i) {
        const std::string k = "k" + std::to_string(i);
        m.get_or_emplace(std::string_view(k), key(k), zero);
    }
    EXPECT_EQ(&m.get_or_emplace(std::string_view("first"), key("first"), zero), &first);
    EXPECT_EQ(first.load(), 7);
    int seen = 0;
    m.for_each([&](const std::string&, const std::atomic<int>&) { ++seen; });
    EXPECT_EQ(seen, 5001);
}

TEST(ShardedMap, ConcurrentInsertsOfOneKeyMakeOneValue) {
    ShardedMap<int, std::shared_ptr<int>> m;
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<int>> got(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                auto v = m.get_or_insert_with(i, [&] {
                    made.fetch_add(1);
                    return std::make_shared<int>(i);
                });
                // Each thread writes only its own slot, so `got` needs no lock.
                if (i == 999) got[t] = v;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(made.load(), 1000);
    EXPECT_EQ(m.size(), 1000u);
    // Compares addresses, not the integers behind them.
    for (const auto& v : got) EXPECT_EQ(v, got[0]);
}

}  // namespace
}  // namespace zarvex::net
