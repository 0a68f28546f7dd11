#pragma once
// An environment of the test's own, for the functions that take a `core::EnvLookup`.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.hpp"

namespace zarvex::test {

inline core::EnvLookup env_of(const std::map<std::string, std::string>& vars) {
    return [vars = std::map<std::string, std::string, std::less<>>(vars.begin(), vars.end())](
               std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace zarvex::test
