// Fake image generation: copies of one fixed 1x1 PNG, and the PNG itself.

#include "core/hash/base64.hpp"
#include "fake_test_util.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;

// Assembles four bytes into a number, most significant first, so 00 00 00 0D reads as 13. PNG
// lengths, CRCs and dimensions use this order, and so does the checksum that ends a zlib stream.
// Callers check beforehand that pos + 4 is within the string, because indexing does no check. The
// cast keeps a byte such as 0x89 from being sign-extended over the higher bits where char is
// signed.
std::uint32_t be32(std::string_view s, std::size_t pos) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
    return v;
}

// Bitwise CRC-32 as PNG chunks use it: the register starts as all ones, takes each byte at its low
// end and is inverted at the end. Empty input gives 0.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        // 0u - (c & 1u) is all ones when the bit about to be shifted out is 1 and zero otherwise,
        // so the polynomial is mixed in only for a 1 bit.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Adler-32 over the uncompressed bytes: a is 1 plus the sum of the bytes, b the sum of the
// successive values of a. The single byte 0x61 makes both 98, giving 0x00620062; empty input gives
// 1.
std::uint32_t adler32(std::string_view bytes) {
    std::uint32_t a = 1, b = 0;
    for (unsigned char x : bytes) {
        // Reducing at each byte keeps both sums below 65521, so neither overflows and each fits
        // its 16-bit half of the result.
        a = (a + x) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Decodes the PNG as a reader would: signature, every chunk's length and CRC, the header,
// the zlib stream of the image data (stored blocks) with its checksum, one scanline per row.
TEST(FakeImage, ThePictureIsAWellFormedOneByOnePng) {
    auto decoded = core::hash::base64_decode(FAKE_PNG_BASE64);
    ASSERT_TRUE(decoded.ok());
    const std::string& png = *decoded;
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::size_t pos = 8;
    std::vector<std::string> order;
    std::string ihdr, idat;
    while (pos < png.size()) {
        // A chunk has 12 bytes besides its data: length, type and CRC, four each. This must hold
        // before the length is read, and the next check before the data and CRC are.
        ASSERT_LE(pos + 12, png.size());
        const std::uint32_t len = be32(png, pos);
        ASSERT_LE(pos + 12 + len, png.size());
        const std::string type = png.substr(pos + 4, 4);
        const std::string data = png.substr(pos + 8, len);
        // The CRC covers type and data but not the length field, hence 4 + len bytes from pos + 4.
        EXPECT_EQ(be32(png, pos + 8 + len), crc32(png.substr(pos + 4, 4 + len))) << type;
        order.push_back(type);
        if (type == "IHDR") ihdr = data;
        if (type == "IDAT") idat += data;
        pos += 12 + len;
    }
    EXPECT_EQ(pos, png.size());
    EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // A hard stop, since the bytes up to index 12 are read below.
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(be32(ihdr, 0), 1u);  // width
    EXPECT_EQ(be32(ihdr, 4), 1u);  // height
    const int depth = static_cast<unsigned char>(ihdr[8]), colour = static_cast<unsigned char>(ihdr[9]);
    EXPECT_EQ(depth, 8);
    EXPECT_EQ(colour, 6);  // RGBA
    EXPECT_EQ(ihdr.substr(10), std::string(3, '\0'));  // deflate, adaptive filtering, no interlace

    // The smallest stream has a 2-byte zlib header, one 5-byte stored-block header and a 4-byte
    // checksum.
    ASSERT_GE(idat.size(), 2u + 5u + 4u);
    const auto cmf = static_cast<unsigned char>(idat[0]), flg = static_cast<unsigned char>(idat[1]);
    EXPECT_EQ(cmf & 0x0F, 8);
    // The two header bytes, read as one big-endian number, must be a multiple of 31: 0x78 0x01 is
    // 30721, which is 31 * 991.
    EXPECT_EQ((cmf * 256 + flg) % 31, 0);
    EXPECT_EQ(flg & 0x20, 0);  // no preset dictionary
    std::string raw;
    std::size_t p = 2;
    bool final_block = false;
    while (!final_block) {
        ASSERT_LT(p, idat.size());
        const auto head = static_cast<unsigned char>(idat[p]);
        // Bit 0 marks the last block and the next two bits give its type. A stored block pads the
        // rest of this byte, so its length starts at the next one.
        final_block = head & 1;
        ASSERT_EQ((head >> 1) & 3, 0) << "only stored blocks are read here";
        // Deflate stores these lengths low byte first, unlike the big-endian fields around them.
        const std::uint32_t n = static_cast<unsigned char>(idat[p + 1]) | (static_cast<unsigned char>(idat[p + 2]) << 8);
        const std::uint32_t nn = static_cast<unsigned char>(idat[p + 3]) | (static_cast<unsigned char>(idat[p + 4]) << 8);
        // The second length is the bitwise complement of the first: 5 is paired with 0xFFFA.
        EXPECT_EQ(n ^ 0xFFFFu, nn);
        raw += idat.substr(p + 5, n);
        // Skips the head byte, both lengths and the data. A single block of five bytes moves p
        // from 2 to 12.
        p += 5 + n;
    }
    // Exactly the checksum must be left after the final block.
    ASSERT_EQ(p + 4, idat.size());
    EXPECT_EQ(be32(idat, p), adler32(raw));
    // One row: a filter byte (0 = none) and one RGBA pixel.
    ASSERT_EQ(raw.size(), 5u);
    EXPECT_EQ(raw[0], '\0');
}

// The body is compared byte for byte, so member order and spacing count too. The requested model
// and size leave no trace in it, and the clock is read once, for "created".
TEST(FakeImage, DataUrlGolden) {
    ScriptedClock clock({kCreatedNanos});
    Response r = fake_image(json({{"prompt", "a cat"}, {"model", "dall-e-3"}, {"size", "1024x1024"}}), clock.ctx());
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.body(), "{\"created\":1700000001,\"data\":[{\"url\":\"data:image/png;base64," + std::string(FAKE_PNG_BASE64) +
                            "\"}]}");
    EXPECT_EQ(clock.reads(), 1u);
}

TEST(FakeImage, CountAndFormat) {
    struct Case {
        const char* body;
        std::size_t items;
        bool base64;
    };
    // n is held to 1 through 10, and anything but a JSON integer, even 2.0 or "3", counts as 1.
    // Only the exact lower-case "b64_json" selects bare base64; other values give data URLs. A
    // prompt of one space is accepted.
    const Case cases[] = {
        {R"({"prompt":" "})", 1, false},
        {R"({"prompt":"p","n":0})", 1, false},
        {R"({"prompt":"p","n":3,"response_format":"b64_json"})", 3, true},
        {R"({"prompt":"p","n":10,"response_format":"url"})", 10, false},
        {R"({"prompt":"p","n":25,"response_format":"B64_JSON"})", 10, false},
        {R"({"prompt":"p","n":-2,"response_format":"b64_json"})", 1, true},
        {R"({"prompt":"p","n":2.0})", 1, false},
        {R"({"prompt":"p","n":"3","response_format":1})", 1, false},
    };
    for (const auto& c : cases) {
        json a = body_json(fake_image(json::parse(c.body)));
        SCOPED_TRACE(c.body);
        ASSERT_EQ(a["data"].size(), c.items);
        const json item = c.base64 ? json({{"b64_json", FAKE_PNG_BASE64}})
                                   : json({{"url", "data:image/png;base64," + std::string(FAKE_PNG_BASE64)}});
        for (const auto& i : a["data"]) EXPECT_EQ(i, item);
    }
}

// An empty prompt, one that is not a string, an absent one and a body that is no object all get
// the same 400 answer.
TEST(FakeImage, RefusesABodyWithoutAPrompt) {
    const std::string refusal =
        R"({"error":{"code":"missing_required_parameter","message":"missing 'prompt' field","param":"prompt","type":"invalid_request_error"}})";
    for (const char* body : {R"({"prompt":""})", R"({"prompt":7})", R"({"n":1})", R"("a cat")"}) {
        Response r = fake_image(json::parse(body));
        EXPECT_EQ(r.status_code(), 400u) << body;
        EXPECT_EQ(r.body(), refusal) << body;
    }
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
