// The request-side content-policy steps of the JSON pipeline and the streaming refusals.

#include <utility>

#include "core/config/plugin_selection.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/pipeline/policy_steps.hpp"
#include "gateway/pipeline/refusal_errors.hpp"
#include "gateway/policy/prompt_templates.hpp"
#include "gateway/policy/webhook.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway::pipeline {
namespace asio = boost::asio;
using core::config::PiiDirection;
using core::config::PluginStage;

namespace {

constexpr std::string_view kPiiRestoreHeader = "x-zarvex-pii-restore";

// A state built without policy counters (tests) counts nowhere.
policy::PolicyCounters& counters_of(const ProxiedRequest& req) {
    // Static because the reference outlives this call: pii_response_context stores its address.
    // Requests whose state has no counters all share this one object.
    static policy::PolicyCounters uncounted;
    return req.state->policy_counters ? *req.state->policy_counters : uncounted;
}

// This is the name of the route in force, which can differ from req.model once a tier has replaced
// the route. The reference points into the compiled route.
const std::string& route_name(const ProxiedRequest& req) { return req.compiled_route().model; }

// What every request-side policy service is told: the tenant, the requested model, the
// route and, as trace id, the client's request id.
policy::PolicyRequestInfo request_info(const ProxiedRequest& req, std::string_view route) {
    policy::PolicyRequestInfo info;
    // The tenant is passed by address, so the info must not be used after the request is gone.
    info.tenant = &req.tenant;
    info.model = req.model;
    info.route = route;
    info.trace_id = req.request_id();
    return info;
}

// A restoration token is only good for the tenant ids and the route that obtained it.
policy::RestorationBinding restoration_binding(const ProxiedRequest& req) {
    // The ids stand in the order org, team, project, virtual key; an index mix-up would bind the
    // token to the wrong tenant.
    const auto& ids = req.scope_ids.ids;
    policy::RestorationBinding binding;
    binding.org = ids[0];
    binding.team = ids[1];
    binding.project = ids[2];
    binding.route = route_name(req);
    return binding;
}

// An empty result means the step let the request through, and callers go on to the next one.
std::optional<edge::ApiError> refusal(std::optional<policy::PolicyRefusal> refused) {
    if (!refused) return std::nullopt;
    return to_api_error(std::move(*refused));
}

std::optional<edge::ApiError> run_input_guardrails(ProxiedRequest& req) {
    const auto& set = req.runtime->guardrails;
    // Leaving before req.body() is touched matters: that call builds the value tree on first use,
    // and a request no step reads should go upstream without it.
    if (!set || !set->enabled) return std::nullopt;
    // guardrail_redactions is handed over by reference. Once true it makes body_rewritten() true,
    // so the upstream body is written from the tree and not from the received bytes.
    return refusal(policy::run_input_guardrails(*set, req.compiled_route().guardrail_mask, req.path, req.body(),
                                                counters_of(req), req.guardrail_redactions));
}

// With the webhook enabled.
asio::awaitable<std::optional<edge::ApiError>> run_webhook(ProxiedRequest& req) {
    const auto& settings = req.runtime->guardrail_webhook;
    // A local of the coroutine frame, so it stays alive while the webhook call is suspended.
    const policy::PolicyRequestInfo info = request_info(req, route_name(req));
    auto refused = co_await policy::run_guardrail_webhook(settings, counters_of(req), info, req.body(),
                                                          req.webhook_transformed);
    co_return refusal(std::move(refused));
}

// With the sanitizer enabled: the restore permission, then its request leg.
asio::awaitable<std::optional<edge::ApiError>> run_pii_sanitizer(ProxiedRequest& req) {
    const auto& settings = req.runtime->pii_sanitizer;
    // Set before the direction test because the response side reads it too: run_streaming_refusals
    // and pii_response_context need the permission even when there is no request leg.
    req.pii_restore_allowed = policy::pii_restore_allowed(settings, edge::header_text(*req.headers, kPiiRestoreHeader));
    // For the response-only direction the body is not sent to the sanitizer here, so
    // pii_restoration stays empty and pii_sanitized stays false.
    if (settings.direction == PiiDirection::Response) co_return std::nullopt;
    const policy::PolicyRequestInfo info = request_info(req, route_name(req));
    const policy::RestorationBinding binding = restoration_binding(req);
    auto refused = co_await policy::run_pii_request_leg(settings, counters_of(req), info, binding,
                                                        req.pii_restore_allowed, req.body(), req.pii_sanitized,
                                                        req.pii_restoration);
    co_return refusal(std::move(refused));
}

// These are the flags of body_rewritten() without templates_applied: a body changed by a prompt
// template alone is rewritten for the upstream but is not reported as redacted.
bool guarded_body_changed(const ProxiedRequest& req) {
    return req.guardrail_redactions || req.body_changed_pre_upstream || req.webhook_transformed ||
           req.body_changed_pre_route || req.pii_sanitized;
}

// Call it after the request leg has run, since the permission and the restoration handle are taken
// from the request as they are at that moment. The handle is copied, so the request keeps its own.
policy::PiiResponseContext pii_response_context(ProxiedRequest& req) {
    policy::PiiResponseContext context;
    context.settings = req.runtime->pii_sanitizer;
    context.counters = &counters_of(req);
    context.tenant = req.tenant;
    context.model = req.model;
    context.route = route_name(req);
    context.request_id = req.request_id();
    context.binding = restoration_binding(req);
    context.handle = req.pii_restoration;
    context.restore_allowed = req.pii_restore_allowed;
    return context;
}

}  // namespace

