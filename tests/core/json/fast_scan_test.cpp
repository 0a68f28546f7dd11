#include "core/json/fast_scan.hpp"

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/pull_reader.hpp"
#include "support/text_damage.hpp"

namespace zarvex::core::json::fast {
namespace {

// The first byte a string scan must look at, one byte at a time.
std::size_t plain_bytes_end(std::string_view in, std::size_t pos) {
    for (; pos < in.size(); ++pos) {
        const auto c = static_cast<unsigned char>(in[pos]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    }
    return pos;
}

// Each byte value, alone in a run of plain text, at every place and every start of the scan
// (so through the 16-byte, 64-byte, 8-byte and byte-by-byte steps alike): the scan stops where
// the byte-by-byte one does.
TEST(SkipPlainBytes, StopsWhereTheByteByByteScanStops) {
    for (int byte = 0; byte < 256; ++byte) {
        for (const std::size_t length : {1u, 9u, 17u, 40u, 64u, 65u, 100u, 127u, 150u, 230u}) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a');
                if (at < length) text[at] = static_cast<char>(byte);
                for (std::size_t from = 0; from <= length; from += from < 20 ? 1 : 7) {
                    ASSERT_EQ(skip_plain_bytes(text, from), plain_bytes_end(text, from))
                        << "byte " << byte << " at " << at << " of " << length << " from " << from;
                    for (const bool wide : {false, true}) {
                        ASSERT_EQ(skip_plain_bytes_from(text, from, wide), plain_bytes_end(text, from))
                            << "byte " << byte << " at " << at << " of " << length << " from " << from
                            << (wide ? " in wide registers" : "");
                    }
                }
            }
        }
    }
}

// Several bytes to look at in one run of 64: the first of them counts.
TEST(SkipPlainBytes, TakesTheFirstOfSeveralStops) {
    // `before` plain bytes, `stops`, then plain bytes up to 100.
    const auto run = [](std::size_t before, std::string_view stops) {
        std::string text(100, 'y');
        text.replace(before, stops.size(), stops);
        return text;
    };
    const std::string cases[] = {
        run(20, "\\\""), run(30, "\xc3\xa9\""), run(47, "\x1fxxxxxxxxxx\""), run(79, "\"\\"),
        run(16, "!#[]{}~\x7fzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\""),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        for (std::size_t from = 0; from < text.size(); ++from) {
            ASSERT_EQ(skip_plain_bytes(text, from), plain_bytes_end(text, from)) << "from " << from;
            for (const bool wide : {false, true})
                ASSERT_EQ(skip_plain_bytes_from(text, from, wide), plain_bytes_end(text, from)) << "from " << from;
        }
    }
}

// Strings with and without escapes, their closing quote and escapes at every place around the
// 16- and 64-byte steps, alone, with text after them and after other text: the end and the
// escape flag are those of a byte-by-byte scan, and bad strings give up.
TEST(StringEnd, EndsWhereTheByteByByteScanEndsAndTellsEscapes) {
    // The index after the closing quote of the string opening at 0, or kGiveUp; sets
    // `escaped` at a backslash. Only for the ASCII bytes and escapes of the table.
    const auto reference = [](std::string_view in, bool& escaped) {
        for (std::size_t pos = 1; pos < in.size(); ++pos) {
            const auto c = static_cast<unsigned char>(in[pos]);
            if (c == '"') return pos + 1;
            if (c < 0x20) return kGiveUp;
            if (c == '\\') {
                escaped = true;
                if (pos + 1 >= in.size()) return kGiveUp;
                const char e = in[pos + 1];
                if (e == 'u') {
                    // The table's code units all start with "00": never a surrogate.
                    if (pos + 6 > in.size()) return kGiveUp;
                    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
                        if (std::isxdigit(static_cast<unsigned char>(in[i])) == 0) return kGiveUp;
                    }
                    pos += 5;
                } else if (e == 'n' || e == 'b' || e == '"' || e == '\\') {
                    ++pos;
                } else {
                    return kGiveUp;
                }
            }
        }
        return kGiveUp;
    };
    const std::string probes[] = {"", "\\n", "\\\"", "\\\\", "\\u00e9", "\\x", "\\u00", "\x01", "\\"};
    for (const std::string& probe : probes) {
        for (std::size_t before = 0; before <= 140; ++before) {
            for (std::size_t after = 0; after <= 70; after += after < 3 ? 1 : 67) {
                const std::string text = "\"" + std::string(before, 'a') + probe + std::string(before % 5, 'b') + "\"" +
                                         std::string(after, 'c');
                for (const std::string& in : {text, text.substr(0, text.size() - after - 1)}) {
                    bool want_escaped = false;
                    const std::size_t want = reference(in, want_escaped);
                    // Also after other text, so that short strings end near the end of a text
                    // of sixteen bytes or more.
                    for (const std::size_t lead : {0u, 1u, 14u, 15u, 16u, 40u}) {
                        const std::string led = std::string(lead, 'p') + in;
                        bool escaped = false;
                        ASSERT_EQ(string_end_at(led, lead, escaped), want == kGiveUp ? kGiveUp : want + lead) << led;
                        if (want != kGiveUp) {
                            ASSERT_EQ(escaped, want_escaped) << led;
                        }
                    }
                }
            }
        }
    }
}

