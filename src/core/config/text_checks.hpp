#pragma once
// The URL prefix test of the configuration checks. Trimming and UTF-8 checks come from
// core/text.

#include <string_view>

#include "core/text/whitespace.hpp"

namespace zarvex::core::config {

// Whether the trimmed text begins with exactly "http://" or "https://".
bool is_http_url(std::string_view url);

}  // namespace zarvex::core::config
