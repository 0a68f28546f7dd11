// Word counts of texts and of chat-style prompts.

#include "fake_test_util.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;

TEST(FakeWordCount, ReplyTextIsTheNineteenWordsJoined) {
    std::string joined_words;
    for (auto w : FAKE_REPLY_WORDS) joined_words += (joined_words.empty() ? "" : " ") + std::string(w);
    EXPECT_EQ(joined_words, FAKE_REPLY_TEXT);
    EXPECT_EQ(FAKE_REPLY_TEXT.size(), 123u);
    EXPECT_EQ(count_words(FAKE_REPLY_TEXT), 19u);
}

TEST(FakeWordCount, CountWordsSplitsAtUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        std::uint64_t words;
    };
    const Case cases[] = {
        {"", 1},
        {"   ", 1},
        {" a  b ", 2},
        {"a\xC2\xA0" "b", 2},              // U+00A0
        {"a\x1F" "b", 1},                  // a control character that is not white space
        {"a\xE3\x80\x80" "b", 2},          // U+3000
        {"a\xE2\x80\x8A" "b\xE2\x80\x8B" "c", 2},  // U+200A splits, U+200B (zero-width space) does not
        {"a\xC2\x85" "b\xE1\x9A\x80" "c\xE2\x80\xA8" "d\xE2\x80\xAF" "e", 5},  // U+0085 U+1680 U+2028 U+202F
        {"\t\n\v\f\r", 1},
        {"one\ttwo\nthree\rfour", 4},
        {"\xFF\xFE", 1},                   // bytes that are not UTF-8 are a word, not a separator
    };
    for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << json(c.text).dump();
}

TEST(FakeWordCount, CountPromptWordsReadsStringContentsAndTextParts) {
    struct Case {
        const char* body;
        std::uint64_t words;
    };
    const Case cases[] = {
        {R"({})", 1},
        {R"([1,2])", 1},
        {R"({"messages":"hello there"})", 1},
        {R"({"messages":[{"role":"user","content":"one two three"}]})", 3},
        {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"two words"}]}]})", 2},
        {R"({"messages":[{"role":"user","content":5}]})", 1},
        {R"({"messages":[{"role":"user","content":""}]})", 1},
        {R"({"system":"four words right here","messages":[{"role":"tool","content":"a b"},{"role":"assistant","content":"c"},"d e f",{"content":[{"text":5},"g h"]}]})", 3},
        {R"({"messages":[{"role":"user","name":"x y z","content":"a"}]})", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(count_prompt_words(json::parse(c.body)), c.words) << c.body;
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
