#include "core/json/fast_scan.hpp"

#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zarvex::core::json::fast {
namespace {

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

// The bytes from `pos` on, sixteen and then eight at a time and then one by one.
std::size_t skip_plain_bytes_tail(std::string_view in, std::size_t pos) {
    static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const char* data = in.data();
#if defined(__SSE2__)
    while (pos + 16 <= in.size()) {
        const unsigned mask = special_mask16(data + pos);
        if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
        pos += 16;
    }
    // The last bytes in one step: the sixteen that end the text, those before `pos` shifted
    // out.
    if (pos < in.size() && in.size() >= 16) {
        const unsigned mask = special_mask16(data + in.size() - 16);
        const unsigned rest = mask >> (16 - (in.size() - pos));
        return rest != 0 ? pos + static_cast<std::size_t>(std::countr_zero(rest)) : in.size();
    }
#endif
    while (pos + 8 <= in.size()) {
        std::uint64_t w;
        std::memcpy(&w, data + pos, sizeof w);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        // A byte is flagged when it is zero after the xor (quote, backslash), below 0x20,
        // or has its high bit set.
        const std::uint64_t special = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                       ((w - kOnes * 0x20) & ~w) | w) &
                                      kHighs;
        // The lowest flag is always a byte that needs a look (a false flag sits only above
        // a true one), so the scan goes straight to it.
        if (special != 0) return pos + static_cast<std::size_t>(std::countr_zero(special)) / 8;
        pos += 8;
    }
    while (pos < in.size()) {
        const auto c = static_cast<unsigned char>(data[pos]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos;
    }
    return pos;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The byte values the wide scan compares with, 32 of each, read from memory: built from
// immediates, they cost each call ten instructions.
struct alignas(32) WideBytes {
    char twos[32];
    char spaces[32];
    char backslashes[32];
};
constexpr WideBytes kWideBytes = [] {
    WideBytes out{};
    for (int i = 0; i < 32; ++i) {
        out.twos[i] = 0x02;
        out.spaces[i] = 0x20;
        out.backslashes[i] = '\\';
    }
    return out;
}();

// The three registers of `kWideBytes`. The pointer passes through an empty asm statement, so
// that the compiler loads them in place of building them again from their known values.
struct WideConstants {
    __m256i twos, spaces, backslashes;
};
__attribute__((target("avx2"))) inline WideConstants wide_constants() {
    const WideBytes* bytes = &kWideBytes;
    asm("" : "+r"(bytes));
    return WideConstants{_mm256_load_si256(reinterpret_cast<const __m256i*>(bytes->twos)),
                         _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes->spaces)),
                         _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes->backslashes))};
}

// Sixty-four bytes at a time in two 32-byte registers, on processors that have them (the
// build assumes none, so the function is compiled for them alone and called only after a
// check at run time). The bytes `plain_bytes` keeps, as 0xFF, found the same way.
__attribute__((target("avx2"))) inline __m256i plain_bytes_wide(const char* at, const WideConstants& k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i above = _mm256_cmpgt_epi8(_mm256_xor_si256(v, k.twos), k.spaces);
    return _mm256_andnot_si256(_mm256_cmpeq_epi8(v, k.backslashes), above);
}

__attribute__((target("avx2"))) inline unsigned plain_mask32(const char* at, const WideConstants& k) {
    return static_cast<unsigned>(_mm256_movemask_epi8(plain_bytes_wide(at, k)));
}

__attribute__((target("avx2"))) std::size_t skip_plain_bytes_wide(std::string_view in, std::size_t pos) {
    const char* data = in.data();
    const WideConstants k = wide_constants();
    // Thirty-two bytes first (many names and values end there), then sixty-four at a time
    // with one test.
    if (pos + 32 <= in.size()) {
        if (const unsigned plain = plain_mask32(data + pos, k); plain != 0xFFFFFFFFu)
            return pos + static_cast<std::size_t>(std::countr_one(plain));
        pos += 32;
        while (pos + 64 <= in.size()) {
            const __m256i a = plain_bytes_wide(data + pos, k);
            const __m256i b = plain_bytes_wide(data + pos + 32, k);
            if (!_mm256_testc_si256(_mm256_and_si256(a, b), _mm256_set1_epi8(-1))) {
                const std::uint64_t plain =
                    static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(a))) |
                    static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(b))) << 32;
                return pos + static_cast<std::size_t>(std::countr_one(plain));
            }
            pos += 64;
        }
    }
    // The last bytes in one step: the sixty-four that end the text, those before `pos`
    // shifted out.
    if (pos < in.size() && in.size() >= 64) {
        const char* last = data + in.size() - 64;
        const std::uint64_t special =
            ~(static_cast<std::uint64_t>(plain_mask32(last, k)) | static_cast<std::uint64_t>(plain_mask32(last + 32, k)) << 32);
        const std::uint64_t rest = special >> (64 - (in.size() - pos));
        return rest != 0 ? pos + static_cast<std::size_t>(std::countr_zero(rest)) : in.size();
    }
    if (pos + 32 <= in.size()) {
        if (const unsigned plain = plain_mask32(data + pos, k); plain != 0xFFFFFFFFu)
            return pos + static_cast<std::size_t>(std::countr_one(plain));
        pos += 32;
    }
    return skip_plain_bytes_tail(in, pos);
}

