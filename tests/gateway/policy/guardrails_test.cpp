#include "gateway/policy/guardrails.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/writer.hpp"

namespace zarvex::gateway::policy {
namespace {

using core::config::BuiltinDetector;
using core::config::GuardrailAction;
using core::config::GuardrailRule;
using core::config::GuardrailsConfig;
using core::config::RouteGuardrails;
using core::json::Value;

GuardrailRule builtin_rule(std::string name, BuiltinDetector d, GuardrailAction action,
                           GuardrailStage stage = GuardrailStage::PreCall) {
    GuardrailRule r;
    r.name = std::move(name);
    r.builtin = d;
    r.action = action;
    r.stage = stage;
    return r;
}

GuardrailRule pattern_rule(std::string name, std::string pattern, GuardrailAction action,
                           GuardrailStage stage = GuardrailStage::PreCall) {
    GuardrailRule r;
    r.name = std::move(name);
    r.pattern = std::move(pattern);
    r.action = action;
    r.stage = stage;
    return r;
}

CompiledGuardrails compile(std::vector<GuardrailRule> rules, std::optional<std::uint64_t> budget = std::nullopt) {
    GuardrailsConfig c;
    c.enabled = true;
    c.max_scan_bytes = budget;
    c.rules = std::move(rules);
    return core::policy::compile_guardrails(c);
}

const RouteRuleMask kAll;

Value chat_body(const std::string& text) {
    Value message = Value::object();
    message["role"] = "user";
    message["content"] = text;
    Value body = Value::object();
    body["messages"] = Value::array({message});
    return body;
}

struct InputCase {
    std::string label;
    std::string path;
    std::string body;
    std::vector<GuardrailRule> rules;
    std::string expect_body;      // when not blocked
    std::string expect_refusal;   // message, empty when not blocked
    std::uint64_t expect_redactions = 0;
};

GuardrailRule with_system(GuardrailRule r) {
    r.include_system = true;
    return r;
}

GuardrailRule with_replacement(GuardrailRule r, std::string text) {
    r.replacement = std::move(text);
    return r;
}

TEST(InputGuardrails, BodyByRulesByDialect) {
    const auto email_redact = builtin_rule("mail", BuiltinDetector::Email, GuardrailAction::Redact);
    const auto secret_block = pattern_rule("no-secret", "secret", GuardrailAction::Block);
    const std::vector<InputCase> cases = {
        {"chat message redacted between words", "/v1/chat/completions",
         R"({"messages":[{"role":"user","content":"mail a@b.io now"}]})", {email_redact},
         R"({"messages":[{"content":"mail [REDACTED:EMAIL] now","role":"user"}]})", "", 1},
        {"chat content parts redacted", "/v1/chat/completions",
         R"({"messages":[{"role":"user","content":["x a@b.io",{"type":"text","text":"c@d.org"},{"type":"image_url"}]}]})",
         {email_redact},
         R"({"messages":[{"content":["x [REDACTED:EMAIL]",{"text":"[REDACTED:EMAIL]","type":"text"},{"type":"image_url"}],"role":"user"}]})",
         "", 2},
        {"chat block", "/v1/chat/completions", R"({"messages":[{"role":"user","content":"my secret"}]})",
         {secret_block}, "", "request blocked by guardrail 'no-secret'"},
        {"system role skipped without include_system", "/v1/chat/completions",
         R"({"messages":[{"role":"system","content":"secret"}]})", {secret_block},
         R"({"messages":[{"content":"secret","role":"system"}]})", ""},
        {"developer role skipped without include_system", "/v1/chat/completions",
         R"({"messages":[{"role":"developer","content":"secret"}]})", {secret_block},
         R"({"messages":[{"content":"secret","role":"developer"}]})", ""},
        {"system role blocked with include_system", "/v1/chat/completions",
         R"({"messages":[{"role":"system","content":"secret"}]})", {with_system(secret_block)}, "",
         "request blocked by guardrail 'no-secret'"},
        {"responses input text", "/v1/responses", R"({"input":"reach me at a@b.io"})", {email_redact},
         R"({"input":"reach me at [REDACTED:EMAIL]"})", "", 1},
        {"responses input message items", "/v1/responses",
         R"({"input":[{"role":"user","content":[{"type":"input_text","text":"a@b.io"}]},{"type":"message","role":"user","content":"c@d.org"}]})",
         {email_redact},
         R"({"input":[{"content":[{"text":"[REDACTED:EMAIL]","type":"input_text"}],"role":"user"},{"content":"[REDACTED:EMAIL]","role":"user","type":"message"}]})",
         "", 2},
        {"responses input item blocked", "/v1/responses",
         R"({"input":[{"role":"user","content":[{"type":"input_text","text":"the secret"}]}]})", {secret_block}, "",
         "request blocked by guardrail 'no-secret'"},
        {"responses developer item is system content", "/v1/responses",
         R"({"input":[{"role":"developer","content":"secret"}]})", {secret_block},
         R"({"input":[{"content":"secret","role":"developer"}]})", ""},
        {"anthropic system string is system content", "/v1/messages",
         R"({"system":"secret","messages":[{"role":"user","content":"hi"}]})", {secret_block},
         R"({"messages":[{"content":"hi","role":"user"}],"system":"secret"})", ""},
        {"anthropic system blocks with include_system", "/v1/messages",
         R"({"system":[{"type":"text","text":"secret"}],"messages":[]})", {with_system(secret_block)}, "",
         "request blocked by guardrail 'no-secret'"},
        {"anthropic message blocks", "/v1/messages",
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"secret"}]}]})", {secret_block}, "",
         "request blocked by guardrail 'no-secret'"},
        {"completions prompt", "/v1/completions", R"({"prompt":["a@b.io"]})", {email_redact},
         R"({"prompt":["[REDACTED:EMAIL]"]})", "", 1},
        {"embeddings never scanned", "/v1/embeddings", R"({"input":"secret a@b.io"})", {secret_block, email_redact},
         R"({"input":"secret a@b.io"})", ""},
        {"annotate changes nothing, later rules run", "/v1/chat/completions",
         R"({"messages":[{"role":"user","content":"secret a@b.io"}]})",
         {pattern_rule("note", "secret", GuardrailAction::Annotate), email_redact},
         R"({"messages":[{"content":"secret [REDACTED:EMAIL]","role":"user"}]})", "", 1},
        {"second redaction sees the first's text", "/v1/chat/completions",
         R"({"messages":[{"role":"user","content":"a@b.io"}]})",
         {email_redact, pattern_rule("tag", "REDACTED", GuardrailAction::Redact)},
         R"({"messages":[{"content":"[[REDACTED]:EMAIL]","role":"user"}]})", "", 2},
        {"builtin wins over pattern", "/v1/chat/completions", R"({"messages":[{"role":"user","content":"zzz a@b.io"}]})",
         {[] {
             auto r = builtin_rule("both", BuiltinDetector::Email, GuardrailAction::Redact);
             r.pattern = "zzz";
             return r;
         }()},
         R"({"messages":[{"content":"zzz [REDACTED:EMAIL]","role":"user"}]})", "", 1},
        {"capture group in replacement", "/v1/chat/completions",
         R"({"messages":[{"role":"user","content":"id=42 id=7"}]})",
         {with_replacement(pattern_rule("ids", "id=(\\d+)", GuardrailAction::Redact), "<$1>$$")},
         R"({"messages":[{"content":"<42>$ <7>$","role":"user"}]})", "", 2},
        {"stage post_call not run on input", "/v1/chat/completions",
         R"({"messages":[{"role":"user","content":"secret"}]})",
         {pattern_rule("out", "secret", GuardrailAction::Block, GuardrailStage::PostCall)},
         R"({"messages":[{"content":"secret","role":"user"}]})", ""},
        {"body not an object", "/v1/chat/completions", R"(["secret"])", {secret_block}, R"(["secret"])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto set = compile(c.rules);
        Value body = Value::parse(c.body);
        PolicyCounters counters;
        bool changed = false;
        auto refusal = run_input_guardrails(set, kAll, c.path, body, counters, changed);
        if (!c.expect_refusal.empty()) {
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(refusal->status, 400);
            EXPECT_EQ(refusal->code, "guardrail_blocked");
            EXPECT_EQ(refusal->message, c.expect_refusal);
            EXPECT_FALSE(refusal->param.has_value());
            EXPECT_EQ(counters.guardrail_blocks.load(), 1u);
            EXPECT_EQ(counters.guardrail_redactions.load(), 0u);
            continue;
        }
        ASSERT_FALSE(refusal.has_value()) << refusal->message;
        EXPECT_EQ(core::json::to_text(body), c.expect_body);
        EXPECT_EQ(counters.guardrail_redactions.load(), c.expect_redactions);
        EXPECT_EQ(counters.guardrail_blocks.load(), 0u);
        EXPECT_EQ(changed, c.expect_redactions > 0);
    }
}