asio::awaitable<std::string> PiiResponseLeg::restore(std::string body) {
    // The argument is moved into the call below, so this copy is what can still be returned after
    // a refusal. The caller learns of the refusal from refusal_, not from the returned text.
    std::string given = body;
    policy::PiiResponseResult result = co_await policy::apply_pii_response_leg(std::move(body), context_);
    if (result.refusal) {
        refusal_ = std::move(result.refusal);
        co_return given;
    }
    // A member of a local is not moved implicitly on return; without std::move the body would be
    // copied.
    co_return std::move(result.body);
}

// Runs one plugin stage for the tenant. The caller picks the stage, the route name the plugins are
// told and the flag that records a change; the flag is set to true or left alone, never cleared.
// The references and the route view must stay valid until the coroutine ends.
asio::awaitable<std::optional<edge::ApiError>> run_request_stage_plugins(ProxiedRequest& req, PluginStage stage,
                                                                   std::string_view route, bool& body_changed) {
    const auto& plugins = req.runtime->plugins;
    if (!plugins_configured(*req.runtime)) co_return std::nullopt;
    const auto& ids = req.scope_ids.ids;
    std::optional<std::string_view> project;
    // An empty project id means the request has no project, so selection gets no value instead of
    // an empty name.
    if (!ids[2].empty()) project = std::string_view(ids[2]);
    const policy::PluginInstances selected = core::config::select_stage_plugins(*plugins, stage, ids[0], project);
    // With no plugin selected for this tenant, the body tree is not built on behalf of this stage.
    if (selected.empty()) co_return std::nullopt;
    const policy::PolicyRequestInfo info = request_info(req, route);
    policy::PluginDispatchResult plugged = co_await policy::dispatch_plugins(
        selected, info, counters_of(req), req.body(), policy::policy_client(policy::PolicyService::Plugins));
    // Tested before the content is compared, so a blocked request keeps the body it had.
    if (plugged.blocked) co_return edge::plugin_block_to_api_error(plugged.reason);
    // Compared by value: plugins that hand back an equal body leave the flag false, and the
    // received bytes can still go upstream unchanged.
    if (plugged.content != req.body()) {
        req.body() = std::move(plugged.content);
        body_changed = true;
    }
    co_return std::nullopt;
}

// Templates are scoped by the route in force, org, project and key; the team id is not part of the
// scope.
std::optional<edge::ApiError> run_request_templates(ProxiedRequest& req) {
    const auto& templates = req.runtime->prompt_templates;
    if (!templates || !templates->enabled || templates->templates.empty()) return std::nullopt;
    const auto& ids = req.scope_ids.ids;
    core::policy::TemplateScopeContext context;
    context.model = route_name(req);
    context.org_id = ids[0];
    context.project_id = ids[2];
    context.key_id = ids[3];
    return refusal(policy::run_prompt_templates(*templates, context, req.path, req.body(), counters_of(req),
                                                req.templates_applied));
}

