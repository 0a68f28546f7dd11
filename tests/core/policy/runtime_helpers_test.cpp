// Guardrail rule set and route masks, template selection and rendering.

#include <gtest/gtest.h>

#include "core/policy/guardrail_set.hpp"
#include "core/policy/template_selection.hpp"

namespace zarvex::core::policy {
namespace {

using config::BuiltinDetector;
using config::GuardrailRule;
using config::GuardrailStage;

GuardrailRule builtin(std::string name, BuiltinDetector d, GuardrailStage stage = GuardrailStage::PreCall) {
    GuardrailRule r;
    r.name = std::move(name);
    r.builtin = d;
    r.stage = stage;
    return r;
}
GuardrailRule pattern(std::string name, std::string p) {
    GuardrailRule r;
    r.name = std::move(name);
    r.pattern = std::move(p);
    return r;
}
config::RouteGuardrails overrides(std::vector<std::string> disable, std::vector<std::string> enable) {
    config::RouteGuardrails g;
    g.disable = std::move(disable);
    g.enable = std::move(enable);
    return g;
}

TEST(GuardrailSet, CompileRules) {
    auto email = compile_guardrail_rule(builtin(" email ", BuiltinDetector::Email));
    ASSERT_TRUE(email);
    EXPECT_EQ(email->name, "email");
    EXPECT_EQ(email->replacement, "[REDACTED:EMAIL]");
    EXPECT_TRUE(re2::RE2::PartialMatch("write to a.b@example.org now", *email->pattern));
    auto both = builtin("b", BuiltinDetector::PaymentCard);
    both.pattern = "x";
    both.replacement = "";
    auto card = compile_guardrail_rule(both);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->replacement, "");
    EXPECT_TRUE(re2::RE2::PartialMatch("card 4111 1111 1111 1111.", *card->pattern));
    EXPECT_FALSE(re2::RE2::PartialMatch("x", *card->pattern));
    auto token = compile_guardrail_rule(builtin("t", BuiltinDetector::ApiToken));
    ASSERT_TRUE(token);
    for (const char* s : {"sk-abcdefghijklmnop1234", "ghp_abcdefghijklmnopqrstu", "AKIAABCDEFGHIJKLMNOP", "xoxb-1234-abcd-ef"})
        EXPECT_TRUE(re2::RE2::PartialMatch(s, *token->pattern)) << s;
    EXPECT_FALSE(re2::RE2::PartialMatch("sk-short", *token->pattern));
    auto phone = compile_guardrail_rule(builtin("p", BuiltinDetector::Phone));
    ASSERT_TRUE(phone);
    EXPECT_TRUE(re2::RE2::PartialMatch("call +44 20 7946 0958", *phone->pattern));
    auto custom = compile_guardrail_rule(pattern("c", "hunter[0-9]"));
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->replacement, "[REDACTED]");
    EXPECT_FALSE(compile_guardrail_rule(pattern("broken", "(")));
    GuardrailRule neither;
    neither.name = "n";
    EXPECT_FALSE(compile_guardrail_rule(neither));
}

TEST(GuardrailSet, MasksAndPreCall) {
    config::GuardrailsConfig section;
    section.enabled = true;
    section.rules = {builtin("email", BuiltinDetector::Email), pattern("broken", "("),
                     builtin("card", BuiltinDetector::PaymentCard, GuardrailStage::PostCall)};
    auto set = compile_guardrails(section);
    ASSERT_EQ(set.rules.size(), 2u);
    EXPECT_EQ(set.rules[1].name, "card");
    EXPECT_EQ(set.max_scan_bytes, 262144u);
    section.max_scan_bytes = 0;
    EXPECT_EQ(compile_guardrails(section).max_scan_bytes, 0u);

    const std::pair<config::RouteGuardrails, RouteRuleMask> cases[] = {
        {overrides({}, {}), {}},
        {overrides({"card"}, {}), {true, false}},
        {overrides({"email"}, {"email"}), {true, true}},
        {overrides({}, {"email"}), {true, true}},
        {overrides({" email", "Email"}, {}), {true, true}},
        {overrides({"email", "card"}, {"card"}), {false, true}},
    };
    for (const auto& [o, want] : cases) EXPECT_EQ(build_route_rule_mask(set, o), want);
    EXPECT_EQ(build_route_rule_mask(CompiledGuardrails{}, overrides({"x"}, {})), RouteRuleMask{});

    EXPECT_TRUE(has_active_pre_call_rule(set, {}));
    EXPECT_FALSE(has_active_pre_call_rule(set, {false, true}));
    EXPECT_TRUE(has_active_pre_call_rule(set, {}));
    // A mask shorter than the rules counts the rest as on.
    EXPECT_TRUE(has_active_pre_call_rule(set, RouteRuleMask{}));
    set.enabled = false;
    EXPECT_FALSE(has_active_pre_call_rule(set, {}));
    config::GuardrailsConfig post_only;
    post_only.enabled = true;
    post_only.rules = {builtin("card", BuiltinDetector::PaymentCard, GuardrailStage::PostCall)};
    EXPECT_FALSE(has_active_pre_call_rule(compile_guardrails(post_only), {}));
}

config::PromptTemplate make_template(std::string id, std::vector<std::string> contents,
                                     std::vector<config::TemplateVariable> vars = {}) {
    config::PromptTemplate t;
    t.id = std::move(id);
    t.version = 1;
    t.variables = std::move(vars);
    for (auto& c : contents) {
        config::Decorator d;
        d.content = std::move(c);
        t.decorators.push_back(d);
    }
    return t;
}
config::TemplateVariable var(std::string name, std::optional<std::string> def = std::nullopt) {
    config::TemplateVariable v;
    v.name = std::move(name);
    v.default_value = std::move(def);
    return v;
}
config::PromptTemplateActivationScope scope(decltype(config::PromptTemplateActivationScope::value) v) {
    return config::PromptTemplateActivationScope{std::move(v)};
}

