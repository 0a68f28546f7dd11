#pragma once
// An environment of the test's own for the functions that take an `EnvLookup`.

#include <map>
#include <optional>
#include <string>

#include "telemetry/control_metrics.hpp"

namespace zarvex::telemetry {

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace zarvex::telemetry
