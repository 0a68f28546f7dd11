#pragma once
// The response-cache lookup between the upstream body and the upstream call: whether the
// request may be answered from the cache and under which key, an exact hit or else a
// semantic hit answered at once, and on a miss the plan that the response tail stores
// the answer by (`ProxiedRequest::cache`). Every Redis problem is a miss.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "gateway/pipeline/proxied_request.hpp"
#include "gateway/pipeline/policy_steps.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway::pipeline {

// The response cache is on and reachable: else `lookup_cached_answer` answers none.
bool cache_lookup_enabled(const ProxiedRequest& req);

// The cached answer, or none on a miss or for a request the cache does not serve.
boost::asio::awaitable<std::optional<net::http::Response>> lookup_cached_answer(ProxiedRequest& req,
                                                                               const ResponseSideSteps& response_side);

}  // namespace zarvex::gateway::pipeline
