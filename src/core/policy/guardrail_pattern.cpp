#include "core/policy/guardrail_pattern.hpp"

namespace zarvex::core::policy {

Result<std::shared_ptr<const re2::RE2>, std::string> compile_guardrail_pattern(std::string_view pattern) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    // RE2 gives two thirds of max_mem to the forward program together with its DFA
    // cache (the program's instructions take at most a quarter of that share) and one
    // third to the reverse program. One and a half MiB thus keeps the forward program
    // plus its cache, and so each of them, within 1 MiB; the reverse side stays below.
    options.set_max_mem(kGuardrailPatternMemoryLimit + kGuardrailPatternMemoryLimit / 2);
    auto re = std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) return re->error();
    return std::shared_ptr<const re2::RE2>(std::move(re));
}

}  // namespace zarvex::core::policy
