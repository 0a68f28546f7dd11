/*
 * Checks a JSON pull reader from outside: the exact error texts with their positions, the nesting
 * limit, string and number scanning, and agreement with the writer. A reader is built over a text,
 * then driven either by read_value or skip_value for a whole value, or step by step through
 * begin_array or begin_object, next_element or next_key, and a read of the item. A final call to
 * finish confirms that nothing but the value was in the text. Strings can point into the input, so
 * the tests keep the text alive for as long as the reader and its results are used.
 */
#include "core/json/pull_reader.hpp"

#include <cmath>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace zarvex::core::json {
namespace {

// Reads one whole value into a tree; the error text on failure.
std::string read_error(std::string_view text) {
    // Two stages can fail. read_value stops at the end of the first value, so for "[1,2]x" it
    // succeeds and finish is what reports the trailing x at column 6.
    PullReader r(text);
    auto v = r.read_value();
    if (!v) return v.error().message();
    auto f = r.finish();
    if (!f) return f.error().message();
    return "ok";
}

TEST(PullReader, ErrorTexts) {
    struct Case {
        std::string_view input;
        std::string_view error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1,2]x", "trailing characters at line 1 column 6"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[x]", "expected value at line 1 column 2"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"{\n  \"a\": [1,\n  ]}", "trailing comma at line 3 column 3"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.error) << c.input;
}

TEST(PullReader, DepthBudgetAndIterativeSkip) {
    // The limit sits between 127 and 128 open containers, and the error points at the bracket that
    // would open the 128th.
    const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(read_error(deep_ok), "ok");
    const std::string too_deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(read_error(too_deep), "recursion limit exceeded at line 1 column 128");

    // Skipping does not use the budget, however deep the value.
    const std::string very_deep = std::string(100000, '[') + std::string(100000, ']');
    PullReader r(very_deep);
    ASSERT_TRUE(r.skip_value().ok());
    EXPECT_TRUE(r.finish().ok());
    PullReader bad("[[[1,]]]");
    // Skipping without the budget still checks the grammar, so the misplaced comma is found three
    // levels down.
    EXPECT_EQ(bad.skip_value().error().message(), "trailing comma at line 1 column 6");

    // A skip within the budget refuses what reading the value would refuse, counting the
    // containers already entered.
    PullReader within(too_deep);
    EXPECT_EQ(within.skip_value(true).error().message(), "recursion limit exceeded at line 1 column 128");
    auto member_of_depth = [](std::size_t n) {
        return "{\"a\":" + std::string(n, '[') + std::string(n, ']') + "}";
    };
    // The object itself takes one level, so 127 arrays inside it make 128. The prefix {"a": is 5
    // bytes long, and the 127th bracket therefore stands at column 5 + 127 = 132. With 126 arrays
    // the total is 127, which fits.
    const std::string over = member_of_depth(127);
    PullReader inside(over);
    ASSERT_TRUE(inside.begin_object().ok());
    ASSERT_TRUE(inside.next_key()->has_value());
    EXPECT_EQ(inside.skip_value(true).error().message(), "recursion limit exceeded at line 1 column 132");
    const std::string fitting = member_of_depth(126);
    PullReader fits(fitting);
    ASSERT_TRUE(fits.begin_object().ok());
    ASSERT_TRUE(fits.next_key()->has_value());
    EXPECT_TRUE(fits.skip_value(true).ok());
    // After the skip the reader must stand just behind the member's value. This call then meets
    // the closing brace and yields no key, and finish can succeed.
    EXPECT_FALSE(fits.next_key()->has_value());
    EXPECT_TRUE(fits.finish().ok());
    // With the flag set, a skipped number is also range checked, and the error points at its last
    // digit.
    PullReader huge("[1e400]");
    EXPECT_EQ(huge.skip_value(true).error().message(), "number out of range at line 1 column 6");
}

