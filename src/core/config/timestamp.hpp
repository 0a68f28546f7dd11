#pragma once
// A UTC instant held to the nanosecond, read from RFC 3339 texts with an offset.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zarvex::core::config {

struct Timestamp {
    std::int64_t seconds = 0;   // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;    // 0 to 999999999

    auto operator<=>(const Timestamp&) const = default;
    bool operator==(const Timestamp&) const = default;

    static Timestamp from_unix(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }
};

// Parses "date T time [fraction] offset": the date as year-month-day (a signed year with
// more than four digits takes a sign), "T", "t" or a space between date and time, the
// offset "Z"/"z", "UTC" in any case, or a sign ("+", "-", U+2212) with hours, an optional
// colon and minutes; blanks may stand before the offset. Digits beyond nine in the fraction
// are dropped; second 60 and offsets of 24 hours or more are out of range. On failure gives
// one of the messages "input is out of range", "input contains invalid characters",
// "premature end of input", "trailing input".
std::variant<Timestamp, std::string> parse_timestamp(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z"; a year outside 0..9999 carries a sign
// and at least four digits.
std::string format_timestamp(const Timestamp& t);

}  // namespace zarvex::core::config
