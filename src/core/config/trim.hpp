#pragma once
// Trimming of surrounding Unicode white space (the characters with the White_Space
// property), as names, ids and URLs of the configuration are compared.

#include <string_view>

namespace zarvex::core::config {

std::string_view trim_white_space(std::string_view s);

}  // namespace zarvex::core::config
