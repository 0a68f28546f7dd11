#pragma once
// Text rules of the configuration checks: trimming of surrounding Unicode white space
// (the characters with the White_Space property), UTF-8 validity, the URL prefix test.

#include <string_view>

namespace zarvex::core::config {

std::string_view trim_white_space(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Whether the trimmed text begins with exactly "http://" or "https://".
bool is_http_url(std::string_view url);

}  // namespace zarvex::core::config
