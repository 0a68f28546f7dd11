#include "gateway/pipeline/json_request.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/json/fast_scan.hpp"
#include "core/json/outline.hpp"
#include "core/json/pull_reader.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/pipeline/request_layers.hpp"
#include "gateway/pipeline/attempts.hpp"
#include "gateway/pipeline/cache_lookup.hpp"
#include "gateway/pipeline/finalize.hpp"
#include "gateway/pipeline/proxied_request.hpp"
#include "gateway/pipeline/policy_steps.hpp"
#include "gateway/pipeline/prepare.hpp"
#include "gateway/pipeline/request_steps.hpp"

#include "gateway/pipeline/resolve.hpp"
#include "gateway/pipeline/response_tail.hpp"
#include "gateway/pipeline/variant_dispatch.hpp"
#include "gateway/policy/json_body.hpp"
#include "gateway/responses/response_registry.hpp"
#include "net/async/worker_local.hpp"
#include "proxy/translation/protocol.hpp"

namespace zarvex::gateway::pipeline {
namespace asio = boost::asio;
using net::http::Response;

core::json::Value& ProxiedRequest::tree() const {
    if (!body_tree_) {
        body_tree_.emplace();
        if (body_is_json && raw) {
            // Checked whole when the request came in: this read cannot fail.
            core::json::PullReader reader(*raw, policy::kPolicyJsonDepthLimit);
            if (auto value = reader.read_value(false)) *body_tree_ = std::move(*value);
        }
    }
    return *body_tree_;
}

void assign_outlined_string(std::string& into, std::string_view text, std::size_t offset) {
    // The outline gives where the value itself starts; whitespace only from other callers.
    const std::size_t open = offset < text.size() && text[offset] == '"' ? offset : text.find('"', offset);
    bool escaped = false;
    const std::size_t end = core::json::fast::string_end(text, open, escaped);
    if (end != core::json::fast::kGiveUp && !escaped) {
        // Appended to the emptied text: a copy without the checks of an assignment from a
        // view (which may overlap the text it replaces).
        into.clear();
        into.append(text.data() + open + 1, end - open - 2);
        return;
    }
    core::json::PullReader reader(text.substr(offset));
    into = reader.read_string().value();
}

ActedOnMembers acted_on_members(const core::json::DocumentOutline& outline) {
    ActedOnMembers out;
    // From the last member back: the first one of a name met is the one that counts.
    for (auto it = outline.members.rbegin(); it != outline.members.rend(); ++it) {
        const std::string_view name = it->name;
        const core::json::DocumentOutline::Member** slot = nullptr;
        switch (name.size()) {
            case 5:
                if (name == "model") slot = &out.model;
                break;
            case 6:
                if (name == "stream") slot = &out.stream;
                break;
            case 13:
                if (name == "cache_control") slot = &out.cache_control;
                break;
            case 14:
                if (name == "stream_options") slot = &out.stream_options;
                break;
            default: break;
        }
        if (slot && !*slot) *slot = &*it;
    }
    return out;
}

namespace {

// Parse body: the whole body checked as one JSON value, and the members the gateway acts
// on taken from the text. A repeated member name is read as JSON does (the last one wins)
// and remembered, so that the bytes never go upstream as they are.
std::optional<edge::ApiError> parse_request_body(ProxiedRequest& req) {
    const std::string_view text = req.raw ? std::string_view(*req.raw) : std::string_view();
    auto outline = core::json::outline_document(text, policy::kPolicyJsonDepthLimit);
    if (!outline) return edge::api_errors::invalid_json();
    req.body_is_json = true;
    req.duplicate_members = outline->repeated_names;
    if (outline->kind != core::json::ValueKind::Object) return edge::api_errors::missing_model();
    const ActedOnMembers members = acted_on_members(*outline);
    const auto* model = members.model;
    if (!model || model->kind != core::json::ValueKind::String) return edge::api_errors::missing_model();
    assign_outlined_string(req.model, text, model->value_offset);
    if (const auto* stream = members.stream; stream && stream->kind == core::json::ValueKind::Boolean) {
        // A checked boolean is "true" or "false" after any whitespace: its first letter says.
        const std::size_t at = text.find_first_not_of(" \t\r\n", stream->value_offset);
        req.stream_requested = at != std::string_view::npos && text[at] == 't';
    }
    if (!req.duplicate_members) {
        proxy::ParsedBodyFacts& facts = req.raw_facts.emplace();
        facts.object = true;
        facts.unique_names = true;
        facts.cache_control = members.cache_control != nullptr;
        facts.model = req.model;
        facts.stream = req.stream_requested;
        if (const auto* options = members.stream_options)
            facts.stream_options = proxy::read_stream_options(text.substr(options->value_offset));
    }
    return std::nullopt;
}

std::optional<BodyTap> response_recorder(const ProxiedRequest& req, const AttemptOutcome& outcome, unsigned status) {
    // The tap records only created responses: no origin is built for any other reply.
    if (!response_origin_recorded(req) || status >= 400) return std::nullopt;
    responses::ReplyOrigin origin;
    origin.endpoint_path = req.path;
    origin.status = static_cast<std::uint16_t>(status);
    if (req.identity) origin.key_hash = std::string_view(req.identity->key_hash);
    origin.provider = outcome.provider;
    origin.target = outcome.upstream_model;
    origin.model = req.model;
    if (outcome.api_key) origin.provider_key = std::string_view(*outcome.api_key);
    origin.event_stream = outcome.event_stream;
    auto tap = response_origin_tap(req.state->stored_responses, req.runtime->providers, origin);
    if (!tap) return std::nullopt;
    return BodyTap(std::move(*tap));
}

void fill_finalize_inputs(ProxiedRequest& req, AttemptOutcome& outcome, ResponseSideSteps& response_side,
                          FinalizeInputs& in) {
    // An error answer keeps the untranslated route: its body goes to the client as the
    // provider wrote it, since the answer converters would read it as an answer and lose
    // the provider's message.
    if (outcome.response->status() < 400) {
        // As the attempt resolved it for its send.
        in.protocol = outcome.protocol ? *outcome.protocol
                                       : proxy::provider_route(req.path, *outcome.provider_config, outcome.target_model);
    }
    in.stream = outcome.event_stream;
    in.content_type = outcome.content_type;
    in.response_recorder = response_recorder(req, outcome, outcome.response->status());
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
}

// What the pipeline keeps through the request, off its coroutine frame: asio recycles a
// frame's memory only while the frame is small, and a frame holds a slot of its own for
// every local and temporary of the body. Declared in the order the steps make them, so that
// they go in reverse, as locals would.
struct JsonRequestState {
    // Far larger than what malloc serves from its per-thread caches.
    static void* operator new(std::size_t size) { return net::SpareBlocks<JsonRequestState>::take(size); }
    static void operator delete(void* p) noexcept { net::SpareBlocks<JsonRequestState>::give(p); }