// Numbers of every shape around the inline scan's limits, whole and cut short, with what may
// follow them: the inline scan ends where the full number scan ends, or gives up with it.
TEST(ScalarEnd, EndsNumbersWhereTheFullScanEnds) {
    const std::string integers[] = {
        "0", "00", "01", "1", "12", "-1", "-0", std::string(19, '7'), std::string(20, '7'), std::string(21, '7'),
        std::string(301, '1'),
    };
    const std::string fractions[] = {
        "", ".", ".5", ".25", ".0", "." + std::string(18, '3'), "." + std::string(19, '3'), "." + std::string(20, '3'),
        "." + std::string(39, '3'), "." + std::string(300, '3'), "..5",
    };
    const std::string after[] = {"", ",", "}", "]", " ", "e3", "E-2", "5", ".", ".5", "x", "\"", "-"};
    for (const std::string& integer : integers) {
        for (const std::string& fraction : fractions) {
            for (const std::string& rest : after) {
                const std::string text = integer + fraction + rest;
                for (std::size_t cut = 1; cut <= text.size(); ++cut) {
                    const std::string_view in = std::string_view(text).substr(0, cut);
                    ASSERT_EQ(scalar_end<true>(in, 0), number_or_literal_end(in, 0)) << in;
                    ASSERT_EQ(scalar_end<false>(in, 0), number_or_literal_end(in, 0)) << in;
                }
            }
        }
    }
    // The usual shapes end inline at the right byte.
    EXPECT_EQ(scalar_end<true>("0.2,", 0), 3u);
    EXPECT_EQ(scalar_end<true>("12.75}", 0), 5u);
    EXPECT_EQ(scalar_end<true>("1.", 0), kGiveUp);
}

// Literals whole, cut short, misspelt and run on, with what may follow them: the inline scan
// ends them where the full scan does, or gives up with it.
TEST(ScalarEnd, EndsLiteralsWhereTheFullScanEnds) {
    const std::string words[] = {"null", "nul", "nulll", "nUll", "mull", "nulL", "true", "tru", "false", "fals", "n"};
    const std::string after[] = {"", ",", "}", "]", " ", "x", "l", "\"", "0"};
    for (const std::string& word : words) {
        for (const std::string& rest : after) {
            const std::string text = word + rest;
            for (std::size_t cut = 1; cut <= text.size(); ++cut) {
                const std::string_view in = std::string_view(text).substr(0, cut);
                ASSERT_EQ(scalar_end<true>(in, 0), number_or_literal_end(in, 0)) << in;
                ASSERT_EQ(scalar_end<false>(in, 0), number_or_literal_end(in, 0)) << in;
            }
        }
    }
    EXPECT_EQ(scalar_end("null,", 0), 4u);
}

// Containers with whitespace or none around their colons and commas, and random damage to
// them (colons lost, doubled or moved, names cut, literals misspelt): the skip ends where the
// reader's skip ends and gives up where the reader refuses.
TEST(ContainerEnd, EndsWhereTheReaderEnds) {
    const std::string seeds[] = {
        "{\"a\":1,\"bb\":[null,{\"c\":\"d\"}],\"e\":{}}",
        "{\"a\" : 1 , \"bb\":\t[ null ,{ \"c\" :\"d\"} ] ,\"e\":\n{ } }",
        "[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"Hi there, a reply of some length.\","
        "\"refusal\":null},\"logprobs\":null,\"finish_reason\":\"stop\"}]",
        "{\"reasoning_tokens\":0,\"audio_tokens\":0,\"accepted_prediction_tokens\":0}",
    };
    const std::string alphabet = "{}[]:,\" \nnul0x";
    // The reader's end of the value at 0, or kGiveUp where it refuses the value.
    const auto reader_end = [](std::string_view text) {
        PullReader reader(text, 128);
        return reader.skip_value(true) ? reader.offset() : kGiveUp;
    };
    std::mt19937 rng(11);
    for (const std::string& seed : seeds) {
        std::vector<std::string> texts;
        for (std::size_t cut = 1; cut <= seed.size(); ++cut) texts.push_back(seed.substr(0, cut));
        for (int round = 0; round < 3000; ++round) texts.push_back(test::damaged(seed, rng, alphabet));
        for (const std::string& text : texts) {
            if (text.empty() || (text[0] != '{' && text[0] != '[')) continue;
            SCOPED_TRACE(text);
            ASSERT_EQ(container_end(text, 0, 64), reader_end(text));
        }
    }
}

}  // namespace
}  // namespace zarvex::core::json::fast
