#pragma once
// Checks shared by the request and response parsers' quick-path tests: each head taken by
// the quick path must come out exactly as Beast's parser reads it.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarvex::net::testing {

// Every field of a map as "code|name|value", in order; each field's line, where the map keeps
// one for a head to write out, must be "name: value" and CRLF.
template <class Fields>
std::vector<std::string> field_lines(const Fields& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) {
        const std::string name(f.name_string());
        const std::string value(f.value());
        if constexpr (requires { f.line(); }) {
            EXPECT_EQ(std::string(f.line()), name + ": " + value + "\r\n");
        }
        out.push_back(std::to_string(static_cast<int>(f.name())) + "|" + name + "|" + value);
    }
    return out;
}

// `quick(head)` and `beast(head)` give what each parser made of `head` (nullopt when the
// quick path leaves it, or when Beast refuses it); the quick path must take every head,
// consume exactly the head and agree with Beast.
template <class Quick, class Beast>
void expect_quick_as_beast(const std::vector<std::string>& heads, Quick quick, Beast beast) {
    for (const auto& head : heads) {
        SCOPED_TRACE(head);
        const auto q = quick(head);
        ASSERT_TRUE(q.has_value());
        const auto b = beast(head);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(q->used, head.find("\r\n\r\n") + 4);
        EXPECT_EQ(*q, *b);
    }
}

}  // namespace zarvex::net::testing
