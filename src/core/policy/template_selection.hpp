#pragma once
// Compiled prompt templates: which apply to a request, and the rendering of their
// decorators with the caller's variable values.

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/template_records.hpp"
#include "core/policy/prompt_template.hpp"

namespace zarvex::core::policy {

inline constexpr std::size_t kMaxTemplateValueBytes = 4096;
inline constexpr std::size_t kMaxRenderedDecoratorBytes = 16384;

struct CompiledDecorator {
    std::vector<TemplateSegment> segments;
    config::DecoratorRole role = config::DecoratorRole::System;
    config::DecoratorPosition position = config::DecoratorPosition::Prepend;
};

struct CompiledPromptTemplate {
    std::string id;  // trimmed
    std::vector<std::string> routes;
    std::vector<config::PromptTemplateActivationScope> scopes;
    std::vector<config::TemplateVariable> variables;
    std::vector<CompiledDecorator> decorators;
    std::uint32_t version = 0;
};

struct CompiledPromptTemplates {
    std::vector<CompiledPromptTemplate> templates;  // configuration order
    bool enabled = false;
};

// Every template whose decorators all parse, in order; the others are left out (validation
// reports them).
CompiledPromptTemplates compile_prompt_templates(const config::PromptTemplatesConfig& section);

// The request's side of template matching; an id the request lacks is the empty text.
struct TemplateScopeContext {
    std::string model;
    std::string org_id;
    std::string project_id;
    std::string key_id;
};

// Scopes when there are any (one must match), else every request when `routes` is empty,
// else the routes named.
bool template_applies(const CompiledPromptTemplate& t, const TemplateScopeContext& context);
// Enabled and some template applies.
bool has_applicable_template(const CompiledPromptTemplates& templates, const TemplateScopeContext& context);

struct RenderedDecorator {
    std::string content;
    config::DecoratorRole role = config::DecoratorRole::System;
    config::DecoratorPosition position = config::DecoratorPosition::Prepend;
    bool operator==(const RenderedDecorator&) const = default;
};

struct TemplateRenderError {
    enum class Kind { UnknownVariable, MissingVariable, VariableTooLong, RenderedTooLong };
    Kind kind = Kind::UnknownVariable;
    std::string template_id;
    std::string variable;  // empty for RenderedTooLong

    std::string display() const;
    bool operator==(const TemplateRenderError&) const = default;
};

using TemplateValues = std::map<std::string, std::string>;

// The decorators of every applying template, in order, or the first failure.
std::variant<std::vector<RenderedDecorator>, TemplateRenderError> render_template_decorators(
    const std::vector<CompiledPromptTemplate>& templates, const TemplateScopeContext& context,
    const TemplateValues& values);

}  // namespace zarvex::core::policy
