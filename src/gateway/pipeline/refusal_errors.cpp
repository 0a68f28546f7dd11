/*
 * Both refusal kinds end up as the same API error value, and the rendered access refusal goes
 * through that conversion too, so its code and param match the unrendered one.
 */
#include "gateway/pipeline/refusal_errors.hpp"

#include <string>
#include <utility>

#include "gateway/auth/refusal.hpp"
#include "gateway/policy/policy_refusal.hpp"

namespace zarvex::gateway::pipeline {

net::http::Response render_access_refusal(const auth::AccessRefusal& refusal) {
    return edge::render_api_error(to_api_error(refusal));
}

edge::ApiError to_api_error(const auth::AccessRefusal& refusal) {
    edge::ApiError e = edge::new_api_error(refusal.status, refusal.message);
    if (refusal.code) e.code = std::string(*refusal.code);
    if (refusal.param) e.param = std::string(*refusal.param);
    return e;
}

edge::ApiError to_api_error(policy::PolicyRefusal refusal) {
    edge::ApiError e;
    e.message = std::move(refusal.message);
    e.status = refusal.status;
    // With an empty code the error keeps the default it was constructed with.
    if (!refusal.code.empty()) e.code = std::move(refusal.code);
    e.param = std::move(refusal.param);
    return e;
}

}  // namespace zarvex::gateway::pipeline
