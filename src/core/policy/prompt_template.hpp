#pragma once
// The placeholder syntax of prompt-template decorators: "{{ name }}" inside literal text.
// Shared by configuration validation and the template renderer.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zarvex::core::policy {

struct TemplateSegment {
    enum class Kind { Literal, Placeholder };
    Kind kind = Kind::Literal;
    std::string text;  // the literal text, or the trimmed variable name

    bool operator==(const TemplateSegment&) const = default;
};

struct ParsedPromptTemplate {
    std::vector<TemplateSegment> segments;
    // Distinct variable names in order of first appearance.
    std::vector<std::string> variables;

    bool operator==(const ParsedPromptTemplate&) const = default;
};

// Splits a decorator's content into literal and placeholder segments. Errors:
// "unterminated '{{' placeholder", "invalid variable name '{}' in placeholder",
// "stray '}}' without a matching '{{'".
Result<ParsedPromptTemplate, std::string> parse_prompt_template(std::string_view text);

// A non-empty ASCII identifier: a letter or "_", then letters, digits or "_".
bool is_template_identifier(std::string_view name);

}  // namespace zarvex::core::policy
