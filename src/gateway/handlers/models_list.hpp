#pragma once
// GET /v1/models: the model names a caller may send, in the OpenAI list format. Computed
// per caller from one runtime snapshot: the configured routes it may use, the built-in
// fake model, then the provider-qualified ("slug/model") and group-qualified names that
// route resolution accepts without a configured route. No metric, no log.

#include "gateway/auth/credentials.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway::handlers {

// 200 {"data": [{"id", "object": "model", "owned_by"}...], "object": "list"}, or the
// credential refusal (401) unchanged. Route names come in route-table order, then
// "fake-llm" (unless a route has that name), then the provider-qualified names and the
// group-qualified names, each part in ascending byte order.
net::http::Response list_models(const state::GatewayState& state, const net::http::Fields& headers);

// The same over a runtime and a resolved caller (null: anonymous).
net::http::Response list_models_for(const runtime::CompiledRuntime& runtime, const auth::KeyIdentity* identity);

}  // namespace zarvex::gateway::handlers