TEST(InputGuardrails, BudgetStopsScanningForTheRestOfTheRequest) {
    const auto set = compile({pattern_rule("x", "x", GuardrailAction::Redact)}, 10);
    struct Case {
        std::string body;
        std::string expect;
    };
    const std::vector<Case> cases = {
        // 6 + 6 bytes: the first is scanned, the second exceeds what is left.
        {R"({"messages":[{"role":"user","content":"xxxxxx"},{"role":"user","content":"xxxxxx"}]})",
         R"({"messages":[{"content":"[REDACTED][REDACTED][REDACTED][REDACTED][REDACTED][REDACTED]","role":"user"},{"content":"xxxxxx","role":"user"}]})"},
        // 11 bytes first: neither is scanned, although the second would fit.
        {R"({"messages":[{"role":"user","content":"xxxxxxxxxxx"},{"role":"user","content":"x"}]})",
         R"({"messages":[{"content":"xxxxxxxxxxx","role":"user"},{"content":"x","role":"user"}]})"},
        // Exactly the budget is scanned.
        {R"({"messages":[{"role":"user","content":"xaaaaaaaaa"}]})",
         R"({"messages":[{"content":"[REDACTED]aaaaaaaaa","role":"user"}]})"},
    };
    for (const auto& c : cases) {
        Value body = Value::parse(c.body);
        auto r = apply_input_guardrails(set, kAll, "/v1/chat/completions", body);
        EXPECT_FALSE(r.blocked_by);
        EXPECT_EQ(core::json::to_text(body), c.expect);
    }
}

