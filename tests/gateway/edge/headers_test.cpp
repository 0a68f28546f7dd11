// Reading a header value as text.

#include <gtest/gtest.h>

#include "gateway/edge/headers.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::edge;

// One byte outside space to tilde, other than a tab, refuses the whole value: DEL and the two
// UTF-8 bytes of an accented letter both do. An absent header stays absent.
TEST(HeaderValueStr, VisibleAsciiAndTabOnly) {
    EXPECT_EQ(edge::header_value_str(std::string_view("a b\t~")), std::string_view("a b\t~"));
    EXPECT_EQ(edge::header_value_str(std::string_view(" x ")), std::string_view(" x "));  // not trimmed
    EXPECT_EQ(edge::header_value_str(std::string_view("\x7f")), std::nullopt);
    EXPECT_EQ(edge::header_value_str(std::string_view("\xc3\xa9")), std::nullopt);
    EXPECT_EQ(edge::header_value_str(std::nullopt), std::nullopt);
}
