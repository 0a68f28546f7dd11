#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <limits>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/number_text.hpp"

using namespace zarvex::core;
using json::Value;

TEST(NumberText, JsonF64) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {2.5, "2.5"},
        {10.0, "10.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1e21, "1e21"},
        {1e-5, "0.00001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {0.0001234, "0.0001234"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {0.05000000074505806, "0.05000000074505806"},
        {static_cast<double>(0.92f), "0.9200000166893005"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& [v, want] : cases) {
        EXPECT_EQ(format_json_f64(v), want) << v;
        char text[kJsonFloatChars];
        EXPECT_EQ(std::string_view(text, write_json_f64(text, v)), want) << v;
    }
}

TEST(NumberText, JsonF32) {
    const std::pair<float, const char*> cases[] = {
        {0.05f, "0.05"}, {0.92f, "0.92"}, {1.0f, "1.0"}, {0.9f, "0.9"},
        {1e13f, "1e13"}, {1e12f, "1000000000000.0"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e38"}, {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(format_json_f32(v), want) << v;
}

TEST(NumberText, Display) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"}, {-1.5, "-1.5"}, {1.0, "1"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"},
        {0.1, "0.1"}, {123.456, "123.456"}, {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(format_display_f64(v), want) << v;
}

namespace {

// The significant digits of a decimal text, without sign, point, exponent and the zeros
// around them ("-0.0012300e5" gives "123").
std::string significant_digits(std::string_view text) {
    std::string digits;
    for (char c : text.substr(0, text.find_first_of("eE"))) {
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return digits.empty() ? "0" : digits;
}

// A number text is the shortest decimal of `v` when it reads back to `v` and has the digits
// of the library's shortest scientific form.
template <class F>
void expect_shortest(const std::string& text, F v) {
    char sci[64];
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    F back{};
    const char* first = text.data() + (text[0] == '-');
    const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), back);
    EXPECT_TRUE(ec == std::errc() && ptr == text.data() + text.size()) << text;
    EXPECT_EQ(back, std::fabs(v)) << text;
    EXPECT_EQ(significant_digits(text), significant_digits(std::string_view(sci, end - sci))) << text;
}

}  // namespace

// Values of every magnitude and length of digits, and raw bit patterns, through every form.
TEST(NumberText, EveryFormGivesTheShortestDigits) {
    std::vector<double> values = {0.0, 1.0, 9.5, 10.0, 99.99, 4.2e-05, 4.319999999999999e-05, 0.1 + 0.2, 1e22,
                                  1e23, 9.999999999999999e22, 2.2250738585072014e-308, 4.9e-324,
                                  1.7976931348623157e308, 123456789.0, 0.000123456789012345678};
    for (int e = -30; e <= 30; ++e) {
        values.push_back(std::pow(10.0, e));
        values.push_back(7.0 * std::pow(10.0, e) / 3.0);
    }
    for (int tokens = 1; tokens < 2000; tokens += 37) values.push_back((tokens * 0.6 + 212 * 0.15) / 1'000'000.0);
    std::uint64_t bits = 0x9e3779b97f4a7c15u;
    for (int i = 0; i < 2000; ++i) {
        bits = bits * 6364136223846793005u + 1442695040888963407u;
        double v = 0;
        std::memcpy(&v, &bits, sizeof v);
        if (std::isfinite(v)) values.push_back(v);
        values.push_back(static_cast<double>(bits >> 11) / 9007199254740992.0);
    }
    for (double v : values) {
        for (double s : {v, -v}) {
            expect_shortest(format_json_f64(s), s);
            expect_shortest(format_display_f64(s), s);
            const auto f = static_cast<float>(s);
            if (std::isfinite(f)) expect_shortest(format_json_f32(f), f);
        }
    }
}

TEST(JsonWriter, StringEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("\0", 1), R"("\u0000")"},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"bad\xFF" "byte", "\"bad\xEF\xBF\xBD" "byte\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(json::quote(in), want);
    // Runs of plain bytes are copied in blocks: escapes just before, at and after a block's
    // edge, and a plain tail shorter than a block.
    for (std::size_t at : {0, 7, 8, 15, 16, 17, 31, 33}) {
        const std::string in = std::string(at, 'a') + "\"\x01\xC3\xA9" + std::string(at, 'b') + "\xFF";
        const std::string want = "\"" + std::string(at, 'a') + "\\\"\\u0001\xC3\xA9" + std::string(at, 'b') + "\xEF\xBF\xBD\"";
        EXPECT_EQ(json::quote(in), want) << at;
    }
}

TEST(JsonWriter, ValueTreeIsCompactSortedAndKindPreserving) {
    Value v = Value::parse(R"({"z":1,"a":[true,false,null],"m":{"y":-2,"b":2.0},"f":1e21,"s":"x"})");
    EXPECT_EQ(json::to_text(v), R"({"a":[true,false,null],"f":1e21,"m":{"b":2.0,"y":-2},"s":"x","z":1})");
    Value nonfinite = Value::object();
    nonfinite["x"] = std::numeric_limits<double>::infinity();
    nonfinite["big"] = std::numeric_limits<std::uint64_t>::max();
    nonfinite["neg"] = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(json::to_text(nonfinite), R"({"big":18446744073709551615,"neg":-9223372036854775808,"x":null})");
    EXPECT_EQ(json::to_text(Value::array()), "[]");
    EXPECT_EQ(json::to_text(Value::object()), "{}");
}

TEST(JsonWriter, TextWriterKeepsDeclaredOrder) {
    json::TextWriter w;
    w.begin_object()
        .key("error").begin_object()
        .key("message").string("bad \"x\"")
        .key("type").string("invalid_request_error")
        .key("param").null()
        .key("code").string("invalid_json")
        .end_object()
        .key("list").begin_array().u64(1).i64(-2).f32(0.05f).f64(1.0).boolean(true).end_array()
        .key("raw").raw("{\"k\":1}")
        .end_object();
    EXPECT_EQ(w.text(),
              R"({"error":{"message":"bad \"x\"","type":"invalid_request_error","param":null,"code":"invalid_json"},)"
              R"("list":[1,-2,0.05,1.0,true],"raw":{"k":1}})");
}

#include "core/json/access.hpp"

TEST(JsonAccess, MembersAndPointers) {
    Value v = Value::parse(R"({"a":{"b/c":[10,{"~k":"x"}]},"n":-3,"u":7,"f":2.5,"s":"t","t":true})");
    EXPECT_EQ(json::string_member(v, "s"), "t");
    EXPECT_FALSE(json::string_member(v, "n"));
    EXPECT_EQ(json::u64_member(v, "u"), 7u);
    EXPECT_FALSE(json::u64_member(v, "n"));
    EXPECT_FALSE(json::u64_member(v, "f"));
    EXPECT_EQ(json::i64_member(v, "n"), -3);
    EXPECT_EQ(json::number_member(v, "f"), 2.5);
    EXPECT_EQ(json::bool_member(v, "t"), true);
    ASSERT_TRUE(json::pointer(v, "/a/b~1c/1/~0k"));
    EXPECT_EQ(*json::pointer(v, "/a/b~1c/1/~0k"), "x");
    EXPECT_EQ(*json::pointer(v, "/a/b~1c/0"), 10);
    EXPECT_FALSE(json::pointer(v, "/a/b~1c/01"));
    EXPECT_FALSE(json::pointer(v, "/a/b~1c/2"));
    EXPECT_FALSE(json::pointer(v, "a"));
    EXPECT_EQ(json::pointer(v, ""), &v);
}
