/*
 * Checks that timestamps are parsed into UTC, that bad texts give the expected message, and that
 * formatted values parse back unchanged. One table covers accepted and refused texts alike,
 * because outcome folds both results of the parser into a string.
 */
#include "core/config/timestamp.hpp"

#include <gtest/gtest.h>

namespace zarvex::core::config {
namespace {

// The parser returns either a message or a Timestamp. The message is tried first, so the std::get
// below it is reached only with a value.
std::string outcome(std::string_view text) {
    auto r = parse_timestamp(text);
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    return format_timestamp(std::get<Timestamp>(r));
}

TEST(Timestamp, ParsesAndNormalises) {
    struct Case {
        std::string_view text;
        std::string_view result;  // UTC text, or the parser's message
    };
    // Offsets are subtracted: midnight at +00:30 in year 0000 becomes 23:30 on the last day of
    // -0001. Fractions are written with 3, 6 or 9 digits, so .5 becomes .500, and a tenth digit is
    // dropped. The U+2212 minus is a separate literal because its last hex escape would otherwise
    // swallow the digits of "01:00".
    const Case cases[] = {
        {"2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z"},
        {"2030-01-01t00:00:00z", "2030-01-01T00:00:00Z"},
        {"2030-01-01 02:00:00+02:00", "2030-01-01T00:00:00Z"},
        {"2030-01-01T00:00:00-0130", "2030-01-01T01:30:00Z"},
        {"2030-01-01T00:00:00\xE2\x88\x92" "01:00", "2030-01-01T01:00:00Z"},
        {"2030-01-01T00:00:00 UTC", "2030-01-01T00:00:00Z"},
        {"2030-01-01T00:00:00 utc", "2030-01-01T00:00:00Z"},
        {"2030-01-01T00:00:00.5Z", "2030-01-01T00:00:00.500Z"},
        {"2030-01-01T00:00:00.000001Z", "2030-01-01T00:00:00.000001Z"},
        {"2030-01-01T00:00:00.000000001Z", "2030-01-01T00:00:00.000000001Z"},
        {"2030-01-01T00:00:00.1234567891Z", "2030-01-01T00:00:00.123456789Z"},
        {"2000-02-29T23:59:59Z", "2000-02-29T23:59:59Z"},
        {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
        {"-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
        {"0000-01-01T00:00:00+00:30", "-0001-12-31T23:30:00Z"},
        {"2030-01-01T00:00:00", "premature end of input"},
        {"2030-01-01", "premature end of input"},
        {"", "premature end of input"},
        {"07:32:00", "input contains invalid characters"},
        {"2030-13-01T00:00:00Z", "input is out of range"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"2030-01-01T24:00:00Z", "input is out of range"},
        {"2030-01-01T00:00:60Z", "input is out of range"},
        {"2030-01-01T00:00:00+24:00", "input is out of range"},
        {"2030-01-01X00:00:00Z", "input contains invalid characters"},
        {"2030-01-01T00:00:00Zjunk", "trailing input"},
        {"2030-01-01T00:00:00+02:00 ", "trailing input"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.result) << c.text;
}

TEST(Timestamp, WrittenTextsReadBack) {
    // As Unix seconds, 253402300800 opens year 10000 and -62167219201 is the last second before
    // year 0000, so the signed year forms are covered.
    for (std::int64_t s : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{253402300800}, std::int64_t{-62167219201},
                           std::int64_t{1700000000}}) {
        // These need no fraction, then 9, 6, 3 and 9 digits.
        for (std::uint32_t ns : {0u, 1u, 1000u, 5000000u, 999999999u}) {
            const Timestamp t{s, ns};
            auto back = parse_timestamp(format_timestamp(t));
            ASSERT_TRUE(std::holds_alternative<Timestamp>(back)) << format_timestamp(t);
            EXPECT_EQ(std::get<Timestamp>(back), t) << format_timestamp(t);
        }
    }
}

}  // namespace
}  // namespace zarvex::core::config