TEST(TemplateSelection, Applies) {
    using S = config::PromptTemplateActivationScope;
    CompiledPromptTemplate all;
    CompiledPromptTemplate routed;
    routed.routes = {"gpt-4o"};
    CompiledPromptTemplate org;
    org.routes = {"other"};
    org.scopes = {scope(S::Org{"o1"})};
    CompiledPromptTemplate route_scope;
    route_scope.scopes = {scope(S::Route{"p1", "chat"})};
    CompiledPromptTemplate no_key;
    no_key.scopes = {scope(S::VirtualKey{""})};
    const TemplateScopeContext gpt{"gpt-4o", "o1", "p1", "k1"};
    const TemplateScopeContext mini{"gpt-4o-mini", "o2", "p2", ""};
    const TemplateScopeContext chat{"chat", "o2", "p1", "k"};
    EXPECT_TRUE(template_applies(all, mini));
    EXPECT_TRUE(template_applies(routed, gpt));
    EXPECT_FALSE(template_applies(routed, mini));
    EXPECT_FALSE(template_applies(routed, TemplateScopeContext{"GPT-4o", "", "", ""}));
    EXPECT_TRUE(template_applies(org, gpt));
    EXPECT_FALSE(template_applies(org, mini));
    EXPECT_TRUE(template_applies(route_scope, chat));
    EXPECT_FALSE(template_applies(route_scope, TemplateScopeContext{"chat", "o2", "p2", ""}));
    EXPECT_FALSE(template_applies(route_scope, gpt));
    EXPECT_TRUE(template_applies(no_key, mini));
    EXPECT_FALSE(template_applies(no_key, gpt));
    CompiledPromptTemplates set;
    set.templates = {all};
    EXPECT_FALSE(has_applicable_template(set, gpt));
    set.enabled = true;
    EXPECT_TRUE(has_applicable_template(set, gpt));
}

TEST(TemplateSelection, CompileAndRender) {
    config::PromptTemplatesConfig section;
    section.enabled = true;
    section.templates = {make_template(" first ", {"Be {{ tone }}.", "Team {{team}}{{empty}}"}, {var("team", "core"), var("empty", "")}),
                         make_template("broken", {"{{ oops"}),
                         make_template("second", {"tone={{tone}}"}, {var("tone")})};
    auto compiled = compile_prompt_templates(section);
    ASSERT_EQ(compiled.templates.size(), 2u);
    EXPECT_EQ(compiled.templates[0].id, "first");
    const TemplateScopeContext ctx{"m", "", "", ""};
    using R = std::vector<RenderedDecorator>;
    using E = TemplateRenderError;
    using K = E::Kind;
    auto render = [&](const TemplateValues& values) { return render_template_decorators(compiled.templates, ctx, values); };

    auto ok = render({{"tone", "brief"}});
    ASSERT_TRUE(std::holds_alternative<R>(ok));
    const auto& r = std::get<R>(ok);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].content, "Be brief.");
    EXPECT_EQ(r[1].content, "Team core");
    EXPECT_EQ(r[2].content, "tone=brief");

    const std::pair<TemplateValues, E> failures[] = {
        {{}, {K::MissingVariable, "first", "tone"}},
        {{{"nobody", "x"}, {"tone", std::string(5000, 'a')}}, {K::UnknownVariable, "first", "nobody"}},
        {{{"tone", std::string(4097, 'a')}}, {K::VariableTooLong, "second", "tone"}},
    };
    for (const auto& [values, want] : failures) {
        auto got = render(values);
        ASSERT_TRUE(std::holds_alternative<E>(got));
        EXPECT_EQ(std::get<E>(got), want) << std::get<E>(got).display();
    }
    EXPECT_EQ((E{K::UnknownVariable, "t", "v"}.display()), "unknown variable 'v' for prompt template 't'");
    EXPECT_EQ((E{K::MissingVariable, "t", "v"}.display()), "missing required variable 'v' for prompt template 't'");
    EXPECT_EQ((E{K::VariableTooLong, "t", "v"}.display()), "variable 'v' exceeds the maximum length for prompt template 't'");
    EXPECT_EQ((E{K::RenderedTooLong, "t", ""}.display()), "rendered prompt template 't' exceeds the maximum length");

    // Exactly 16384 rendered bytes pass; one more fails.
    config::PromptTemplatesConfig big;
    big.templates = {make_template("big", {"{{a}}{{a}}{{a}}{{a}}"}, {var("a")})};
    auto bigc = compile_prompt_templates(big);
    auto fits = render_template_decorators(bigc.templates, ctx, {{"a", std::string(4096, 'y')}});
    ASSERT_TRUE(std::holds_alternative<R>(fits));
    EXPECT_EQ(std::get<R>(fits)[0].content.size(), 16384u);
    big.templates = {make_template("big", {"x{{a}}{{a}}{{a}}{{a}}"}, {var("a")})};
    auto over = render_template_decorators(compile_prompt_templates(big).templates, ctx, {{"a", std::string(4096, 'y')}});
    ASSERT_TRUE(std::holds_alternative<E>(over));
    EXPECT_EQ(std::get<E>(over), (E{K::RenderedTooLong, "big", ""}));

    // Nothing selected: the values are not looked at.
    CompiledPromptTemplate routed = compiled.templates[0];
    routed.routes = {"other"};
    auto none = render_template_decorators({routed}, ctx, {{"anything", "x"}});
    ASSERT_TRUE(std::holds_alternative<R>(none));
    EXPECT_TRUE(std::get<R>(none).empty());
}

}  // namespace
}  // namespace zarvex::core::policy
