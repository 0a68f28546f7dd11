#pragma once
// Compilation of a guardrail rule's custom pattern, shared by configuration validation and
// the gateway's runtime, so that what validation accepts is exactly what the gateway runs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "core/result.hpp"

namespace zarvex::core::policy {

// Bound on the compiled program and on the matcher's lazy-DFA cache (RE2's max_mem,
// which covers both together).
inline constexpr std::int64_t kGuardrailPatternMemoryLimit = 1 << 20;

// Compiles `pattern` as written with RE2 (linear-time matching). Gives the expression,
// or RE2's error text when the pattern does not parse or its program exceeds the bound.
Result<std::shared_ptr<const re2::RE2>, std::string> compile_guardrail_pattern(std::string_view pattern);

}  // namespace zarvex::core::policy
