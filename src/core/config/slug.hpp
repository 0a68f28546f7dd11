#pragma once
// Slugs: the keys of providers and groups derived from display names.

#include <string>
#include <string_view>

namespace zarvex::core::config {

inline constexpr std::size_t kMaxSlugLength = 63;

// Lower-case ASCII letters and digits of `name`, each run of other characters between two
// of them one "-", at most 63 characters; a leading run vanishes and one trailing "-" is
// removed. Letters whose lower-case form is not ASCII act as separators.
std::string derive_slug(std::string_view name);

}  // namespace zarvex::core::config

namespace zarvex::core::config {

// 1 to 63 characters: a lower-case ASCII letter or digit, then letters, digits or "-".
bool is_valid_slug(std::string_view slug);

}  // namespace zarvex::core::config
