#include "net/http/plain_head.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <emmintrin.h>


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

// The bits of a block's control bytes but tab (below 0x20 and not 0x09, or 0x7F).
[[gnu::always_inline]] inline unsigned control_bits(__m128i b) {
    const __m128i low = _mm_set1_epi8(0x1F);
    const __m128i control = _mm_andnot_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(_mm_max_epu8(b, low), low));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(b, _mm_set1_epi8(0x7F)))));
}

// The bits of a block's letters, digits, '-' and '_', the bytes of most names. Signed
// comparisons after a shift of each range to the bottom: a byte is in it when the shifted
// byte is below the bottom plus the range's size. Bit 5 set makes a capital its small letter
// and no other byte a letter.
[[gnu::always_inline]] inline unsigned plain_name_bits(__m128i b) {
    const __m128i letter = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-128 + 26)),
                                          _mm_add_epi8(_mm_or_si128(b, _mm_set1_epi8(0x20)),
                                                       _mm_set1_epi8(static_cast<char>(0x80 - 'a'))));
    const __m128i digit = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-128 + 10)),
                                         _mm_add_epi8(b, _mm_set1_epi8(static_cast<char>(0x80 - '0'))));
    const __m128i mark = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('-')), _mm_cmpeq_epi8(b, _mm_set1_epi8('_')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), mark)));
}

constexpr std::array<bool, 256> blanks = [] {
    std::array<bool, 256> t{};
    t[' '] = t['\t'] = true;
    return t;
}();

[[gnu::always_inline]] inline bool is_blank(char c) { return blanks[static_cast<unsigned char>(c)]; }

// The first byte of [pos, end) that is a control byte but tab, or `end`: the CR that ends a
// field line, when the line holds nothing it may not.
[[gnu::always_inline]] inline const char* find_line_control(const char* pos, const char* end) {
    while (end - pos >= 16) {
        if (const unsigned mask = control_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pos)))) {
            return pos + __builtin_ctz(mask);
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

// The two bytes at `p`, as one number; `crlf` is that of CR LF.
[[gnu::always_inline]] inline std::uint16_t load_pair(const char* p) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}
constexpr std::uint16_t crlf = [] {
    const char bytes[2] = {'\r', '\n'};
    return std::bit_cast<std::uint16_t>(bytes);
}();