TEST(InputGuardrails, RouteSwitches) {
    auto set = compile({pattern_rule("a", "alpha", GuardrailAction::Block), pattern_rule("b", "beta", GuardrailAction::Block)});
    struct Case {
        RouteGuardrails overrides;
        std::string text;
        std::optional<std::string> blocked;
    };
    const std::vector<Case> cases = {
        {{{"a"}, {}}, "alpha", std::nullopt},
        {{{"a"}, {}}, "beta", "b"},
        {{{"a"}, {"a"}}, "alpha", "a"},  // named in both lists: on
        {{{}, {"a"}}, "alpha", "a"},
    };
    for (const auto& c : cases) {
        const auto mask = core::policy::build_route_rule_mask(set, c.overrides);
        Value body = chat_body(c.text);
        auto r = apply_input_guardrails(set, mask, "/v1/chat/completions", body);
        EXPECT_EQ(r.blocked_by, c.blocked) << c.text;
    }
    // Every pre_call rule off: the step does nothing.
    const auto off = core::policy::build_route_rule_mask(set, RouteGuardrails{{"a", "b"}, {}});
    Value body = chat_body("alpha");
    PolicyCounters counters;
    bool changed = false;
    EXPECT_FALSE(run_input_guardrails(set, off, "/v1/chat/completions", body, counters, changed));
    set.enabled = false;
    EXPECT_FALSE(run_input_guardrails(set, kAll, "/v1/chat/completions", body, counters, changed));
    EXPECT_EQ(counters.guardrail_blocks.load(), 0u);
}

