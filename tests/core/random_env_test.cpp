#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/random.hpp"
#include "core/saturating.hpp"
#include "support/env_of.hpp"

using namespace zarvex::core;

TEST(Random, HexTokensAndUuidFormat) {
    const std::string hex = random_hex(32);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(random_bytes(0), "");
    EXPECT_NE(random_hex(16), random_hex(16));

    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = uuid_v4();
        ASSERT_EQ(u.size(), 36u) << u;
        for (std::size_t k = 0; k < u.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(u[k], '-') << u;
            else EXPECT_NE(std::string("0123456789abcdef").find(u[k]), std::string::npos) << u;
        }
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Each thread draws from its own generator: their ids never repeat each other's, and each
// version-4 position keeps its fixed bits.
TEST(Random, UuidsOfSeveralThreadsAreDistinct) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::vector<std::string>> ids(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&ids, t] {
                for (int i = 0; i < kEach; ++i) ids[t].push_back(uuid_v4());
            });
        for (auto& th : threads) th.join();
    }
    std::set<std::string> seen;
    std::set<char> high_nibbles;
    for (const auto& list : ids)
        for (const auto& u : list) {
            seen.insert(u);
            high_nibbles.insert(u[0]);
        }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
    // 2,000 draws show every digit in the first place.
    EXPECT_EQ(high_nibbles.size(), 16u);
}

template <class T>
struct SatCase {
    T a, b, add, sub, mul;
};

TEST(Saturating, ClampsAtBothEnds) {
    using L64 = std::numeric_limits<std::int64_t>;
    using U64 = std::numeric_limits<std::uint64_t>;
    using L32 = std::numeric_limits<std::int32_t>;
    using U32 = std::numeric_limits<std::uint32_t>;
    const SatCase<std::uint64_t> u64[] = {
        {2, 3, 5, 0, 6},
        {U64::max(), 1, U64::max(), U64::max() - 1, U64::max()},
        {U64::max() / 2 + 1, 2, U64::max() / 2 + 3, U64::max() / 2 - 1, U64::max()},
        {0, 0, 0, 0, 0},
    };
    for (const auto& c : u64) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.add);
        EXPECT_EQ(saturating_sub(c.a, c.b), c.sub);
        EXPECT_EQ(saturating_mul(c.a, c.b), c.mul);
    }
    const SatCase<std::int64_t> i64[] = {
        {-2, 3, 1, -5, -6},
        {L64::max(), 1, L64::max(), L64::max() - 1, L64::max()},
        {L64::min(), -1, L64::min(), L64::min() + 1, L64::max()},
        {L64::min(), 1, L64::min() + 1, L64::min(), L64::min()},
        {L64::max(), -2, L64::max() - 2, L64::max(), L64::min()},
    };
    for (const auto& c : i64) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.add);
        EXPECT_EQ(saturating_sub(c.a, c.b), c.sub);
        EXPECT_EQ(saturating_mul(c.a, c.b), c.mul);
    }
    const SatCase<std::uint32_t> u32[] = {
        {U32::max(), U32::max(), U32::max(), 0, U32::max()},
        {1, 2, 3, 0, 2},
    };
    for (const auto& c : u32) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.add);
        EXPECT_EQ(saturating_sub(c.a, c.b), c.sub);
        EXPECT_EQ(saturating_mul(c.a, c.b), c.mul);
    }
    const SatCase<std::int32_t> i32[] = {
        {L32::max(), L32::max(), L32::max(), 0, L32::max()},
        {L32::min(), L32::max(), -1, L32::min(), L32::min()},
        {0, L32::min(), L32::min(), L32::max(), 0},
    };
    for (const auto& c : i32) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.add);
        EXPECT_EQ(saturating_sub(c.a, c.b), c.sub);
        EXPECT_EQ(saturating_mul(c.a, c.b), c.mul);
    }
    static_assert(saturating_add<std::uint64_t>(U64::max(), 5) == U64::max());
}

// `process_env` gives the value as set; `env_var` reads it, from the process or from a
// lookup of the caller's own, telling unset from empty and refusing non-UTF-8 values.
TEST(Env, TellsUnsetFromEmptyAndRejectsNonUtf8) {
    struct Case {
        const char* name;
        const char* value;  // nullptr = unset
        std::optional<std::string> expected;
        std::optional<std::string> non_empty;
    };
    const Case cases[] = {
        {"ZARVEX_TEST_ENV_UNSET", nullptr, std::nullopt, std::nullopt},
        {"ZARVEX_TEST_ENV_EMPTY", "", std::string(), std::nullopt},
        {"ZARVEX_TEST_ENV_TEXT", "a b\xC3\xA9", std::string("a b\xC3\xA9"), std::string("a b\xC3\xA9")},
        {"ZARVEX_TEST_ENV_BAD", "x\xFFy", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) ::setenv(c.name, c.value, 1);
        else ::unsetenv(c.name);
        EXPECT_EQ(process_env(c.name), c.value ? std::optional<std::string>(c.value) : std::nullopt);
        EXPECT_EQ(env_var(c.name), c.expected);
        EXPECT_EQ(env_var_non_empty(c.name), c.non_empty);
        ::unsetenv(c.name);
        std::map<std::string, std::string> own;
        if (c.value) own.emplace(c.name, c.value);
        EXPECT_EQ(env_var(c.name, zarvex::test::env_of(own)), c.expected);
    }
}