// Long strings are scanned several bytes at a time: a quote, backslash, control byte or
// non-ASCII byte is found wherever it falls in a word, and the text read is exact.
TEST(PullReader, StringBytesAnywhereInAWord) {
    // If a word is 8 bytes, 40 offsets put the special byte at every position in a word five times
    // over. They also make the two bytes of \xC3\xA9 fall on both sides of a word boundary. The
    // tail leaves ordinary bytes to scan after the special one.
    for (std::size_t at = 0; at < 40; ++at) {
        const std::string head(at, 'a');
        const std::string tail(19, 'z');
        struct Case {
            std::string inner;     // the string's bytes between the quotes
            std::string expected;  // what read_string gives, or the error's start
            bool ok;
        };
        // Control bytes end at 0x1F, so 0x7F has to pass through unchanged.
        const Case cases[] = {
            {head + tail, head + tail, true},
            {head + "\\\"" + tail, head + "\"" + tail, true},
            {head + "\\n" + tail, head + "\n" + tail, true},
            {head + "\xC3\xA9" + tail, head + "\xC3\xA9" + tail, true},
            {head + "\x1F" + tail, "control character", false},
            {head + "\x7F" + tail, head + "\x7F" + tail, true},
            {head + "\xFF" + tail, "invalid unicode code point", false},
        };
        for (const Case& c : cases) {
            const std::string text = "\"" + c.inner + "\"";
            PullReader r(text);
            auto s = r.read_string();
            ASSERT_EQ(s.ok(), c.ok) << at << " " << c.expected;
            if (c.ok) {
                EXPECT_EQ(*s, c.expected) << at;
                EXPECT_TRUE(r.finish().ok()) << at;
            } else {
                // Only the start is compared because the column in the message moves with the
                // offset.
                EXPECT_TRUE(s.error().message().starts_with(c.expected)) << at << " " << s.error().message();
            }
        }
        // A string cut short at every offset.
        const std::string cut = "\"" + head;
        PullReader unterminated(cut);
        EXPECT_TRUE(unterminated.read_string().error().message().starts_with("EOF while parsing a string")) << at;
    }
}

TEST(PullReader, NumbersKeepTheirKind) {
    struct Case {
        std::string_view text;
        Number::Kind kind;
    };
    // Integers stay exact as long as they fit: 2^64 - 1 is U64 and -2^63 is I64, while one step
    // beyond either becomes F64. A fraction or exponent makes F64 even for a whole value such as
    // 1e2. "-0" is U64, so its sign is not kept, unlike that of a negative zero read as F64.
    const Case cases[] = {{"0", Number::Kind::U64},
                          {"18446744073709551615", Number::Kind::U64},
                          {"-9223372036854775808", Number::Kind::I64},
                          {"18446744073709551616", Number::Kind::F64},
                          {"-9223372036854775809", Number::Kind::F64},
                          {"1.0", Number::Kind::F64},
                          {"1e2", Number::Kind::F64},
                          {"-0", Number::Kind::U64}};
    for (const auto& c : cases) {
        PullReader r(c.text);
        auto n = r.read_number();
        ASSERT_TRUE(n.ok()) << c.text;
        EXPECT_EQ(n->kind, c.kind) << c.text;
    }
}

TEST(PullReader, NumbersOutsideTheDoubleRangeAreJudgedByTheirValue) {
    const std::string zeros(400, '0');
    struct Case {
        std::string text;
        std::optional<double> value;  // none: refused as out of range
    };
    // Neither the digit count nor the exponent alone may decide. In the last row 10^400 times
    // 10^-100 is 10^300, which a double holds, so the number is accepted although its digits alone
    // would be too large.
    const Case cases[] = {
        {"1" + zeros + "e-1", std::nullopt},         // 1e399: large despite the negative exponent
        {"0." + zeros + "1", 0.0},                   // 1e-401 without an exponent: reads as zero
        {"-0." + zeros + "1", -0.0},
        {"0." + zeros + "1e5", 0.0},                 // 1e-396
        {"0." + zeros + "1e800", std::nullopt},      // 1e399
        {"1e-400", 0.0},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"1e-99999999999999999999999", 0.0},        // a long exponent saturates
        {"1e99999999999999999999999", std::nullopt},
        {"1" + zeros + "e-100", 1e300},
    };
    for (const auto& c : cases) {
        PullReader r(c.text);
        auto n = r.read_number();
        if (!c.value) {
            ASSERT_FALSE(n.ok()) << c.text;
            EXPECT_EQ(n.error().message(),
                      "number out of range at line 1 column " + std::to_string(c.text.size()))
                << c.text;
            continue;
        }
        ASSERT_TRUE(n.ok()) << c.text << ": " << n.error().message();
        ASSERT_EQ(n->kind, Number::Kind::F64) << c.text;
        EXPECT_EQ(n->f, *c.value) << c.text;
        // 0.0 and -0.0 compare equal, so the sign needs its own check.
        EXPECT_EQ(std::signbit(n->f), std::signbit(*c.value)) << c.text;
    }
}