TEST(GuardrailEngine, BuiltinDetectors) {
    struct Case {
        BuiltinDetector detector;
        std::string text;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {BuiltinDetector::Phone, "call +1 555 123 4567 today", "call [REDACTED:PHONE] today"},
        {BuiltinDetector::ApiToken, "key sk-abcdefghijklmnop1234 end", "key [REDACTED:API_TOKEN] end"},
        {BuiltinDetector::ApiToken, "ghp_abcdefghijklmnopqrstu", "[REDACTED:API_TOKEN]"},
        {BuiltinDetector::ApiToken, "AKIAABCDEFGHIJKLMNOP", "[REDACTED:API_TOKEN]"},
        {BuiltinDetector::ApiToken, "xoxb-123456789-abc", "[REDACTED:API_TOKEN]"},
        {BuiltinDetector::ApiToken, "sk-short", "sk-short"},
        {BuiltinDetector::PaymentCard, "card 4111 1111 1111 1111.", "card [REDACTED:CARD]."},
        {BuiltinDetector::Email, "no address here", "no address here"},
    };
    for (const auto& c : cases) {
        const auto set = compile({builtin_rule("r", c.detector, GuardrailAction::Redact)});
        ScanState state(set.max_scan_bytes);
        auto out = apply_guardrail_rules(set, c.text, GuardrailStage::PreCall, false, state, kAll);
        EXPECT_EQ(out.kind == RuleOutcome::Kind::Changed ? out.text : c.text, c.expect) << c.text;
    }
}

TEST(GuardrailEngine, ReplacementSyntaxAndEmptyMatches) {
    struct Case {
        std::string pattern;
        std::string replacement;
        std::string text;
        std::string expect;
        std::uint64_t count;
    };
    const std::vector<Case> cases = {
        {"(?P<user>\\w+)@(\\w+)", "${user} at $2", "bob@host", "bob at host", 1},
        {"(a)", "$9|$name|${", "a", "||${", 1},
        {"(a)", "$1x", "a", "", 1},  // "1x" is one name, which does not exist
        {"(a)", "${1}x", "a", "ax", 1},
        {"x*", "-", "ab", "-a-b-", 3},
        {"a*", "-", "baac", "-b-c-", 3},
        {"é", "e", "ééa", "eea", 2},
    };
    for (const auto& c : cases) {
        const auto set = compile({with_replacement(pattern_rule("r", c.pattern, GuardrailAction::Redact), c.replacement)});
        ASSERT_EQ(set.rules.size(), 1u) << c.pattern;
        ScanState state(set.max_scan_bytes);
        auto out = apply_guardrail_rules(set, c.text, GuardrailStage::PreCall, false, state, kAll);
        EXPECT_EQ(out.kind == RuleOutcome::Kind::Changed ? out.text : c.text, c.expect) << c.pattern;
        EXPECT_EQ(state.redactions, c.count) << c.pattern;
    }
}

struct OutputCase {
    std::string label;
    std::string path;
    std::string body;
    std::vector<GuardrailRule> rules;
    OutputScanResult::Kind kind;
    std::string expect;  // new body, or withheld rule
    std::uint64_t redactions = 0;
    std::optional<std::uint64_t> budget;
};

