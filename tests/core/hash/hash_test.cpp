/*
 * Checks the hash and encoding helpers against fixed known answers. SHA-256, FNV-1a and SipHash
 * are each run in one shot and again in pieces, and both ways must agree. The Base64 tests send
 * bytes through encode and decode in four forms, then check the exact error for malformed text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/hash/base64.hpp"
#include "core/hash/fnv.hpp"
#include "core/hash/sha256.hpp"
#include "core/hash/siphash.hpp"

using namespace zarvex::core::hash;

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string in;
        const char* hex;
    };
    // The 56-byte input leaves no room in its 64-byte block for the padding byte and the 8-byte
    // length (56 + 1 + 8 = 65), so it forces a second block. The million bytes run through many
    // blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.in), c.hex);
        // Fed in uneven pieces, the incremental form gives the same digest.
        Sha256 h;
        // Pieces of 7 keep straddling the 64-byte blocks. The last piece may be shorter, here 1
        // byte of the million, and the empty input makes no update call at all.
        for (std::size_t i = 0; i < c.in.size(); i += 7) h.update(std::string_view(c.in).substr(i, 7));
        EXPECT_EQ(h.finish_hex(), c.hex);
    }
}

TEST(Fnv1a64, KnownVectors) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
    // The running state of FNV-1a is the hash itself, so hashing can resume from the result for a
    // prefix.
    EXPECT_EQ(fnv1a64_update(fnv1a64("foo"), "bar"), fnv1a64("foobar"));
    // Fails at build time if the function stops being usable in constant expressions.
    static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cULL);
}

namespace {

// parent (u64 LE), token count (u64 LE), each token (u32 LE): the block-hash input.
std::uint64_t block_hash(std::uint64_t parent, const std::vector<std::uint32_t>& tokens) {
    std::string bytes;
    // Writes the low n bytes of v, lowest first: put(7, 4) appends 07 00 00 00. The order is fixed
    // by the shifts, so it is the same on every host.
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(parent, 8);
    put(tokens.size(), 8);
    for (auto t : tokens) put(t, 4);
    return siphash13(bytes);
}

}  // namespace

TEST(SipHash13, TokenBlockVectorsUnderZeroKey) {
    const std::uint64_t first = block_hash(0, {1, 2, 3});
    EXPECT_EQ(first, 14690365167885939561ULL);
    // The first block's hash becomes the parent of the second, so this value also depends on
    // tokens 1, 2 and 3.
    EXPECT_EQ(block_hash(first, {4, 5, 6}), 1348076363234236580ULL);
    EXPECT_EQ(block_hash(0, {7}), 3071306066651404140ULL);
    // The typed writers produce the same byte string.
    SipHasher13 h;
    // 8 + 8 + 4 bytes: parent 0, count 1, token 7, as in the last block above.
    h.write_u64_le(0).write_u64_le(1).write_u32_le(7);
    EXPECT_EQ(h.finish(), 3071306066651404140ULL);
}

TEST(SipHash, StreamingMatchesOneShotAtEveryLength) {
    std::string msg;
    for (int i = 0; i < 64; ++i) msg.push_back(static_cast<char>(i));
    for (std::size_t len = 0; len <= msg.size(); ++len) {
        const auto data = std::string_view(msg).substr(0, len);
        SipHasher13 split(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
        // SipHash takes 8-byte words, and pieces of 3 leave words split across writes at changing
        // places. Length 0 makes no write.
        for (std::size_t i = 0; i < len; i += 3) split.write(data.substr(i, 3));
        EXPECT_EQ(split.finish(), siphash13(data, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL)) << len;
    }
}

TEST(SipHash, ReferenceTwoFourVectorsShareTheMachinery) {
    // The published SipHash-2-4 vectors: key 00..0f, message 00..(n-1).
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string msg;
    for (int i = 0; i < 16; ++i) msg.push_back(static_cast<char>(i));
    // The four lengths cover no input, a lone partial word, one full word with a 7-byte tail, and
    // exactly one word.
    EXPECT_EQ(SipHasher24(k0, k1).finish(), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(SipHasher24(k0, k1).write(std::string_view(msg).substr(0, 1)).finish(), 0x74f839c593dc67fdULL);
    EXPECT_EQ(SipHasher24(k0, k1).write(std::string_view(msg).substr(0, 15)).finish(), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(SipHasher24(k0, k1).write(std::string_view(msg).substr(0, 8)).finish(), 0x93f5f5799a932462ULL);
}

TEST(Base64, EncodesInEveryForm) {
    struct Case {
        std::string in;
        const char* standard;
        const char* standard_unpadded;
        const char* url;
        const char* url_unpadded;
    };
    // Lengths 0 to 6 meet each remainder modulo 3, which decides the padding. FB FF BF splits into
    // the 6-bit values 62, 63, 62, 63, the two digits on which the alphabets differ. The last
    // input needs an explicit length because it starts with a zero byte.
    const Case cases[] = {
        {"", "", "", "", ""},
        {"f", "Zg==", "Zg", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/", "+/+/", "-_-_", "-_-_"},
        {std::string("\0\xFF", 2), "AP8=", "AP8", "AP8=", "AP8"},
    };
    using A = Base64Alphabet;
    using P = Base64Padding;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        const std::pair<std::pair<A, P>, const char*> forms[] = {
            {{A::Standard, P::Padded}, c.standard},
            {{A::Standard, P::Unpadded}, c.standard_unpadded},
            {{A::UrlSafe, P::Padded}, c.url},
            {{A::UrlSafe, P::Unpadded}, c.url_unpadded},
        };
        for (const auto& [form, text] : forms) {
            EXPECT_EQ(base64_encode(c.in, form.first, form.second), text);
            auto back = base64_decode(text, form.first, form.second);
            ASSERT_TRUE(back.ok()) << text;
            EXPECT_EQ(*back, c.in);
        }
    }
}

TEST(Base64, RejectsMalformedInput) {
    using A = Base64Alphabet;
    using P = Base64Padding;
    struct Case {
        const char* text;
        A alphabet;
        P padding;
        const char* message;
    };
    // Unused low bits must be zero: in "Zh==" the h is 33, binary 100001, and its last four bits
    // belong to no byte, whereas g (32) would pass. Without padding, one leftover digit holds only
    // 6 bits, too few for a byte, so lengths 1 and 5 fail.
    const Case cases[] = {
        {"Zg", A::Standard, P::Padded, "invalid base64: length is not a multiple of 4"},
        {"Zg=", A::Standard, P::Padded, "invalid base64: length is not a multiple of 4"},
        {"Zg==", A::Standard, P::Unpadded, "invalid base64: invalid byte at offset 2"},
        {"Z===", A::Standard, P::Padded, "invalid base64: invalid byte at offset 1"},
        {"Z", A::Standard, P::Unpadded, "invalid base64: invalid length"},
        {"Zm9vY", A::Standard, P::Unpadded, "invalid base64: invalid length"},
        {"-_-_", A::Standard, P::Padded, "invalid base64: invalid byte at offset 0"},
        {"+/+/", A::UrlSafe, P::Padded, "invalid base64: invalid byte at offset 0"},
        {"Zm 9", A::Standard, P::Padded, "invalid base64: invalid byte at offset 2"},
        {"Zh==", A::Standard, P::Padded, "invalid base64: trailing bits set at offset 1"},
        {"Zm9=", A::Standard, P::Padded, "invalid base64: trailing bits set at offset 2"},
        {"=Zg=", A::Standard, P::Padded, "invalid base64: invalid byte at offset 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = base64_decode(c.text, c.alphabet, c.padding);
        // Must stop here on success, since the next line reads the error.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
    }
}
