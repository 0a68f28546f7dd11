#include "core/text/join.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace zarvex::core::text;

// Every length up to past the longest one copied without a call, at every offset in a word,
// lands exactly and touches no byte around it.
TEST(Join, CopiesEveryShortLengthExactly) {
    std::string from(80, '\0');
    for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<char>('a' + i % 26);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t n = 0; n <= 40; ++n) {
            std::string out(64, '#');
            copy_bytes(out.data() + offset, from.data() + offset, n);
            std::string want(64, '#');
            want.replace(offset, n, from, offset, n);
            ASSERT_EQ(out, want) << "length " << n << ", offset " << offset;
        }
    }
}

TEST(Join, JoinsPartsBySeparator) {
    const std::vector<std::string_view> parts = {"rl", "", "org-1234567890", "a-part-of-more-than-thirty-two-bytes", "m"};
    std::string out(joined_size(parts), '#');
    char* end = join_into(out.data(), ':', parts);
    EXPECT_EQ(end, out.data() + out.size());
    EXPECT_EQ(out, "rl::org-1234567890:a-part-of-more-than-thirty-two-bytes:m");
    EXPECT_EQ(joined_size({}), 0u);
}
