/*
 * Pins how prompt template records are read from TOML and JSON and written back, down to the exact
 * wording and position of the error messages. A table row pairs a TOML document, whose record sits
 * under the key `v`, with a JSON text where both formats apply, and gives either the expected
 * record or a message per format; run_cases takes the whole table. The reading tests go from the
 * innermost records through scopes and templates up to the whole section. The writer test then
 * reads one full example and compares both output routes, the json::Value tree and the direct text
 * writer, with literal texts.
 */
#include "core/config/template_records.hpp"

#include <gtest/gtest.h>

#include "record_test_util.hpp"

namespace zarvex::core::config {
namespace {

using testing::make;
using testing::ReadCase;
using testing::run_cases;
using Scope = PromptTemplateActivationScope;

// Both records accept a table or a positional array. The array follows field order: name,
// required, default for a variable; role, position, content for a decorator. An unknown key in a
// table, such as `other`, is skipped.
TEST(TemplateRecords, VariablesAndDecorators) {
    // JSON columns count from 1. A missing `name` is noticed at the closing brace, the 18th
    // character of {"required": true}, and a null for `required` is reported at the end of that
    // null, column 30. Null means "no default" for `default` but is refused for `required`. TOML
    // has no null, so those rows carry a JSON text alone.
    const ReadCase<TemplateVariable> vars[] = {
        {"v = { name = \"persona\" }", R"({"name": "persona"})", make<TemplateVariable>([](auto& v) { v.name = "persona"; })},
        {"v = [\"p\"]", R"(["p"])", make<TemplateVariable>([](auto& v) { v.name = "p"; })},
        {"v = [\"p\", true]", R"(["p", true])", make<TemplateVariable>([](auto& v) {
             // An array may stop early once the name is there: ["p"] leaves `required` false and
             // the default unset, and this row adds just the second element.
             v.name = "p";
             v.required = true;
         })},
        {"v = [\"p\", false, \"d\"]", R"(["p", false, "d"])", make<TemplateVariable>([](auto& v) {
             // The default is the third and last element. A fourth is refused as too long, so
             // extra array elements are treated more strictly than extra table keys.
             v.name = "p";
             v.default_value = "d";
         })},
        {"v = []", "[]", {}, "invalid length 0, expected struct TemplateVariable with 3 elements",
         "invalid length 0, expected struct TemplateVariable with 3 elements at line 1 column 2"},
        {"v = [\"p\", false, \"d\", 1]", "", {}, "invalid length 4, expected fewer elements in array"},
        {"v = { required = true, default = \"\" }", R"({"required": true})", {}, "missing field `name`",
         "missing field `name` at line 1 column 18"},
        {"", R"({"name": "p", "default": null, "other": [1]})", make<TemplateVariable>([](auto& v) { v.name = "p"; })},
        {"", R"({"name": "p", "required": null})", {}, {}, "invalid type: null, expected a boolean at line 1 column 30"},
        {"v = { name = \"p\", required = true, default = \"\" }", "", make<TemplateVariable>([](auto& v) {
             v.name = "p";
             v.required = true;
             v.default_value = "";
         })},
        {"v = \"p\"", "5", {}, "invalid type: string \"p\", expected struct TemplateVariable",
         "invalid type: integer `5`, expected struct TemplateVariable at line 1 column 1"},
    };
    run_cases(vars);

    // The required field, `content`, comes last, so the array form needs all three elements: two
    // give "invalid length 2", although one is enough for a variable. In a table, `role` and
    // `position` may be left out. An enum value may also be a table with one key, so { append = []
    // } in TOML and {"append": null} in JSON both select Append.
    const ReadCase<Decorator> decorators[] = {
        {"v = { content = \"You are {{persona}}.\" }", R"({"content": "You are {{persona}}."})",
         make<Decorator>([](auto& d) { d.content = "You are {{persona}}."; })},
        {"v = [\"user\", \"append\", \"t\"]", R"(["user", "append", "t"])", make<Decorator>([](auto& d) {
             // Variant names are matched by case, so "user" is read but "System" is refused. For a
             // fault inside a field the TOML message adds a second line with the key, as in "in
             // `role`", while the JSON message ends with line and column.
             d.role = DecoratorRole::User;
             d.position = DecoratorPosition::Append;
             d.content = "t";
         })},
        {"v = [\"user\", \"append\"]", R"(["user", "append"])", {},
         "invalid length 2, expected struct Decorator with 3 elements",
         "invalid length 2, expected struct Decorator with 3 elements at line 1 column 18"},
        {"v = { role = \"assistant\" }", R"({"role": "assistant"})", {}, "missing field `content`",
         "missing field `content` at line 1 column 21"},
        {"v = { role = \"System\", content = \"\" }", R"({"role": "System", "content": ""})", {},
         "unknown variant `System`, expected one of `system`, `assistant`, `user`\nin `role`",
         "unknown variant `System`, expected one of `system`, `assistant`, `user` at line 1 column 17"},
        {"v = { position = \"before\", content = \"\" }", "", {},
         "unknown variant `before`, expected `prepend` or `append`\nin `position`"},
        {"v = { position = { append = [] }, content = \"\" }", R"({"position": {"append": null}, "content": ""})",
         make<Decorator>([](auto& d) { d.position = DecoratorPosition::Append; })},
        {"v = { role = 1, content = \"\" }", "", {}, "invalid type: unit variant, expected string only\nin `role`"},
        {"", R"({"role": null, "content": ""})", {}, {}, "expected value at line 1 column 10"},
        {"v = true", "true", {}, "invalid type: boolean `true`, expected struct Decorator",
         "invalid type: boolean `true`, expected struct Decorator at line 1 column 4"},
    };
    run_cases(decorators);
}

// A scope is a tagged union: `type` picks the variant and the other keys are its fields. The tag
// may come last, as in the row that gives `id` and `model` first, so fields cannot be judged until
// the whole table has been seen.
TEST(TemplateRecords, Scopes) {
    const Scope org{Scope::Org{"acme"}};
    // Project first, then model. Both are strings, so swapping them would still compile and only
    // the expected texts would show it.
    const Scope route{Scope::Route{"p1", "gpt-4o"}};
    // In the array form the tag comes first and is not counted: ["route", "p1"] is length 1 of the
    // 2 a route needs, and ["org", "a", "b"] is length 2. Keys of another variant, or in another
    // case such as `Model`, are ignored, but a repeated `type` or `id` is refused. When several
    // fields are absent the first in declaration order is named: a bare route lacks `project_id`,
    // and `model` is reported once that is present.
    const ReadCase<Scope> cases[] = {
        {"v = { type = \"org\", id = \"acme\" }", R"({"type": "org", "id": "acme"})", org},
        {"v = { id = \"acme\", type = \"org\", model = \"m\" }", R"({"id": "acme", "model": "m", "type": "org"})", org},
        {"v = { type = \"project\", id = \"\" }", R"({"type": "project", "id": ""})", Scope{Scope::Project{""}}},
        {"v = { type = \"virtual_key\", id = \"k\" }", R"({"id": "k", "type": "virtual_key"})",
         Scope{Scope::VirtualKey{"k"}}},
        {"v = { type = \"route\", model = \"gpt-4o\", project_id = \"p1\", Model = 1 }",
         R"({"model": "gpt-4o", "Model": 1, "type": "route", "project_id": "p1"})", route},
        {"v = [\"route\", \"p1\", \"gpt-4o\"]", R"(["route", "p1", "gpt-4o"])", route},
        {"v = [\"org\", \"acme\"]", R"(["org", "acme"])", org},
        {"v = [\"org\"]", R"(["org"])", {}, "invalid length 0, expected struct variant PromptTemplateActivationScope::Org with 1 element",
         "invalid length 0, expected struct variant PromptTemplateActivationScope::Org with 1 element at line 1 column 7"},
        {"v = [\"route\", \"p1\"]", R"(["route", "p1"])", {},
         "invalid length 1, expected struct variant PromptTemplateActivationScope::Route with 2 elements",
         "invalid length 1, expected struct variant PromptTemplateActivationScope::Route with 2 elements at line 1 column 15"},
        {"v = [\"org\", \"a\", \"b\"]", R"(["org", "a", "b"])", {}, "invalid length 2, expected fewer elements in array",
         "invalid length 2, expected fewer elements in array at line 1 column 16"},
        {"v = []", "[]", {}, "missing field `type`", "missing field `type` at line 1 column 2"},
        {"v = { type = \"route\" }", R"({"type": "route"})", {}, "missing field `project_id`",
         "missing field `project_id` at line 1 column 17"},
        {"v = { type = \"route\", project_id = \"p\" }", R"({"type": "route", "project_id": "p"})", {},
         "missing field `model`", "missing field `model` at line 1 column 36"},
        {"v = { type = \"org\" }", R"({"type": "org"})", {}, "missing field `id`", "missing field `id` at line 1 column 15"},
        {"v = { id = \"a\" }", R"({"id": "a"})", {}, "missing field `type`", "missing field `type` at line 1 column 11"},
        {"", R"({"type": "org", "type": "org", "id": "a"})", {}, {}, "duplicate field `type` at line 1 column 22"},
        {"", R"({"type": "org", "id": "a", "id": "a"})", {}, {}, "duplicate field `id` at line 1 column 37"},
        {"v = { type = \"Org\", id = \"a\" }", R"({"type": "Org", "id": "a"})", {},
         "unknown variant `Org`, expected one of `org`, `project`, `route`, `virtual_key`\nin `type`",
         "unknown variant `Org`, expected one of `org`, `project`, `route`, `virtual_key` at line 1 column 14"},
        {"v = { type = \"virtual-key\", id = \"a\" }", "", {},
         "unknown variant `virtual-key`, expected one of `org`, `project`, `route`, `virtual_key`\nin `type`"},
        {"v = { type = 0, id = \"a\" }", R"({"type": 0, "id": "a"})", {},
         "invalid type: integer `0`, expected variant identifier\nin `type`",
         "invalid type: integer `0`, expected variant identifier at line 1 column 10"},
        {"v = [1, \"a\"]", R"([1, "a"])", {}, "invalid type: integer `1`, expected variant identifier",
         "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        {"v = { type = \"org\", id = 5 }", R"({"type": "org", "id": null})", {},
         "invalid type: integer `5`, expected a string\nin `id`", "invalid type: null, expected a string at line 1 column 27"},
        {"v = [\"org\", 5]", R"(["org", 5])", {}, "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string at line 1 column 9"},
        {"v = \"org\"", "null", {}, "invalid type: string \"org\", expected internally tagged enum PromptTemplateActivationScope",
         "invalid type: null, expected internally tagged enum PromptTemplateActivationScope at line 1 column 4"},
    };
    run_cases(cases);

    json::Value v;
    ASSERT_TRUE(ActivationScopeCodec::to_value(route, v));
    // The tree gives its keys in byte order, so `model` comes first and the tag last.
    EXPECT_EQ(json::to_text(v), R"({"model":"gpt-4o","project_id":"p1","type":"route"})");
    // The text writer keeps declaration order with the tag first. Both routes describe the same
    // object, but their texts differ and cannot be compared with each other directly.
    EXPECT_EQ(to_json_text(route), R"({"type":"route","project_id":"p1","model":"gpt-4o"})");
    EXPECT_EQ(to_json_text(org), R"({"type":"org","id":"acme"})");
    // v still holds the route here. The expected text has neither `model` nor `project_id`, so
    // to_value must replace the old content and not merge into it.
    ASSERT_TRUE(ActivationScopeCodec::to_value(org, v));
    EXPECT_EQ(json::to_text(v), R"({"id":"acme","type":"org"})");
    // One document for each variant, so that a name spelled differently by a reader and its writer
    // does not go unnoticed in the variants not written out above.
    for (const char* doc : {"v = { type = \"route\", project_id = \"p\", model = \"m\" }", "v = { type = \"org\", id = \"\" }",
                            "v = { type = \"project\", id = \"x\" }", "v = { type = \"virtual_key\", id = \"k\" }"})
        testing::expect_round_trip<Scope>(doc);
}

// Sets the two required fields and leaves the lists at their defaults, which is what a document
// naming just `id` and `version` must produce.
PromptTemplate tmpl(std::string id, std::uint32_t version) {
    PromptTemplate t;
    t.id = std::move(id);
    t.version = version;
    return t;
}

// Position works here as well: ["a", 1] fills both required fields and the other four elements
// fall back to their defaults, while ["a"] is refused as length 1 of 6.
TEST(TemplateRecords, Templates) {
    // `version` must be an integer that fits 32 unsigned bits: 0 and 4294967295 are read,
    // 4294967296 and -1 are out of range, and 3.0 is the wrong type although it is whole. A
    // seventh array element shows the formats apart: TOML knows the full length and reports 7,
    // while JSON stops after six and finds trailing characters at column 26, where the 7 stands. A
    // single [v.decorators] table is not taken as a list of one.
    const ReadCase<PromptTemplate> cases[] = {
        {"v = { id = \"a\", version = 1 }", R"({"id": "a", "version": 1, "note": "x"})", tmpl("a", 1)},
        {"v = [\"a\", 1]", R"(["a", 1])", tmpl("a", 1)},
        {"v = [\"a\"]", R"(["a"])", {}, "invalid length 1, expected struct PromptTemplate with 6 elements",
         "invalid length 1, expected struct PromptTemplate with 6 elements at line 1 column 5"},
        {"v = [\"a\", 1, [], [], [], [], 7]", R"(["a", 1, [], [], [], [], 7])", {},
         "invalid length 7, expected fewer elements in array", "trailing characters at line 1 column 26"},
        {"v = {}", "{}", {}, "missing field `id`", "missing field `id` at line 1 column 2"},
        {"v = { id = \"a\" }", R"({"id": "a"})", {}, "missing field `version`", "missing field `version` at line 1 column 11"},
        {"v = { id = \"a\", version = 0 }", R"({"id": "a", "version": 0})", tmpl("a", 0)},
        {"v = { id = \"a\", version = 4294967295 }", R"({"id": "a", "version": 4294967295})", tmpl("a", 4294967295u)},
        {"v = { id = \"a\", version = 4294967296 }", R"({"id": "a", "version": 4294967296})", {},
         "invalid value: integer `4294967296`, expected u32\nin `version`",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
        {"v = { id = \"a\", version = -1 }", R"({"id": "a", "version": -1})", {},
         "invalid value: integer `-1`, expected u32\nin `version`", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
        {"v = { id = \"a\", version = 3.0 }", R"({"id": "a", "version": 3.0})", {},
         "invalid type: floating point `3.0`, expected u32\nin `version`",
         "invalid type: floating point `3.0`, expected u32 at line 1 column 26"},
        {"", R"({"id": "a", "version": 1, "routes": null})", {}, {},
         "invalid type: null, expected a sequence at line 1 column 40"},
        {"", R"({"id": null, "version": 1})", {}, {}, "invalid type: null, expected a string at line 1 column 11"},
        {"", R"({"id": "a", "id": "a", "version": 1})", {}, {}, "duplicate field `id` at line 1 column 16"},
        {"[v]\nid = \"a\"\nversion = 1\n[v.decorators]\ncontent = \"x\"", "", {},
         "invalid type: map, expected a sequence\nin `decorators`"},
        {"v = 1979-05-27T00:00:00Z", "", {}, "invalid type: string \"1979-05-27T00:00:00Z\", expected struct PromptTemplate"},
    };
    run_cases(cases);

    // Both fields of the section have defaults, so an empty table and an empty array give the
    // default record, where a template would report a missing `id`. Null does not stand for a
    // default here: it is refused for `enabled` and for `templates`. The path in a TOML message
    // joins the keys without list indexes, so a fault in the second scope reads
    // `templates.scopes.model`.
    const ReadCase<PromptTemplatesConfig> sections[] = {
        {"[v]\n", "{}", PromptTemplatesConfig{}},
        {"v = [true]", "[true]", make<PromptTemplatesConfig>([](auto& c) { c.enabled = true; })},
        {"v = []", "[]", PromptTemplatesConfig{}},
        {"v = [true, [], 3]", "[true, [], 3]", {}, "invalid length 3, expected fewer elements in array",
         "trailing characters at line 1 column 12"},
        {"[v]\n[v.templates]\nid = \"a\"\nversion = 1", R"({"templates": {"id": "a", "version": 1}})", {},
         "invalid type: map, expected a sequence\nin `templates`", "invalid type: map, expected a sequence at line 1 column 14"},
        {"", R"({"enabled": null})", {}, {}, "invalid type: null, expected a boolean at line 1 column 16"},
        {"", R"({"templates": null})", {}, {}, "invalid type: null, expected a sequence at line 1 column 18"},
        {"", R"({"enabled": true, "enabled": true})", {}, {}, "duplicate field `enabled` at line 1 column 27"},
        {"v = 3", "3", {}, "invalid type: integer `3`, expected struct PromptTemplatesConfig",
         "invalid type: integer `3`, expected struct PromptTemplatesConfig at line 1 column 1"},
        {"[[v.templates]]\nid = \"t\"\nversion = 1\n[[v.templates.scopes]]\ntype = \"org\"\nid = \"o\"\n[[v.templates.scopes]]\n"
         "type = \"route\"\nmodel = 5",  // checked before the missing project_id
         "", {}, "invalid type: integer `5`, expected a string\nin `templates.scopes.model`"},
    };
    run_cases(sections);
}

// The first template fills each of its lists and carries an unknown key, `other`, that must be
// absent from the output. The second has only the required fields, which shows that unset lists
// are not written, and the spaces around its id must survive.
const char* kExample = R"(
[v]
enabled = true
[[v.templates]]
id = "support-preamble"
version = 3
routes = ["gpt-4o"]
other = "dropped"
[[v.templates.scopes]]
type = "route"
project_id = "p1"
model = "gpt-4o"
[[v.templates.variables]]
name = "persona"
default = "a helpful support assistant"
[[v.templates.decorators]]
role = "system"
position = "prepend"
content = "You are {{persona}}. Follow the company policy and be concise."
[[v.templates]]
id = " bare "
version = 1
)";

TEST(TemplateRecords, Writers) {
    PromptTemplatesConfig c;
    // The reader's outcome is compared as text, so a failure prints its message instead of a bare
    // false.
    ASSERT_EQ(testing::read_toml_doc(kExample, c), "ok");
    // Fatal on purpose: the next line indexes into the list.
    ASSERT_EQ(c.templates.size(), 2u);
    EXPECT_EQ(c.templates[0].variables[0].default_value, "a helpful support assistant");

    // The section is added as a member of an existing object, so root has to be an object before
    // the call.
    json::Value root = json::Value::object();
    testing::member_to_value<PromptTemplatesConfig>("prompt_templates", c, root);
    // Keys are in byte order at each level here: `decorators` precedes `id`, and `version` closes
    // the template.
    EXPECT_EQ(json::to_text(root),
              R"({"prompt_templates":{"enabled":true,"templates":[{"decorators":[{"content":"You are {{persona}}. )"
              R"(Follow the company policy and be concise.","position":"prepend","role":"system"}],"id":"support-preamble",)"
              R"("routes":["gpt-4o"],"scopes":[{"model":"gpt-4o","project_id":"p1","type":"route"}],)"
              R"("variables":[{"default":"a helpful support assistant","name":"persona","required":false}],"version":3},)"
              R"({"id":" bare ","version":1}]}})");
    // write_member_json emits just the name and its value, so the caller has to open the
    // surrounding object before it and close it after.
    json::TextWriter t;
    t.begin_object();
    testing::write_member_json<PromptTemplatesConfig>("prompt_templates", t, c);
    t.end_object();
    // Same content in declaration order: `id` and `version` lead and `decorators` ends the
    // template. `required` is written even when false, unlike the empty lists of the second
    // template.
    EXPECT_EQ(std::move(t).text(),
              R"({"prompt_templates":{"enabled":true,"templates":[{"id":"support-preamble","version":3,"routes":["gpt-4o"],)"
              R"("scopes":[{"type":"route","project_id":"p1","model":"gpt-4o"}],"variables":[{"name":"persona",)"
              R"("required":false,"default":"a helpful support assistant"}],"decorators":[{"role":"system",)"
              R"("position":"prepend","content":"You are {{persona}}. Follow the company policy and be concise."}]},)"
              R"({"id":" bare ","version":1}]}})");
    testing::expect_round_trip<PromptTemplatesConfig>(kExample);

    // A fresh object, so the member written from the example cannot mix with the one checked next.
    root = json::Value::object();
    testing::member_to_value<PromptTemplatesConfig>("prompt_templates", PromptTemplatesConfig{}, root);
    // A default section is still written: `enabled` appears as false, and only the empty
    // `templates` list is left out.
    EXPECT_EQ(json::to_text(root), R"({"prompt_templates":{"enabled":false}})");
    EXPECT_EQ(to_json_text(make<TemplateVariable>([](auto& v) { v.name = "x"; })), R"({"name":"x","required":false})");
    // Once a default is assigned it gets its own key, whereas the unset one in the check before
    // leaves no key at all.
    EXPECT_EQ(to_json_text(make<TemplateVariable>([](auto& v) {
                  v.name = "x";
                  v.default_value = "";
              })),
              R"({"name":"x","required":false,"default":""})");
}

}  // namespace
}  // namespace zarvex::core::config