TEST(OutputGuardrails, BodyByRulesByDialect) {
    const auto mail = builtin_rule("mail", BuiltinDetector::Email, GuardrailAction::Redact, GuardrailStage::PostCall);
    const auto stop = pattern_rule("stop", "forbidden", GuardrailAction::Block, GuardrailStage::PostCall);
    using K = OutputScanResult::Kind;
    const std::vector<OutputCase> cases = {
        {"chat content", "/v1/chat/completions",
         R"({"choices":[{"index":0,"message":{"role":"assistant","content":"write a@b.io"}}]})", {mail}, K::Redacted,
         R"({"choices":[{"index":0,"message":{"content":"write [REDACTED:EMAIL]","role":"assistant"}}]})", 1},
        {"chat tool-call arguments re-encoded", "/v1/chat/completions",
         R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{\"to\": \"a@b.io\", \"n\": 1}"}}]}}]})",
         {mail}, K::Redacted,
         R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":"{\"n\":1,\"to\":\"[REDACTED:EMAIL]\"}","name":"f"}}]}}]})",
         1},
        {"arguments without a redaction keep their text", "/v1/chat/completions",
         R"({"choices":[{"message":{"content":"a@b.io","tool_calls":[{"function":{"arguments":"{\"n\": 1}"}}]}}]})",
         {mail}, K::Redacted,
         R"({"choices":[{"message":{"content":"[REDACTED:EMAIL]","tool_calls":[{"function":{"arguments":"{\"n\": 1}"}}]}}]})",
         1},
        {"output budget is per reply", "/v1/chat/completions",
         R"({"choices":[{"message":{"content":"a@b.io"}},{"message":{"content":"c@d.org"}}]})",
         {mail}, K::Redacted,
         R"({"choices":[{"message":{"content":"[REDACTED:EMAIL]"}},{"message":{"content":"c@d.org"}}]})", 1, 10},
        {"chat arguments not JSON scanned as text", "/v1/chat/completions",
         R"({"choices":[{"message":{"function_call":{"arguments":"to a@b.io"}}}]})", {mail}, K::Redacted,
         R"({"choices":[{"message":{"function_call":{"arguments":"to [REDACTED:EMAIL]"}}}]})", 1},
        {"completions text", "/v1/completions", R"({"choices":[{"text":"a@b.io"}]})", {mail}, K::Redacted,
         R"({"choices":[{"text":"[REDACTED:EMAIL]"}]})", 1},
        {"chat block withheld", "/v1/chat/completions",
         R"({"choices":[{"message":{"content":"forbidden"}}]})", {stop}, K::Withheld, "stop"},
        {"responses output content and arguments", "/v1/responses",
         R"({"output":[{"type":"message","content":[{"type":"output_text","text":"a@b.io"}]},{"type":"function_call","arguments":"{\"x\":\"c@d.org\"}"}],"output_text":"a@b.io"})",
         {mail}, K::Redacted,
         R"({"output":[{"content":[{"text":"[REDACTED:EMAIL]","type":"output_text"}],"type":"message"},{"arguments":"{\"x\":\"[REDACTED:EMAIL]\"}","type":"function_call"}],"output_text":"[REDACTED:EMAIL]"})",
         3},
        {"messages content and tool_use input", "/v1/messages",
         R"({"content":[{"type":"text","text":"a@b.io"},{"type":"tool_use","input":{"q":["c@d.org"]}}]})", {mail},
         K::Redacted,
         R"({"content":[{"text":"[REDACTED:EMAIL]","type":"text"},{"input":{"q":["[REDACTED:EMAIL]"]},"type":"tool_use"}]})",
         2},
        {"messages block in tool_use", "/v1/messages",
         R"({"content":[{"type":"tool_use","input":{"q":"forbidden"}}]})", {stop}, K::Withheld, "stop"},
        {"non-JSON body unchanged", "/v1/chat/completions", "plain a@b.io forbidden", {mail, stop}, K::Unchanged, ""},
        {"no match keeps the bytes", "/v1/chat/completions", R"({"choices":[ {"message":{"content":"hi"}} ]})",
         {mail}, K::Unchanged, ""},
        {"other path not scanned", "/v1/embeddings", R"({"data":"forbidden"})", {stop}, K::Unchanged, ""},
        {"pre_call rule not run on output", "/v1/chat/completions",
         R"({"choices":[{"message":{"content":"forbidden"}}]})",
         {pattern_rule("in", "forbidden", GuardrailAction::Block)}, K::Unchanged, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto set = compile(c.rules, c.budget);
        PolicyCounters counters;
        auto r = apply_output_guardrails(OutputContext{set, kAll, counters, c.path}, c.body);
        ASSERT_EQ(r.kind, c.kind);
        if (c.kind == K::Redacted) {
            EXPECT_EQ(r.body, c.expect);
        }
        if (c.kind == K::Withheld) {
            EXPECT_EQ(r.rule, c.expect);
            EXPECT_EQ(counters.guardrail_output_blocks.load(), 1u);
            EXPECT_EQ(guardrail_withheld_error(r.rule),
                      (PolicyRefusal{403, "guardrail_blocked", "response withheld by guardrail 'stop'", std::nullopt}));
        } else {
            EXPECT_EQ(counters.guardrail_output_blocks.load(), 0u);
        }
        EXPECT_EQ(counters.guardrail_output_redactions.load(), c.redactions);
    }
}

