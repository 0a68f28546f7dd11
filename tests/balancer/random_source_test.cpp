/*
 * Checks that seeded generators repeat, that bounded draws stay in range and spread evenly, and
 * that one shared source gives different values on different threads.
 */
#include "balancer/random_source.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace zarvex::balancer {
namespace {

TEST(RandomSource, SeededSequencesRepeat) {
    SeededRandom a(123), b(123), c(124);
    std::vector<std::uint64_t> va, vb, vc;
    for (int i = 0; i < 16; ++i) {
        va.push_back(a.next_u64());
        vb.push_back(b.next_u64());
        vc.push_back(c.next_u64());
    }
    EXPECT_EQ(va, vb);
    EXPECT_NE(va, vc);
}

TEST(RandomSource, UniformBelowStaysInRangeAndCoversIt) {
    SeededRandom r(9);
    // A bound of 0 has no valid result and yields 0 instead of failing.
    EXPECT_EQ(r.uniform_below(0), 0u);
    EXPECT_EQ(r.uniform_below(1), 0u);
    std::array<int, 7> counts{};
    for (int i = 0; i < 70000; ++i) {
        const auto v = r.uniform_below(7);
        ASSERT_LT(v, 7u);
        ++counts[v];
    }
    for (int n : counts) EXPECT_NEAR(n, 10000, 500);
    // Close to 2^64 the rejection step keeps the draw in range.
    const std::uint64_t big = (1ull << 63) + 12345;
    // This bound is just over half of the 64-bit range, so nearly half of the raw values lie
    // outside it.
    for (int i = 0; i < 1000; ++i) EXPECT_LT(r.uniform_below(big), big);
}

TEST(RandomSource, ThreadGeneratorsDiffer) {
    auto source = thread_random();
    std::uint64_t here = source->next_u64();
    std::uint64_t there = 0;
    // The join comes before there is read, so the two threads do not race on it.
    std::thread([&] { there = source->next_u64(); }).join();
    EXPECT_NE(here, there);
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(source->next_u64());
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace zarvex::balancer
