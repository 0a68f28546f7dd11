// Which fake operation answers which endpoint of the JSON pipeline, and the entries that
// the model list shows for the routes and the built-in model.

#include "gateway/fake_llm/fake_llm.hpp"
#include "gateway/fake_llm/internal.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

// Links request paths to the fake operations and builds the model list. A path is looked up in a
// constant table of function pointers; a hit is called with the body and context, a miss becomes a
// 404 refusal. The list code is independent of that table: it filters the routes by key and then
// adds the built-in name if no route carries it.
struct OperationRow {
    std::string_view path;
    FakeOperation operation;
};

// One row per endpoint; the multipart audio uploads call `fake_text_response` directly.
constexpr OperationRow kOperations[] = {
    {"/v1/chat/completions", &fake_chat_completion},
    {"/v1/embeddings", &fake_embeddings},
    {"/v1/audio/speech", &fake_speech},
    {"/v1/messages", &fake_message},
    {"/v1/rerank", &fake_rerank},
    {"/v1/images/generations", &fake_image},
    {"/v1/responses", &fake_response},
};

Value model_entry(std::string_view name) {
    Value entry = Value::object();
    entry["id"] = std::string(name);
    entry["object"] = "model";
    entry["owned_by"] = "zarvex";
    return entry;
}

// Both filters must pass: the key's own model list first, then its policy. An empty list or a null
// policy lets every name through, but a name absent from a non-empty list is rejected without
// consulting the policy.
bool key_lists_model(const ModelListKey& key, std::string_view name) {
    if (!key.models.empty()) {
        bool found = false;
        for (const auto& m : key.models) {
            if (m == name) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return key.policy == nullptr ||
           core::config::model_policy_allows(name, key.policy->allowed_models, key.policy->denied_models);
}

}  // namespace

FakeOperation fake_operation_for(std::string_view endpoint_path) {
    for (const auto& row : kOperations) {
        // The comparison is exact, so a path with a trailing slash finds no operation.
        if (row.path == endpoint_path) return row.operation;
    }
    return nullptr;
}

Response fake_json_answer(std::string_view endpoint_path, std::string_view model, const Value& body,
                          const FakeContext& ctx) {
    if (FakeOperation op = fake_operation_for(endpoint_path)) return op(body, ctx);
    std::string message = "'";
    message.append(model);
    message.append("' is not served on ");
    message.append(endpoint_path);
    return refusal(404, message);
}

std::vector<Value> model_list_entries(std::span<const ModelListRoute> routes, const ModelListKey* key) {
    std::vector<Value> entries;
    entries.reserve(routes.size() + 1);
    bool fake_route = false;
    for (const auto& route : routes) {
        // Must run before the filter below: a route with the built-in name suppresses the extra
        // entry even when this key may not see that route.
        if (route.model == kFakeModelName) fake_route = true;
        if (key != nullptr && !(route.visible_and_admitted && key_lists_model(*key, route.model))) continue;
        entries.push_back(model_entry(route.model));
    }
    // The built-in entry has no route, so only the key's model list and policy decide on it.
    if (!fake_route && (key == nullptr || key_lists_model(*key, kFakeModelName))) {
        entries.push_back(model_entry(kFakeModelName));
    }
    return entries;
}

}  // namespace zarvex::gateway::fake_llm
