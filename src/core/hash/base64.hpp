#pragma once
// Base64 in the standard and URL-safe alphabets, with or without padding.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zarvex::core::hash {

enum class Base64Alphabet { Standard, UrlSafe };  // "+/" or "-_"
enum class Base64Padding { Padded, Unpadded };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);

// Decodes strictly: only the alphabet's characters; padding must be present (Padded) or
// absent (Unpadded); the unused low bits of the last character must be zero.
// Errors are Config errors whose message names the offending position.
Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                  Base64Padding padding = Base64Padding::Padded);

}  // namespace zarvex::core::hash
