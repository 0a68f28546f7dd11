/*
 * Checks UTF-8 validation, decoding, encoding, lossy replacement and cutting on hand-written byte
 * strings. One table drives the main test: each row passes through the validator, the decoder and
 * the lossy converter, and a valid row is also encoded back to its bytes, so the functions are
 * held to one another as well as to the table. The later tests pin exact code points and the cuts
 * made at a byte limit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/text/utf8.hpp"

using namespace zarvex::core::text;

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> valid_up_to;  // none = valid
    std::optional<std::size_t> error_len;    // none with valid_up_to = truncated
    std::string lossy;
};

// A std::string, since two literals cannot be joined with +; defined before the table, whose rows
// read it while being initialized.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A hex escape swallows each hex digit after it, so the last row spells b, c and d as \x62, \x63
// and \x64. The NUL row passes an explicit length because a plain literal would end at the NUL.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", std::nullopt, std::nullopt, ""},
    {"ascii", "abc", std::nullopt, std::nullopt, "abc"},
    {"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt, std::nullopt,
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"max_scalar", "\xF4\x8F\xBF\xBF", std::nullopt, std::nullopt, "\xF4\x8F\xBF\xBF"},
    {"nul_is_valid", std::string("a\0b", 3), std::nullopt, std::nullopt, std::string("a\0b", 3)},
    {"lone_continuation", "a\x80z", 1, 1, "a" + R + "z"},
    {"overlong_two_byte_C0", "\xC0\xAF", 0, 1, R + R},
    {"overlong_two_byte_C1", "\xC1\xBF", 0, 1, R + R},
    {"overlong_three_byte", "\xE0\x80\xAF", 0, 1, R + R + R},
    {"overlong_four_byte", "\xF0\x80\x80\xAF", 0, 1, R + R + R + R},
    {"surrogate_high", "\xED\xA0\x80", 0, 1, R + R + R},
    {"surrogate_low", "x\xED\xBF\xBF", 1, 1, "x" + R + R + R},
    {"just_below_surrogates", "\xED\x9F\xBF", std::nullopt, std::nullopt, "\xED\x9F\xBF"},
    {"above_max_F4_90", "\xF4\x90\x80\x80", 0, 1, R + R + R + R},
    {"lead_F5", "\xF5\x80\x80\x80", 0, 1, R + R + R + R},
    {"byte_FF", "\xFF", 0, 1, R},
    {"truncated_three_byte_at_end", "ab\xE2\x82", 2, std::nullopt, "ab" + R},
    {"truncated_lead_at_end", "\xF0", 0, std::nullopt, R},
    {"truncated_four_byte_at_end", "\xF0\x9F\x98", 0, std::nullopt, R},
    // A truncated sequence followed by more text is one replacement (maximal subpart).
    {"truncated_then_ascii", "\xE2\x82z", 0, 2, R + "z"},
    {"truncated_four_then_ascii", "\xF0\x9F\x98z", 0, 3, R + "z"},
    {"lead_then_lead", "\xE2\xE2\x82\xAC", 0, 1, R + "\xE2\x82\xAC"},
    {"bad_second_of_three", "\xE2\x28\xA1", 0, 1, R + "(" + R},
    // The worked example of the Unicode standard's "maximal subpart" practice.
    {"unicode_standard_example", "a\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", 1, 3,
     "a" + R + R + R + "b" + R + "c" + R + R + "d"},
};

}  // namespace

TEST(Utf8, ValidationDecodingAndLossyReplacement) {
    for (const auto& c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        auto err = utf8_error(c.bytes);
        EXPECT_EQ(is_valid_utf8(c.bytes), !c.valid_up_to.has_value());
        // Stops this test on a mismatch, because the branch below dereferences the table's offset
        // whenever an error was reported.
        ASSERT_EQ(err.has_value(), c.valid_up_to.has_value());
        if (err) {
            EXPECT_EQ(err->valid_up_to, *c.valid_up_to);
            EXPECT_EQ(err->error_len, c.error_len);
            EXPECT_FALSE(decode_utf8(c.bytes).has_value());
        } else {
            auto cps = decode_utf8(c.bytes);
            ASSERT_TRUE(cps.has_value());
            // Holds for the exact bytes because well-formed UTF-8 has one encoding per code point;
            // overlong forms are rejected.
            EXPECT_EQ(encode_utf8(*cps), c.bytes);
            EXPECT_EQ(count_chars(c.bytes), cps->size());
        }
        const std::string lossy = to_utf8_lossy(c.bytes);
        EXPECT_EQ(lossy, c.lossy);
        EXPECT_TRUE(is_valid_utf8(lossy));
    }
    // Long ASCII runs are passed over in blocks: a bad byte or a valid sequence just before,
    // at and after a block's edge.
    for (std::size_t at : {7, 8, 15, 16, 17, 31, 32, 33, 47}) {
        const std::string ascii(at, 'a');
        const auto bad = utf8_error(ascii + "\xFF" + ascii);
        ASSERT_TRUE(bad.has_value()) << at;
        EXPECT_EQ(bad->valid_up_to, at);
        // With 15 letters in front, the three bytes sit at offsets 15 to 17 and straddle a
        // multiple of 16.
        EXPECT_TRUE(is_valid_utf8(ascii + "\xE2\x82\xAC" + ascii)) << at;
    }
}

TEST(Utf8, DecodesCodePoints) {
    auto cps = decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    ASSERT_TRUE(cps);
    // The outer parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(*cps, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
}

TEST(Utf8, EncodingReplacesNonScalars) {
    EXPECT_EQ(encode_utf8(std::u32string{0xD800}), R);
    EXPECT_EQ(encode_utf8(std::u32string{0x110000}), R);
    // Both sides of each growth in length: 7F is one byte, 80 to 7FF two, 800 to FFFF three, 10000
    // four.
    EXPECT_EQ(encode_utf8(std::u32string{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000}),
              "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80");
}

TEST(Utf8, CutsAtCharacterBoundary) {
    // "aé€😀": a(1) é(2) €(3) 😀(4) = 10 bytes
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    struct Case {
        std::size_t max;
        std::size_t expected_len;
    };
    // Boundaries lie at 0, 1, 3, 6 and 10, so a limit of 5 falls inside the three-byte character
    // and backs up to 3.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6},
                          {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 10}, {1000, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        auto cut = cut_at_char_boundary(s, c.max);
        EXPECT_EQ(cut.size(), c.expected_len);
        EXPECT_TRUE(is_valid_utf8(cut));
    }
    EXPECT_EQ(count_chars(s), 4u);
    EXPECT_TRUE(is_char_boundary(s, 0));
    EXPECT_FALSE(is_char_boundary(s, 2));
    EXPECT_TRUE(is_char_boundary(s, 10));
    EXPECT_FALSE(is_char_boundary(s, 11));
}

TEST(Utf8, QuotedExcerptsKeepShortTextsAndMarkACut) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 10 bytes, as above
    EXPECT_EQ(quoted_excerpt(s, 10), s);
    // The limit counts kept text only, not the dots: offset 9 is inside the last character, so six
    // bytes stay and three dots follow.
    EXPECT_EQ(quoted_excerpt(s, 9), "a\xC3\xA9\xE2\x82\xAC...") << "never half a character";
    const std::string longest(kQuotedTextBytes, 'm');
    EXPECT_EQ(quoted_excerpt(longest), longest);
    std::string cut = longest;
    cut.append("...");
    EXPECT_EQ(quoted_excerpt(std::string(1 << 20, 'm')), cut);
}
