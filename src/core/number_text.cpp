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
    const char* e = end[-4] == 'e' ? end - 4 : end - 5;
    Digits d;
    d.buf[0] = tmp[0];
    d.len = 1;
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
    d.point = exp + 1;
    return d;
}

template <class F>
void append_json_float(std::string& out, F v, int max_plain, int min_point_exclusive) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (std::signbit(v)) {
        out.push_back('-');
        v = -v;
    }
    Digits d = shortest_digits(v);
    const int n = d.len;
    const int kk = d.point;   // 10^(kk-1) <= v < 10^kk
    const int k = kk - n;     // exponent of the last digit
    if (0 <= k && kk <= max_plain) {
        out.append(d.buf, n);
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= max_plain) {
        out.append(d.buf, kk);
        out.push_back('.');
        out.append(d.buf + kk, n - kk);
    } else if (min_point_exclusive < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(d.buf, n);
    } else {
        out.push_back(d.buf[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(d.buf + 1, n - 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
}

}  // namespace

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
