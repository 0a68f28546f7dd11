#include "net/http/plain_head.hpp"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "core/text/ascii.hpp"

namespace zarvex::net::http::detail {

namespace beast_http = boost::beast::http;

namespace {

// The token characters of a field name.
constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// The first byte of [pos, end) that is a control byte but tab (below 0x20 and not 0x09, or
// 0x7F), or `end`: the CR that ends a field line, when the line holds nothing it may not.
[[gnu::always_inline]] inline const char* find_line_control(const char* pos, const char* end) {
    const __m128i low = _mm_set1_epi8(0x1F);
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i del = _mm_set1_epi8(0x7F);
    while (end - pos >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos));
        const __m128i control = _mm_andnot_si128(_mm_cmpeq_epi8(b, tab), _mm_cmpeq_epi8(_mm_max_epu8(b, low), low));
        if (const int mask = _mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(b, del)))) {
            return pos + __builtin_ctz(static_cast<unsigned>(mask));
        }
        pos += 16;
    }
    while (pos < end && ((static_cast<unsigned char>(*pos) > 0x1F && *pos != 0x7F) || *pos == '\t')) ++pos;
    return pos;
}

// Whether `pos` (from `find_line_control`) ends a line: a CRLF whose next byte lies before
// `end` and does not fold the line on (a blank).
[[gnu::always_inline]] inline bool ends_line(const char* pos, const char* end) {
    return end - pos >= 3 && pos[0] == '\r' && pos[1] == '\n' && pos[2] != ' ' && pos[2] != '\t';
}

// The end of the run of token characters from `p` (its first byte that is none), before
// `end`. Names are mostly letters, digits, '-' and '_', which sixteen bytes are checked for at
// once; any other byte is looked up in the table.
[[gnu::always_inline]] inline const char* token_end(const char* p, const char* end) {
    // Signed comparisons after a shift of the range to the bottom: a byte is in it when the
    // shifted byte is below the bottom plus the range's size. Bit 5 set makes a capital its
    // small letter and no other byte a letter.
    const __m128i bit5 = _mm_set1_epi8(0x20);
    const __m128i to_a = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
    const __m128i letters = _mm_set1_epi8(static_cast<char>(-128 + 26));
    const __m128i to_0 = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
    const __m128i digits = _mm_set1_epi8(static_cast<char>(-128 + 10));
    const __m128i dash = _mm_set1_epi8('-');
    const __m128i underscore = _mm_set1_epi8('_');
    while (end - p >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i letter = _mm_cmpgt_epi8(letters, _mm_add_epi8(_mm_or_si128(b, bit5), to_a));
        const __m128i digit = _mm_cmpgt_epi8(digits, _mm_add_epi8(b, to_0));
        const __m128i mark = _mm_or_si128(_mm_cmpeq_epi8(b, dash), _mm_cmpeq_epi8(b, underscore));
        const int plain = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), mark));
        if (plain != 0xFFFF) {
            p += __builtin_ctz(~static_cast<unsigned>(plain));
            if (!token_chars[static_cast<unsigned char>(*p)]) return p;
            ++p;
            continue;
        }
        p += 16;
    }
    while (p < end && token_chars[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// Whether `name` (token characters) is `lower` (small letters and '-') but for case. With
// bit 5 set, a token character is a small letter or '-' only when it is that letter (or its
// capital) or '-'.
template <std::size_t N>
bool is_name(std::string_view name, const char (&lower)[N]) {
    static_assert(N - 1 >= 4 && N - 1 <= 24);
    constexpr std::size_t n = N - 1;
    const auto word = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        return w;
    };
    if constexpr (n < 8) {
        std::uint32_t a;
        std::uint32_t b;
        std::uint32_t c;
        std::uint32_t d;
        std::memcpy(&a, name.data(), 4);
        std::memcpy(&b, lower, 4);
        std::memcpy(&c, name.data() + n - 4, 4);
        std::memcpy(&d, lower + n - 4, 4);
        return ((a | 0x20202020u) == b) && ((c | 0x20202020u) == d);
    } else {
        constexpr std::uint64_t bits = 0x2020202020202020ULL;
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if ((word(name.data() + i) | bits) != word(lower + i)) return false;
        }
        return (word(name.data() + n - 8) | bits) == word(lower + n - 8);
    }
}

