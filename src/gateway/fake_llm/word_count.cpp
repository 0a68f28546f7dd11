// Word counts: of a text, and of a chat-style prompt.

#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "gateway/fake_llm/fake_llm.hpp"

namespace zarvex::gateway::fake_llm {

namespace {

// Words without the minimum of one.
std::uint64_t raw_word_count(std::string_view text) {
    // Counts the switches from whitespace to non-whitespace, so leading, trailing and repeated
    // spaces add nothing: "  a  b " gives 2.
    std::uint64_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 1;
        bool space = false;
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            space = core::text::is_unicode_whitespace(b);
        } else if (auto cp = core::text::decode_utf8_at(text, pos, len)) {
            // When decoding yields nothing, space stays false, so malformed input counts as part
            // of a word instead of splitting one.
            space = core::text::is_unicode_whitespace(*cp);
        }
        if (space) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
        pos += len;
    }
    return words;
}

}  // namespace

std::uint64_t count_words(std::string_view text) {
    const std::uint64_t n = raw_word_count(text);
    // Empty or blank text reports 1; the raw count stays 0 so that sums over several texts are not
    // inflated.
    return n == 0 ? 1 : n;
}

std::uint64_t count_prompt_words(const Value& body) {
    if (!body.is_object()) return 1;
    auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return 1;
    // Sums raw counts, because count_words would add 1 for each empty content. The minimum is
    // applied once, to the total: "hi there" and "" give 2, not 3.
    std::uint64_t sum = 0;
    for (const auto& message : *messages) {
        if (!message.is_object()) continue;
        auto content = message.find("content");
        if (content == message.end()) continue;
        if (content->is_string()) {
            sum += raw_word_count(content->get_ref<const std::string&>());
        } else if (content->is_array()) {
            for (const auto& part : *content) {
                if (!part.is_object()) continue;
                auto text = part.find("text");
                // Parts are counted one by one, so words do not join across them: "foo" and "bar"
                // give 2.
                if (text != part.end() && text->is_string()) sum += raw_word_count(text->get_ref<const std::string&>());
            }
        }
    }
    return sum == 0 ? 1 : sum;
}

}  // namespace zarvex::gateway::fake_llm
