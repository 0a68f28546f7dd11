/*
 * Tests parse_toml: the tree it builds, the positions and texts it keeps, and the errors it
 * reports. Values are reached through find and then read by kind, while failures are read through
 * toml_error, whose message quotes the offending line. The nesting tests probe the limit of 128
 * levels from both sides, with inputs made by repeat_joined.
 */
#include "core/config/toml_value.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace zarvex::core::config {
namespace {

TEST(TomlValue, BuildsTheTree) {
    auto v = parse_toml(R"(
zeta = 1
alpha = "x"
[t]
f = nan
g = -inf
h = 1.5
b = true
odt = 1979-05-27T07:32:00.5+02:00
ldt = 1979-05-27T07:32:00
ld = 1979-05-27
lt = 07:32:00
mixed = [1, "two", 3.0, [4]]
)");
    ASSERT_TRUE(v.ok()) << v.error().cause().value_or("");
    ASSERT_EQ(v->table.size(), 3u);
    EXPECT_EQ(v->table[0].first, "alpha");  // byte order, not file order
    EXPECT_EQ(v->table[1].first, "t");
    EXPECT_EQ(v->table[2].first, "zeta");
    const TomlValue& t = *v->find("t");
    // NaN is unequal to itself, so EXPECT_EQ could not be used here.
    EXPECT_TRUE(std::isnan(t.find("f")->floating));
    EXPECT_EQ(t.find("g")->floating, -INFINITY);
    EXPECT_EQ(t.find("b")->kind, TomlValue::Kind::Boolean);
    EXPECT_EQ(t.find("odt")->kind, TomlValue::Kind::OffsetDateTime);
    EXPECT_EQ(t.find("odt")->text, "1979-05-27T07:32:00.5+02:00");
    EXPECT_EQ(t.find("ldt")->kind, TomlValue::Kind::LocalDateTime);
    EXPECT_EQ(t.find("ldt")->text, "1979-05-27T07:32:00");
    EXPECT_EQ(t.find("ld")->text, "1979-05-27");
    EXPECT_EQ(t.find("lt")->text, "07:32:00");
    EXPECT_EQ(t.find("mixed")->array.size(), 4u);
    EXPECT_EQ(t.find("mixed")->array[1].text, "two");
    EXPECT_EQ(v->find("zeta")->line, 2u);
}

TEST(TomlValue, DateTimesKeepTheirWrittenText) {
    // The spellings vary on purpose: a space or a T, a lower-case z, trailing zeros in the
    // fraction. None may be normalised. The two-byte key makes byte offsets and character columns
    // differ on the first line.
    auto v = parse_toml("\"\xC3\xA9\" = 1979-05-27 07:32:00.500+00:00\nb = [1979-05-27T07:32:00z, 07:32:00.10]\n");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->find("\xC3\xA9")->text, "1979-05-27 07:32:00.500+00:00");
    EXPECT_EQ(v->find("b")->array[0].text, "1979-05-27T07:32:00z");
    EXPECT_EQ(v->find("b")->array[1].text, "07:32:00.10");
}

TEST(TomlValue, SyntaxErrorQuotesTheLine) {
    auto v = parse_toml("a = 1\nb = = 2\n");
    ASSERT_FALSE(v.ok());
    const TomlError* e = v.error().toml_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->line, 2u);
    // The column comes from the error itself, so this pins the layout and not the column: the
    // caret stands under the reported character, after column - 1 spaces.
    const std::string expected_head = "TOML parse error at line 2, column " + std::to_string(e->column) + "\n  |\n2 | b = = 2\n  | " +
                                      std::string(e->column - 1, ' ') + "^\n";
    EXPECT_EQ(e->message.substr(0, expected_head.size()), expected_head);
    // Something must follow the caret line, but its wording is left open.
    EXPECT_GT(e->message.size(), expected_head.size());

    auto dup = parse_toml("a = 1\na = 2\n");
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().toml_error()->message.find("line 2"), std::string::npos);
}

TEST(TomlValue, RefusesInvalidUtf8) {
    auto v = parse_toml("a = \"ok\"\nb = \"\xff\"\n");
    ASSERT_FALSE(v.ok());
    // The bad byte is the sixth on its line, after b, space, =, space and the quote. It is quoted
    // back unchanged, so the message itself is not valid UTF-8.
    EXPECT_EQ(v.error().toml_error()->message,
              "TOML parse error at line 2, column 6\n  |\n2 | b = \"\xff\"\n  |      ^\ninvalid UTF-8");
}

// The separator goes between parts only: "a", 3 and "." give "a.a.a".
std::string repeat_joined(const std::string& part, std::size_t n, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        out += part;
    }
    return out;
}

