/*
 * Turns floating-point values into decimal text, for JSON and for messages. Both forms start from
 * shortest_digits, which reduces a value to a digit string and the position of its decimal point;
 * the writers then only decide where zeros, point and exponent go. The sign and the values that
 * are not finite have to be dealt with before that call. The templates keep the argument's own
 * type, because widening a float to double first would change its shortest digits.
 */
#include "core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace zarvex::core {
namespace {

// Shortest round-trip digits of a finite, non-negative value and the decimal exponent of
// its first digit: value = 0.d1d2...dn * 10^(point), i.e. d1 sits at 10^(point-1).
struct Digits {
    char buf[32];
    int len = 0;
    int point = 0;
};

template <class F>
Digits shortest_digits(F v) {
    char tmp[64];
    // "d", or "d.ddd", then "e", a sign and two or three exponent digits.
    const char* end = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific).ptr;
    // The exponent has at least two digits, so 'e' stands four characters from the end in "1e+21"
    // and five in "1e-300".
    const char* e = end[-4] == 'e' ? end - 4 : end - 5;
    Digits d;
    d.buf[0] = tmp[0];
    d.len = 1;
    // A one-digit mantissa has no point, so 'e' follows at once and there is no fraction to copy.
    if (e > tmp + 1) {
        const auto fraction = static_cast<std::size_t>(e - (tmp + 2));
        std::memcpy(d.buf + 1, tmp + 2, fraction);
        d.len += static_cast<int>(fraction);
    }
    int exp = 0;
    for (const char* p = e + 2; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (e[1] == '-') exp = -exp;
    // Strip trailing zeros of the mantissa ("1e+21" has none, but be safe).
    while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
    // to_chars puts the point after the first digit, Digits before it, hence the 1: 1.5e+00
    // becomes "15" with point 1. Zero becomes "0" with point 1.
    d.point = exp + 1;
    return d;
}

template <class F>
std::size_t write_json_float(char* out, F v, int max_plain, int min_point_exclusive) {
    static constexpr char kNull[] = "null";
    if (!std::isfinite(v)) {
        std::memcpy(out, kNull, 4);
        return 4;
    }
    char* p = out;
    // signbit also catches negative zero, which a test for v < 0 would miss; it is written "-0.0".
    if (std::signbit(v)) {
        *p++ = '-';
        v = -v;
    }
    Digits d = shortest_digits(v);
    const int n = d.len;
    const int kk = d.point;   // 10^(kk-1) <= v < 10^kk
    const int k = kk - n;     // exponent of the last digit
    const auto put = [&p](const char* from, int count) {
        std::memcpy(p, from, static_cast<std::size_t>(count));
        p += count;
    };
    // An integral value: 1500 has n = 2 and kk = 4, so k = 2 zeros follow "15", then ".0".
    if (0 <= k && kk <= max_plain) {
        put(d.buf, n);
        std::memset(p, '0', static_cast<std::size_t>(k));
        p += k;
        put(".0", 2);
    } else if (0 < kk && kk <= max_plain) {
        // The point falls inside the digits: 12.5 has n = 3 and kk = 2, giving "12", the point and
        // "5".
        put(d.buf, kk);
        *p++ = '.';
        put(d.buf + kk, n - kk);
    } else if (min_point_exclusive < kk && kk <= 0) {
        // A value below 0.1 needs -kk zeros after the point: 0.05 has kk = -1, giving "0." and "0"
        // and "5".
        put("0.", 2);
        std::memset(p, '0', static_cast<std::size_t>(-kk));
        p += -kk;
        put(d.buf, n);
    } else {
        *p++ = d.buf[0];
        if (n > 1) {
            *p++ = '.';
            put(d.buf + 1, n - 1);
        }
        *p++ = 'e';
        // One digit stands before the point, so the exponent is kk - 1. to_chars writes a minus
        // but no plus: "1e21", "1e-7".
        p = std::to_chars(p, out + kJsonFloatChars, kk - 1).ptr;
    }
    return static_cast<std::size_t>(p - out);
}

template <class F>
void append_json_float(std::string& out, F v, int max_plain, int min_point_exclusive) {
    char text[kJsonFloatChars];
    out.append(text, write_json_float(text, v, max_plain, min_point_exclusive));
}

}  // namespace

// The two limits apply to kk: as a double, 1e15 (kk 16) is still written out and 1e16 is not; 1e-5
// (kk -4) is written out and 1e-6 is not.
std::size_t write_json_f64(char (&out)[kJsonFloatChars], double v) { return write_json_float(out, v, 16, -5); }
void append_json_f64(std::string& out, double v) { append_json_float(out, v, 16, -5); }
void append_json_f32(std::string& out, float v) { append_json_float(out, v, 13, -6); }

std::string format_json_f64(double v) {
    std::string out;
    append_json_f64(out, v);
    return out;
}

std::string format_json_f32(float v) {
    std::string out;
    append_json_f32(out, v);
    return out;
}

std::string format_display_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string out;
    if (std::signbit(v)) {
        out.push_back('-');
        v = -v;
    }
    Digits d = shortest_digits(v);
    const int n = d.len;
    const int kk = d.point;
    // No range limit applies here, so the zeros on either side can run to hundreds for extreme
    // values.
    if (kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(d.buf, n);
    } else if (kk >= n) {
        out.append(d.buf, n);
        out.append(static_cast<std::size_t>(kk - n), '0');
    } else {
        out.append(d.buf, kk);
        out.push_back('.');
        out.append(d.buf + kk, n - kk);
    }
    if (out == "0." || out == "-0.") out.pop_back();
    return out;
}

}  // namespace zarvex::core
