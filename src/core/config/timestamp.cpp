/*
 * Converts between RFC 3339 text and a UTC instant of seconds and nanoseconds. The parser moves a
 * `Scanner` from left to right, returns the message of the first fault, and then turns the date
 * into a day count from which the offset is subtracted. The formatter goes the other way,
 * splitting the seconds into days and a time of day. Both calendar helpers count years from March,
 * which puts the leap day at the end of the year.
 */
#include "core/config/timestamp.hpp"

#include <fmt/format.h>

namespace zarvex::core::config {
namespace {

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

// Days since 1970-01-01 of a proleptic Gregorian date (any signed year).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February belong to the year that began the March before.
    y -= m <= 2;
    // Division rounds toward zero, so negative years are shifted first to get the floor: year -1
    // gives era -1 and year 399 within it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Numbers the months from March as 0; adding -3 to an unsigned value wraps round to the right
    // result. 1 March gives day 0, 1 January gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01, so the epoch
    // date gives 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. For day 0 of the epoch `doe` is 135080,
    // which gives 134991 / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Undoes the March-based year: month index 10 is January, so 1969 becomes 1970.
    y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table directly; the parser tests the month before
// calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text. `peek` does not check bounds, so `end` has to be asked first. `number`
// and `literal` return null on success, which lets callers write `if (auto e = ...)` for the
// failure.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;
    bool end() const { return i >= s.size(); }
    char peek() const { return s[i]; }
    void skip_space() {
        while (!end() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // min..max digits; nullptr when fine, else the message.
    const char* number(std::size_t min, std::size_t max, std::int64_t& out) {
        if (end()) return kTooShort;
        std::size_t n = 0;
        out = 0;
        while (!end() && n < max && s[i] >= '0' && s[i] <= '9') {
            // Keeps `out * 10 + 9` within 64 bits before the next digit is added.
            if (out > (INT64_MAX - 9) / 10) return kOutOfRange;
            out = out * 10 + (s[i] - '0');
            ++i;
            ++n;
        }
        // Digits beyond `max` are left in place for the next step: in "12345-01" the year takes
        // 1234, and the following `literal('-')` then fails on the 5.
        if (n < min) return end() ? kTooShort : kInvalid;
        return nullptr;
    }
    const char* literal(char c) {
        if (end()) return kTooShort;
        if (s[i] != c) return kInvalid;
        ++i;
        return nullptr;
    }
};

}  // namespace

std::variant<Timestamp, std::string> parse_timestamp(std::string_view text) {
    Scanner sc{text};
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Year: up to four digits, or a sign and any number of digits.
    if (!sc.end() && (sc.peek() == '+' || sc.peek() == '-')) {
        const bool neg = sc.peek() == '-';
        ++sc.i;
        if (auto e = sc.number(1, 19, year)) return std::string(e);
        if (neg) year = -year;
    } else if (auto e = sc.number(1, 4, year)) {
        return std::string(e);
    }
    if (auto e = sc.literal('-')) return std::string(e);
    if (auto e = sc.number(1, 2, month)) return std::string(e);
    if (month < 1 || month > 12) return std::string(kOutOfRange);
    if (auto e = sc.literal('-')) return std::string(e);
    if (auto e = sc.number(1, 2, day)) return std::string(e);
    // A rough limit only; the length of the month is tested after the whole text has been read, so
    // syntax faults further on are reported first.
    if (day < 1 || day > 31) return std::string(kOutOfRange);
    if (sc.end()) return std::string(kTooShort);
    if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') return std::string(kInvalid);
    ++sc.i;
    if (auto e = sc.number(1, 2, hour)) return std::string(e);
    if (hour > 23) return std::string(kOutOfRange);
    if (auto e = sc.literal(':')) return std::string(e);
    if (auto e = sc.number(1, 2, minute)) return std::string(e);
    if (minute > 59) return std::string(kOutOfRange);
    if (auto e = sc.literal(':')) return std::string(e);
    if (auto e = sc.number(1, 2, second)) return std::string(e);
    if (second > 59) return std::string(kOutOfRange);
    std::uint32_t nanos = 0;
    if (!sc.end() && sc.peek() == '.') {
        ++sc.i;
        std::size_t digits = 0;
        // The weight of the first digit in nanoseconds: ".5" gives 500000000. Digits after the
        // ninth are consumed but add nothing.
        std::uint32_t scale = 100000000;
        while (!sc.end() && sc.peek() >= '0' && sc.peek() <= '9') {
            if (digits < 9) {
                nanos += static_cast<std::uint32_t>(sc.peek() - '0') * scale;
                scale /= 10;
            }
            ++digits;
            ++sc.i;
        }
        if (digits == 0) return std::string(sc.end() ? kTooShort : kInvalid);
    }
    sc.skip_space();
    // The offset is mandatory; a time without one is not taken as UTC.
    if (sc.end()) return std::string(kTooShort);
    std::int64_t offset_secs = 0;
    const char c = sc.peek();
    if (c == 'Z' || c == 'z') {
        ++sc.i;
    } else if (c == 'U' || c == 'u') {
        auto lower = [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); };
        // Must precede the two look-ahead reads below, which do not check the end.
        if (sc.s.size() - sc.i < 3) return std::string(kTooShort);
        if (lower(sc.s[sc.i + 1]) != 't' || lower(sc.s[sc.i + 2]) != 'c') return std::string(kInvalid);
        sc.i += 3;
    } else {
        int sign = 0;
        if (c == '+') {
            sign = 1;
            ++sc.i;
        } else if (c == '-') {
            sign = -1;
            ++sc.i;
        } else if (sc.s.substr(sc.i, 3) == "\xE2\x88\x92") {
            // The minus sign U+2212 takes three bytes in UTF-8.
            sign = -1;
            sc.i += 3;
        } else {
            return std::string(kInvalid);
        }
        std::int64_t oh = 0, om = 0;
        if (auto e = sc.number(2, 2, oh)) return std::string(e);
        // The colon is optional, so "+05:30" and "+0530" both give 19800 seconds.
        if (!sc.end() && sc.peek() == ':') ++sc.i;
        if (auto e = sc.number(2, 2, om)) return std::string(e);
        if (oh >= 24 || om >= 60) return std::string(kOutOfRange);
        offset_secs = sign * (oh * 3600 + om * 60);
    }
    if (!sc.end()) return std::string(kTooLong);
    // This bound also keeps the multiplication of days by 86400 far from overflow.
    if (year < -262143 || year > 262143) return std::string(kOutOfRange);
    if (day > static_cast<std::int64_t>(days_in_month(year, static_cast<unsigned>(month))))
        return std::string(kOutOfRange);
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Local time minus offset is UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
    return Timestamp{secs, nanos};
}

std::string format_timestamp(const Timestamp& t) {
    std::int64_t days = t.seconds / 86400;
    std::int64_t rem = t.seconds % 86400;
    // Turns the rounding toward zero into a floor: -1 second becomes day -1 with 86399 seconds,
    // printed as 1969-12-31T23:59:59Z.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    std::string out;
    if (y >= 0 && y <= 9999) {
        out = fmt::format("{:04}", y);
    } else {
        // The sign is written apart from the digits so the padding applies to the year alone: -1
        // gives "-0001", 10000 gives "+10000".
        out = fmt::format("{}{:04}", y < 0 ? '-' : '+', y < 0 ? -y : y);
    }
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", m, d, rem / 3600, (rem / 60) % 60, rem % 60);
    if (t.nanos != 0) {
        // Picks the shortest of three, six or nine digits that loses nothing: 500000000 gives
        // ".500", 1500 gives ".000001500".
        if (t.nanos % 1000000 == 0) {
            out += fmt::format(".{:03}", t.nanos / 1000000);
        } else if (t.nanos % 1000 == 0) {
            out += fmt::format(".{:06}", t.nanos / 1000);
        } else {
            out += fmt::format(".{:09}", t.nanos);
        }
    }
    out += 'Z';
    return out;
}

}  // namespace zarvex::core::config
