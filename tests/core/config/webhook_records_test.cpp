/*
 * Checks the webhook guardrail settings from reading to use, and the replies a webhook may send
 * back. The reading tests hand rows to a shared runner, each giving a value in TOML and JSON with
 * the result or errors expected. The writing test compares two JSON writers, whose field order
 * differs, and reads values back. The header test resolves variable names through an injected
 * lookup, except for one passage that sets and then clears a real process variable and so depends
 * on its order. The last two tests parse replies into decisions, including malformed and deeply
 * nested ones.
 */
#include "core/config/webhook_records.hpp"

#include <gtest/gtest.h>

#include "record_test_util.hpp"
#include "support/env_of.hpp"

namespace zarvex::core::config {
namespace {

using testing::make;
using testing::ReadCase;
using testing::run_cases;

TEST(WebhookRecords, AuthRead) {
    // The settings hold the name of an environment variable, not the token itself. The name is
    // resolved only when a header is built.
    const auto bearer = WebhookAuth::bearer("GUARD_TOKEN");
    // Each row gives the TOML text, the JSON text, the expected value, the TOML error and the JSON
    // error. The value must have exactly one key, and its content may be a table or a one-element
    // list; unknown extra fields are ignored. TOML errors end with the key they occurred in, while
    // JSON errors give a position: the text "bearer" with its quotes is 8 characters long, hence
    // column 8. TOML itself forbids repeated keys, so the duplicate row gives JSON only.
    const ReadCase<WebhookAuth> cases[] = {
        {"v = { bearer = { token_env = \"GUARD_TOKEN\" } }", R"({"bearer": {"token_env": "GUARD_TOKEN"}})", bearer},
        {"v = { bearer = [\"GUARD_TOKEN\"] }", R"({"bearer": ["GUARD_TOKEN"]})", bearer},
        {"[v.bearer]\ntoken_env = \"GUARD_TOKEN\"\nextra = 1", R"({"bearer": {"extra": [1], "token_env": "GUARD_TOKEN"}})",
         bearer},
        {"v = { shared_secret = { secret_env = \"GUARD_SECRET\" } }", R"({"shared_secret": {"secret_env": "GUARD_SECRET"}})",
         WebhookAuth::shared_secret("GUARD_SECRET")},
        {"v = { bearer = { token_env = \"\" } }", R"({"bearer": [""]})", WebhookAuth::bearer("")},
        {"v = \"bearer\"", R"("bearer")", {}, "invalid type: string \"bearer\", expected enum WebhookAuth",
         "invalid type: string \"bearer\", expected enum WebhookAuth at line 1 column 8"},
        {"v = [\"bearer\"]", R"(["bearer"])", {}, "invalid type: sequence, expected enum WebhookAuth",
         "invalid type: sequence, expected enum WebhookAuth at line 1 column 0"},
        {"v = {}", "{}", {}, "wanted exactly 1 element, found 0 elements",
         "wanted exactly 1 element, found 0 elements at line 1 column 2"},
        {"v = { bearer = [\"A\"], shared_secret = [\"B\"] }", R"({"bearer": ["A"], "shared_secret": ["B"]})", {},
         "wanted exactly 1 element, more than 1 element",
         "wanted exactly 1 element, more than 1 element at line 1 column 33"},
        {"v = { basic = [\"A\"] }", R"({"basic": ["A"]})", {},
         "unknown variant `basic`, expected `bearer` or `shared_secret`",
         "unknown variant `basic`, expected `bearer` or `shared_secret` at line 1 column 8"},
        {"v = { bearer = [] }", R"({"bearer": []})", {},
         "invalid length 0, expected struct variant WebhookAuth::Bearer with 1 element\nin `bearer`",
         "invalid length 0, expected struct variant WebhookAuth::Bearer with 1 element at line 1 column 13"},
        {"v = { bearer = [\"A\", \"B\"] }", R"({"bearer": ["A", "B"]})", {},
         "invalid length 2, expected fewer elements in array\nin `bearer`", "trailing characters at line 1 column 18"},
        {"v = { bearer = \"A\" }", R"({"bearer": "A"})", {},
         "invalid type: string \"A\", expected struct variant WebhookAuth::Bearer\nin `bearer`",
         "invalid type: string \"A\", expected struct variant WebhookAuth::Bearer at line 1 column 14"},
        {"v = { bearer = [1] }", R"({"bearer": {"token_env": 1}})", {},
         "invalid type: integer `1`, expected a string\nin `bearer`",
         "invalid type: integer `1`, expected a string at line 1 column 26"},
        {"v = { shared_secret = { token_env = \"A\" } }", R"({"shared_secret": {"token_env": "A"}})", {},
         "missing field `secret_env`\nin `shared_secret`", "missing field `secret_env` at line 1 column 36"},
        {"", R"({"bearer": {"token_env": "A", "token_env": "B"}})", {}, {},
         "duplicate field `token_env` at line 1 column 41"},
    };
    run_cases(cases);
}

TEST(WebhookRecords, WebhookSectionRead) {
    const GuardrailWebhookConfig defaults;
    // The numbers are written out because the rows below compare with this same default object and
    // would not notice a changed default.
    EXPECT_EQ(defaults.timeout_ms, 2000u);
    EXPECT_EQ(defaults.max_body_bytes, 65536u);
    // An absent section and a null auth both give the defaults. The list form assigns values by
    // position in field order, so reordering the fields would change its meaning; a ninth element
    // is rejected. Numbers are limited by their type: 4294967295 fits max_retries, 4294967296 does
    // not, and a negative timeout fails.
    const ReadCase<GuardrailWebhookConfig> cases[] = {
        {"[v]\n", "{}", defaults},
        {"[v]\nenabled = true\nurl = \" https://guard \"\nstage = \"post_call\"\ntimeout_ms = 0\nmax_retries = 4294967295\n"
         "failure_mode = \"fail_closed\"\nmax_body_bytes = 1\nauth = { bearer = { token_env = \"GUARD_TOKEN\" } }\nx = 1",
         R"({"enabled": true, "url": " https://guard ", "stage": "post_call", "timeout_ms": 0,
             "max_retries": 4294967295, "failure_mode": "fail_closed", "max_body_bytes": 1,
             "auth": {"bearer": {"token_env": "GUARD_TOKEN"}}, "x": null})",
         make<GuardrailWebhookConfig>([](auto& w) {
             w.enabled = true;
             // The surrounding spaces are kept, so reading does not trim the URL.
             w.url = " https://guard ";
             w.stage = GuardrailStage::PostCall;
             // Zero is accepted here, as is a body limit of one byte below. Reading checks the
             // type and not whether the value is useful.
             w.timeout_ms = 0;
             w.max_retries = 4294967295u;
             w.failure_mode = FailureMode::FailClosed;
             w.max_body_bytes = 1;
             w.auth = WebhookAuth::bearer("GUARD_TOKEN");
         })},
        {"", R"({"auth": null})", defaults},
        {"v = [true, \"http://g\", \"pre_call\", 1, 2, \"fail_open\", 3, {shared_secret = [\"S\"]}]",
         R"([true, "http://g", "pre_call", 1, 2, "fail_open", 3, {"shared_secret": ["S"]}])",
         make<GuardrailWebhookConfig>([](auto& w) {
             // The stage and failure mode of this row equal the defaults, so they are not set
             // again.
             w.enabled = true;
             w.url = "http://g";
             w.timeout_ms = 1;
             w.max_retries = 2;
             w.max_body_bytes = 3;
             w.auth = WebhookAuth::shared_secret("S");
         })},
        {"v = [true, \"\", \"pre_call\", 1, 2, \"fail_open\", 3, {shared_secret = [\"S\"]}, 9]", "", {},
         "invalid length 9, expected fewer elements in array"},
        {"[v]\nmax_retries = 4294967296", R"({"max_retries": 4294967296})", {},
         "invalid value: integer `4294967296`, expected u32\nin `max_retries`",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
        {"[v]\ntimeout_ms = -5", R"({"timeout_ms": -5})", {}, "invalid value: integer `-5`, expected u64\nin `timeout_ms`",
         "invalid value: integer `-5`, expected u64 at line 1 column 17"},
        {"[v]\nfailure_mode = \"FAIL_OPEN\"", R"({"failure_mode": "FAIL_OPEN"})", {},
         "unknown variant `FAIL_OPEN`, expected `fail_open` or `fail_closed`\nin `failure_mode`",
         "unknown variant `FAIL_OPEN`, expected `fail_open` or `fail_closed` at line 1 column 28"},
        {"[v]\nfailure_mode = { fail_closed = [] }", R"({"failure_mode": {"fail_closed": null}})",
         make<GuardrailWebhookConfig>([](auto& w) { w.failure_mode = FailureMode::FailClosed; })},
        {"[v]\nenabled = \"yes\"", R"({"enabled": "yes"})", {}, "invalid type: string \"yes\", expected a boolean\nin `enabled`",
         "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
        {"[v]\nurl = 5", R"({"url": null})", {}, "invalid type: integer `5`, expected a string\nin `url`",
         "invalid type: null, expected a string at line 1 column 12"},
        {"[v]\nauth = \"bearer\"", "", {}, "invalid type: string \"bearer\", expected enum WebhookAuth\nin `auth`"},
        {"v = true", "true", {}, "invalid type: boolean `true`, expected struct GuardrailWebhookConfig",
         "invalid type: boolean `true`, expected struct GuardrailWebhookConfig at line 1 column 4"},
    };
    run_cases(cases);
}

// The value is written in two ways, into a JSON tree and straight to text. Both must hold the same
// content, but their key order differs.
TEST(WebhookRecords, WebhookSectionWrite) {
    json::Value root = json::Value::object();
    testing::member_to_value<GuardrailWebhookConfig>("guardrail_webhook", GuardrailWebhookConfig{}, root);
    // The tree's text has its keys in alphabetical order. An unset auth is left out altogether,
    // not written as null.
    EXPECT_EQ(json::to_text(root),
              R"({"guardrail_webhook":{"enabled":false,"failure_mode":"fail_open","max_body_bytes":65536,"max_retries":0,)"
              R"("stage":"pre_call","timeout_ms":2000,"url":""}})");
    GuardrailWebhookConfig w;
    w.url = " http://g ";
    w.auth = WebhookAuth::bearer("T");
    // Starts from a new object so that nothing from the first write can remain in the second
    // result.
    root = json::Value::object();
    testing::member_to_value<GuardrailWebhookConfig>("guardrail_webhook", w, root);
    EXPECT_EQ(json::to_text(root),
              R"({"guardrail_webhook":{"auth":{"bearer":{"token_env":"T"}},"enabled":false,"failure_mode":"fail_open",)"
              R"("max_body_bytes":65536,"max_retries":0,"stage":"pre_call","timeout_ms":2000,"url":" http://g "}})");
    json::TextWriter t;
    // The helper writes one named member, so the surrounding object has to be opened and closed
    // here.
    t.begin_object();
    testing::write_member_json<GuardrailWebhookConfig>("guardrail_webhook", t, w);
    t.end_object();
    // Direct writing keeps the field order, with enabled first and auth last, unlike the sorted
    // tree above. The text is taken out of the writer, which is not used afterwards.
    EXPECT_EQ(std::move(t).text(),
              R"({"guardrail_webhook":{"enabled":false,"url":" http://g ","stage":"pre_call","timeout_ms":2000,)"
              R"("max_retries":0,"failure_mode":"fail_open","max_body_bytes":65536,"auth":{"bearer":{"token_env":"T"}}}})");

    // Writes two members into one object, which also shows that the comma between them is handled
    // by the writer.
    json::TextWriter a;
    a.begin_object();
    testing::write_member_json<WebhookAuth>("auth", a, WebhookAuth::shared_secret("S"));
    testing::write_member_json<FailureMode>("failure_mode", a, FailureMode::FailClosed);
    a.end_object();
    EXPECT_EQ(std::move(a).text(), R"({"auth":{"shared_secret":{"secret_env":"S"}},"failure_mode":"fail_closed"})");

    // The auth table comes last because its header ends the keys of [v]. The timeout and body
    // limit are left out, so defaulted fields take part in the round trip too.
    testing::expect_round_trip<GuardrailWebhookConfig>(
        "[v]\nenabled = true\nurl = \"https://g\"\nstage = \"post_call\"\nmax_retries = 3\nfailure_mode = \"fail_closed\"\n"
        "[v.auth.shared_secret]\nsecret_env = \"GUARD_SECRET\"");
    // An empty variable name given in list form must survive as well.
    testing::expect_round_trip<GuardrailWebhookConfig>("[v]\nauth = { bearer = [\"\"] }");
}

TEST(WebhookRecords, AuthHeaderAtCallTime) {
    // Stands in for the process environment. It covers a normal value, one that is set but empty,
    // one that is not valid UTF-8 and one that contains a line break.
    const auto lookup = test::env_of(
        {{"TOKEN", "abc"}, {"EMPTY", ""}, {"BAD_UTF8", "\xFF\xFE"}, {"SPLIT", "a\r\nX-Injected: 1"}});
    EXPECT_EQ(webhook_auth_header(WebhookAuth::bearer("TOKEN"), lookup), (AuthHeader{"Authorization", "Bearer abc"}));
    // Set but empty is different from unset: a header is still produced, here with nothing after
    // the scheme.
    EXPECT_EQ(webhook_auth_header(WebhookAuth::bearer("EMPTY"), lookup), (AuthHeader{"Authorization", "Bearer "}));
    EXPECT_EQ(webhook_auth_header(WebhookAuth::shared_secret("TOKEN"), lookup),
              (AuthHeader{"X-Zarvex-Guardrail-Secret", "abc"}));
    EXPECT_EQ(webhook_auth_header(WebhookAuth::shared_secret("EMPTY"), lookup),
              (AuthHeader{"X-Zarvex-Guardrail-Secret", ""}));
    // Without a usable value there is no header at all. An unset variable, invalid UTF-8 and a
    // line break all end this way.
    EXPECT_EQ(webhook_auth_header(WebhookAuth::bearer("UNSET"), lookup), std::nullopt);
    EXPECT_EQ(webhook_auth_header(WebhookAuth::bearer("BAD_UTF8"), lookup), std::nullopt);
    // A carriage return and line feed inside the value would end the header and start another one,
    // so the whole value is refused, not shortened.
    EXPECT_EQ(webhook_auth_header(WebhookAuth::shared_secret("SPLIT"), lookup), std::nullopt);

    ::setenv("ZARVEX_TEST_WEBHOOK_TOKEN", "from-env", 1);
    // Called without a lookup, the function reads the real process environment. The variable is
    // set just before this call.
    EXPECT_EQ(webhook_auth_header(WebhookAuth::bearer("ZARVEX_TEST_WEBHOOK_TOKEN")),
              (AuthHeader{"Authorization", "Bearer from-env"}));
    ::unsetenv("ZARVEX_TEST_WEBHOOK_TOKEN");
    // The second call sees that the variable is gone, so the value is read anew on each call and
    // not remembered.
    EXPECT_EQ(webhook_auth_header(WebhookAuth::bearer("ZARVEX_TEST_WEBHOOK_TOKEN")), std::nullopt);

    // Attempts are the first call plus the retries, so zero retries still means one call.
    EXPECT_EQ(webhook_call_attempts(0), 1u);
    EXPECT_EQ(webhook_call_attempts(20), 21u);
    EXPECT_EQ(webhook_call_attempts(4294967294u), 4294967295u);
    // The sum stops at the largest 32-bit value. Plain addition would wrap 4294967295 + 1 to 0,
    // which would mean no call at all.
    EXPECT_EQ(webhook_call_attempts(4294967295u), 4294967295u);
}

TEST(WebhookRecords, Decision) {
    using D = WebhookDecision;
    struct Case {
        std::string_view body;
        std::optional<D> decision;  // none: unreadable
        // Has a default so that rows with a readable reply can leave it out.
        std::string_view error = {};
    };
    // Fields that the chosen action does not use are ignored even with a wrong type, so "allow"
    // tolerates a numeric reason. A transform needs its content field, though null is accepted as
    // its value; annotations may be missing and then count as null. Keys may come in any order,
    // but a repeated key is an error even with the same value. The list form puts the action first
    // and its value second.
    const Case cases[] = {
        {R"({"action": "allow"})", D::allow()},
        {R"({"action": "allow", "reason": 5, "content": {}, "x": 1})", D::allow()},
        {R"({"reason": "pii found", "action": "block"})", D::block("pii found")},
        {R"({"action": "block"})", D::block(std::nullopt)},
        {R"({"action": "block", "reason": null})", D::block(std::nullopt)},
        {R"({"action": "block", "reason": ""})", D::block("")},
        {R"({"action": "block", "reason": 5})", {}, "invalid type: integer `5`, expected a string at line 1 column 32"},
        {R"({"action": "block", "reason": [true]})", {}, "invalid type: sequence, expected a string at line 1 column 37"},
        {R"({"action": "block", "reason": "a", "reason": "a"})", {}, "duplicate field `reason` at line 1 column 49"},
        {R"({"action": "transform", "content": {"messages": []}})", D::transform(json::Value{{"messages", json::Value::array()}})},
        {R"({"action": "transform", "content": null})", D::transform(nullptr)},
        {R"({"action": "transform"})", {}, "missing field `content` at line 1 column 23"},
        {R"({"action": "annotate"})", D::annotate(nullptr)},
        {R"({"annotations": {"score": 0.5}, "action": "annotate", "request_id": "r"})",
         D::annotate(json::Value{{"score", 0.5}})},
        {R"({"action": "Allow"})", {}, "unknown variant `Allow`, expected one of `allow`, `block`, `transform`, `annotate` at line 1 column 18"},
        {R"({"action": 1})", {}, "invalid type: integer `1`, expected variant identifier at line 1 column 12"},
        {R"({"action": null})", {}, "invalid type: null, expected variant identifier at line 1 column 15"},
        {R"({"reason": "x"})", {}, "missing field `action` at line 1 column 15"},
        {R"({"action": "allow", "action": "allow"})", {}, "duplicate field `action` at line 1 column 28"},
        {R"(["block", "no"])", D::block("no")},
        {R"(["annotate"])", D::annotate(nullptr)},
        {R"(["transform", [1]])", D::transform(json::Value::array({1}))},
        {R"(["transform"])", {}, "invalid length 0, expected struct variant WebhookDecision::Transform with 1 element at line 1 column 13"},
        {R"(["allow", 1])", {}, "invalid length 2, expected fewer elements in array at line 1 column 11"},
        {R"(["block", "a", "b"])", {}, "invalid length 3, expected fewer elements in array at line 1 column 18"},
        {"[]", {}, "missing field `action` at line 1 column 2"},
        {R"("allow")", {}, "invalid type: string \"allow\", expected internally tagged enum WebhookDecision at line 1 column 7"},
        {"null", {}, "invalid type: null, expected internally tagged enum WebhookDecision at line 1 column 4"},
        {"", {}, "EOF while parsing a value at line 1 column 0"},
        {" \t\r\n{\"action\": \"block\"} \r\n\t ", D::block(std::nullopt)},
        {R"({"action": "block"} {"action": "allow"})", {}, "trailing characters at line 1 column 21"},
        {R"({"action": "block"},)", {}, "trailing characters at line 1 column 20"},
        {"not json", {}, "expected ident at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body));
        auto r = parse_webhook_decision(c.body);
        // An annotate decision that holds null is still a decision. Only an empty optional marks a
        // reply that must be refused.
        if (c.decision) {
            // Has to stop the test on failure, since the next line reads the value.
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_TRUE(*r == *c.decision);
        } else {
            // The error may be read only once the parse is known to have failed.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// Brackets the nesting limit from both sides: 200 nested lists must be refused and 100 must be
// accepted. The exact limit in between is not fixed here.
TEST(WebhookRecords, DecisionNestingLimit) {
    std::string deep = R"({"action": "annotate", "annotations": )";
    // Opening and closing brackets match in number, so the text is valid JSON and only its depth
    // can make it fail.
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    deep += "}";
    auto r = parse_webhook_decision(deep);
    ASSERT_FALSE(r.ok());
    // Checks only the cause. The position in the message would depend on exactly where the parser
    // gives up.
    EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos) << r.error().message();
    std::string shallow = R"({"action": "annotate", "annotations": )";
    for (int i = 0; i < 100; ++i) shallow += "[";
    for (int i = 0; i < 100; ++i) shallow += "]";
    // The closing brace is added here. With the outer object this makes 101 levels, which have to
    // pass.
    EXPECT_TRUE(parse_webhook_decision(shallow + "}").ok());
}

}  // namespace
}  // namespace zarvex::core::config