// The end of the run of token characters from `p` (its first byte that is none), before
// `end`. Names are mostly letters, digits, '-' and '_', which sixteen bytes are checked for at
// once; any other byte is looked up in the table.
[[gnu::always_inline]] inline const char* token_end(const char* p, const char* end) {
    while (end - p >= 16) {
        const unsigned plain = plain_name_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (plain != 0xFFFF) {
            p += __builtin_ctz(~plain);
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

// The bits (`Fields::name_bit`) of the names the switch in `read_plain_fields` looks for.
constexpr std::uint64_t bit_of(std::string_view name) { return Fields::name_bit(name.data(), name.size()); }
constexpr std::uint64_t kLookedAt = bit_of("host") | bit_of("connection") | bit_of("content-length") |
                                    bit_of("upgrade") | bit_of("proxy-connection") | bit_of("transfer-encoding");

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

bool is_plain_name(const char* p, std::size_t n) {
    // Sixteen bytes at a time, the last block overlapping the one before; fewer than sixteen
    // as two halves of eight or four that overlap, one block.
    __m128i b;
    if (n >= 16) {
        for (std::size_t i = 0; i + 16 < n; i += 16) {
            if (plain_name_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) != 0xFFFF) return false;
        }
        b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    } else if (n >= 8) {
        b = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    } else if (n >= 4) {
        std::int32_t head;
        std::int32_t tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        b = _mm_set_epi32(tail, head, tail, head);
    } else {
        return false;
    }
    return plain_name_bits(b) == 0xFFFF;
}

const char* plain_line_end(const char* pos, const char* end) {
    pos = find_line_control(pos, end);
    return ends_line(pos, end) ? pos : nullptr;
}

const char* read_plain_fields(const char* p, const char* end, PlainFields& out) {
    const char* const first = p;
    bool canonical = true;
    // Kept in registers through the walk, and stored once at its end.
    std::size_t count = 0;
    std::uint64_t names = 0;
    Fields::Line* const lines = out.lines.data();
    for (;;) {
        // The end of the name: most are shorter than sixteen bytes (nearly all than thirty-two)
        // and all letters, digits, '-' and '_', so that one block (or two) settles them, the
        // colon lying before `end` by three bytes or more. Any other line is walked by `token_end`; one that starts with no token
        // character (the empty line that ends the head) has a name of no byte.
        const char* q = p;
        if (end - p >= 19) [[likely]] {
            q += __builtin_ctz(~plain_name_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
            // A name of sixteen bytes or more, most of them below thirty-two: the next block.
            if (q == p + 16 && end - q >= 19) {
                q += __builtin_ctz(~plain_name_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
            }
        } else if (p >= end) {
            return nullptr;
        }
        if (*q != ':' || q == p) [[unlikely]] {
            // Past the block's letters, digits, '-' and '_': `q` lies before `end` here.
            q = token_end(q, end);
            // A name of one byte or more and at most `max_field_size` (one compare for both);
            // a line ends in CRLF before `end`, so a colon closer to it than three bytes starts
            // none that ends there.
            const std::size_t n = static_cast<std::size_t>(q - p);
            if (n - 1 >= max_field_size || end - q < 3 || *q != ':') {
                if (n != 0 || *p != '\r') return nullptr;
                // The empty line that ends the head.
                if (end - p < 2 || p[1] != '\n') return nullptr;
                out.section = canonical ? std::string_view(first, static_cast<std::size_t>(p - first)) : std::string_view();
                out.count = count;
                out.names = names;
                return p + 2;
            }
        }
        const std::size_t name_len = static_cast<std::size_t>(q - p);
        if (count == out.lines.size()) return nullptr;
        // As a map stores it: one blank after the colon, none after the value. A byte above
        // the blanks after the first settles it by one compare.
        const char* v = q + 1;
        if (v[0] == ' ' && (static_cast<unsigned char>(v[1]) > ' ' || !is_blank(v[1]))) [[likely]] {
            ++v;
        } else {
            canonical = false;
            while (v < end && is_blank(*v)) ++v;
        }
        const char* const cr = find_line_control(v, end);
        // The next line's first byte is looked at by the next turn, which takes no blank
        // (a folded line) and no byte at or past `end`.
        if (end - cr < 2 || load_pair(cr) != crlf) [[unlikely]] return nullptr;
        const char* ve = cr;
        if (static_cast<unsigned char>(ve[-1]) <= ' ' && is_blank(ve[-1]) && ve > v) [[unlikely]] {
            canonical = false;
            do --ve;
            while (ve > v && is_blank(ve[-1]));
        }
        const std::size_t value_len = static_cast<std::size_t>(ve - v);
        if (value_len > max_field_size) [[unlikely]] return nullptr;
        // The fields the quick paths look at, by the length of their names first; a name
        // whose bit none of theirs has is none of them.
        beast_http::field code = beast_http::field::unknown;
        const std::uint64_t bit = Fields::name_bit(p, name_len);
        names |= bit;
        const std::string_view name(p, name_len);
        if (bit & kLookedAt) {
            switch (name_len) {
                case 4:
                    if (is_name(name, "host")) {
                        code = beast_http::field::host;
                        ++out.hosts;
                    }
                    break;
                case 10:
                    if (is_name(name, "connection")) {
                        code = beast_http::field::connection;
                        // A value holds no control byte but tab, so `is_name` tells these.
                        const std::string_view value(v, value_len);
                        if (value_len == 10 && is_name(value, "keep-alive")) {
                            out.keep_alive = true;
                        } else if (value_len == 5 && is_name(value, "close")) {
                            out.close = true;
                        } else {
                            return nullptr;
                        }
                    }
                    break;
                case 14:
                    if (is_name(name, "content-length")) {
                        code = beast_http::field::content_length;
                        if (out.content_length || value_len == 0 || value_len > 19) return nullptr;
                        std::uint64_t n = 0;
                        for (const char* c = v; c < ve; ++c) {
                            const auto d = static_cast<unsigned>(static_cast<unsigned char>(*c) - '0');
                            if (d > 9) return nullptr;
                            n = n * 10 + d;
                        }
                        out.content_length = n;
                    }
                    break;
                // Left to Beast's parser.
                case 7:
                    if (is_name(name, "upgrade")) return nullptr;
                    break;
                case 16:
                    if (is_name(name, "proxy-connection")) return nullptr;
                    break;
                case 17:
                    if (is_name(name, "transfer-encoding")) return nullptr;
                    break;
                default: break;
            }
        }
        lines[count++] = Fields::Line{p, v, static_cast<std::uint16_t>(name_len), static_cast<std::uint16_t>(value_len), code};
        p = cr + 2;
    }
}

}  // namespace zarvex::net::http::detail
