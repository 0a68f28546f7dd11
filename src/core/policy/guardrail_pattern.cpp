#include "core/policy/guardrail_pattern.hpp"

namespace zarvex::core::policy {

Result<std::shared_ptr<const re2::RE2>, std::string> compile_guardrail_pattern(std::string_view pattern) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    // max_mem bounds everything RE2 allocates for the expression: the compiled
    // programs (forward and reverse) and their lazy-DFA caches together, so each of them
    // stays within the limit. A program that does not fit fails to compile.
    options.set_max_mem(kGuardrailPatternMemoryLimit);
    auto re = std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) return re->error();
    return std::shared_ptr<const re2::RE2>(std::move(re));
}

}  // namespace zarvex::core::policy
