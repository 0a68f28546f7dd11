#pragma once
// The request-side content-policy steps between the output-token limit and the upstream
// body (prompt templates, input guardrails, the guardrail webhook, the PII restore
// permission and sanitization, pre_upstream plugins), the streaming refusals, and the
// response-cache lookup. Each sets the body-change flags of `JsonRequest` it is
// responsible for; a refusal leaves the pipeline at once.
//
// These are the call sites of the content-policy and cache steps. So far none of those
// steps runs here: every function passes the request on unchanged.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "gateway/pipeline/finalize.hpp"
#include "gateway/pipeline/json_request_state.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway {

// The response-side steps decided on the request side, handed to finalization.
struct ResponseSideSteps {
    std::optional<policy::OutputContext> output_guardrails;
    PiiRestoreStep* pii_restore = nullptr;
};

// Prompt templates through pre_upstream plugins.
boost::asio::awaitable<std::optional<ApiError>> run_request_policy_steps(JsonRequest& req);

// Refuses a stream that output guardrails or PII restoration cannot serve; otherwise
// fills the response-side steps of a request that is not streamed.
std::optional<ApiError> run_streaming_refusals(JsonRequest& req, ResponseSideSteps& response_side);

// The exact and semantic cache: the cached answer, or none on a miss.
boost::asio::awaitable<std::optional<net::http::Response>> lookup_cached_answer(JsonRequest& req);

}  // namespace zarvex::gateway
