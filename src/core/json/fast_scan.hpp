#pragma once
// Tight scanners for well-formed JSON text, shared by the pull reader and the outline.
//
// Each one either steps over text that the pull reader would accept, exactly as far as the
// pull reader would, or gives up (`kGiveUp`) on anything it does not handle quickly: text
// that is not well formed, numbers with an exponent or of more than 300 characters, nesting
// past the budget or past 64 containers open at once. The caller then reads the same text
// with the pull reader, which gives the exact answer and error text. Giving up is always
// safe; accepting what the pull reader refuses is not, and the tests hold the two to the same
// verdicts.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvex::core::json::fast {

inline constexpr std::size_t kGiveUp = std::string_view::npos;

#if defined(__SSE2__)
// The bytes of `v` that a string scan steps over, as 0xFF: all but a quote, a backslash, a
// control byte or a non-ASCII byte. Flipping bit 1 keeps control bytes below 0x20 and turns
// the quote (0x22) into 0x20 and no other byte into 0x20 or less, so one signed comparison
// sorts out the quote, the control bytes and (as negatives) the non-ASCII bytes at once.
// Plain bytes, not the others, so that no step inverts the comparison.
inline __m128i plain_bytes(__m128i v) {
    const __m128i above = _mm_cmpgt_epi8(_mm_xor_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x20));
    return _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), above);
}

