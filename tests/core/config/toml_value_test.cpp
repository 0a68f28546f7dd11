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
    const std::string expected_head = "TOML parse error at line 2, column " + std::to_string(e->column) + "\n  |\n2 | b = = 2\n  | " +
                                      std::string(e->column - 1, ' ') + "^\n";
    EXPECT_EQ(e->message.substr(0, expected_head.size()), expected_head);
    EXPECT_GT(e->message.size(), expected_head.size());

    auto dup = parse_toml("a = 1\na = 2\n");
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().toml_error()->message.find("line 2"), std::string::npos);
}

TEST(TomlValue, RefusesInvalidUtf8) {
    auto v = parse_toml("a = \"ok\"\nb = \"\xff\"\n");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().toml_error()->message,
              "TOML parse error at line 2, column 6\n  |\n2 | b = \"\xff\"\n  |      ^\ninvalid UTF-8");
}

}  // namespace
}  // namespace zarvex::core::config