TEST(OutputGuardrails, DeeplyNestedToolInputIsScanned) {
    const auto set = compile({builtin_rule("mail", BuiltinDetector::Email, GuardrailAction::Redact, GuardrailStage::PostCall)});
    std::string inner = R"("a@b.io")";
    for (int i = 0; i < 200; ++i) inner = "[" + inner + "]";
    const std::string body = R"({"content":[{"type":"tool_use","input":)" + inner + "}]}";
    PolicyCounters counters;
    auto r = apply_output_guardrails(OutputContext{set, kAll, counters, "/v1/messages"}, body);
    ASSERT_EQ(r.kind, OutputScanResult::Kind::Redacted);
    EXPECT_NE(r.body.find("[REDACTED:EMAIL]"), std::string::npos);
    EXPECT_EQ(r.body.find("a@b.io"), std::string::npos);
}

TEST(OutputGuardrails, StreamingDecision) {
    auto set = compile({pattern_rule("out", "x", GuardrailAction::Block, GuardrailStage::PostCall),
                        pattern_rule("in", "x", GuardrailAction::Block)});
    PolicyCounters counters;
    auto d = decide_output_rules(set, kAll, false, counters);
    EXPECT_TRUE(d.apply);
    EXPECT_FALSE(d.refusal);

    d = decide_output_rules(set, kAll, true, counters);
    EXPECT_FALSE(d.apply);
    ASSERT_TRUE(d.refusal);
    EXPECT_EQ(*d.refusal, (PolicyRefusal{400, "guardrail_streaming_unsupported",
                                         "this model applies output guardrails, which cannot be enforced on a "
                                         "streamed response; retry without \"stream\": true",
                                         std::string("stream")}));
    EXPECT_EQ(counters.guardrail_stream_rejections.load(), 1u);

    // The only post_call rule switched off for the route: served as a stream.
    const auto mask = core::policy::build_route_rule_mask(set, RouteGuardrails{{"out"}, {}});
    d = decide_output_rules(set, mask, true, counters);
    EXPECT_FALSE(d.apply);
    EXPECT_FALSE(d.refusal);

    set.streaming_post_call = core::config::StreamingPostCallMode::Passthrough;
    d = decide_output_rules(set, kAll, true, counters);
    EXPECT_FALSE(d.apply);
    EXPECT_FALSE(d.refusal);
    EXPECT_EQ(counters.guardrail_stream_rejections.load(), 1u);
}

TEST(PolicyCounters, NamesReadByTheRegistry) {
    PolicyCounters counters;
    counters.guardrail_output_redactions = 3;
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    for_each_policy_counter(counters, [&](std::string_view n, std::uint64_t v) { seen.emplace_back(n, v); });
    ASSERT_EQ(seen.size(), kPolicyCounterNames.size());
    EXPECT_EQ(seen[3], (std::pair<std::string, std::uint64_t>{"zarvex_guardrail_output_redactions_total", 3}));
}

}  // namespace
}  // namespace zarvex::gateway::policy
