#include "core/config/text_checks.hpp"

namespace zarvex::core::config {
namespace {

// The length of the white-space character that starts at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    static constexpr std::string_view kMulti[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                  "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto seq : kMulti)
        if (s.substr(i, seq.size()) == seq) return seq.size();
    // U+2000..U+200A
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A)
        return 3;
    return 0;
}

// Whether a white-space character ends exactly at `end`; its length or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (space_at(s, end - len) == len) return len;
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        const auto n = space_at(s, b);
        if (n == 0) break;
        b += n;
    }
    std::size_t e = s.size();
    while (e > b) {
        const auto n = space_before(s, e);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    auto cont = [&](std::size_t j) { return j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80; };
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        const auto b1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        std::size_t n = 0;
        if (b0 < 0x80) {
            n = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            n = cont(i + 1) ? 2 : 0;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            n = cont(i + 1) && cont(i + 2) && !(b0 == 0xE0 && b1 < 0xA0) && !(b0 == 0xED && b1 > 0x9F) ? 3 : 0;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            n = cont(i + 1) && cont(i + 2) && cont(i + 3) && !(b0 == 0xF0 && b1 < 0x90) && !(b0 == 0xF4 && b1 > 0x8F)
                    ? 4
                    : 0;
        }
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool is_http_url(std::string_view url) {
    const std::string_view t = trim_white_space(url);
    return t.starts_with("http://") || t.starts_with("https://");
}

}  // namespace zarvex::core::config
