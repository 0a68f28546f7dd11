/*
 * Compiles prompt templates, picks those that apply to a request and renders their decorators with
 * the caller's values. Decorator text is parsed once at compile time, so rendering only walks the
 * segments. Rendering takes the bare template list and never sees the `enabled` flag, so the
 * caller has to check that beforehand, as has_applicable_template does. It is all or nothing: the
 * first error replaces everything rendered so far.
 */
#include "core/policy/template_selection.hpp"

#include <fmt/format.h>

#include "core/text/whitespace.hpp"

namespace zarvex::core::policy {
namespace {

using Scope = config::PromptTemplateActivationScope;

// Ids are compared exactly. A route scope needs both project and model to match, so the same model
// name in another project doesn't count.
bool scope_matches(const Scope& scope, const TemplateScopeContext& c) {
    if (const auto* s = std::get_if<Scope::Org>(&scope.value)) return s->id == c.org_id;
    if (const auto* s = std::get_if<Scope::Project>(&scope.value)) return s->id == c.project_id;
    if (const auto* s = std::get_if<Scope::Route>(&scope.value)) return s->project_id == c.project_id && s->model == c.model;
    if (const auto* s = std::get_if<Scope::VirtualKey>(&scope.value)) return s->id == c.key_id;
    return false;
}

// The pointer refers into `t.variables` and holds only while that vector is unchanged. Null means
// that the template doesn't declare the name.
const config::TemplateVariable* find_variable(const CompiledPromptTemplate& t, std::string_view name) {
    for (const auto& v : t.variables)
        if (v.name == name) return &v;
    return nullptr;
}

}  // namespace

CompiledPromptTemplates compile_prompt_templates(const config::PromptTemplatesConfig& section) {
    CompiledPromptTemplates out;
    out.enabled = section.enabled;
    for (const auto& t : section.templates) {
        CompiledPromptTemplate c;
        bool ok = true;
        // One decorator that fails to parse drops its whole template, so a template is never
        // applied in part.
        for (const auto& d : t.decorators) {
            auto parsed = parse_prompt_template(d.content);
            if (!parsed) {
                ok = false;
                break;
            }
            c.decorators.push_back(CompiledDecorator{std::move(parsed->segments), d.role, d.position});
        }
        if (!ok) continue;
        c.id = std::string(text::trim(t.id));
        c.routes = t.routes;
        c.scopes = t.scopes;
        c.variables = t.variables;
        c.version = t.version;
        out.templates.push_back(std::move(c));
    }
    return out;
}

bool template_applies(const CompiledPromptTemplate& t, const TemplateScopeContext& context) {
    // Once a template has scopes, `routes` is not consulted, even when no scope matches: with a
    // scope for project p1 and route m, a request for m in project p2 doesn't get the template.
    if (!t.scopes.empty()) {
        for (const auto& s : t.scopes)
            if (scope_matches(s, context)) return true;
        return false;
    }
    if (t.routes.empty()) return true;
    for (const auto& r : t.routes)
        if (r == context.model) return true;
    return false;
}

bool has_applicable_template(const CompiledPromptTemplates& templates, const TemplateScopeContext& context) {
    if (!templates.enabled) return false;
    for (const auto& t : templates.templates)
        if (template_applies(t, context)) return true;
    return false;
}

std::string TemplateRenderError::display() const {
    switch (kind) {
        case Kind::UnknownVariable: return fmt::format("unknown variable '{}' for prompt template '{}'", variable, template_id);
        case Kind::MissingVariable:
            return fmt::format("missing required variable '{}' for prompt template '{}'", variable, template_id);
        case Kind::VariableTooLong:
            return fmt::format("variable '{}' exceeds the maximum length for prompt template '{}'", variable, template_id);
        case Kind::RenderedTooLong: return fmt::format("rendered prompt template '{}' exceeds the maximum length", template_id);
    }
    return {};
}

std::variant<std::vector<RenderedDecorator>, TemplateRenderError> render_template_decorators(
    const std::vector<CompiledPromptTemplate>& templates, const TemplateScopeContext& context,
    const TemplateValues& values) {
    using Kind = TemplateRenderError::Kind;
    // These point into `templates`, which stays unchanged for the whole call.
    std::vector<const CompiledPromptTemplate*> selected;
    for (const auto& t : templates)
        if (template_applies(t, context)) selected.push_back(&t);
    std::vector<RenderedDecorator> out;
    // This return comes before the values are looked at, so variables sent with a request that no
    // template applies to are not an error.
    if (selected.empty()) return out;

    // All selected templates share one set of values, so a name is accepted when at least one of
    // them declares it. If none does, the error names the first selected template.
    for (const auto& [name, value] : values) {
        bool declared = false;
        for (const auto* t : selected)
            if (find_variable(*t, name) != nullptr) declared = true;
        if (!declared) return TemplateRenderError{Kind::UnknownVariable, selected.front()->id, name};
    }

    for (const auto* t : selected) {
        // Declared variables are checked even if no decorator uses them. The limit counts bytes
        // and is inclusive: 4096 passes, 4097 fails. Defaults skip this check and count only
        // towards the rendered size.
        for (const auto& v : t->variables) {
            auto it = values.find(v.name);
            if (it != values.end() && it->second.size() > kMaxTemplateValueBytes)
                return TemplateRenderError{Kind::VariableTooLong, t->id, v.name};
        }
        for (const auto& d : t->decorators) {
            std::string content;
            for (const auto& seg : d.segments) {
                if (seg.kind == TemplateSegment::Kind::Literal) {
                    content += seg.text;
                } else if (auto it = values.find(seg.text); it != values.end()) {
                    // A supplied value wins over the default even when it is empty. It is appended
                    // as it stands and not parsed again, so "{{" inside a value remains plain
                    // text.
                    content += it->second;
                } else if (const auto* v = find_variable(*t, seg.text); v != nullptr && v->default_value) {
                    content += *v->default_value;
                } else {
                    return TemplateRenderError{Kind::MissingVariable, t->id, seg.text};
                }
                // Checked after each segment, so building stops at the first one that goes over.
                // The limit holds for each decorator separately, not for their sum.
                if (content.size() > kMaxRenderedDecoratorBytes) return TemplateRenderError{Kind::RenderedTooLong, t->id, {}};
            }
            out.push_back(RenderedDecorator{std::move(content), d.role, d.position});
        }
    }
    return out;
}

}  // namespace zarvex::core::policy
