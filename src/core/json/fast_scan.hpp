#pragma once
// Tight scanners for well-formed JSON text, shared by the pull reader and the outline.
//
// Each one either steps over text that the pull reader would accept, exactly as far as the
// pull reader would, or gives up (`kGiveUp`) on anything it does not handle quickly: text
// that is not well formed, numbers with an exponent or of more than 300 characters, nesting
// past the budget. The caller then reads the same text with the pull reader, which gives
// the exact answer and error text. Giving up is always safe; accepting what the pull reader
// refuses is not, and the tests hold the two to the same verdicts.

#include <cstddef>
#include <string_view>

namespace zarvex::core::json::fast {

inline constexpr std::size_t kGiveUp = std::string_view::npos;

// The index of the first byte at or after `pos` that a string scan must look at (a quote,
// a backslash, a control byte or a non-ASCII byte), or the end.
std::size_t skip_plain_bytes(std::string_view in, std::size_t pos);

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t skip_ws(std::string_view in, std::size_t pos) {
    while (pos < in.size() && is_ws(in[pos])) ++pos;
    return pos;
}

// At an opening quote: the index after the closing quote. `escaped` is set when the
// string holds an escape (its decoded text then differs from its bytes).
std::size_t string_end(std::string_view in, std::size_t pos, bool& escaped);

// One value starting at `pos` (no whitespace before it) with at most `depth_left` levels
// of containers: the index after it.
std::size_t value_end(std::string_view in, std::size_t pos, std::size_t depth_left);

}  // namespace zarvex::core::json::fast