TEST(PullReader, StringsBorrowUnlessEscaped) {
    const std::string text = R"(["plain", "esc\u00e9\n\ud83d\ude00"])";
    PullReader r(text);
    ASSERT_TRUE(r.begin_array().ok());
    ASSERT_TRUE(*r.next_element());
    auto a = r.read_string();
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, "plain");
    // The view must lie inside the input buffer, which proves that an unescaped string was not
    // copied.
    EXPECT_GE(a->data(), text.data());
    EXPECT_LT(a->data(), text.data() + text.size());
    ASSERT_TRUE(*r.next_element());
    auto b = r.read_string();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, "esc\xC3\xA9\n\xF0\x9F\x98\x80");
    // This last call is what consumes the closing bracket; finish depends on it.
    EXPECT_FALSE(*r.next_element());
    EXPECT_TRUE(r.finish().ok());
}

TEST(PullReader, RepeatedMembers) {
    PullReader keep(R"({"a": 1, "a": 2})");
    auto v = keep.read_value();
    ASSERT_TRUE(v.ok());
    // By default the last of the repeated members wins.
    EXPECT_EQ((*v)["a"], 2);
    // The repeat is in an inner object, so the flag has to carry down through nested values.
    // Column 18 is the closing quote of the second "b".
    PullReader refuse(R"({"a": {"b": 1, "b": 2}})");
    EXPECT_EQ(refuse.read_value(true).error().message(), "duplicate field `b` at line 1 column 18");
}

// Random value trees: what the writer writes, the reader reads back equal.
Value random_value(std::mt19937_64& rng, int depth) {
    // Below depth 4 only the scalar kinds 0 to 5 are drawn, so at most five containers nest and
    // the recursion ends.
    std::uniform_int_distribution<int> kind(0, depth > 4 ? 5 : 7);
    switch (kind(rng)) {
        case 0: return nullptr;
        case 1: return static_cast<bool>(rng() & 1);
        case 2: return static_cast<std::uint64_t>(rng());
        // The shift keeps the number below 2^62, so the result runs from -1 down to -2^62:
        // negation cannot overflow, and zero, which would read back as unsigned, never occurs.
        case 3: return -static_cast<std::int64_t>(rng() >> 2) - 1;
        case 4: {
            std::uniform_real_distribution<double> d(-1e6, 1e6);
            const double x = d(rng);
            // Half of the doubles are scaled to tiny magnitudes, so that long negative exponents
            // are covered too.
            return (rng() & 1) ? x : x * 1e-300;
        }
        case 5: {
            std::string s;
            const int n = static_cast<int>(rng() % 12);
            static const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xF0\x9F\x98\x80", "/", " "};
            // The divisor must match the number of entries in pieces.
            for (int i = 0; i < n; ++i) s += pieces[rng() % 9];
            return s;
        }
        case 6: {
            Value a = Value::array();
            const int n = static_cast<int>(rng() % 5);
            for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
            return a;
        }
        default: {
            Value o = Value::object();
            const int n = static_cast<int>(rng() % 5);
            // Only seven keys exist, so a repeat overwrites the earlier member and the object may
            // end up with fewer than n.
            for (int i = 0; i < n; ++i) o["k" + std::to_string(rng() % 7) + "\xC3\xA9"] = random_value(rng, depth + 1);
            return o;
        }
    }
}

TEST(PullReader, ReadsBackWhatTheWriterWrites) {
    // A fixed seed makes a failure repeatable.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 500; ++i) {
        const Value v = random_value(rng, 0);
        const std::string text = to_text(v);
        PullReader r(text);
        auto back = r.read_value();
        ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
        ASSERT_TRUE(r.finish().ok());
        EXPECT_EQ(*back, v) << text;
        // A fresh reader is needed, since the first has used up its input. Skipping must accept
        // the same text and stop at the same end.
        PullReader s(text);
        EXPECT_TRUE(s.skip_value().ok()) << text;
        EXPECT_TRUE(s.finish().ok());
    }
}

}  // namespace
}  // namespace zarvex::core::json
