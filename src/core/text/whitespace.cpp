/*
 * Trims and splits text on Unicode white space without copying: the results are views into the
 * caller's text, which must outlive them. The forward walks ask space_at at each position, while
 * trim_end first finds where the last character starts and then asks the same question there.
 */
#include "core/text/whitespace.hpp"

#include <cstddef>

#include "core/text/utf8.hpp"

namespace zarvex::core::text {

bool is_unicode_whitespace(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

namespace {

// Length of the white-space character starting at `pos`, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    // A byte from 0x80 up is not a character by itself and has to be decoded: U+0085 is stored as
    // C2 85.
    if (b < 0x80) return is_unicode_whitespace(b) ? 1 : 0;
    std::size_t len = 0;
    auto cp = decode_utf8_at(text, pos, len);
    return cp && is_unicode_whitespace(*cp) ? len : 0;
}

// Start of the character that ends at `end` (exclusive), stepping back over continuations.
std::size_t char_start_before(std::string_view text, std::size_t end) {
    // `end` must be above 0. The search covers at most four bytes, the longest UTF-8 sequence.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t n = space_at(text, pos);
        if (n == 0) break;
        pos += n;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = char_start_before(text, end);
        // The space must fill the whole range. In 20 85 the stray 85 leads back to the blank,
        // whose length 1 is not 2, so trimming stops and both bytes stay.
        if (space_at(text, start) != end - start) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    std::size_t word = std::string_view::npos;
    while (pos < text.size()) {
        std::size_t n = space_at(text, pos);
        if (n > 0) {
            if (word != std::string_view::npos) out.push_back(text.substr(word, pos - word));
            word = std::string_view::npos;
            pos += n;
        } else {
            if (word == std::string_view::npos) word = pos;
            // One byte is enough: inside a longer character the next position is a continuation
            // byte, which does not decode and so stays in the word.
            ++pos;
        }
    }
    // A word that runs to the end has no white space after it to close it.
    if (word != std::string_view::npos) out.push_back(text.substr(word));
    return out;
}

}  // namespace zarvex::core::text
