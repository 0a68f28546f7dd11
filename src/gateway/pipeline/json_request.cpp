#include "gateway/pipeline/json_request.hpp"

#include <utility>

#include "core/json/pull_reader.hpp"
#include "gateway/admission/budgets.hpp"
#include "gateway/admission/rate_limits.hpp"
#include "gateway/auth/access.hpp"
#include "gateway/auth/credentials.hpp"
#include "gateway/pipeline/api_error.hpp"
#include "gateway/pipeline/attempts.hpp"
#include "gateway/pipeline/finalize.hpp"
#include "gateway/pipeline/json_request_state.hpp"
#include "gateway/pipeline/policy_steps.hpp"
#include "gateway/pipeline/prepare.hpp"
#include "gateway/pipeline/request_utils.hpp"
#include "gateway/pipeline/resolve.hpp"
#include "gateway/policy/json_body.hpp"
#include "gateway/policy/plugins.hpp"
#include "core/config/plugin_selection.hpp"
#include "gateway/responses/response_registry.hpp"
#include "proxy/translation/protocol.hpp"

namespace zarvex::gateway {
namespace asio = boost::asio;
using net::http::Response;

namespace {

constexpr std::string_view kHandlersTarget = "zarvex_gateway::handlers";

// Capture buffers of the end-of-response observer, shared by every request.
const std::shared_ptr<CaptureBufferPool>& capture_buffers() {
    static const auto pool = std::make_shared<CaptureBufferPool>();
    return pool;
}

// Parse body: the whole body as one JSON value. A repeated member name is read as JSON
// does (the last one wins) and remembered, so that the bytes never go upstream as they are.
std::optional<ApiError> parse_request_body(JsonRequest& req) {
    const std::string_view text = req.raw ? std::string_view(*req.raw) : std::string_view();
    core::json::PullReader strict(text, policy::kPolicyJsonDepthLimit);
    auto value = strict.read_value(true);
    if (value && strict.finish()) {
        req.body = std::move(*value);
    } else {
        const bool repeated = !value && value.error().display().find("duplicate field") != std::string::npos;
        if (!repeated) return api_errors::invalid_json();
        core::json::PullReader lenient(text, policy::kPolicyJsonDepthLimit);
        auto again = lenient.read_value(false);
        if (!again || !lenient.finish()) return api_errors::invalid_json();
        req.body = std::move(*again);
        req.duplicate_members = true;
    }
    if (!req.body.is_object()) return api_errors::missing_model();
    const auto model = req.body.find("model");
    if (model == req.body.end() || !model->is_string()) return api_errors::missing_model();
    req.model = model->get<std::string>();
    if (!req.duplicate_members) req.raw_facts = proxy::parsed_body_facts(req.body);
    return std::nullopt;
}

// Authenticate (span `auth`) and the model access check.
std::optional<Response> authenticate(JsonRequest& req) {
    telemetry::Span span;
    if (req.context && telemetry::spans_observed()) span = telemetry::start_span(*req.context, "auth", kHandlersTarget, telemetry::SpanLevel::info);
    Credentials credentials = resolve_credentials(*req.state, *req.runtime, *req.headers);
    span.end();
    if (auto* refused = std::get_if<AccessRefusal>(&credentials)) return render_api_error(to_api_error(*refused));
    if (auto* identity = std::get_if<KeyIdentity>(&credentials)) req.identity = std::move(*identity);
    if (auto refused = check_model_access(req.key(), req.model)) return render_api_error(to_api_error(*refused));
    if (auto ids = collect_scope_ids(req.key())) req.scope_ids = std::move(*ids);
    req.request_id = std::string(header_text(*req.headers, "x-request-id").value_or(std::string_view()));
    return std::nullopt;
}

policy::PolicyRequestInfo plugin_info(const JsonRequest& req, std::string_view route, std::string_view trace_id) {
    policy::PolicyRequestInfo info;
    info.tenant = &req.tenant;
    info.model = req.model;
    info.route = route;
    info.trace_id = trace_id;
    return info;
}

policy::PluginInstances pre_route_plugins(const JsonRequest& req) {
    if (!req.runtime->plugins || req.runtime->plugins->empty()) return {};
    const auto& ids = req.scope_ids.ids;
    const std::optional<std::string_view> project =
        ids[2].empty() ? std::nullopt : std::optional<std::string_view>(ids[2]);
    return core::config::select_stage_plugins(*req.runtime->plugins, core::config::PluginStage::PreRoute, ids[0],
                                              project);
}

Response rate_limited(const admission::RateLimitExceeded& exceeded, GatewayMetrics* metrics) {
    Response response = render_api_error(to_api_error(admission::rate_limit_refusal(exceeded, metrics)));
    response.set_header("retry-after", std::to_string(exceeded.retry_after_secs));
    return response;
}

ObservedRequest observed_request(const JsonRequest& req, AttemptOutcome& outcome) {
    ObservedRequest observed;
    observed.started = req.started;
    observed.outcome.log = req.state->request_log;
    observed.outcome.usage = req.state->usage;
    observed.outcome.buffers = capture_buffers();
    observed.price = req.price;
    if (req.runtime->budgets && !req.runtime->budgets->empty()) {
        admission::SpendRecord spend;
        spend.scope_ids = req.scope_ids;
        spend.budgets = req.runtime->budgets;
        spend.store = req.state->budget_store;
        observed.spend = std::move(spend);
    }
    if (req.runtime->rate_limits && !req.runtime->rate_limits->empty()) {
        admission::TokensRecord tokens;
        tokens.scope_ids = req.scope_ids;
        tokens.rate_limits = req.runtime->rate_limits;
        tokens.store = req.state->rate_limit_store;
        observed.tokens = std::move(tokens);
    }
    observed.row = req.row;
    observed.row.provider = outcome.provider;
    observed.row.target = outcome.upstream_model;
    if (outcome.guard.holds_slot()) observed.inflight = std::make_shared<InFlightGuard>(std::move(outcome.guard));
    return observed;
}

std::optional<BodyTap> response_recorder(const JsonRequest& req, const AttemptOutcome& outcome, unsigned status) {
    if (!req.state->stored_responses) return std::nullopt;
    ReplyOrigin origin;
    origin.endpoint_path = req.path;
    origin.status = static_cast<std::uint16_t>(status);
    if (req.identity) origin.key_hash = std::string_view(req.identity->key_hash);
    origin.provider = outcome.provider;
    origin.target = outcome.upstream_model;
    origin.model = req.model;
    if (outcome.api_key) origin.provider_key = std::string_view(*outcome.api_key);
    origin.event_stream = outcome.event_stream;
    auto tap = response_origin_tap(req.state->stored_responses, *req.runtime, origin);
    if (!tap) return std::nullopt;
    return BodyTap(std::move(*tap));
}

FinalizeInputs finalize_inputs(JsonRequest& req, AttemptOutcome& outcome, ResponseSideSteps& response_side) {
    FinalizeInputs in;
    const core::config::ProviderConfig& provider = *outcome.provider_config;
    std::optional<std::string_view> target_model;
    if (outcome.target_model) target_model = std::string_view(*outcome.target_model);
    in.protocol = proxy::translation::resolve_protocol_route(req.path, provider.kind,
                                                             provider.role_profile_for_model(target_model));
    in.stream = outcome.event_stream;
    in.response_recorder = response_recorder(req, outcome, outcome.response->status());
    in.observed = observed_request(req, outcome);
    in.span = std::move(outcome.span);
    if (response_side.output_guardrails) in.output_guardrails = &*response_side.output_guardrails;
    in.pii_restore = response_side.pii_restore;
    if (!req.post_response_plugins.empty()) {
        PostResponsePluginCall call;
        call.instances = req.post_response_plugins;
        call.model = req.model;
        call.route = req.compiled_route().model;
        call.trace_id = req.trace_id;
        call.tenant = req.tenant;
        call.counters = req.state->policy_counters.get();
        in.plugin_call = std::move(call);
    }
    return in;
}

asio::awaitable<Response> run_json_pipeline(JsonRequest& req) {
    if (auto refused = parse_request_body(req)) co_return render_api_error(std::move(*refused));
    req.runtime = req.state->current_runtime();
    if (auto refused = authenticate(req)) co_return std::move(*refused);
    GatewayMetrics* metrics = req.state->metrics.get();

    if (req.runtime->budgets && !req.runtime->budgets->empty()) {
        auto exhausted = co_await admission::check_budgets(*req.runtime->budgets, req.state->budget_store.get(),
                                                           req.scope_ids);
        if (exhausted) co_return render_api_error(to_api_error(admission::budget_refusal(*exhausted, metrics)));
    }

    if (req.identity) {
        req.tenant = policy::build_tenant_scope(req.identity->org_id, req.identity->team_id,
                                                req.identity->project_id, req.identity->id);
    }
    const policy::PluginInstances pre_route = pre_route_plugins(req);
    if (!pre_route.empty() && req.state->policy_counters) {
        const policy::PolicyRequestInfo info = plugin_info(req, std::string_view(), req.request_id);
        policy::PluginDispatchResult plugged = co_await policy::dispatch_plugins(
            pre_route, info, *req.state->policy_counters, req.body, policy::policy_client(policy::PolicyService::Plugins));
        if (plugged.blocked) co_return render_api_error(plugin_block_to_api_error(plugged.reason));
        if (plugged.content != req.body) {
            req.body = std::move(plugged.content);
            req.body_changed_pre_route = true;
        }
    }

    if (req.runtime->rate_limits && !req.runtime->rate_limits->empty()) {
        auto limited = co_await admission::check_rate_limits(req.state->rate_limit_store.get(),
                                                             *req.runtime->rate_limits, req.scope_ids);
        if (limited) co_return rate_limited(*limited, metrics);
    }

    if (auto fake = fake_model_answer(req)) co_return std::move(*fake);
    if (auto refused = resolve_request_route(req)) co_return render_api_error(std::move(*refused));
    if (auto refused = check_output_token_limit(req.body, req.compiled_route().advanced.limits.output_tokens))
        co_return render_api_error(std::move(*refused));

    auto policy_refusal = co_await run_request_policy_steps(req);
    if (policy_refusal) co_return render_api_error(std::move(*policy_refusal));
    req.upstream_body = assemble_upstream_body(req);
    prepare_trace_context(req);
    ResponseSideSteps response_side;
    if (auto refused = run_streaming_refusals(req, response_side)) co_return render_api_error(std::move(*refused));
    if (auto refused = check_route_price(req)) co_return render_api_error(std::move(*refused));
    prepare_selection_and_trace_headers(req);

    auto cached = co_await lookup_cached_answer(req);
    if (cached) co_return std::move(*cached);

    AttemptOutcome outcome = co_await run_attempt_loop(req);
    if (outcome.answer) co_return std::move(*outcome.answer);
    FinalizeInputs in = finalize_inputs(req, outcome, response_side);
    net::HttpResponse upstream = std::move(*outcome.response);
    Response response = co_await finalize_response(std::move(upstream), std::move(in));
    co_return response;
}

}  // namespace

asio::awaitable<Response> proxy_json_request(GatewayState state, net::http::Fields headers, net::http::BodyBytes body,
                                             std::string_view endpoint_path, telemetry::RequestContext* context) {
    if (state.metrics) state.metrics->inc(Counter::requests_total);
    JsonRequest req;
    req.started = MonoClock::now();
    req.state = &state;
    req.headers = &headers;
    req.path = endpoint_path;
    req.context = context;
    req.raw = std::move(body);
    Response response = co_await run_json_pipeline(req);
    co_return response;
}

asio::awaitable<Response> proxy_multipart_request(GatewayState, net::http::Fields, net::http::BodyBytes,
                                                  std::string_view, telemetry::RequestContext*) {
    co_return render_api_error(ApiError{"audio uploads are not served yet", std::string("not_implemented"),
                                        std::nullopt, 501});
}

}  // namespace zarvex::gateway
