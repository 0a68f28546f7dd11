#pragma once
// The request-side content-policy steps between the output-token limit and the upstream
// body (prompt templates, input guardrails, the guardrail webhook, the PII restore
// permission and sanitization, pre_upstream plugins) and the streaming refusals. Each
// sets the body-change flags of `ProxiedRequest` it is responsible for; a refusal leaves the
// pipeline at once.
//
// Every step costs one emptiness check of its configuration when it is not configured.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "gateway/pipeline/finalize.hpp"
#include "gateway/pipeline/proxied_request.hpp"
#include "gateway/policy/guardrails.hpp"
#include "gateway/policy/pii.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway::pipeline {

// The PII response leg of one request that is not streamed: response sanitization (when
// the direction includes responses), then restoration of the placeholders with the token
// that the request leg obtained, bound to the request's tenant ids and route.
class PiiResponseLeg final : public PiiRestoreStep {
public:
    explicit PiiResponseLeg(policy::PiiResponseContext context) : context_(std::move(context)) {}

    // The body to deliver. When the service fails under fail_closed the body is given back
    // as it was and `refusal` is set: the answer must then be refused instead.
    boost::asio::awaitable<std::string> restore(std::string body) override;

    const std::optional<policy::PolicyRefusal>& refusal() const override { return refusal_; }

private:
    policy::PiiResponseContext context_;
    std::optional<policy::PolicyRefusal> refusal_;
};

// The response-side steps decided on the request side, handed to finalization and to the
// response tail. Lives in the pipeline's frame for the whole request; `pii_restore` points
// into `pii_leg`, so it is neither copied nor moved.
struct ResponseSideSteps {
    std::optional<policy::OutputContext> output_guardrails;
    std::optional<PiiResponseLeg> pii_leg;
    PiiRestoreStep* pii_restore = nullptr;  // &*pii_leg when set

    ResponseSideSteps() = default;
    ResponseSideSteps(const ResponseSideSteps&) = delete;
    ResponseSideSteps& operator=(const ResponseSideSteps&) = delete;
};

// The request's policy steps, in order: prompt templates (`run_request_templates`), then,
// when `request_policy_guarded`, input guardrails, the guardrail webhook, the PII restore
// permission, PII sanitization and pre_upstream plugins inside the span `guardrails.pre`
// (`run_guarded_request_steps`). Each sets its body-change flag; the first refusal ends
// the steps. Apart, so that a request with no guarded step awaits nothing for them.
std::optional<edge::ApiError> run_request_templates(ProxiedRequest& req);
bool request_policy_guarded(const runtime::CompiledRuntime& runtime);
boost::asio::awaitable<std::optional<edge::ApiError>> run_guarded_request_steps(ProxiedRequest& req);

// Some plugin instance is configured.
inline bool plugins_configured(const runtime::CompiledRuntime& runtime) {
    return runtime.plugins && !runtime.plugins->empty();
}

// The plugins of a request stage (pre_route, pre_upstream) for the request's organisation
// and project; `route` is the route name (empty at pre_route). A block is the refusal; a
// different content replaces the body and sets `body_changed`. Nothing is called when no
// instance matches.
boost::asio::awaitable<std::optional<edge::ApiError>> run_request_stage_plugins(ProxiedRequest& req,
                                                                          core::config::PluginStage stage,
                                                                          std::string_view route, bool& body_changed);

// Refuses a stream that output guardrails (checked first) or the PII response leg cannot
// serve under `reject`; otherwise fills the response-side steps of a request that is not
// streamed. Runs after `prepare_trace_context`, which sets `req.stream`.
std::optional<edge::ApiError> run_streaming_refusals(ProxiedRequest& req, ResponseSideSteps& response_side);

}  // namespace zarvex::gateway::pipeline
