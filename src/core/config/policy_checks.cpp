/*
 * Checks the rules that reading the guardrail, webhook, PII, plugin and prompt template sections
 * does not enforce. Each check gathers readable problem texts instead of stopping at the first,
 * and an empty list means it found none. The functions share no state and change nothing in the
 * records, so they can run in any order. Names and URLs in the messages are mostly shown trimmed,
 * the form in which they are compared.
 */
#include "core/config/policy_checks.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/config/text_checks.hpp"
#include "core/policy/guardrail_pattern.hpp"
#include "core/policy/prompt_template.hpp"

namespace zarvex::core::config {
namespace {

bool contains(const std::vector<std::string_view>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Goes through the rules once, in order, so problems appear in the order the rules are written.
std::vector<std::string> validate_guardrail_rules(const GuardrailsConfig& guardrails) {
    std::vector<std::string> problems;
    std::set<std::string_view> names;
    for (const auto& rule : guardrails.rules) {
        const std::string_view name = guardrail_rule_name_key(rule.name);
        // The other messages identify a rule by its name, so a nameless rule gets this one problem
        // and no further checks.
        if (name.empty()) {
            problems.emplace_back("guardrail rule has an empty name");
            continue;
        }
        // Names are compared by their key form. A duplicate is still checked further, so its other
        // problems show up in the same run.
        if (!names.insert(name).second) problems.push_back(fmt::format("duplicate guardrail rule name '{}'", name));
        // With both set the pattern is not compiled, since it is not yet clear which of the two is
        // meant.
        if (rule.builtin && rule.pattern) {
            problems.push_back(fmt::format("guardrail rule '{}' sets both builtin and pattern (choose one)", name));
        } else if (rule.pattern) {
            // Compiled only to learn whether it is accepted; the result is dropped and the error
            // text goes into the problem.
            auto compiled = policy::compile_guardrail_pattern(*rule.pattern);
            if (!compiled)
                problems.push_back(
                    fmt::format("guardrail rule '{}' has an invalid or unbounded pattern: {}", name, compiled.error()));
        } else if (!rule.builtin) {
            problems.push_back(fmt::format("guardrail rule '{}' must set either builtin or pattern", name));
        }
        // Applies whichever branch was taken above. The size is in bytes, not characters, and a
        // replacement of exactly the maximum passes.
        if (rule.replacement && rule.replacement->size() > kMaxGuardrailReplacementBytes)
            problems.push_back(
                fmt::format("guardrail rule '{}' replacement exceeds {} bytes", name, kMaxGuardrailReplacementBytes));
    }
    return problems;
}

std::vector<std::string> check_route_guardrail_overrides(const GuardrailsConfig& guardrails,
                                                         std::string_view route_model,
                                                         const RouteGuardrails& overrides) {
    std::vector<std::string> problems;
    std::vector<std::string_view> names;
    names.reserve(guardrails.rules.size());
    // The names take the same key form as in `validate_guardrail_rules`, while override entries
    // are compared as written.
    for (const auto& rule : guardrails.rules) names.push_back(guardrail_rule_name_key(rule.name));
    auto check = [&](const std::vector<std::string>& entries) {
        for (const auto& entry : entries)
            if (!contains(names, entry))
                problems.push_back(fmt::format(
                    "route '{}' overrides guardrail rule '{}', which is not defined in [guardrails]", route_model, entry));
    };
    // A name that is undefined and stands in both lists is reported twice, first for `disable` and
    // then for `enable`.
    check(overrides.disable);
    check(overrides.enable);
    return problems;
}

std::vector<std::string> validate_guardrail_webhook(const GuardrailWebhookConfig& webhook) {
    std::vector<std::string> problems;
    // A disabled webhook may stay half filled in: its URL, limits and auth are not looked at.
    if (!webhook.enabled) return problems;
    if (!is_http_url(webhook.url))
        problems.push_back(fmt::format("guardrail_webhook.url '{}' must be an http:// or https:// URL",
                                       text::trim(webhook.url)));
    if (webhook.timeout_ms == 0) problems.emplace_back("guardrail_webhook.timeout_ms must be greater than zero");
    if (webhook.max_body_bytes == 0) problems.emplace_back("guardrail_webhook.max_body_bytes must be greater than zero");
    // Having no auth is fine; only auth that is present with a blank variable name is a problem.
    if (webhook.auth && text::trim(webhook.auth->env_name()).empty())
        problems.emplace_back("guardrail_webhook.auth references an empty environment variable name");
    return problems;
}

std::vector<std::string> validate_pii_sanitizer(const PiiSanitizerConfig& pii) {
    std::vector<std::string> problems;
    if (!pii.enabled) return problems;
    if (!is_http_url(pii.url))
        problems.push_back(
            fmt::format("pii_sanitizer.url '{}' must be an http:// or https:// URL", text::trim(pii.url)));
    // The restore URL matters only when something may be restored, so under `never` even a
    // malformed one is accepted.
    if (pii.restoration != PiiRestoration::Never) {
        const std::string_view restore = text::trim(pii.restore_url);
        // Tested before the URL form, so that a missing value gets the "required" text alone and
        // not a complaint about its scheme.
        if (restore.empty()) {
            problems.emplace_back("pii_sanitizer.restore_url is required when restoration is not 'never'");
        } else if (!is_http_url(restore)) {
            problems.push_back(fmt::format("pii_sanitizer.restore_url '{}' must be an http:// or https:// URL", restore));
        }
    }
    if (pii.timeout_ms == 0) problems.emplace_back("pii_sanitizer.timeout_ms must be greater than zero");
    if (pii.max_body_bytes == 0) problems.emplace_back("pii_sanitizer.max_body_bytes must be greater than zero");
    if (pii.auth && text::trim(pii.auth->env_name()).empty())
        problems.emplace_back("pii_sanitizer.auth references an empty environment variable name");
    return problems;
}

// This section has no switch of its own, so each listed instance is checked. The untrimmed slug
// names the plugin in the message.
std::vector<std::string> validate_plugin_endpoints(const PluginsConfig& plugins) {
    std::vector<std::string> problems;
    for (const auto& p : plugins.instances)
        if (!is_http_url(p.endpoint))
            problems.push_back(fmt::format("plugin '{}' endpoint '{}' must be an http:// or https:// URL", p.slug,
                                           text::trim(p.endpoint)));
    return problems;
}

std::vector<std::string> validate_prompt_templates(const PromptTemplatesConfig& templates) {
    std::vector<std::string> problems;
    // Identity is the pair of trimmed id and version: "greet" 1 and "greet" 2 may coexist, but a
    // second "greet" 1 is a duplicate, even when written " greet ".
    std::set<std::pair<std::string_view, std::uint32_t>> versions;
    for (const auto& t : templates.templates) {
        const std::string_view id = text::trim(t.id);
        if (id.empty()) {
            problems.emplace_back("prompt template has an empty id");
            continue;
        }
        // Version 0 does not end the checks, so two templates with the same id and version 0 yield
        // both this problem and the duplicate one.
        if (t.version == 0) problems.push_back(fmt::format("prompt template '{}' must have version >= 1", id));
        if (!versions.emplace(id, t.version).second)
            problems.push_back(fmt::format("duplicate prompt template '{}' version {}", id, t.version));

        // Starts empty for each template, so a variable declared in one is not visible to another.
        // It must be filled before the decorators are checked, as they are matched against it.
        std::vector<std::string_view> declared;
        for (const auto& v : t.variables) {
            const std::string_view name = text::trim(v.name);
            if (!policy::is_template_identifier(name)) {
                problems.push_back(fmt::format("prompt template '{}' has an invalid variable name '{}'", id, name));
                // An invalid name is left out of `declared` and skips the remaining checks of that
                // variable.
                continue;
            }
            if (contains(declared, name)) {
                problems.push_back(fmt::format("prompt template '{}' declares duplicate variable '{}'", id, name));
            } else {
                declared.push_back(name);
            }
            // Independent of the duplicate check, so a repeated declaration can be reported for
            // this as well.
            if (v.required && v.default_value)
                problems.push_back(
                    fmt::format("prompt template '{}' variable '{}' is both required and defaulted (choose one)", id, name));
        }
        if (t.decorators.empty()) problems.push_back(fmt::format("prompt template '{}' has no decorators", id));
        for (const auto& d : t.decorators) {
            auto parsed = policy::parse_prompt_template(d.content);
            if (!parsed) {
                problems.push_back(fmt::format("prompt template '{}' has a malformed decorator: {}", id, parsed.error()));
                // Without a parse there are no variable names to compare, so only the malformed
                // text is reported and the next decorator follows.
                continue;
            }
            // Each decorator is checked on its own, so an undeclared name used in two of them is
            // reported for both.
            for (const auto& name : parsed->variables)
                if (!contains(declared, name))
                    problems.push_back(fmt::format("prompt template '{}' references undeclared variable '{}'", id, name));
        }
    }
    return problems;
}

}  // namespace zarvex::core::config
