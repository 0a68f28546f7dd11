// The hand-over: which endpoint gets which fake operation, the 404 of the others, and the
// model-list entries.

#include "core/json/writer.hpp"
#include "fake_test_util.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;

// Checks how a request reaches its fake operation and how the model list is put together.
// fake_operation_for maps a path to a function, and fake_json_answer calls that function or
// answers 404 when there is none. is_fake_model decides by name alone. model_list_entries joins
// the configured routes with the built-in fake model and, when a key is given, filters them by the
// key's model list, its policy and the flag of each route.
TEST(FakeEntry, EndpointPathsSelectTheirOperation) {
    // The operations share one signature, so a table can hold their addresses; the test compares
    // the pointers and calls none of them.
    const std::pair<std::string_view, FakeOperation> rows[] = {
        {"/v1/chat/completions", &fake_chat_completion}, {"/v1/embeddings", &fake_embeddings},
        {"/v1/audio/speech", &fake_speech},              {"/v1/messages", &fake_message},
        {"/v1/rerank", &fake_rerank},                    {"/v1/images/generations", &fake_image},
        {"/v1/responses", &fake_response},
    };
    for (const auto& [path, op] : rows) EXPECT_EQ(fake_operation_for(path), op) << path;
    // Paths match exactly: a trailing slash or a capital letter finds nothing. The transcription
    // and translation paths have no operation here either.
    for (std::string_view path : {"/v1/completions", "/v1/chat/completions/", "/V1/messages", "/v1/audio/transcriptions",
                                  "/v1/audio/translations", ""}) {
        EXPECT_EQ(fake_operation_for(path), nullptr) << path;
    }
}

TEST(FakeEntry, AnswerGoesToTheOperationOfThePath) {
    ScriptedClock clock;
    // The body names no model, yet the answer equals the golden file of the direct chat test, made
    // from the same three words.
    Response r = fake_json_answer("/v1/chat/completions", "fake-llm",
                                  json::parse(R"({"messages":[{"role":"user","content":"one two three"}]})"), clock.ctx());
    EXPECT_EQ(r.body(), golden("chat.json"));
}

TEST(FakeEntry, PathWithoutAnOperationIsNotFound) {
    // The refusal quotes both the model name and the path it was given.
    Response r = fake_json_answer("/v1/completions", "fake-llm", json::parse(R"({"prompt":"x"})"));
    EXPECT_EQ(r.status_code(), 404u);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.body(),
              R"({"error":{"code":null,"message":"'fake-llm' is not served on /v1/completions","param":null,"type":"not_found_error"}})");
}

TEST(FakeEntry, OnlyTheExactNameIsTheFakeModel) {
    EXPECT_TRUE(is_fake_model("fake-llm"));
    // No case folding, trimming or prefix match: a space on either side or a further character
    // makes it another name.
    for (std::string_view name : {"Fake-llm", "fake-llm ", " fake-llm", "fake-llm2", "fake", ""}) {
        EXPECT_FALSE(is_fake_model(name)) << name;
    }
}

// Checks the fixed members of each entry while collecting the ids. These are EXPECTs because an
// ASSERT returns without a value and does not compile in a function that returns one.
std::vector<std::string> ids(const std::vector<Value>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        EXPECT_EQ(e["object"], "model");
        EXPECT_EQ(e["owned_by"], "zarvex");
        EXPECT_EQ(e.size(), 3u);
        out.push_back(e["id"]);
    }
    return out;
}

using Names = std::vector<std::string>;

TEST(FakeModelList, WithoutKeyEveryRouteThenTheFakeModel) {
    // Without a key the flag of a route does not count: "gpt-4o" is listed although its flag is
    // false.
    const ModelListRoute routes[] = {{"gpt-4o", false}, {"claude", true}};
    auto entries = model_list_entries(routes, nullptr);
    EXPECT_EQ(ids(entries), (Names{"gpt-4o", "claude", "fake-llm"}));
    EXPECT_EQ(core::json::to_text(entries[2]), R"({"id":"fake-llm","object":"model","owned_by":"zarvex"})");
    EXPECT_EQ(ids(model_list_entries({}, nullptr)), (Names{"fake-llm"}));
}

TEST(FakeModelList, ARouteNamedFakeLlmIsListedOnce) {
    const ModelListRoute routes[] = {{"fake-llm", true}, {"other", true}};
    // The route keeps its own place at the front; the built-in entry, which would come last, is
    // not added again.
    EXPECT_EQ(ids(model_list_entries(routes, nullptr)), (Names{"fake-llm", "other"}));
    // A hidden route of that name still replaces the built-in entry.
    const ModelListRoute hidden[] = {{"fake-llm", false}};
    // The key is what makes the flag count: with a null key this route would be listed.
    const ModelListKey key{};
    EXPECT_EQ(ids(model_list_entries(hidden, &key)), Names{});
}

TEST(FakeModelList, AKeySeesWhatItsModelsPolicyAndRouteChecksAllow) {
    const ModelListRoute routes[] = {{"gpt-4o", true}, {"gpt-4o-mini", true}, {"claude", false}, {"llama", true}};
    core::config::ModelPolicy policy;
    policy.allowed_models = {"gpt-*", "fake-llm", "llama"};
    // Denial wins over permission: "gpt-4o-mini" matches the allowed "gpt-*" and is still left
    // out.
    policy.denied_models = {"gpt-4o-mini"};
    // An empty model list places no limit on the key. The cases below store pointers to these
    // lists, so the lists must outlive them.
    const std::vector<std::string> every;
    const std::vector<std::string> listed = {"gpt-4o", "claude", "llama"};
    const std::vector<std::string> without_fake = {"gpt-4o"};
    struct Case {
        const std::vector<std::string>* models;
        const core::config::ModelPolicy* policy;
        Names expected;
    };
    // A name must pass each check. "claude" is on the second list but its route flag is false, so
    // it drops out of row three. In row four the policy would allow "llama" and "fake-llm", but
    // the key's list names just "gpt-4o".
    const Case cases[] = {
        {&every, nullptr, {"gpt-4o", "gpt-4o-mini", "llama", "fake-llm"}},
        {&every, &policy, {"gpt-4o", "llama", "fake-llm"}},
        {&listed, nullptr, {"gpt-4o", "llama"}},
        {&without_fake, &policy, {"gpt-4o"}},
    };
    for (const auto& c : cases) {
        const ModelListKey key{*c.models, c.policy};
        EXPECT_EQ(ids(model_list_entries(routes, &key)), c.expected);
    }
    core::config::ModelPolicy deny_fake;
    // The built-in model obeys the policy too: "fake-*" matches "fake-llm", and with no routes the
    // list ends up empty.
    deny_fake.denied_models = {"fake-*"};
    const ModelListKey key{every, &deny_fake};
    EXPECT_EQ(ids(model_list_entries({}, &key)), Names{});
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
