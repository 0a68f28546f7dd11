/*
 * Turns the applying prompt templates into extra messages or system text in a request body.
 * run_prompt_templates first asks whether any template applies, then has apply_prompt_templates
 * take the caller's variables out of the body, render the decorators and insert them in the form
 * the path calls for. Errors travel back as message strings in a variant and become a refusal,
 * with a counter, only at the outer step. The body is edited in place, so the variables are gone
 * from it even when the request is refused.
 */
#include "gateway/policy/prompt_templates.hpp"

#include <fmt/format.h>

namespace zarvex::gateway::policy {

using core::json::Value;
using core::json::member;
using core::config::DecoratorPosition;
using core::config::DecoratorRole;

namespace {

std::string_view role_text(DecoratorRole role) {
    switch (role) {
        case DecoratorRole::System: return "system";
        case DecoratorRole::Assistant: return "assistant";
        case DecoratorRole::User: return "user";
    }
    // Reached only by a value outside the enumerators.
    return "user";
}

// Prepend decorators, the existing messages, then append decorators. A "messages" member
// that is not an array is left alone.
void insert_messages(Value& body, const std::vector<const RenderedDecorator*>& decorators) {
    if (decorators.empty() || !body.is_object()) return;
    Value* existing = member(body, "messages");
    if (existing != nullptr && !existing->is_array()) return;
    Value messages = Value::array();
    for (const auto* d : decorators)
        if (d->position == DecoratorPosition::Prepend) messages.push_back(make_decorator_message(*d));
    if (existing != nullptr)
        for (auto& m : *existing) messages.push_back(std::move(m));
    for (const auto* d : decorators)
        if (d->position == DecoratorPosition::Append) messages.push_back(make_decorator_message(*d));
    body["messages"] = std::move(messages);
}

// The caller's values, or the refusal message.
std::variant<core::policy::TemplateValues, std::string> take_template_values(Value& body) {
    core::policy::TemplateValues values;
    if (!body.is_object()) return values;
    auto it = body.find(kTemplateVarsMember);
    if (it == body.end()) return values;
    // Moved out before the erase, which destroys the member and invalidates the iterator. Erasing
    // comes before the type checks, so a malformed member is removed too.
    Value vars = std::move(*it);
    body.erase(it);
    if (!vars.is_object()) return fmt::format("'{}' must be an object of string values", kTemplateVarsMember);
    for (auto& [name, value] : vars.items()) {
        // One wrong value refuses the whole set: {"n": 3} gives "'zarvex_template_vars.n' must be
        // a string". Numbers are not converted.
        if (!value.is_string()) return fmt::format("'{}.{}' must be a string", kTemplateVarsMember, name);
        values.emplace(name, value.get<std::string>());
    }
    return values;
}

}  // namespace

bool any_template_applies(const CompiledPromptTemplates& templates, const TemplateScopeContext& context) {
    return core::policy::has_applicable_template(templates, context);
}

Value make_decorator_message(const RenderedDecorator& decorator) {
    Value m = Value::object();
    m["role"] = std::string(role_text(decorator.role));
    m["content"] = decorator.content;
    return m;
}

// Splits the decorators by role. System texts are collected as prepends, the existing text, then
// appends, which takes a second pass over the list; the others are handed on as pointers into the
// caller's vector.
void inject_template_decorators(Value& body, const std::vector<RenderedDecorator>& decorators) {
    if (!body.is_object()) return;
    std::vector<const RenderedDecorator*> others;
    std::vector<std::string> parts;
    bool any_system = false;
    for (const auto& d : decorators) {
        if (d.role != DecoratorRole::System) {
            others.push_back(&d);
            continue;
        }
        any_system = true;
        if (d.position == DecoratorPosition::Prepend) parts.push_back(d.content);
    }
    // Without a system decorator the "system" member is left exactly as it came.
    if (any_system) {
        if (Value* existing = member(body, "system"); existing != nullptr && existing->is_string()) {
            const auto& text = existing->get_ref<const std::string&>();
            // An empty text is skipped because it would leave a stray separator in the merged
            // string.
            if (!text.empty()) parts.push_back(text);
        }
        for (const auto& d : decorators)
            if (d.role == DecoratorRole::System && d.position == DecoratorPosition::Append) parts.push_back(d.content);
        // Parts are joined by one blank line: prepend "A", existing "B" and append "C" give "A",
        // "B" and "C" as three paragraphs, with no separator at either end.
        std::string merged;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) merged += "\n\n";
            merged += parts[i];
        }
        body["system"] = std::move(merged);
    }
    insert_messages(body, others);
}

std::variant<std::size_t, std::string> apply_prompt_templates(const CompiledPromptTemplates& templates,
                                                              const TemplateScopeContext& context,
                                                              std::string_view path, Value& body) {
    // Runs before rendering because the templates need the values, and a bad set must stop the
    // request before any decorator is inserted.
    auto values = take_template_values(body);
    if (auto* message = std::get_if<std::string>(&values)) return std::move(*message);
    auto rendered = core::policy::render_template_decorators(
        templates.templates, context, std::get<core::policy::TemplateValues>(values));
    if (auto* error = std::get_if<core::policy::TemplateRenderError>(&rendered)) return error->display();
    const auto& decorators = std::get<std::vector<RenderedDecorator>>(rendered);

    if (path == "/v1/chat/completions" || path == "/v1/responses") {
        // System decorators stay ordinary messages with the role "system" here, in their place
        // among the others.
        std::vector<const RenderedDecorator*> all;
        for (const auto& d : decorators) all.push_back(&d);
        insert_messages(body, all);
    } else if (path == "/v1/messages") {
        // The Messages API takes its system prompt outside the message list, so those decorators
        // need separate handling.
        inject_template_decorators(body, decorators);
    }
    return decorators.size();
}

PolicyRefusal invalid_prompt_template_error(std::string message) {
    return PolicyRefusal{400, "invalid_prompt_template", std::move(message), std::nullopt};
}

// The flag is only ever raised, so a change recorded by an earlier step survives. When no template
// applies, the body is not touched and the caller's variables stay in it.
std::optional<PolicyRefusal> run_prompt_templates(const CompiledPromptTemplates& templates,
                                                  const TemplateScopeContext& context, std::string_view path,
                                                  Value& body, PolicyCounters& counters, bool& body_changed) {
    if (!any_template_applies(templates, context)) return std::nullopt;
    // Must be read before the call below, which removes the member.
    const bool had_values = body.is_object() && body.contains(kTemplateVarsMember);
    auto result = apply_prompt_templates(templates, context, path, body);
    if (auto* message = std::get_if<std::string>(&result)) {
        PolicyCounters::add(counters.prompt_template_rejections, 1);
        return invalid_prompt_template_error(std::move(*message));
    }
    const auto count = std::get<std::size_t>(result);
    PolicyCounters::add(counters.prompt_template_decorations, count);
    // Removing the caller's values changes the body too: they are never forwarded upstream.
    if (count > 0 || had_values) body_changed = true;
    return std::nullopt;
}

}  // namespace zarvex::gateway::policy
