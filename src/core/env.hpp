#pragma once
// Reading the environment. Whatever reads variables through a lookup takes an
// `EnvLookup`: the process environment (`process_env`) in the planes and the commands, a
// map of the test's own in tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarvex::core {

// Looks an environment variable up: its value as set (any bytes; an empty text when set
// to the empty value), none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read at every call.
std::optional<std::string> process_env(std::string_view name);

// The value of the environment variable `name` (in `env`, else in the process
// environment): none when it is unset or its value is not valid UTF-8; an empty text when
// it is set to the empty value.
std::optional<std::string> env_var(std::string_view name);
std::optional<std::string> env_var(std::string_view name, const EnvLookup& env);

// The value of `name` when it is set and not empty.
std::optional<std::string> env_var_non_empty(std::string_view name);

}  // namespace zarvex::core
