/*
 * Splits template text into literal and placeholder segments in a single left-to-right scan. The
 * scan works on views of the caller's text but stores copies, so the result outlives the input.
 * The first error ends the parse and its message takes the place of the segments gathered so far.
 */
#include "core/policy/prompt_template.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/config/text_checks.hpp"

namespace zarvex::core::policy {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_template_identifier(std::string_view name) {
    // The empty test has to come first, since name[0] and begin() + 1 need a character.
    if (name.empty() || !(ascii_letter(name[0]) || name[0] == '_')) return false;
    return std::all_of(name.begin() + 1, name.end(), [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; });
}

Result<ParsedPromptTemplate, std::string> parse_prompt_template(std::string_view text) {
    ParsedPromptTemplate out;
    std::string_view rest = text;
    while (true) {
        const auto open = rest.find("{{");
        if (open == std::string_view::npos) break;
        if (open > 0) out.segments.push_back({TemplateSegment::Kind::Literal, std::string(rest.substr(0, open))});
        // The nearest "}}" closes the placeholder, so "{{ a {{ b }}" yields the name "a {{ b",
        // which the identifier check rejects.
        const auto close = rest.find("}}", open + 2);
        if (close == std::string_view::npos) return std::string("unterminated '{{' placeholder");
        const std::string_view name = text::trim(rest.substr(open + 2, close - open - 2));
        if (!is_template_identifier(name)) return fmt::format("invalid variable name '{}' in placeholder", name);
        out.segments.push_back({TemplateSegment::Kind::Placeholder, std::string(name)});
        if (std::find(out.variables.begin(), out.variables.end(), name) == out.variables.end())
            out.variables.emplace_back(name);
        // In "Hi {{ name }}!" open is 3 and close is 11: the name is cut from the six characters
        // at 5, and dropping 13 leaves "!".
        rest.remove_prefix(close + 2);
    }
    if (rest.find("}}") != std::string_view::npos) return std::string("stray '}}' without a matching '{{'");
    if (!rest.empty()) out.segments.push_back({TemplateSegment::Kind::Literal, std::string(rest)});
    return out;
}

}  // namespace zarvex::core::policy
