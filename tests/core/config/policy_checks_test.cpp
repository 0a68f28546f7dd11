/*
 * Pins the exact problem messages, and their order, that the policy checks return for guardrail
 * rules, route overrides, the guardrail webhook, the PII sanitizer, plugin endpoints and prompt
 * templates. A check takes a config record and hands back a list of strings, empty when it finds
 * nothing, so the tests compare whole lists and notice a missing, extra or reordered message.
 * Small builders fill the records, leaving a case to show the fields that matter to it. Rules and
 * templates are checked even while their section is disabled, whereas the webhook and the
 * sanitizer report nothing until enabled.
 */
#include "core/config/policy_checks.hpp"

#include <gtest/gtest.h>

#include "record_test_util.hpp"

namespace zarvex::core::config {
namespace {

using testing::make;
using Problems = std::vector<std::string>;

// With just a name this builds a rule that passes the checks, because the builtin defaults to
// Email. A case for a pattern alone must therefore pass std::nullopt as the builtin; otherwise the
// rule counts as setting both.
GuardrailRule rule(std::string name, std::optional<BuiltinDetector> builtin = BuiltinDetector::Email,
                   std::optional<std::string> pattern = std::nullopt, std::optional<std::string> replacement = std::nullopt) {
    GuardrailRule r;
    r.name = std::move(name);
    r.builtin = builtin;
    r.pattern = std::move(pattern);
    r.replacement = std::move(replacement);
    return r;
}

// Problems come back in rule order, with names trimmed before they are compared or printed. A
// blank name ends the checks for that rule, which is why the second row says nothing of its
// builtin and bad pattern. Setting both sources likewise keeps the pattern from being compiled, as
// the 'both' row shows.
TEST(PolicyChecks, GuardrailRules) {
    struct Case {
        std::vector<GuardrailRule> rules;
        Problems expected;
    };
    // The euro sign takes three bytes in UTF-8, so this text is over the limit of 64 in bytes but
    // far under it in characters. It proves that the limit counts bytes.
    std::string threes;
    for (int i = 0; i < 22; ++i) threes += "\xE2\x82\xAC";  // 66 bytes, 22 characters
    // Name comparison is case-sensitive: of "email", " email ", "Email" and "email\t", the second
    // and fourth repeat the first, giving two messages. An empty pattern still counts as a pattern
    // and passes, while a short one that compiles to something too large is refused. In the last
    // row the second rule reports its duplicate name, then its pattern, then its replacement, so
    // one fault doesn't hide the next.
    const Case cases[] = {
        {{rule("card", std::nullopt)}, {"guardrail rule 'card' must set either builtin or pattern"}},
        {{rule("   ", BuiltinDetector::Email, "(")}, {"guardrail rule has an empty name"}},
        {{rule("", std::nullopt)}, {"guardrail rule has an empty name"}},
        {{rule("email"), rule(" email "), rule("Email"), rule("email\t")},
         {"duplicate guardrail rule name 'email'", "duplicate guardrail rule name 'email'"}},
        {{rule(" both ", BuiltinDetector::Phone, "(")}, {"guardrail rule 'both' sets both builtin and pattern (choose one)"}},
        {{rule("p", std::nullopt, "(")}, {"guardrail rule 'p' has an invalid or unbounded pattern: missing ): ("}},
        {{rule("big", std::nullopt, "\\pL{1000}")},
         {"guardrail rule 'big' has an invalid or unbounded pattern: pattern too large - compile failed"}},
        {{rule("empty", std::nullopt, "")}, {}},
        {{rule("r64", BuiltinDetector::Email, std::nullopt, std::string(64, 'x')),
          rule("r65", BuiltinDetector::Email, std::nullopt, std::string(65, 'x')),
          rule("r66", BuiltinDetector::Email, std::nullopt, threes)},
         {"guardrail rule 'r65' replacement exceeds 64 bytes", "guardrail rule 'r66' replacement exceeds 64 bytes"}},
        {{rule("dup", std::nullopt), rule("dup", std::nullopt, "(", std::string(65, 'x'))},
         {"guardrail rule 'dup' must set either builtin or pattern", "duplicate guardrail rule name 'dup'",
          "guardrail rule 'dup' has an invalid or unbounded pattern: missing ): (",
          "guardrail rule 'dup' replacement exceeds 64 bytes"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The table rows have no names, so the index in the trace is what tells which one failed.
        SCOPED_TRACE(i);
        GuardrailsConfig g;
        g.rules = cases[i].rules;  // checked while disabled too
        EXPECT_EQ(validate_guardrail_rules(g), cases[i].expected);
    }
}

TEST(PolicyChecks, RouteOverrides) {
    GuardrailsConfig g;
    // The padded name is deliberate: the override checks below must find this rule as "spaced".
    g.rules = {rule("email"), rule("card"), rule(" spaced ")};
    auto overrides = [](std::vector<std::string> disable, std::vector<std::string> enable) {
        RouteGuardrails r;
        r.disable = std::move(disable);
        r.enable = std::move(enable);
        return r;
    };
    EXPECT_EQ(check_route_guardrail_overrides(g, "support", overrides({"emial"}, {})),
              Problems{"route 'support' overrides guardrail rule 'emial', which is not defined in [guardrails]"});
    // Naming a rule in both lists is accepted; the check asks whether the name is defined, not
    // whether the two lists agree.
    EXPECT_EQ(check_route_guardrail_overrides(g, "m", overrides({"card", "email"}, {"card"})), Problems{});
    // Rules are known by their trimmed names, as the runtime holds them: "spaced" is
    // defined and works; " email " names no rule and would switch nothing off.
    EXPECT_EQ(check_route_guardrail_overrides(g, "m", overrides({"spaced", " email "}, {})),
              Problems{"route 'm' overrides guardrail rule ' email ', which is not defined in [guardrails]"});
    // The rule's name is trimmed before the lookup but the override is taken as written, so the
    // padding matters on one side and not on the other. This must agree with the check above, or a
    // route could pass validation and still leave the rule running.
    EXPECT_FALSE(route_guardrails_runs(overrides({"spaced"}, {}), " spaced "));
    EXPECT_TRUE(route_guardrails_runs(overrides({" email "}, {}), "email"));

    GuardrailsConfig none;
    // The disable list is walked before the enable list and repeats are kept, so 'x' is reported
    // twice and then 'y'. The route name is printed with its spaces.
    EXPECT_EQ(check_route_guardrail_overrides(none, " r ", overrides({"x"}, {"x", "y"})),
              (Problems{"route ' r ' overrides guardrail rule 'x', which is not defined in [guardrails]",
                        "route ' r ' overrides guardrail rule 'x', which is not defined in [guardrails]",
                        "route ' r ' overrides guardrail rule 'y', which is not defined in [guardrails]"}));
}

TEST(PolicyChecks, GuardrailWebhook) {
    // Three bad values go unreported here because the webhook is left disabled.
    EXPECT_EQ(validate_guardrail_webhook(make<GuardrailWebhookConfig>([](auto& w) {
                  w.timeout_ms = 0;
                  w.max_body_bytes = 0;
                  w.auth = WebhookAuth::bearer("");
              })),
              Problems{});
    // The single message also shows that the default timeout, body limit and auth pass once the
    // webhook is enabled.
    EXPECT_EQ(validate_guardrail_webhook(make<GuardrailWebhookConfig>([](auto& w) { w.enabled = true; })),
              Problems{"guardrail_webhook.url '' must be an http:// or https:// URL"});
    // All four problems are gathered in one pass, in the order URL, timeout, body limit, auth. The
    // URL is trimmed for the message, but its scheme must be lower case, so "Https" is refused. A
    // variable name made of blanks counts as empty.
    EXPECT_EQ(validate_guardrail_webhook(make<GuardrailWebhookConfig>([](auto& w) {
                  w.enabled = true;
                  w.url = " Https://guard ";
                  w.timeout_ms = 0;
                  w.max_body_bytes = 0;
                  w.auth = WebhookAuth::shared_secret(" \t");
              })),
              (Problems{"guardrail_webhook.url 'Https://guard' must be an http:// or https:// URL",
                        "guardrail_webhook.timeout_ms must be greater than zero",
                        "guardrail_webhook.max_body_bytes must be greater than zero",
                        "guardrail_webhook.auth references an empty environment variable name"}));
    for (std::string_view url : {"http://", "  https://guard.internal/check ", "http://x"}) {
        EXPECT_EQ(validate_guardrail_webhook(make<GuardrailWebhookConfig>([&](auto& w) {
                      w.enabled = true;
                      w.url = url;
                      w.stage = GuardrailStage::PostCall;
                      // A variable name that isn't blank is enough for the auth check.
                      w.auth = WebhookAuth::bearer("UNSET_VARIABLE_NAME");
                  })),
                  Problems{})
            << url;
    }
    EXPECT_EQ(validate_guardrail_webhook(make<GuardrailWebhookConfig>([](auto& w) {
                  w.enabled = true;
                  w.url = "ftp://x";
              })),
              Problems{"guardrail_webhook.url 'ftp://x' must be an http:// or https:// URL"});
}

TEST(PolicyChecks, PiiSanitizer) {
    // As with the webhook, a zero timeout is no problem while the sanitizer is disabled.
    EXPECT_EQ(validate_pii_sanitizer(make<PiiSanitizerConfig>([](auto& p) { p.timeout_ms = 0; })), Problems{});
    EXPECT_EQ(validate_pii_sanitizer(make<PiiSanitizerConfig>([](auto& p) { p.enabled = true; })),
              Problems{"pii_sanitizer.url '' must be an http:// or https:// URL"});
    // The restore URL is ignored while restoration keeps its default, so even "junk" passes.
    EXPECT_EQ(validate_pii_sanitizer(make<PiiSanitizerConfig>([](auto& p) {
                  p.enabled = true;
                  p.url = "http://pii";
                  p.restore_url = "junk";
              })),
              Problems{});
    // Once restoration is switched on, a blank restore URL is reported as missing rather than as
    // badly formed.
    EXPECT_EQ(validate_pii_sanitizer(make<PiiSanitizerConfig>([](auto& p) {
                  p.enabled = true;
                  p.url = "http://pii";
                  p.restoration = PiiRestoration::CallerAuthorized;
                  p.restore_url = "   ";
              })),
              Problems{"pii_sanitizer.restore_url is required when restoration is not 'never'"});
    // Both URLs are trimmed and held to the same lower-case scheme rule, and the restore URL is
    // reported straight after the main one, ahead of the limits and auth.
    EXPECT_EQ(validate_pii_sanitizer(make<PiiSanitizerConfig>([](auto& p) {
                  p.enabled = true;
                  p.url = " HTTP://pii ";
                  p.restoration = PiiRestoration::TrustedDownstream;
                  p.restore_url = " restore:9000 ";
                  p.timeout_ms = 0;
                  p.max_body_bytes = 0;
                  p.auth = WebhookAuth::bearer(" ");
              })),
              (Problems{"pii_sanitizer.url 'HTTP://pii' must be an http:// or https:// URL",
                        "pii_sanitizer.restore_url 'restore:9000' must be an http:// or https:// URL",
                        "pii_sanitizer.timeout_ms must be greater than zero",
                        "pii_sanitizer.max_body_bytes must be greater than zero",
                        "pii_sanitizer.auth references an empty environment variable name"}));
}

TEST(PolicyChecks, PluginEndpoints) {
    PluginsConfig p;
    for (std::string_view endpoint : {"localhost:9000", " https://ok ", "http://", "", "HTTPS://x", "grpc://x"}) {
        PluginInstanceConfig i;
        i.slug = " s ";
        i.endpoint = endpoint;
        p.instances.push_back(i);
    }
    // The slug is printed as written, spaces included, and sharing one slug among all instances
    // draws no message from this check.
    EXPECT_EQ(validate_plugin_endpoints(p),
              (Problems{"plugin ' s ' endpoint 'localhost:9000' must be an http:// or https:// URL",
                        "plugin ' s ' endpoint '' must be an http:// or https:// URL",
                        "plugin ' s ' endpoint 'HTTPS://x' must be an http:// or https:// URL",
                        "plugin ' s ' endpoint 'grpc://x' must be an http:// or https:// URL"}));
}

// Builds one decorator per content string and leaves its other fields at their defaults. An empty
// list gives a template without decorators, which is itself a problem the table tests.
PromptTemplate tmpl(std::string id, std::uint32_t version, std::vector<TemplateVariable> vars,
                    std::vector<std::string> contents) {
    PromptTemplate t;
    t.id = std::move(id);
    t.version = version;
    t.variables = std::move(vars);
    for (auto& c : contents) {
        Decorator d;
        d.content = std::move(c);
        t.decorators.push_back(d);
    }
    return t;
}

// No default and an empty default are different things: var("x", true, "") counts as defaulted and
// so clashes with being required.
TemplateVariable var(std::string name, bool required = false, std::optional<std::string> def = std::nullopt) {
    TemplateVariable v;
    v.name = std::move(name);
    v.required = required;
    v.default_value = std::move(def);
    return v;
}

// Template ids and variable names are trimmed before use. Within a template the variable problems
// come before those of the decorators, and a blank id ends the checks for that template, hiding
// its zero version and bad variable.
TEST(PolicyChecks, PromptTemplates) {
    struct Case {
        std::vector<PromptTemplate> templates;
        Problems expected;
    };
    // Duplicates go by id and version together, so 't' version 2 stands beside version 1. An
    // invalid variable name skips the required-and-defaulted check, but a duplicate name doesn't.
    // An undeclared variable is reported once per decorator: in 'd' the first uses 'a' twice and
    // the third once, which gives two messages, not three.
    const Case cases[] = {
        {{tmpl("t", 1, {}, {"hi"}), tmpl(" t ", 1, {}, {"hi"}), tmpl("t", 2, {}, {"hi"}), tmpl("t ", 1, {}, {"x"})},
         {"duplicate prompt template 't' version 1", "duplicate prompt template 't' version 1"}},
        {{tmpl("a", 0, {}, {})}, {"prompt template 'a' must have version >= 1", "prompt template 'a' has no decorators"}},
        {{tmpl("   ", 0, {var("1st")}, {})}, {"prompt template has an empty id"}},
        {{tmpl("v", 1, {var("1st"), var("a-b"), var("\xC3\xA9"), var(""), var("_x9")}, {"ok"})},
         {"prompt template 'v' has an invalid variable name '1st'", "prompt template 'v' has an invalid variable name 'a-b'",
          "prompt template 'v' has an invalid variable name '\xC3\xA9'", "prompt template 'v' has an invalid variable name ''"}},
        {{tmpl("v", 1, {var("x", true, ""), var(" x ", true, "d"), var("1x", true, "d")}, {"{{x}}"})},
         {"prompt template 'v' variable 'x' is both required and defaulted (choose one)",
          "prompt template 'v' declares duplicate variable 'x'",
          "prompt template 'v' variable 'x' is both required and defaulted (choose one)",
          "prompt template 'v' has an invalid variable name '1x'"}},
        {{tmpl("d", 1, {var("b"), var(" c ")}, {"{{a}} {{b}} {{ a }} {{c}}", "no placeholders", "{{a}}"})},
         {"prompt template 'd' references undeclared variable 'a'",
          "prompt template 'd' references undeclared variable 'a'"}},
        {{tmpl("greet", 1, {}, {"{{", "{{}}", "{{ a-b }}", "x }}", "fine"})},
         {"prompt template 'greet' has a malformed decorator: unterminated '{{' placeholder",
          "prompt template 'greet' has a malformed decorator: invalid variable name '' in placeholder",
          "prompt template 'greet' has a malformed decorator: invalid variable name 'a-b' in placeholder",
          "prompt template 'greet' has a malformed decorator: stray '}}' without a matching '{{'"}},
        {{tmpl("bad-var-used", 1, {var("1st")}, {"{{ok}}"})},
         {"prompt template 'bad-var-used' has an invalid variable name '1st'",
          "prompt template 'bad-var-used' references undeclared variable 'ok'"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        PromptTemplatesConfig c;  // checked while disabled
        c.templates = cases[i].templates;
        EXPECT_EQ(validate_prompt_templates(c), cases[i].expected);
    }
}

}  // namespace
}  // namespace zarvex::core::config