// Some step between the input guardrails and the pre_upstream plugins may run; only then
// is `guardrails.pre` opened, so an unconfigured deployment makes no span for it.
bool request_policy_guarded(const runtime::CompiledRuntime& rt) {
    // These are the same four switches that run_guarded_request_steps tests. A step added there
    // needs its switch here as well, or a deployment with only that step configured would be
    // reported as unguarded.
    return (rt.guardrails && rt.guardrails->enabled) || rt.guardrail_webhook.enabled || rt.pii_sanitizer.enabled ||
           plugins_configured(rt);
}

// Steps run in a fixed order, guardrails, webhook, PII sanitizer, plugins, on one shared body
// tree, so each sees what the earlier ones left in it. The first refusal ends the run: if the
// webhook refuses, the sanitizer is not called and pii_restore_allowed keeps its false default.
asio::awaitable<std::optional<edge::ApiError>> run_guarded_request_steps(ProxiedRequest& req) {
    // Ended without `redacted` when a step refuses.
    telemetry::Span span;
    // Without a request context the span stays default-constructed, and the record and end calls
    // at the bottom are still made on it.
    if (req.context) span = telemetry::start_guardrails_pre_span(*req.context, req.runtime->guardrail_webhook.enabled);
    std::optional<edge::ApiError> refused = run_input_guardrails(req);
    if (refused) co_return std::move(refused);
    if (req.runtime->guardrail_webhook.enabled) {
        refused = co_await run_webhook(req);
        if (refused) co_return std::move(refused);
    }
    if (req.runtime->pii_sanitizer.enabled) {
        refused = co_await run_pii_sanitizer(req);
        if (refused) co_return std::move(refused);
    }
    if (plugins_configured(*req.runtime)) {
        refused = co_await run_request_stage_plugins(req, PluginStage::PreUpstream, route_name(req),
                                                     req.body_changed_pre_upstream);
        if (refused) co_return std::move(refused);
    }
    // Read after the last step, when the change flags of all four are settled.
    span.record("redacted", telemetry::FieldValue(guarded_body_changed(req)));
    span.end();
    co_return std::nullopt;
}

// Besides refusing, this sets up the response-side steps. It needs req.stream and the PII restore
// permission already decided, so it belongs after prepare_trace_context and the guarded request
// steps.
std::optional<edge::ApiError> run_streaming_refusals(ProxiedRequest& req, ResponseSideSteps& response_side) {
    const runtime::CompiledRuntime& rt = *req.runtime;
    if (rt.guardrails && rt.guardrails->enabled) {
        const core::policy::RouteRuleMask& mask = req.compiled_route().guardrail_mask;
        policy::OutputRulesDecision decision = policy::decide_output_rules(*rt.guardrails, mask, req.stream,
                                                                           counters_of(req));
        // A refusal returns before the response side is filled in, and the PII checks are then
        // skipped.
        if (decision.refusal) return to_api_error(std::move(*decision.refusal));
        if (decision.apply)
            response_side.output_guardrails.emplace(
                policy::OutputContext{*rt.guardrails, mask, counters_of(req), req.path, req.context});
    }
    const auto& pii = rt.pii_sanitizer;
    if (!pii.enabled) return std::nullopt;
    if (auto refused = policy::check_pii_streaming(pii, req.pii_restore_allowed, req.stream, counters_of(req)))
        return to_api_error(std::move(*refused));
    // The leg works on a complete body, so a streamed request that passed the check above gets
    // none; a non-streamed one gets it when the settings and permission make the response leg
    // active.
    if (!req.stream && policy::pii_response_leg_active(pii, req.pii_restore_allowed)) {
        response_side.pii_leg.emplace(pii_response_context(req));
        // Points into the storage of pii_leg, so response_side must not be moved, nor pii_leg
        // reset, while this pointer is in use.
        response_side.pii_restore = &*response_side.pii_leg;
    }
    return std::nullopt;
}

}  // namespace zarvex::gateway::pipeline
