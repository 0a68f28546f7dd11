#pragma once
// A table cell's optional text: null stands for none.

#include <optional>
#include <string>

namespace zarvex::test {

inline std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

}  // namespace zarvex::test
