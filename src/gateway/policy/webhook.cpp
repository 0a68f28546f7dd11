/*
 * Asks the guardrail service about a request body and turns its answer, or its failure, into
 * continuing, replacing the body or refusing. call_guardrail_webhook builds the preview, sends it
 * through the shared policy call and maps the decision to a WebhookOutcome, counting as it goes.
 * run_guardrail_webhook applies that outcome to the pipeline's body. The configured failure mode
 * decides between refusing and continuing both when the call fails and when a transform cannot be
 * applied.
 */
#include "gateway/policy/webhook.hpp"

namespace zarvex::gateway::policy {

namespace asio = boost::asio;
using core::config::FailureMode;
using core::config::GuardrailStage;
using core::config::WebhookDecision;

namespace {

constexpr std::string_view kDefaultBlockMessage = "request blocked by guardrail service";
constexpr std::string_view kUnavailableMessage = "guardrail service unavailable";
constexpr std::string_view kTooLargeMessage = "request body exceeds the guardrail webhook's max_body_bytes limit";

WebhookOutcome refuse(std::string message) {
    WebhookOutcome out;
    out.kind = WebhookOutcome::Kind::Refuse;
    out.message = std::move(message);
    return out;
}

// Counts one error for the whole call, however many attempts it made, and counts it in either
// failure mode. The default outcome returned at the end means continue.
WebhookOutcome failed_call(const core::config::GuardrailWebhookConfig& settings, PolicyCounters& counters) {
    PolicyCounters::inc(counters.guardrail_webhook_errors);
    if (settings.failure_mode == FailureMode::FailClosed) return refuse(std::string(kUnavailableMessage));
    return {};
}

// A transform answered to a truncated preview would replace the whole body by a piece of
// it: not applied, and the request goes on unchanged or is refused as the mode says.
WebhookOutcome transform_of_preview(const core::config::GuardrailWebhookConfig& settings, PolicyCounters& counters) {
    PolicyCounters::inc(counters.guardrail_webhook_too_large);
    if (settings.failure_mode == FailureMode::FailClosed) return refuse(std::string(kTooLargeMessage));
    return {};
}

}  // namespace

// Only an absent reason gives the default text; a reason that is present but empty is used as it
// is.
std::string webhook_block_message(const std::optional<std::string>& reason) {
    return reason ? *reason : std::string(kDefaultBlockMessage);
}

// Serves each refusal of this step, so a service that is unavailable under fail_closed also gives
// status 400 and "guardrail_blocked", told apart only by the message.
PolicyRefusal webhook_refusal(std::string message) { return PolicyRefusal{400, "guardrail_blocked", std::move(message), {}}; }

std::string guardrail_webhook_request_body(const core::config::GuardrailWebhookConfig& settings,
                                           const PolicyRequestInfo& info,
                                           const core::config::ContentPreview& preview) {
    core::json::TextWriter w;
    w.begin_object();
    w.key("direction").string("request");
    w.key("stage").string(core::config::EnumCodec<GuardrailStage>::text(settings.stage));
    write_request_identity(w, info);
    write_policy_content(w, preview);
    w.end_object();
    // The writer is finished with, so its text is taken from it as an rvalue.
    return std::move(w).text();
}

// Reads the body but does not change it; a replacement travels back in the outcome. The arguments
// are references held across the await, so the caller must keep them alive until it finishes. A
// null client is allowed and ends in the failure path.
asio::awaitable<WebhookOutcome> call_guardrail_webhook(const core::config::GuardrailWebhookConfig& settings,
                                                       PolicyCounters& counters, const PolicyRequestInfo& info,
                                                       const core::json::Value& body, const net::HttpClient* client) {
    if (!settings.enabled || settings.stage != GuardrailStage::PreCall) co_return WebhookOutcome{};
    // Kept in a local because its truncated flag is needed again when the answer is a transform.
    const auto preview = core::config::build_content_preview(body, settings.max_body_bytes);
    const PolicyCall call = make_policy_call(client, settings.url, settings.timeout_ms,
                                             core::config::webhook_call_attempts(settings.max_retries), settings.auth,
                                             info.trace_id, guardrail_webhook_request_body(settings, info, preview));
    auto decision = co_await call_for_decision(call);
    if (!decision) co_return failed_call(settings, counters);
    switch (decision->action) {
        case WebhookDecision::Action::Allow:
        // An annotation has no effect on the request and is not counted here.
        case WebhookDecision::Action::Annotate: co_return WebhookOutcome{};
        case WebhookDecision::Action::Block:
            PolicyCounters::inc(counters.guardrail_webhook_blocks);
            co_return refuse(webhook_block_message(decision->reason));
        case WebhookDecision::Action::Transform: {
            // Tested before the transform counter is raised, so a transform that cannot be applied
            // counts as too large and not as a transform.
            if (preview.truncated) co_return transform_of_preview(settings, counters);
            PolicyCounters::inc(counters.guardrail_webhook_transforms);
            WebhookOutcome out;
            out.kind = WebhookOutcome::Kind::ReplaceBody;
            out.body = std::move(decision->content);
            co_return out;
        }
    }
    // Reached only if the action holds a value outside the enumerators; the request then
    // continues.
    co_return WebhookOutcome{};
}

// The body and its flag change together, and only for a replacement. On a refusal the body is left
// as it was, and a flag already set by an earlier step is not cleared.
asio::awaitable<std::optional<PolicyRefusal>> run_guardrail_webhook(const core::config::GuardrailWebhookConfig& settings,
                                                                    PolicyCounters& counters,
                                                                    const PolicyRequestInfo& info, core::json::Value& body,
                                                                    bool& body_changed, const net::HttpClient* client) {
    auto outcome = co_await call_guardrail_webhook(settings, counters, info, body, client);
    if (outcome.kind == WebhookOutcome::Kind::Refuse) co_return webhook_refusal(std::move(outcome.message));
    if (outcome.kind == WebhookOutcome::Kind::ReplaceBody) {
        // The service's content becomes the entire request body; nothing is merged from the old
        // one.
        body = std::move(outcome.body);
        body_changed = true;
    }
    co_return std::nullopt;
}

}  // namespace zarvex::gateway::policy
