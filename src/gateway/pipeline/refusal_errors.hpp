#pragma once
// The API errors of the refusals other steps decide: the key and route checks, and the
// content-policy and admission steps.

#include "gateway/edge/api_error.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway::auth {
struct AccessRefusal;
}  // namespace zarvex::gateway::auth

namespace zarvex::gateway::policy {
struct PolicyRefusal;
}  // namespace zarvex::gateway::policy

namespace zarvex::gateway::pipeline {


// `render_api_error` of a key or route check's refusal, with its code and param.
net::http::Response render_access_refusal(const auth::AccessRefusal& refusal);

// The refusal value of a key or route check, and of a content-policy or admission step.
edge::ApiError to_api_error(const auth::AccessRefusal& refusal);
edge::ApiError to_api_error(policy::PolicyRefusal refusal);

}  // namespace zarvex::gateway::pipeline
