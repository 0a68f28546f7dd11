/*
 * Converts between bytes and base64 text. Encoding takes three bytes at a time and then a tail of
 * one or two; decoding feeds six bits per character into an accumulator and takes a byte out
 * whenever eight are there. Decoding looks characters up in reverse tables computed at compile
 * time from the same alphabets that encoding uses.
 */
#include "core/hash/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zarvex::core::hash {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_reverse(const char* alphabet) {
    std::array<std::int8_t, 256> table{};
    // -1 marks a byte outside the alphabet. `=` is one of them, so padding in the middle of a text
    // is rejected by the ordinary lookup.
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kStandardReverse = make_reverse(kStandard);
constexpr auto kUrlSafeReverse = make_reverse(kUrlSafe);

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const char* table = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out.push_back(table[(n >> 18) & 63]);
        out.push_back(table[(n >> 12) & 63]);
        out.push_back(table[(n >> 6) & 63]);
        out.push_back(table[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // The missing low bits are zero: the single byte 0x4D gives the indices 19 and 16, so "TQ" and
    // then "==".
    if (rest > 0) {
        std::uint32_t n = byte(i) << 16;
        if (rest == 2) n |= byte(i + 1) << 8;
        out.push_back(table[(n >> 18) & 63]);
        out.push_back(table[(n >> 12) & 63]);
        if (rest == 2) out.push_back(table[(n >> 6) & 63]);
        if (padding == Base64Padding::Padded) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    const auto& reverse = alphabet == Base64Alphabet::Standard ? kStandardReverse : kUrlSafeReverse;
    std::size_t body = text.size();
    if (padding == Base64Padding::Padded) {
        if (text.size() % 4 != 0) return CoreError::config("invalid base64: length is not a multiple of 4");
        // At most two `=` are taken off; a third stays in the body and fails the lookup.
        if (body > 0 && text[body - 1] == '=') --body;
        if (body > 0 && text[body - 1] == '=') --body;
    }
    // One character left over carries six bits, too few for a byte.
    if (body % 4 == 1) return CoreError::config("invalid base64: invalid length");

    std::string out;
    out.reserve(body / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int v = reverse[c];
        if (v < 0) return CoreError::config(fmt::format("invalid base64: invalid byte at offset {}", i));
        // Old bits are never cleared; they shift out at the top, and only the low `bits` bits
        // still count.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Two or four bits can remain. "TQ==" leaves 0000 and passes; "TR==" leaves 0001 and is
    // refused, though both would give the same byte.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return CoreError::config(fmt::format("invalid base64: trailing bits set at offset {}", body - 1));
    return out;
}

}  // namespace zarvex::core::hash
