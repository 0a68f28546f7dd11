#include "core/json/fast_scan.hpp"

#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace zarvex::core::json::fast {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four hex digits at `pos`: the code unit, or -1.
long hex4(std::string_view in, std::size_t pos) {
    if (pos + 4 > in.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int h = core::text::hex_value(in[pos + i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Numbers without an exponent and of at most this many characters are always in range
// (overflow needs more than 308 integer digits, underflow an exponent or 300 zeros).
constexpr std::size_t kPlainNumberLength = 300;

std::size_t number_end(std::string_view in, std::size_t pos) {
    const std::size_t start = pos;
    if (in[pos] == '-') ++pos;
    if (pos >= in.size() || !is_digit(in[pos])) return kGiveUp;
    if (in[pos] == '0') {
        ++pos;
        if (pos < in.size() && is_digit(in[pos])) return kGiveUp;
    } else {
        while (pos < in.size() && is_digit(in[pos])) ++pos;
    }
    if (pos < in.size() && in[pos] == '.') {
        ++pos;
        if (pos >= in.size() || !is_digit(in[pos])) return kGiveUp;
        while (pos < in.size() && is_digit(in[pos])) ++pos;
    }
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) return kGiveUp;
    if (pos - start > kPlainNumberLength) return kGiveUp;
    return pos;
}

// `word` (four or five letters) at `pos`: the index after it.
std::size_t literal_end(std::string_view in, std::size_t pos, std::string_view word) {
    if (in.size() - pos < word.size() || std::memcmp(in.data() + pos, word.data(), 4) != 0) return kGiveUp;
    if (word.size() == 5 && in[pos + 4] != word[4]) return kGiveUp;
    return pos + word.size();
}

}  // namespace

std::size_t string_end_slow(std::string_view in, std::size_t pos, bool& escaped) {
    while (true) {
        pos = skip_plain_bytes(in, pos);
        if (pos >= in.size()) return kGiveUp;
        const auto c = static_cast<unsigned char>(in[pos]);
        if (c == '"') return pos + 1;
        if (c < 0x20) return kGiveUp;
        if (c >= 0x80) {
            std::size_t n = 0;
            if (!core::text::decode_utf8_at(in, pos, n)) return kGiveUp;
            pos += n;
            continue;
        }
        // A backslash.
        escaped = true;
        if (pos + 1 >= in.size()) return kGiveUp;
        const char e = in[pos + 1];
        pos += 2;
        switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': {
                const long unit = hex4(in, pos);
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return kGiveUp;
                pos += 4;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (pos + 2 > in.size() || in[pos] != '\\' || in[pos + 1] != 'u') return kGiveUp;
                    const long low = hex4(in, pos + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return kGiveUp;
                    pos += 6;
                }
                break;
            }
            default: return kGiveUp;
        }
    }
}

std::size_t number_or_literal_end(std::string_view in, std::size_t pos) {
    switch (in[pos]) {
        case 't': return literal_end(in, pos, "true");
        case 'f': return literal_end(in, pos, "false");
        case 'n': return literal_end(in, pos, "null");
        default: return number_end(in, pos);
    }
}

std::size_t container_end(std::string_view in, std::size_t pos, std::size_t depth_left) {
    SkipVisit skip;
    return walk_value(in, pos, depth_left, skip);
}

}  // namespace zarvex::core::json::fast
