#include "core/env.hpp"

#include <cstdlib>

#include "core/text/utf8.hpp"

namespace zarvex::core {

std::optional<std::string> env_var(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    std::string out(value);
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

std::optional<std::string> env_var_non_empty(std::string_view name) {
    auto v = env_var(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace zarvex::core
