/*
 * Reads environment variables in two layers: a raw lookup that returns the bytes as set, and
 * wrappers over it that turn a value which is not valid UTF-8 into none.
 */
#include "core/env.hpp"

#include <cstdlib>

#include "core/text/utf8.hpp"

namespace zarvex::core {

namespace {

std::optional<std::string> utf8_only(std::optional<std::string> value) {
    if (value && !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    // `getenv` needs a NUL-terminated name, which a `string_view` does not promise, hence the
    // copy.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_var(std::string_view name) { return utf8_only(process_env(name)); }

std::optional<std::string> env_var(std::string_view name, const EnvLookup& env) { return utf8_only(env(name)); }

std::optional<std::string> env_var_non_empty(std::string_view name) {
    auto v = env_var(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace zarvex::core
