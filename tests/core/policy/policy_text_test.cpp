#include <gtest/gtest.h>

#include "core/policy/guardrail_pattern.hpp"
#include "core/policy/prompt_template.hpp"

namespace zarvex::core::policy {
namespace {

TEST(GuardrailPattern, CompilesWithinBounds) {
    auto ok = compile_guardrail_pattern("sk-[A-Za-z0-9]{20,}");
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(re2::RE2::PartialMatch("key sk-abcdefghijklmnopqrstu", **ok));
    EXPECT_TRUE(compile_guardrail_pattern("").ok());
    EXPECT_TRUE(compile_guardrail_pattern("[a-z]{1000}").ok());

    auto bad = compile_guardrail_pattern("(");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "missing ): (");
    // Each \pL is hundreds of instructions: a thousand of them exceed the program bound.
    auto big = compile_guardrail_pattern("\\pL{1000}");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "pattern too large - compile failed");
}

using Kind = TemplateSegment::Kind;

TEST(PromptTemplateParser, SegmentsAndNames) {
    struct Case {
        std::string_view text;
        std::vector<TemplateSegment> segments;
        std::vector<std::string> variables;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"plain text", {{Kind::Literal, "plain text"}}, {}},
        {"You are {{persona}}. Be {{ tone }}, {{persona}}!",
         {{Kind::Literal, "You are "},
          {Kind::Placeholder, "persona"},
          {Kind::Literal, ". Be "},
          {Kind::Placeholder, "tone"},
          {Kind::Literal, ", "},
          {Kind::Placeholder, "persona"},
          {Kind::Literal, "!"}},
         {"persona", "tone"}},
        {"{{a}}{{_b9}}", {{Kind::Placeholder, "a"}, {Kind::Placeholder, "_b9"}}, {"a", "_b9"}},
        {"{{\xC2\xA0x\t}}", {{Kind::Placeholder, "x"}}, {"x"}},
        {"{ {x} }", {{Kind::Literal, "{ {x} }"}}, {}},
        {"{{x}}}", {{Kind::Placeholder, "x"}, {Kind::Literal, "}"}}, {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto r = parse_prompt_template(c.text);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->segments, c.segments);
        EXPECT_EQ(r->variables, c.variables);
    }
}

TEST(PromptTemplateParser, Errors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Hello {{name", "unterminated '{{' placeholder"},
        {"{{a}} and {{", "unterminated '{{' placeholder"},
        {"{{}}", "invalid variable name '' in placeholder"},
        {"{{   }}", "invalid variable name '' in placeholder"},
        {"{{ a-b }}", "invalid variable name 'a-b' in placeholder"},
        {"{{1st}}", "invalid variable name '1st' in placeholder"},
        {"{{\xC3\xA9}}", "invalid variable name '\xC3\xA9' in placeholder"},
        {"{{a b}}", "invalid variable name 'a b' in placeholder"},
        {"done }}", "stray '}}' without a matching '{{'"},
        {"{{a}} }}", "stray '}}' without a matching '{{'"},
        {"{{{a}}}", "invalid variable name '{a' in placeholder"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(std::string(text));
        auto r = parse_prompt_template(text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), message);
    }
}

TEST(PromptTemplateParser, Identifiers) {
    for (std::string_view ok : {"a", "_", "_x9", "Persona_2"}) EXPECT_TRUE(is_template_identifier(ok)) << ok;
    for (std::string_view bad : {"", "1st", "a-b", "\xC3\xA9", "a b", "a."}) EXPECT_FALSE(is_template_identifier(bad)) << bad;
}

}  // namespace
}  // namespace zarvex::core::policy