inline __m128i load16(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// A bit per byte of the sixteen at `at`, set for each byte a string scan must look at.
inline unsigned special_mask16(const char* at) {
    return static_cast<unsigned>(_mm_movemask_epi8(plain_bytes(load16(at)))) ^ 0xFFFFu;
}
#endif

// `skip_plain_bytes` past its first sixteen bytes, or near the end of the text.
std::size_t skip_plain_bytes_long(std::string_view in, std::size_t pos);
// The same; sixty-four bytes at a time in 32-byte registers only when `wide` and the
// processor has them (the build assumes 16-byte ones), so tests can take both ways.
std::size_t skip_plain_bytes_from(std::string_view in, std::size_t pos, bool wide);

// The index of the first byte at or after `pos` that a string scan must look at (a quote,
// a backslash, a control byte or a non-ASCII byte), or the end. Inline for the first sixteen
// bytes, which hold the end of most strings (names, short values): it is the inner loop of
// every string scan.
inline std::size_t skip_plain_bytes(std::string_view in, std::size_t pos) {
#if defined(__SSE2__)
    if (pos + 16 <= in.size()) {
        const unsigned mask = special_mask16(in.data() + pos);
        if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
        pos += 16;
    }
#endif
    return skip_plain_bytes_long(in, pos);
}

// Most bytes at a token boundary are no whitespace, which the first comparison settles.
inline bool is_ws(char c) {
    return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

inline std::size_t skip_ws(std::string_view in, std::size_t pos) {
    while (pos < in.size() && is_ws(in[pos])) ++pos;
    return pos;
}

// Whether the next byte from `pos` on, after any whitespace, is `c`; `pos` is left at it.
// Compact text has no whitespace between tokens, which the first comparison settles.
inline bool at_byte(std::string_view in, std::size_t& pos, char c) {
    if (pos < in.size() && in[pos] == c) return true;
    pos = skip_ws(in, pos);
    return pos < in.size() && in[pos] == c;
}

// Where a string's slow scan ended, and whether the string held an escape. Returned in
// registers, so the inline scan keeps its escape flag out of memory.
struct SlowStringEnd {
    std::size_t end;
    bool escaped;
};

// The rest of a string from `pos` on, past an escape or a non-ASCII byte: the index after the
// closing quote, or kGiveUp.
SlowStringEnd string_end_slow(std::string_view in, std::size_t pos);

// At an opening quote at `pos` (within the text): the index after the closing quote.
// `escaped` is set when the string holds an escape (its decoded text then differs from its
// bytes). Inline for the usual string of plain bytes.
inline std::size_t string_end_at(std::string_view in, std::size_t pos, bool& escaped) {
    ++pos;
#if defined(__SSE2__)
    // The first sixteen bytes of `skip_plain_bytes`, where a byte found lies within the text.
    if (pos + 16 <= in.size()) {
        if (const unsigned mask = special_mask16(in.data() + pos); mask != 0) {
            pos += static_cast<std::size_t>(std::countr_zero(mask));
            if (in[pos] == '"') return pos + 1;
            goto look_closer;
        }
        pos += 16;
    }
#endif
    pos = skip_plain_bytes_long(in, pos);
    if (pos < in.size() && in[pos] == '"') return pos + 1;
#if defined(__SSE2__)
look_closer:
#endif
    const SlowStringEnd slow = string_end_slow(in, pos);
    if (slow.escaped) escaped = true;
    return slow.end;
}

// `string_end_at`, or kGiveUp for `pos` kGiveUp.
inline std::size_t string_end(std::string_view in, std::size_t pos, bool& escaped) {
    if (pos == kGiveUp) return kGiveUp;
    return string_end_at(in, pos, escaped);
}

// A number or a literal starting at `pos`: the index after it.
std::size_t number_or_literal_end(std::string_view in, std::size_t pos);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The four bytes of "null" read as one word.
inline constexpr std::uint32_t kNullWord = std::endian::native == std::endian::little ? 0x6C6C756Eu : 0x6E756C6Cu;

// A number from `pos` on whose integer part (no sign, at most 20 digits) ends at the point at
// `dot`: the index after its fraction, or kGiveUp. Out of line, so that the walks keep their
// registers for the usual counts.
std::size_t fraction_end(std::string_view in, std::size_t pos, std::size_t dot);

// A value that is no container, starting at `pos`: the index after it. Strings, null and
// the usual counts (digits without a leading zero, a fraction or an exponent) without a call;
// with `kFractions`, numbers with a short fraction (a temperature) with a short one. The
// walks over answers, which hold counts, leave it off: the test costs them registers.
template <bool kFractions = false>
inline std::size_t scalar_end(std::string_view in, std::size_t pos) {
    const char c = in[pos];
    if (c == '"') {
        bool escaped = false;
        return string_end_at(in, pos, escaped);
    }
    if (is_digit(c)) {
        std::size_t end = pos + 1;
        if (c != '0') {
            while (end < in.size() && is_digit(in[end]) && end - pos < 20) ++end;
        }
        if (end >= in.size()) return end;
        const char next = in[end];
        if (!is_digit(next) && next != '.' && next != 'e' && next != 'E') return end;
        if constexpr (kFractions) {
            if (next == '.') return fraction_end(in, pos, end);
        }
    } else if (c == 'n') {
        // A null (an answer's refusal, log probabilities, finish reason) without a call.
        std::uint32_t word;
        if (in.size() - pos < 4) return kGiveUp;
        std::memcpy(&word, in.data() + pos, 4);
        return word == kNullWord ? pos + 4 : kGiveUp;
    }
    return number_or_literal_end(in, pos);
}

// The byte that closes the innermost open container: '}' when the lowest bit of `objects` is
// set, else ']' (the two differ only in bit 5).
inline char closer(std::uint64_t objects) { return static_cast<char>(']' | (objects & 1) << 5); }

// After a member's name, at `pos` (within the text): where its value starts, past the colon
// and any whitespace, or kGiveUp. Compact text has the colon and the value right after the
// name, which the first test settles.
inline std::size_t value_after_colon(std::string_view in, std::size_t pos) {
    const std::size_t size = in.size();
    if (in[pos] == ':' && pos + 1 < size && static_cast<unsigned char>(in[pos + 1]) > ' ') return pos + 1;
    if (in[pos] != ':') {
        pos = skip_ws(in, pos);
        if (pos >= size || in[pos] != ':') return kGiveUp;
    }
    pos = skip_ws(in, pos + 1);
    return pos < size ? pos : kGiveUp;
}

// The containers open at once that `walk_value` tracks; deeper text gives up.
inline constexpr std::size_t kWalkDepth = 64;

// What `walk_value` tells a caller that only steps over the text.
struct SkipVisit {
    static constexpr bool kFractions = false;  // see `scalar_end`
    void open(bool /*object*/, std::size_t /*level*/) {}
    void close(bool /*object*/, std::size_t /*level*/) {}
    bool name(std::string_view /*name*/, bool /*escaped*/, std::size_t /*value_at*/, std::size_t /*level*/) {
        return true;
    }
};

// One value starting at `pos` (no whitespace before it) with at most `max_open` containers
// (and at most kWalkDepth) open at once: the index after it. The containers are walked in one
// loop, a bit per open container (set for an object, innermost lowest) telling what closes it
// and whether a name comes next. `visit` hears of each container opened and closed, at its
// level (1 for the outermost), and of each member's name with where its value starts; its
// `name` gives false to give up. `Visit::kFractions` picks the scan of numbers (`scalar_end`).
template <class Visit>
std::size_t walk_value(std::string_view in, std::size_t pos, std::size_t max_open, Visit& visit) {
    if (max_open > kWalkDepth) max_open = kWalkDepth;
    const std::size_t size = in.size();
    std::uint64_t objects = 0;
    std::size_t open = 0;
    while (true) {
        // At a value's first byte, `pos` within the text.
        if (const char c = in[pos]; c == '{' || c == '[') {
            if (open == max_open) return kGiveUp;
            const bool object = c == '{';
            objects = objects << 1 | (object ? 1u : 0u);
            visit.open(object, ++open);
            // Compact text: the first item or the closing byte right after the opening one.
            if (++pos >= size || static_cast<unsigned char>(in[pos]) <= ' ') {
                pos = skip_ws(in, pos);
                if (pos >= size) return kGiveUp;
            }
            if (in[pos] != closer(objects)) {
                if (object) goto name;
                continue;
            }
            ++pos;
            visit.close(object, open--);
            objects >>= 1;
        } else {
            pos = scalar_end<Visit::kFractions>(in, pos);
        }
        // After a value: the next item of its container, or the container's end. kGiveUp,
        // past the end of any text, fails the first test.
        while (true) {
            if (open == 0) return pos;
            if (pos >= size) return kGiveUp;
            const char c = in[pos];
            if (c == ',') {
                // Compact text: the next item right after the comma, a name's quote in an object.
                if (++pos < size) {
                    if ((objects & 1) != 0) {
                        if (in[pos] == '"') goto name_quote;
                    } else if (static_cast<unsigned char>(in[pos]) > ' ') {
                        goto value;
                    }
                }
                pos = skip_ws(in, pos);
                if (pos >= size) return kGiveUp;
                if (objects & 1) goto name;
                goto value;
            }
            if (c == closer(objects)) {
                ++pos;
                visit.close((objects & 1) != 0, open--);
                objects >>= 1;
                continue;
            }
            if (!is_ws(c)) return kGiveUp;
            pos = skip_ws(in, pos + 1);
        }
    name:
        // At a member's first byte, `pos` within the text.
        if (in[pos] != '"') return kGiveUp;
    name_quote:
        {
            const std::size_t name_at = pos;
            bool escaped = false;
            pos = string_end_at(in, pos, escaped);
            const std::size_t name_end = pos;
            // Compact text: the colon right after the name, the value right after the colon,
            // settled by one bound (`size` is at least 1; kGiveUp, where the name gave up, is
            // past it).
            if (pos < size - 1 && in[pos] == ':' && static_cast<unsigned char>(in[pos + 1]) > ' ') {
                ++pos;
            } else {
                if (pos >= size) return kGiveUp;
                pos = value_after_colon(in, pos);
                if (pos == kGiveUp) return kGiveUp;
            }
            const std::string_view name(in.data() + name_at + 1, name_end - name_at - 2);
            if (!visit.name(name, escaped, pos, open)) return kGiveUp;
        }
    value:;
    }
}

// A container whose opening byte is at `pos`, with at most `depth_left` levels of containers
// in all: the index after it.
std::size_t container_end(std::string_view in, std::size_t pos, std::size_t depth_left);

// One value starting at `pos` (no whitespace before it) with at most `depth_left` levels
// of containers: the index after it. Inline for the usual scalar.
inline std::size_t value_end(std::string_view in, std::size_t pos, std::size_t depth_left) {
    // Also kGiveUp, which is past the end of any text.
    if (pos >= in.size()) return kGiveUp;
    if (in[pos] != '{' && in[pos] != '[') return scalar_end(in, pos);
    return container_end(in, pos, depth_left);
}

// The members of the object whose opening brace is at `pos`, for readers that take a few
// members and step over the rest. Names with an escape give up (their decoded text would
// be needed). `on_member(name, at)` steps over the value that starts at `at` and gives the
// index after it, or kGiveUp. The index after the closing brace.
template <class OnMember>
std::size_t object_members(std::string_view in, std::size_t pos, OnMember&& on_member) {
    const std::size_t size = in.size();
    // Compact text: the first name's quote right after the brace.
    if (++pos >= size || in[pos] != '"') {
        pos = skip_ws(in, pos);
        if (pos < size && in[pos] == '}') return pos + 1;
    }
    while (true) {
        if (pos >= size || in[pos] != '"') return kGiveUp;
        bool escaped = false;
        const std::size_t name_end = string_end_at(in, pos, escaped);
        // Also where the name gave up: kGiveUp is past the end.
        if (name_end >= size || escaped) return kGiveUp;
        const std::string_view name = std::string_view(in.data() + pos + 1, name_end - pos - 2);
        pos = name_end;
        pos = value_after_colon(in, pos);
        if (pos == kGiveUp) return kGiveUp;
        pos = on_member(name, pos);
        if (pos >= size) return kGiveUp;
        if (in[pos] == ',') {
            // Compact text: the next name's quote right after the comma.
            if (++pos < size && in[pos] == '"') continue;
            pos = skip_ws(in, pos);
            continue;
        }
        if (in[pos] == '}') return pos + 1;
        pos = skip_ws(in, pos);
        if (pos < size && in[pos] == ',') {
            pos = skip_ws(in, pos + 1);
            continue;
        }
        return pos < size && in[pos] == '}' ? pos + 1 : kGiveUp;
    }
}

}  // namespace zarvex::core::json::fast