// False until set, so a scan during the start-up of another file takes the narrow path.
const bool wide_registers = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// `skip_plain_bytes_from`, inline in both entries.
[[gnu::always_inline]] inline std::size_t skip_plain_bytes_rest(std::string_view in, std::size_t pos, bool wide) {
    (void)wide;
#if defined(__SSE2__)
    // Near the end (the last name of a document): the sixteen bytes that end the text in
    // one step, those before `pos` shifted out.
    if (pos + 16 > in.size() && in.size() >= 16) {
        const unsigned rest = special_mask16(in.data() + in.size() - 16) >> (16 - (in.size() - pos));
        return rest != 0 ? pos + static_cast<std::size_t>(std::countr_zero(rest)) : in.size();
    }
#if defined(__x86_64__) && defined(__GNUC__)
    if (wide && wide_registers) return skip_plain_bytes_wide(in, pos);
#endif
    const char* data = in.data();
    // Sixteen bytes more (many names and values end in their second sixteen), then
    // sixty-four at a time with one test, then sixteen.
    if (pos + 16 <= in.size()) {
        const unsigned mask = special_mask16(data + pos);
        if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
        pos += 16;
    }
    while (pos + 64 <= in.size()) {
        const __m128i a = plain_bytes(load16(data + pos));
        const __m128i b = plain_bytes(load16(data + pos + 16));
        const __m128i c = plain_bytes(load16(data + pos + 32));
        const __m128i d = plain_bytes(load16(data + pos + 48));
        if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d))) != 0xFFFF) {
            const std::uint64_t plain = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                                        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                                        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                                        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
            return pos + static_cast<std::size_t>(std::countr_one(plain));
        }
        pos += 64;
    }
#endif
    return skip_plain_bytes_tail(in, pos);
}

}  // namespace

std::size_t skip_plain_bytes_long(std::string_view in, std::size_t pos) { return skip_plain_bytes_rest(in, pos, true); }

std::size_t skip_plain_bytes_from(std::string_view in, std::size_t pos, bool wide) {
    return skip_plain_bytes_rest(in, pos, wide);
}

SlowStringEnd string_end_slow(std::string_view in, std::size_t pos) {
    bool escaped = false;
    while (true) {
        pos = skip_plain_bytes(in, pos);
        if (pos >= in.size()) return {kGiveUp, escaped};
        const auto c = static_cast<unsigned char>(in[pos]);
        if (c == '"') return {pos + 1, escaped};
        if (c < 0x20) return {kGiveUp, escaped};
        if (c >= 0x80) {
            std::size_t n = 0;
            if (!core::text::decode_utf8_at(in, pos, n)) return {kGiveUp, escaped};
            pos += n;
            continue;
        }
        // A backslash.
        escaped = true;
        if (pos + 1 >= in.size()) return {kGiveUp, escaped};
        const char e = in[pos + 1];
        pos += 2;
        switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': {
                const long unit = hex4(in, pos);
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return {kGiveUp, escaped};
                pos += 4;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (pos + 2 > in.size() || in[pos] != '\\' || in[pos + 1] != 'u') return {kGiveUp, escaped};
                    const long low = hex4(in, pos + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return {kGiveUp, escaped};
                    pos += 6;
                }
                break;
            }
            default: return {kGiveUp, escaped};
        }
    }
}

std::size_t fraction_end(std::string_view in, std::size_t pos, std::size_t dot) {
    // At least one digit, and no more than 40 characters in all (far below the length
    // `number_end` refuses); longer ones and exponents take `number_end`.
    const std::size_t size = in.size();
    std::size_t end = dot + 1;
    while (end < size && is_digit(in[end]) && end - pos < 40) ++end;
    if (end == dot + 1) return kGiveUp;
    if (end >= size) return end;
    const char next = in[end];
    if (!is_digit(next) && next != 'e' && next != 'E') return end;
    return number_end(in, pos);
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
