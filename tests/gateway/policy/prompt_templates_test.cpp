/*
 * Exercises prompt templates from configuration to rewritten request body. Small builders assemble
 * a template list, compile() turns it into the compiled form, and the rewrite then edits a parsed
 * JSON body in place according to the request path. Two tests go through run_prompt_templates,
 * which also reports refusals, counters and a changed flag; the rendered length test calls
 * apply_prompt_templates directly and reads its variant result. Bodies are compared as text with
 * members in alphabetical order, so "content" precedes "role" even where the input had them the
 * other way round.
 */
#include "gateway/policy/prompt_templates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/writer.hpp"

namespace zarvex::gateway::policy {
namespace {

using core::config::Decorator;
using core::config::DecoratorPosition;
using core::config::DecoratorRole;
using core::config::PromptTemplate;
using core::config::PromptTemplateActivationScope;
using core::config::PromptTemplatesConfig;
using core::config::TemplateVariable;
using core::json::Value;

Decorator decorator(std::string content, DecoratorRole role = DecoratorRole::System,
                    DecoratorPosition position = DecoratorPosition::Prepend) {
    Decorator d;
    d.role = role;
    d.position = position;
    d.content = std::move(content);
    return d;
}

// Without a default the variable is required: a request that gives no value for it is refused.
TemplateVariable variable(std::string name, std::optional<std::string> def = std::nullopt) {
    TemplateVariable v;
    v.name = std::move(name);
    v.default_value = std::move(def);
    return v;
}

PromptTemplate make_template(std::string id, std::vector<Decorator> decorators, std::vector<TemplateVariable> vars = {}) {
    PromptTemplate t;
    t.id = std::move(id);
    t.version = 1;
    t.decorators = std::move(decorators);
    t.variables = std::move(vars);
    return t;
}

CompiledPromptTemplates compile(std::vector<PromptTemplate> templates) {
    PromptTemplatesConfig c;
    c.enabled = true;
    c.templates = std::move(templates);
    return core::policy::compile_prompt_templates(c);
}

// The last value is the key id: a template scoped to "key9" does not apply here, but does once
// that value is "key9".
const TemplateScopeContext kScope{"gpt", "org1", "proj1", "key1"};

// One request through a set of templates. A refused row puts the message in expect, and its
// decorations go unread since the loop checks that counter against zero.
struct Case {
    std::string label;
    std::vector<PromptTemplate> templates;
    std::string path;
    std::string body;
    std::string expect;  // body after, or the refusal message
    bool refused = false;
    // Counts the decorators of the templates that applied, not visible edits: a body whose
    // messages member is a string still counts 1.
    std::uint64_t decorations = 0;
};

// The path picks where decorators go. /v1/chat/completions adds entries to messages and creates
// the array when it is absent. /v1/messages joins system decorators to the caller's system string,
// so A, S and B come out in that order with blank lines between them, while a user decorator goes
// into messages; a system value that is no string is replaced. /v1/completions keeps its prompt
// and only loses the variables member.
TEST(PromptTemplates, BodyByTemplatesByDialect) {
    // The spaces around the id are trimmed in refusals, where it reads 'persona'. The default
    // serves requests that bring no value, whereas bare below has none and needs one.
    const auto persona = make_template(" persona ", {decorator("You are {{persona}}.")},
                                       {variable("persona", "a helpful assistant")});
    const auto bare = make_template("bare", {decorator("You are {{persona}}.")}, {variable("persona")});
    // Exactly the accepted maximum; the row for 4097 bytes adds a single v to it and is refused.
    const std::string big(4096, 'v');
    const std::vector<Case> cases = {
        {"caller value", {persona}, "/v1/chat/completions",
         R"({"messages":[{"role":"user","content":"hi"}],"zarvex_template_vars":{"persona":"a pirate"}})",
         R"({"messages":[{"content":"You are a pirate.","role":"system"},{"content":"hi","role":"user"}]})", false, 1},
        {"default value", {persona}, "/v1/chat/completions", R"({"messages":[]})",
         R"({"messages":[{"content":"You are a helpful assistant.","role":"system"}]})", false, 1},
        {"missing value names the trimmed id", {make_template(" t1 ", {decorator("{{persona}}")}, {variable("persona")})},
         "/v1/chat/completions", R"({"messages":[]})", "missing required variable 'persona' for prompt template 't1'",
         true},
        {"value of 4096 bytes accepted", {bare}, "/v1/chat/completions",
         R"({"zarvex_template_vars":{"persona":")" + big + R"("}})",
         R"({"messages":[{"content":"You are )" + big + R"(.","role":"system"}]})", false, 1},
        {"value of 4097 bytes refused", {bare}, "/v1/chat/completions",
         R"({"zarvex_template_vars":{"persona":")" + big + R"(v"}})",
         "variable 'persona' exceeds the maximum length for prompt template 'bare'", true},
        {"numeric member value", {persona}, "/v1/chat/completions", R"({"zarvex_template_vars":{"b":"x","a":1}})",
         "'zarvex_template_vars.a' must be a string", true},
        {"array in place of the object", {persona}, "/v1/chat/completions", R"({"zarvex_template_vars":["x"]})",
         "'zarvex_template_vars' must be an object of string values", true},
        {"unknown variable", {persona, [] {
             // Compiled alongside persona but routed to a model other than kScope's "gpt", so it
             // does not apply. Its variable mood therefore counts as unknown, although a
             // configured template declares it.
             auto t = make_template("other", {decorator("{{mood}}")}, {variable("mood")});
             t.routes = {"another-model"};
             return t;
         }()},
         "/v1/chat/completions", R"({"zarvex_template_vars":{"mood":"x"}})",
         "unknown variable 'mood' for prompt template 'persona'", true},
        {"two templates prepend in order", {make_template("a", {decorator("A1")}), make_template("b", {decorator("B1", DecoratorRole::User)})},
         "/v1/chat/completions", R"({"messages":[{"role":"user","content":"q"}]})",
         R"({"messages":[{"content":"A1","role":"system"},{"content":"B1","role":"user"},{"content":"q","role":"user"}]})",
         false, 2},
        {"append after the caller's messages", {make_template("a", {decorator("Z", DecoratorRole::Assistant, DecoratorPosition::Append)})},
         "/v1/responses", R"({"messages":[{"role":"user","content":"q"}]})",
         R"({"messages":[{"content":"q","role":"user"},{"content":"Z","role":"assistant"}]})", false, 1},
        {"messages not an array left alone", {make_template("a", {decorator("A")})}, "/v1/chat/completions",
         R"({"messages":"odd"})", R"({"messages":"odd"})", false, 1},
        {"anthropic system merge", {make_template("a", {decorator("A"), decorator("B", DecoratorRole::System, DecoratorPosition::Append),
                                                    decorator("U", DecoratorRole::User)})},
         "/v1/messages", R"({"system":"S","messages":[{"role":"user","content":"q"}]})",
         "{\"messages\":[{\"content\":\"U\",\"role\":\"user\"},{\"content\":\"q\",\"role\":\"user\"}],\"system\":\"A\\n\\nS\\n\\nB\"}",
         false, 3},
        {"anthropic system not a string replaced", {make_template("a", {decorator("A")})}, "/v1/messages",
         R"({"system":[{"type":"text","text":"S"}]})", R"({"system":"A"})", false, 1},
        {"completions: values removed, prompt unchanged", {persona}, "/v1/completions",
         R"({"prompt":"p","zarvex_template_vars":{"persona":"x"}})", R"({"prompt":"p"})", false, 1},
        {"placeholder in a value stays literal", {persona}, "/v1/chat/completions",
         R"({"zarvex_template_vars":{"persona":"{{other}}"}})",
         R"({"messages":[{"content":"You are {{other}}.","role":"system"}]})", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto compiled = compile(c.templates);
        Value body = Value::parse(c.body);
        PolicyCounters counters;
        bool changed = false;
        auto refusal = run_prompt_templates(compiled, kScope, c.path, body, counters, changed);
        if (c.refused) {
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(*refusal, (PolicyRefusal{400, "invalid_prompt_template", c.expect, std::nullopt}));
            EXPECT_EQ(counters.prompt_template_rejections.load(), 1u);
            EXPECT_EQ(counters.prompt_template_decorations.load(), 0u);
            continue;
        }
        // The message is evaluated only when the assertion fails, which is when refusal holds a
        // value.
        ASSERT_FALSE(refusal.has_value()) << refusal->message;
        EXPECT_EQ(core::json::to_text(body), c.expect);
        EXPECT_EQ(counters.prompt_template_decorations.load(), c.decorations);
        EXPECT_EQ(counters.prompt_template_rejections.load(), 0u);
        // True even for the row whose text comes out the same, with messages as a string: the flag
        // says that templates ran, not that the text differs.
        EXPECT_TRUE(changed);
    }
}

TEST(PromptTemplates, RenderedLengthLimit) {
    // A 4096-byte value beside a literal: 16384 bytes rendered are accepted, 16385 refused.
    for (std::size_t literal : {std::size_t{16384 - 4096}, std::size_t{16385 - 4096}}) {
        // The literal parts are 12288 and 12289 bytes; with the value in place of {{v}} they
        // render to the two lengths on either side of the limit.
        const auto compiled =
            compile({make_template("long", {decorator("{{v}}" + std::string(literal, 'x'))}, {variable("v")})});
        Value body = Value::object();
        body["zarvex_template_vars"] = Value::object();
        // As long as a single value may be, so only the rendered length can cause the refusal.
        body["zarvex_template_vars"]["v"] = std::string(4096, 'v');
        auto result = apply_prompt_templates(compiled, kScope, "/v1/chat/completions", body);
        if (literal + 4096 == 16384) {
            EXPECT_EQ(std::get<std::size_t>(result), 1u);
            EXPECT_EQ(body["messages"][0]["content"].get_ref<const std::string&>().size(), 16384u);
        } else {
            EXPECT_EQ(std::get<std::string>(result), "rendered prompt template 'long' exceeds the maximum length");
        }
    }
}

TEST(PromptTemplates, NothingRunsWhenNoTemplateApplies) {
    auto scoped = make_template("vk", {decorator("A")});
    PromptTemplateActivationScope scope;
    scope.value = PromptTemplateActivationScope::VirtualKey{"key9"};
    scoped.scopes = {scope};
    auto routed = make_template("r", {decorator("A")});
    routed.routes = {"other"};
    // Carries a value for x, which none of the templates declares. It would be refused as unknown
    // if a template applied; here the member has to remain in the body.
    const std::string raw = R"({"messages":[],"zarvex_template_vars":{"x":"y"}})";
    struct Case {
        CompiledPromptTemplates templates;
        TemplateScopeContext scope;
    };
    // The flag is cleared on the compiled form because compile() turns it on.
    auto disabled = compile({make_template("d", {decorator("A")})});
    disabled.enabled = false;
    const std::vector<Case> cases = {
        {compile({scoped}), kScope},
        {compile({scoped}), TemplateScopeContext{"gpt", "", "", ""}},
        {compile({routed}), kScope},
        {disabled, kScope},
        {compile({}), kScope},
    };
    for (const auto& c : cases) {
        Value body = Value::parse(raw);
        PolicyCounters counters;
        bool changed = false;
        EXPECT_FALSE(run_prompt_templates(c.templates, c.scope, "/v1/chat/completions", body, counters, changed));
        EXPECT_FALSE(changed);
        // Comparing with raw works because raw is already compact and alphabetical, as the writer
        // would give it.
        EXPECT_EQ(core::json::to_text(body), raw);
        EXPECT_EQ(counters.prompt_template_decorations.load(), 0u);
    }
    // The key's own id matches.
    EXPECT_TRUE(any_template_applies(compile({scoped}), TemplateScopeContext{"gpt", "", "", "key9"}));
}

}  // namespace
}  // namespace zarvex::gateway::policy