TEST(TomlValue, NestingPastTheLimitIsRefusedBeforeParsing) {
    const std::string limit_message = "nesting deeper than 128 levels";
    struct Case {
        std::string text;
        std::size_t line;
        std::size_t column;  // of the first key segment or bracket past the limit
    };
    // Each position is that of level 129. In "[a.a..." segment n stands at column 2n, hence 258.
    // Segments of a [[ ]] header count double, so the 65th is too deep, at 2 * 65 + 1 = 131. Keys
    // add to their header: 100 segments plus the 29th `b`, at column 57. For arrays, `k` and 128
    // brackets make 129. Braces add nothing beyond the keys inside them, so the 128th `a` is the
    // one reported.
    const Case cases[] = {
        // Deeply dotted headers and keys would overflow the stack in the parser.
        {"[" + repeat_joined("a", 40000, ".") + "]\n", 1, 258},
        {"[[" + repeat_joined("a", 40000, ".") + "]]\n", 1, 131},
        {"x = 1\n" + repeat_joined("a", 40000, ".") + " = 1\n", 2, 257},
        {"[" + repeat_joined("a", 100, ".") + "]\n" + repeat_joined("b", 100, ".") + " = 1\n", 2, 57},
        {"k = " + std::string(200, '[') + std::string(200, ']') + "\n", 1, 132},
        {"k = " + repeat_joined("{ a =", 200, " ") + " 1" + std::string(200, '}') + "\n", 1, 5 + 6 * 127 + 2},
        {"[t]\nk = { " + repeat_joined("a", 200, ".") + " = 1 }\n", 2, 259},
        // An unterminated header is still counted.
        {"[" + repeat_joined("a", 40000, ".") + "\n", 1, 258},
    };
    for (const auto& c : cases) {
        auto v = parse_toml(c.text);
        // Some inputs run to 80000 characters, so failure output shows just the start.
        ASSERT_FALSE(v.ok()) << c.text.substr(0, 60);
        const TomlError* e = v.error().toml_error();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->line, c.line) << c.text.substr(0, 60);
        EXPECT_EQ(e->column, c.column) << c.text.substr(0, 60);
        // rfind from position 0 is a prefix test: it yields 0 only if the message starts with this
        // text.
        EXPECT_EQ(e->message.rfind("TOML parse error at line " + std::to_string(c.line) + ", column " +
                                       std::to_string(c.column) + "\n",
                                   0),
                  0u);
        EXPECT_EQ(e->message.substr(e->message.size() - limit_message.size()), limit_message);
    }
}

TEST(TomlValue, NestingUpToTheLimitAndLookalikesInStringsParse) {
    // Exactly 128 segments, the deepest header still accepted; one more is refused in the test
    // above.
    const std::string deepest = "[" + repeat_joined("a", 128, ".") + "]\n";
    auto v = parse_toml(deepest);
    ASSERT_TRUE(v.ok()) << v.error().display();
    const TomlValue* t = &*v;
    for (int i = 0; i < 128; ++i) {
        t = t->find("a");
        ASSERT_NE(t, nullptr);
    }
    // Dots and brackets inside strings and comments are no levels.
    const std::string dots = repeat_joined("a", 300, ".");
    const std::string brackets(300, '[');
    // The escaped quote in `s` must not end the string, or the dots after it would count. `m`
    // holds a line that looks like a deep key. `l` closes with four quotes, the first of which
    // belongs to the value. The last header is 101 levels deep, as its quoted part is one segment,
    // and `z` makes 102.
    const std::string lookalikes = "\"" + dots + "\" = '" + dots + "'\n" +
                                   "s = \"" + brackets + "\\\"" + dots + "\" # " + brackets + "\n" +
                                   "m = \"\"\"\n" + brackets + "\n" + dots + " = 1\n\"\"\"\n" +
                                   "l = '''\n" + dots + "''''\n" +
                                   "f = [1.5, 2.5, 1979-05-27 07:32:00.25, { x.y = \"" + dots + "\" }]\n" +
                                   "[\"h." + dots + "\"." + repeat_joined("b", 100, ".") + "]\n" +
                                   "z = 1\n";
    auto w = parse_toml(lookalikes);
    ASSERT_TRUE(w.ok()) << w.error().display().substr(0, 300);
    EXPECT_EQ(w->find("l")->text, dots + "'");
    EXPECT_EQ(w->find("f")->array[2].text, "1979-05-27 07:32:00.25");
}

TEST(TomlValue, ManyDateTimesOnOneLineKeepTheirTexts) {
    // Positions on one long line, ASCII or not, are found without walking from the line
    // start for every value (bench/ shows the time).
    std::string ascii = "a = [";
    // The two-byte key shifts bytes against characters for the whole line.
    std::string wide = "\"\xC3\xA9\" = [";
    for (int i = 0; i < 2000; ++i) {
        // Seconds wrap at 60 and are padded to two digits: the last index, 1999, gives 19, as
        // checked below.
        const std::string sec = (i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
        ascii += (i ? ", " : "") + std::string("1979-05-27T07:32:") + sec + "Z";
        wide += (i ? ", " : "") + std::string("1979-05-27 07:32:") + sec + "+01:00";
    }
    ascii += "]\n";
    wide += "]\n";
    auto v = parse_toml(ascii + wide);
    ASSERT_TRUE(v.ok()) << v.error().display();
    const auto& a = v->find("a")->array;
    const auto& b = v->find("\xC3\xA9")->array;
    ASSERT_EQ(a.size(), 2000u);
    ASSERT_EQ(b.size(), 2000u);
    EXPECT_EQ(a[0].text, "1979-05-27T07:32:00Z");
    EXPECT_EQ(a[1999].text, "1979-05-27T07:32:19Z");
    EXPECT_EQ(b[0].text, "1979-05-27 07:32:00+01:00");
    EXPECT_EQ(b[1999].text, "1979-05-27 07:32:19+01:00");
}

}  // namespace
}  // namespace zarvex::core::config
