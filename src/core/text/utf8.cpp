/*
 * Decodes, checks, repairs, encodes and cuts UTF-8. decode_utf8_at holds the rules for a single
 * sequence, and the validating, strict and lossy walks all advance by the length it reports, on
 * failure too. append_utf8 is the reverse step, and also supplies the replacement character for
 * the lossy walk. The boundary and counting helpers decode nothing: they look only at the top two
 * bits of a byte, so their answers hold only for valid text.
 */
#include "core/text/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvex::core::text {

namespace {

// Sequence length announced by a lead byte, 0 for bytes that cannot start one.
// C0, C1 and F5..FF never appear in UTF-8.
int sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Allowed range of the second byte, which excludes overlongs, surrogates and > U+10FFFF.
void second_byte_range(unsigned char lead, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    switch (lead) {
        // E0 80..9F would spell values below U+0800, ED A0..BF surrogates, F0 80..8F values below
        // U+10000, and F4 90..BF values above U+10FFFF.
        case 0xE0: lo = 0xA0; break;
        case 0xED: hi = 0x9F; break;
        case 0xF0: lo = 0x90; break;
        case 0xF4: hi = 0x8F; break;
        default: break;
    }
}

}  // namespace

// `pos` must be below bytes.size(), since the lead byte is read without a check.
std::optional<char32_t> decode_utf8_at(std::string_view bytes, std::size_t pos, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(bytes[pos]);
    const int need = sequence_length(b0);
    if (need == 1) {
        len = 1;
        return b0;
    }
    if (need == 0) {
        len = 1;
        return std::nullopt;
    }
    // Keeps the payload bits of the lead byte; each continuation then adds six. For E2 82 AC: 0x2,
    // then 0x82, then 0x20AC.
    char32_t cp = b0 & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
    unsigned char lo, hi;
    second_byte_range(b0, lo, hi);
    std::size_t i = 1;
    for (; i < static_cast<std::size_t>(need); ++i) {
        if (pos + i >= bytes.size()) break;
        const auto b = static_cast<unsigned char>(bytes[pos + i]);
        if (b < lo || b > hi) break;
        cp = (cp << 6) | (b & 0x3F);
        // Only the second byte has a narrowed range; later ones may be any continuation byte.
        lo = 0x80;
        hi = 0xBF;
    }
    // Counts the bytes accepted so far, the lead included, and leaves out the one that broke the
    // sequence, so that byte is decoded afresh. E2 82 41 gives length 2, and the "A" survives.
    len = i;
    if (i == static_cast<std::size_t>(need)) return cp;
    return std::nullopt;
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Fast path over ASCII: sixteen bytes at a time, then eight.
#if defined(__SSE2__)
        while (pos + 16 <= bytes.size()) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + pos));
            // The mask collects the top bit of each byte, so nonzero means that a non-ASCII byte
            // is somewhere in the block. The narrower steps below then find it.
            if (_mm_movemask_epi8(v) != 0) break;
            pos += 16;
        }
#endif
        while (pos + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            pos += 8;
        }
        if (pos >= bytes.size()) break;
        // Steps over single ASCII bytes that stand before a non-ASCII one in a block, or in a tail
        // shorter than eight.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t len = 0;
        if (!decode_utf8_at(bytes, pos, len)) {
            // E2 82 at the very end has length 2 of 3 and loses its error_len, while a final FF
            // announces no sequence and keeps length 1.
            Utf8Error err{pos, len};
            // A valid but incomplete prefix that runs into the end is "truncated".
            if (pos + len == bytes.size() && sequence_length(static_cast<unsigned char>(bytes[pos])) > 1 &&
                len < static_cast<std::size_t>(sequence_length(static_cast<unsigned char>(bytes[pos]))))
                err.error_len.reset();
            return err;
        }
        pos += len;
    }
    return std::nullopt;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t len = 0;
        auto cp = decode_utf8_at(bytes, pos, len);
        if (!cp) return std::nullopt;
        out.push_back(*cp);
        pos += len;
    }
    return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of U+FFFD, so the output can
    // outgrow the input.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t len = 0;
        if (decode_utf8_at(bytes, pos, len)) out.append(bytes.substr(pos, len));
        else append_utf8(out, kReplacementChar);
        // `len` is at least 1 even on failure, so the loop always moves on.
        pos += len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Done before the size is chosen, so a replaced value takes the three-byte branch.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) append_utf8(out, cp);
    return out;
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
    // The end counts as a boundary and has to be settled before text[pos] is read.
    if (pos == 0 || pos == text.size()) return true;
    if (pos > text.size()) return false;
    return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (max_bytes >= text.size()) return text;
    // Steps back while the cut would fall inside a character: "a€" is 61 E2 82 AC, so a limit of 3
    // goes to 2, then 1, and leaves "a".
    std::size_t end = max_bytes;
    while (end > 0 && !is_char_boundary(text, end)) --end;
    return text.substr(0, end);
}

std::string quoted_excerpt(std::string_view text, std::size_t max_bytes) {
    // The limit covers the quoted part only; a shortened result can be three bytes longer.
    if (text.size() <= max_bytes) return std::string(text);
    std::string out(cut_at_char_boundary(text, max_bytes));
    out += "...";
    return out;
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace zarvex::core::text
