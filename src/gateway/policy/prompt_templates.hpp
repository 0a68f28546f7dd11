#pragma once
// Prompt templates at run time: the caller's "zarvex_template_vars", rendering of the applying
// templates' decorators and their insertion into the request body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/access.hpp"
#include "core/policy/template_selection.hpp"
#include "gateway/policy/policy_counters.hpp"
#include "gateway/policy/policy_refusal.hpp"

namespace zarvex::gateway::policy {

using core::policy::CompiledPromptTemplates;
using core::policy::RenderedDecorator;
using core::policy::TemplateScopeContext;

// The request member that carries the caller's variable values.
inline constexpr std::string_view kTemplateVarsMember = "zarvex_template_vars";

// Enabled and some template applies to the request.
bool any_template_applies(const CompiledPromptTemplates& templates, const TemplateScopeContext& context);

// Removes the caller's values from the body, renders every applying template and inserts the
// decorators by endpoint. Gives the number of decorators rendered, or the refusal message.
std::variant<std::size_t, std::string> apply_prompt_templates(const CompiledPromptTemplates& templates,
                                                              const TemplateScopeContext& context,
                                                              std::string_view path, core::json::Value& body);

// {"role": ..., "content": ...}
core::json::Value make_decorator_message(const RenderedDecorator& decorator);
// The Messages form: system decorators merged into "system", the others into "messages".
void inject_template_decorators(core::json::Value& body, const std::vector<RenderedDecorator>& decorators);

PolicyRefusal invalid_prompt_template_error(std::string message);

// What the pipeline calls: nothing when no template applies; otherwise applies, counts the
// decorations (setting `body_changed` above 0) or the rejection, and gives the refusal.
std::optional<PolicyRefusal> run_prompt_templates(const CompiledPromptTemplates& templates,
                                                  const TemplateScopeContext& context, std::string_view path,
                                                  core::json::Value& body, PolicyCounters& counters,
                                                  bool& body_changed);

}  // namespace zarvex::gateway::policy
