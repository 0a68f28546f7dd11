/*
 * Checks the white-space predicate against a complete list of code points, then trimming,
 * blankness and word splitting on UTF-8 bytes. The helper turns a code point into its encoding, so
 * white space of one, two and three bytes is tried at either end of a text and between words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"

using namespace zarvex::core::text;

namespace {

std::string u8(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

}  // namespace

TEST(Whitespace, ExactlyTheWhiteSpaceProperty) {
    const std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                                          0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    std::size_t count = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values and have no UTF-8 form, so the sweep leaves them out.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (is_unicode_whitespace(cp)) ++count;
    }
    // An equal count together with each listed value passing below proves the sets are the same,
    // as long as the list has no duplicates; it holds 25.
    EXPECT_EQ(count, spaces.size());
    for (char32_t cp : spaces) {
        SCOPED_TRACE(static_cast<unsigned>(cp));
        EXPECT_TRUE(is_unicode_whitespace(cp));
        EXPECT_EQ(trim("x" + u8(cp)), "x");
        EXPECT_EQ(trim(u8(cp) + "x"), "x");
    }
    // Look-alikes that are not white space: zero-width space and joiners, BOM, NUL, 0x1C..0x1F.
    for (char32_t cp : {0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x00, 0x1C, 0x1F, 0x180E}) {
        SCOPED_TRACE(static_cast<unsigned>(cp));
        EXPECT_FALSE(is_unicode_whitespace(cp));
        EXPECT_EQ(trim(u8(cp)), u8(cp));
    }
}

TEST(Whitespace, TrimmingBothSidesAndEachSide) {
    // The no-break space encodes as C2 A0; its second byte alone is what the last row puts before
    // a space.
    const std::string nbsp = u8(0xA0), ideo = u8(0x3000), nel = u8(0x85);
    struct Case {
        std::string in, both, start, end;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {" \t\n ", "", "", ""},
        {"abc", "abc", "abc", "abc"},
        {"  a b  ", "a b", "a b  ", "  a b"},
        {nbsp + "x" + ideo + "y" + nel, "x" + ideo + "y", "x" + ideo + "y" + nel, nbsp + "x" + ideo + "y"},
        {"\xC3\xA9 ", "\xC3\xA9", "\xC3\xA9 ", "\xC3\xA9"},
        // An ill-formed byte is not white space and stops trimming.
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},
        // A lone continuation byte after a space must not be mistaken for part of one.
        {"\xA0 ", "\xA0", "\xA0 ", "\xA0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim(c.in), c.both);
        EXPECT_EQ(trim_start(c.in), c.start);
        EXPECT_EQ(trim_end(c.in), c.end);
        // Blank means that nothing is left after trimming, which takes in the empty string.
        EXPECT_EQ(is_blank(c.in), c.both.empty());
    }
}

TEST(Whitespace, SplitsOnAnyRun) {
    const std::string em = u8(0x2003);
    struct Case {
        std::string in;
        std::vector<std::string_view> words;
    };
    // Two em spaces in a row yield no empty word between them, and leading or trailing runs add
    // none.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"one", {"one"}},
        {" one  two\tthree\n", {"one", "two", "three"}},
        {"a" + em + "b" + em + em + "\xC3\xA9", {"a", "b", "\xC3\xA9"}},
        {"x\xE2\x80\x8By", {"x\xE2\x80\x8By"}},  // zero-width space joins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(split_whitespace(c.in), c.words);
    }
}