// The fields the quick paths look at, recognised by name; any other name is `unknown` here
// and has its code looked up only when someone asks (see `Fields::Field::name`). Over token
// characters Beast's lookup finds each of these for exactly the names equal to it without
// case.
beast_http::field special_field(std::string_view name) {
    switch (name.size()) {
        case 4: return is_name(name, "host") ? beast_http::field::host : beast_http::field::unknown;
        case 7: return is_name(name, "upgrade") ? beast_http::field::upgrade : beast_http::field::unknown;
        case 10: return is_name(name, "connection") ? beast_http::field::connection : beast_http::field::unknown;
        case 14:
            return is_name(name, "content-length") ? beast_http::field::content_length : beast_http::field::unknown;
        case 16:
            return is_name(name, "proxy-connection") ? beast_http::field::proxy_connection
                                                     : beast_http::field::unknown;
        case 17:
            return is_name(name, "transfer-encoding") ? beast_http::field::transfer_encoding
                                                      : beast_http::field::unknown;
        default: return beast_http::field::unknown;
    }
}

}  // namespace

const char* find_outside_visible(const char* pos, const char* end) {
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i tilde = _mm_set1_epi8(0x7E);
    while (end - pos >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(b, space), space),
                                         _mm_xor_si128(_mm_cmpeq_epi8(_mm_min_epu8(b, tilde), b), _mm_set1_epi8(-1)));
        if (const int mask = _mm_movemask_epi8(hit)) return pos + __builtin_ctz(static_cast<unsigned>(mask));
        pos += 16;
    }
    while (pos < end && *pos > ' ' && *pos < 0x7F) ++pos;
    return pos;
}

const char* plain_line_end(const char* pos, const char* end) {
    pos = find_line_control(pos, end);
    return ends_line(pos, end) ? pos : nullptr;
}

const char* read_plain_fields(const char* p, const char* end, PlainFields& out) {
    const char* const first = p;
    bool canonical = true;
    for (;;) {
        if (p >= end) return nullptr;
        if (*p == '\r') {
            // The empty line that ends the head.
            if (end - p < 2 || p[1] != '\n') return nullptr;
            out.section = canonical ? std::string_view(first, static_cast<std::size_t>(p - first)) : std::string_view();
            return p + 2;
        }
        if (out.count == out.lines.size()) return nullptr;
        const char* q = token_end(p, end);
        if (q == p || q == end || *q != ':') return nullptr;
        const std::string_view name(p, static_cast<std::size_t>(q - p));
        const beast_http::field code = special_field(name);
        // As a map stores it: one blank after the colon, none after the value.
        const char* v = q + 1;
        if (v < end && *v == ' ') {
            ++v;
        } else {
            canonical = false;
        }
        if (v < end && (*v == ' ' || *v == '\t')) {
            canonical = false;
            do ++v;
            while (v < end && (*v == ' ' || *v == '\t'));
        }
        q = find_line_control(v, end);
        if (!ends_line(q, end)) return nullptr;
        const char* ve = q;
        if (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) {
            canonical = false;
            do --ve;
            while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t'));
        }
        const std::string_view value(v, static_cast<std::size_t>(ve - v));
        if (name.size() > max_field_size || value.size() > max_field_size) return nullptr;
        switch (code) {
            case beast_http::field::unknown: break;
            case beast_http::field::host: ++out.hosts; break;
            case beast_http::field::connection:
                if (core::text::ascii_iequals(value, "close")) {
                    out.close = true;
                } else if (core::text::ascii_iequals(value, "keep-alive")) {
                    out.keep_alive = true;
                } else {
                    return nullptr;
                }
                break;
            case beast_http::field::content_length: {
                if (out.content_length || value.empty() || value.size() > 19) return nullptr;
                std::uint64_t n = 0;
                for (char c : value) {
                    if (c < '0' || c > '9') return nullptr;
                    n = n * 10 + static_cast<std::uint64_t>(c - '0');
                }
                out.content_length = n;
                break;
            }
            case beast_http::field::transfer_encoding:
            case beast_http::field::upgrade:
            case beast_http::field::proxy_connection: return nullptr;
            default: break;
        }
        out.names |= Fields::name_bit(name.data(), name.size());
        out.lines[out.count++] = Fields::Line{name.data(), value.data(), static_cast<std::uint16_t>(name.size()),
                                              static_cast<std::uint16_t>(value.size()), code};
        p = q + 2;
    }
}

}  // namespace zarvex::net::http::detail
