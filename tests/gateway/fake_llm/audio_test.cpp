// Fake speech (a silent WAV) and the transcription and translation answers.

#include "fake_test_util.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;

// Checks the fake speech file byte by byte and the plain or JSON form of the transcription answer.
// u32_at reads the size fields of the WAV header as little-endian numbers, going from the highest
// byte down; its cast to unsigned char keeps bytes from 0x80 up from being sign-extended. words
// builds inputs of a known word count, from which the expected audio length follows.
std::uint32_t u32_at(const std::string& s, std::size_t pos) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
    return v;
}

// Puts a space before each word but the first, so words(3) is "w w w".
std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " w" : "w");
    return s;
}

TEST(FakeSpeech, OneWordGivesTheSmallestFileGolden) {
    Response r = fake_speech(json({{"model", "fake-llm"}, {"input", "hello"}, {"voice", "x"}, {"response_format", "mp3"}}));
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(header(r, "content-type"), "audio/wav");
    // The length 44 is passed because the header holds zero bytes, at which a plain C string would
    // end. "data" is a separate literal since its "da" would be read as part of the hex escape.
    // Size 0x88 is 136, the 100 sample bytes plus 36, and 0x64 is 100.
    std::string expected("RIFF\x88\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x40\x1f\x00\x00\x40\x1f\x00\x00"
                         "\x01\x00\x08\x00" "data\x64\x00\x00\x00", 44);
    expected.append(100, '\x80');
    EXPECT_EQ(r.body(), expected);
}

TEST(FakeSpeech, LengthGrowsWithTheWordsUpToOneSecond) {
    // Each word adds 100 samples, up to 8000 at 80 words; blank input still gets 100, as one word
    // does.
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"   ", 100}, {words(2), 200}, {words(79), 7900}, {words(80), 8000}, {words(81), 8000}, {words(10000), 8000},
    };
    for (const auto& [input, n] : cases) {
        Response r = fake_speech(json({{"input", input}}));
        const std::string& wav = r.body();
        // ASSERT, so that u32_at never reads past the end of a file that is too short.
        ASSERT_EQ(wav.size(), n + 44u) << input.size();
        // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the n samples.
        EXPECT_EQ(u32_at(wav, 4), n + 36);
        EXPECT_EQ(u32_at(wav, 40), n);
        EXPECT_EQ(wav.find_first_not_of('\x80', 44), std::string::npos);
    }
}

TEST(FakeSpeech, RefusesABodyWithoutATextInput) {
    const std::string refusal =
        R"({"error":{"code":"missing_required_parameter","message":"missing 'input' field","param":"input","type":"invalid_request_error"}})";
    for (const char* body : {R"({"input":""})", R"({"input":5})", R"({})", R"({"input":["a"]})", R"([])"}) {
        Response r = fake_speech(json::parse(body));
        EXPECT_EQ(r.status_code(), 400u) << body;
        EXPECT_EQ(r.body(), refusal) << body;
    }
}

TEST(FakeTranscription, PlainTextOnlyForExactlyText) {
    Response text = fake_text_response("text");
    EXPECT_EQ(text.status_code(), 200u);
    EXPECT_EQ(header(text, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(text.body(), FAKE_REPLY_TEXT);

    // Joined by hand, which holds only while the reply text needs no JSON escaping.
    const std::string json_answer = "{\"text\":\"" + std::string(FAKE_REPLY_TEXT) + "\"}";
    // The comparison is exact: "Text" and the empty string get JSON, and so do the subtitle
    // formats.
    const std::optional<std::string_view> others[] = {std::nullopt, "json", "verbose_json", "srt", "vtt", "Text", ""};
    for (const auto& format : others) {
        Response r = fake_text_response(format);
        EXPECT_EQ(r.status_code(), 200u);
        EXPECT_EQ(header(r, "content-type"), "application/json");
        EXPECT_EQ(r.body(), json_answer) << (format ? *format : "<none>");
    }
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
