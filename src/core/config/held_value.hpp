#pragma once
// Readers that must see a whole object before they know what its members mean (tagged
// records whose tag may come last) hold the other members as value trees; this names
// such a value in the readers' invalid-type messages.

#include <string>

#include "core/json/writer.hpp"

namespace zarvex::core::config {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string held_value_found(const json::Value& v);

}  // namespace zarvex::core::config