    // Closes the request layers on the answer, when the pipeline runs them.
    void close(Response& answer) {
        if (layers) layers->close(answer);
    }

    // The request layers, when the pipeline runs them: the request's context, which `req`
    // views, goes after everything else.
    std::optional<RequestLayers> layers;
    asio::any_io_executor executor;  // the pipeline's, which `req` views
    ProxiedRequest req;
    ResponseSideSteps response_side;
    AttemptOutcome outcome;
    std::optional<DirectAttemptLoop> direct;  // a route without variants
    std::optional<FinalizeInputs> in;
};

// The first steps, up to the budget and rate-limit checks: the request's inputs, its body
// and the caller. The refusal to answer, if any.
std::optional<Response> admit_request(ProxiedRequest& req, const state::GatewayState& state,
                                      const net::http::Fields& headers, net::http::BodyBytes body,
                                      std::string_view endpoint_path, telemetry::RequestContext* context) {
    start_request(req, state, headers, endpoint_path, context);
    req.raw = std::move(body);
    if (auto refused = parse_request_body(req)) return edge::render_api_error(std::move(*refused));
    req.runtime = req.state->current_runtime();
    if (auto refused = authenticate(req)) return refused;
    // Only the request policies and plugins read the tenant: without any it is not built.
    if (req.identity && request_policy_guarded(*req.runtime)) {
        req.tenant = policy::build_tenant_scope(req.identity->org_id, req.identity->team_id,
                                                req.identity->project_id, req.identity->id);
    }
    return std::nullopt;
}

// Some budget, rate limit or plugin is configured: `check_quotas_and_plugins` has work.
bool quotas_or_plugins_configured(const ProxiedRequest& req) {
    return plugins_configured(*req.runtime) || request_quotas_listed(req);
}

// The budget check, the pre-route plugins and the rate-limit check, in that order (with no
// plugin both checks at once); a refusal goes to `answer`. A coroutine of its own, so that a
// request without any of them neither awaits nor carries its room. The awaiting steps give
// their answers through `answer` rather than as a result: a result would take a slot of its
// own in the pipeline's frame.
asio::awaitable<void> check_quotas_and_plugins(ProxiedRequest& req, std::optional<Response>& answer) {
    if (!plugins_configured(*req.runtime)) {
        answer = co_await check_request_quotas(req);
        co_return;
    }
    answer = co_await check_request_budgets(req);
    if (answer) co_return;
    auto plugin_refusal = co_await run_request_stage_plugins(req, core::config::PluginStage::PreRoute,
                                                             std::string_view(), req.body_changed_pre_route);
    if (plugin_refusal) {
        answer = edge::render_api_error(std::move(*plugin_refusal));
        co_return;
    }
    answer = co_await check_request_rate_limits(req);
}

// The built-in model, the route, the output-token limit and the prompt templates; a refusal
// or the built-in model's answer goes to `answer`. The steps below answer in place too: an
// answer handed back would be moved once more on its way.
void route_request(ProxiedRequest& req, std::optional<Response>& answer) {
    if (auto fake = fake_model_answer(req)) {
        answer.emplace(std::move(*fake));
        return;
    }
    if (auto refused = resolve_request_route(req)) {
        answer.emplace(edge::render_api_error(std::move(*refused)));
        return;
    }
    if (const auto limit = req.compiled_route().advanced.limits.output_tokens) {
        if (auto refused = check_output_token_limit(req.body(), limit)) {
            answer.emplace(edge::render_api_error(std::move(*refused)));
            return;
        }
    }
    if (auto refused = run_request_templates(req)) answer.emplace(edge::render_api_error(std::move(*refused)));
}

asio::awaitable<void> check_guarded_steps(ProxiedRequest& req, std::optional<Response>& answer) {
    auto policy_refusal = co_await run_guarded_request_steps(req);
    if (policy_refusal) answer = edge::render_api_error(std::move(*policy_refusal));
}

asio::awaitable<void> check_cache(ProxiedRequest& req, const ResponseSideSteps& response_side,
                                  std::optional<Response>& answer) {
    answer = co_await lookup_cached_answer(req, response_side);
}

// The upstream body, the trace context, the streaming refusals, the route's price and the
// selection key with the trace headers; a refusal goes to `answer`.
void prepare_upstream(ProxiedRequest& req, ResponseSideSteps& response_side, std::optional<Response>& answer) {
    req.upstream_body = assemble_upstream_body(req);
    prepare_trace_context(req);
    if (auto refused = run_streaming_refusals(req, response_side)) {
        answer.emplace(edge::render_api_error(std::move(*refused)));
        return;
    }
    if (auto refused = check_route_price(req)) {
        answer.emplace(edge::render_api_error(std::move(*refused)));
        return;
    }
    prepare_selection_and_trace_headers(req);
}

// The whole pipeline in this one coroutine: the steps between two awaits are plain calls,
// and a step that is off for this request is not awaited at all (a coroutine per step would
// cost its frame and two switches per request). The request's state lives in a block of its
// own (`JsonRequestState`, made by the caller) and every step's answer in the one `answer`,
// which keeps the frame small enough for asio to recycle.
asio::awaitable<Response> run_json_request(std::unique_ptr<JsonRequestState> made, const state::GatewayState& state,
                                           const net::http::Fields& headers, net::http::BodyBytes body,
                                           std::string_view endpoint_path, telemetry::RequestContext* context) {
    // Held here, not in the parameter, so that it ends with the body, as a local does.
    const std::unique_ptr<JsonRequestState> work = std::move(made);
    ProxiedRequest& req = work->req;
    std::optional<Response> answer = admit_request(req, state, headers, std::move(body), endpoint_path, context);
    if (!answer && quotas_or_plugins_configured(req)) co_await check_quotas_and_plugins(req, answer);
    if (!answer) route_request(req, answer);
    if (!answer && request_policy_guarded(*req.runtime)) co_await check_guarded_steps(req, answer);
    if (!answer) prepare_upstream(req, work->response_side, answer);
    if (!answer && cache_lookup_enabled(req)) co_await check_cache(req, work->response_side, answer);
    if (answer) {
        work->close(*answer);
        co_return std::move(*answer);
    }

    AttemptOutcome& outcome = work->outcome;
    work->executor = co_await asio::this_coro::executor;
    req.executor = &work->executor;
    if (req.compiled_route().variants.empty()) {
        // The attempts are awaited here: the loop takes no coroutine of its own.
        DirectAttemptLoop& direct = work->direct.emplace(req, outcome);
        while (auto send = direct.runner.next_send()) {
            proxy::UpstreamResult answer = co_await std::move(*send);
            throw_if_cancelled(co_await asio::this_coro::cancellation_state);
            if (auto pause = direct.runner.settle(answer)) co_await sleep_ms(*pause);
        }
        // Ends where the loop's own frame would: an earlier answer it kept goes now.
        work->direct.reset();
    } else {
        co_await proxy_variant_request(req, outcome);
    }
    if (outcome.answer) {
        work->close(*outcome.answer);
        co_return std::move(*outcome.answer);
    }
    FinalizeInputs& in = work->in.emplace(observe_request(req, outcome));
    fill_finalize_inputs(req, outcome, work->response_side, in);
    if (response_tail_now(req, outcome, in, answer)) {
        work->close(*answer);
        co_return std::move(*answer);
    }
    Response response = co_await run_response_tail(req, outcome, in);
    work->close(response);
    co_return response;
}

}  // namespace

// Not coroutines themselves: the pipeline's own frame is what the caller awaits.
asio::awaitable<Response> proxy_json_request(const state::GatewayState& state, const net::http::Fields& headers,
                                             net::http::BodyBytes body, std::string_view endpoint_path,
                                             telemetry::RequestContext* context) {
    // Default-initialized, as locals are: a value-initialized one would first be zeroed whole.
    return run_json_request(std::unique_ptr<JsonRequestState>(new JsonRequestState), state, headers, std::move(body),
                            endpoint_path, context);
}

asio::awaitable<Response> serve_json_in_layers(const state::GatewayState& state, net::http::Request& req,
                                               std::string_view endpoint_path, net::http::BodyBytes body,
                                               std::size_t max_body) {
    std::unique_ptr<JsonRequestState> work(new JsonRequestState);
    RequestLayers& layers = work->layers.emplace(req, max_body);
    return run_json_request(std::move(work), state, req.headers(), std::move(body), endpoint_path, layers.context());
}

}  // namespace zarvex::gateway::pipeline
