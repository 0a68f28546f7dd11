#pragma once
// The Unicode White_Space property: trimming and splitting on it.

#include <string_view>
#include <vector>

namespace zarvex::core::text {

// True for the 25 characters with the White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_whitespace(char32_t cp);

// Trimming removes leading and/or trailing white space and keeps inner white space.
// The input should be valid UTF-8; an ill-formed sequence counts as a non-space character.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when the text is empty or only white space.
bool is_blank(std::string_view text);

// The non-empty runs between white space, in order.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace zarvex::core::text
