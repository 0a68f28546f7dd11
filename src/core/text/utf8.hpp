#pragma once
// UTF-8 validation, decoding and boundary-safe cutting.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvex::core::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Where and why a byte string stops being UTF-8.
struct Utf8Error {
    std::size_t valid_up_to = 0;            // bytes before the first bad sequence
    std::optional<std::size_t> error_len;   // length of the bad sequence; none = truncated at the end
};

// The first UTF-8 error in `bytes`, or none when the whole text is well formed.
// Overlong forms, surrogates (U+D800..U+DFFF) and values above U+10FFFF are errors.
std::optional<Utf8Error> utf8_error(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

// Decodes one scalar value at `pos`. On success returns the value and sets `len` to the
// sequence length; on failure returns none and sets `len` to the length of the maximal
// subpart to replace (at least 1).
std::optional<char32_t> decode_utf8_at(std::string_view bytes, std::size_t pos, std::size_t& len);

// The scalar values of a valid text; none when `bytes` is not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// Lossy decoding: every maximal subpart of an ill-formed sequence becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `cp` (a scalar value; others are written as U+FFFD).
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view cps);

// True when `pos` falls on a character boundary of valid UTF-8 `text` (0 and size() are).
bool is_char_boundary(std::string_view text, std::size_t pos);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// A text sent by a client as a message quotes it back: whole when it has at most
// `max_bytes` bytes, else `cut_at_char_boundary` of it followed by "...". So a huge name
// does not make a huge error body.
inline constexpr std::size_t kQuotedTextBytes = 256;
std::string quoted_excerpt(std::string_view text, std::size_t max_bytes = kQuotedTextBytes);

// Number of scalar values in valid UTF-8 `text` (continuation bytes are not counted).
std::size_t count_chars(std::string_view text);

}  // namespace zarvex::core::text
