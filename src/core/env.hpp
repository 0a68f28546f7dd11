#pragma once
// Reading the process environment.

#include <optional>
#include <string>
#include <string_view>

namespace zarvex::core {

// The value of the environment variable `name`: none when it is unset or its value is not
// valid UTF-8; an empty text when it is set to the empty value.
std::optional<std::string> env_var(std::string_view name);

// The value of `name` when it is set and not empty.
std::optional<std::string> env_var_non_empty(std::string_view name);

}  // namespace zarvex::core
