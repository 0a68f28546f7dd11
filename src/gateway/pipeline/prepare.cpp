#include "gateway/pipeline/prepare.hpp"

#include "balancer/complexity.hpp"
#include "core/config/plugin_selection.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "gateway/admission/budgets.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/pipeline/refusal_errors.hpp"
#include "gateway/pipeline/request_prompt.hpp"
#include "proxy/upstream/pool.hpp"
#include "telemetry/trace_context.hpp"
#include "telemetry/trace_context.hpp"

namespace zarvex::gateway::pipeline {
namespace {

// A default context for a request that came without one (tests call the pipeline directly).
const telemetry::RequestContext& context_or_none(const ProxiedRequest& req) {
    static const telemetry::RequestContext kNone;
    return req.context ? *req.context : kNone;
}

bool route_adds_params(const runtime::CompiledRoute& route) {
    for (const auto& [name, value] : route.params)
        if (name != balancer::kComplexityParamKey) return true;
    return false;
}

// A route default `name` goes into the body when the body lacks it, or over the caller's
// value when the parameter policy does not let the caller override it.
void merge_param(core::json::Value& body, const runtime::CompiledRoute& route, const std::string& name,
                 const core::json::Value& value) {
    if (name == balancer::kComplexityParamKey) return;
    auto it = body.find(name);
    if (it == body.end()) {
        body[name] = value;
    } else if (!route.param_policy.allows_override(name)) {
        *it = value;
    }
}

// The route's parameters merged into an object body under its parameter policy; a
// variant's own parameters then replace the body's members of the same name whatever
// the policy, so every request of a variant carries what the variant sets.
// `_zarvex_complexity` is routing configuration and never goes upstream.
void merge_route_params(core::json::Value& body, const runtime::CompiledRoute& route,
                        const core::config::JsonMap* variant) {
    for (const auto& [name, value] : route.params) {
        if (variant && variant->contains(name)) continue;
        merge_param(body, route, name, value);
    }
    if (variant)
        for (const auto& [name, value] : *variant) body[name] = value;
    body.erase(std::string(balancer::kComplexityParamKey));
}

}  // namespace

net::http::BodyBytes assemble_upstream_body(const ProxiedRequest& req) {
    const runtime::CompiledRoute& route = req.compiled_route();
    const bool rewrite_model = route.model != req.model;
    if (!rewrite_model && !route_adds_params(route) && !req.body_rewritten() && !req.duplicate_members) return req.raw;
    core::json::Value body = req.body();
    if (body.is_object()) {
        if (rewrite_model) body["model"] = route.model;
        merge_route_params(body, route, nullptr);
    }
    return std::make_shared<const std::string>(core::json::to_text(body));
}

net::http::BodyBytes assemble_variant_body(const ProxiedRequest& req, const core::config::JsonMap& variant_params) {
    core::json::Value body = req.body();
    if (body.is_object()) merge_route_params(body, req.compiled_route(), &variant_params);
    return std::make_shared<const std::string>(core::json::to_text(body));
}

const std::optional<proxy::ParsedBodyFacts>& upstream_body_facts(const ProxiedRequest& req) {
    static const std::optional<proxy::ParsedBodyFacts> none;
    if (!req.raw || req.upstream_body != req.raw) return none;
    return req.raw_facts;
}

void prepare_trace_context(ProxiedRequest& req) {
    if (req.body_built()) {
        const core::json::Value& body = req.body();
        const auto stream_member = body.is_object() ? body.find("stream") : body.end();
        req.stream = body.is_object() && stream_member != body.end() && stream_member->is_boolean() &&
                     stream_member->get<bool>();
    } else {
        req.stream = req.stream_requested;
    }

    if (!req.stream && req.runtime->plugins) {
        const auto& ids = req.scope_ids.ids;
        const std::optional<std::string_view> project =
            ids[2].empty() ? std::nullopt : std::optional<std::string_view>(ids[2]);
        req.post_response_plugins = core::config::select_stage_plugins(
            *req.runtime->plugins, core::config::PluginStage::PostResponse, ids[0], project);
    }

    prepare_request_identity(req);
}

void prepare_request_identity(ProxiedRequest& req) {
    // Only the request log and the post_response plugins read the trace id, and only the
    // request log the row's identity: without them neither is looked up or copied.
    const bool logged = req.state->request_log.enabled();
    if (logged || !req.post_response_plugins.empty())
        req.trace_id = telemetry::resolve_trace_id(context_or_none(req), *req.headers);
    const auto& ids = req.scope_ids.ids;

    request_log::RequestLogRow& row = req.row();
    if (logged) {
        row.request_id = req.request_id();
        row.trace_id = req.trace_id;
        row.virtual_key_id = ids[3];
        row.org_id = ids[0];
        row.team_id = ids[1];
        row.project_id = ids[2];
        if (req.identity) {
            row.business_unit_id = req.identity->business_unit_id;
            row.customer_id = req.identity->customer_id;
        }
    }
    row.model = req.model;
    row.stream = req.stream;
    row.sample_rate = req.runtime->logging.sample_rate;
    if (req.context) telemetry::set_tenant_span_attributes(*req.context, ids[0], ids[1], ids[2]);
}

std::optional<edge::ApiError> check_route_price(ProxiedRequest& req) {
    const std::string& name = req.compiled_route().model;
    const auto found = req.runtime->model_prices.find(name);
    const bool has_price = found != req.runtime->model_prices.end();
    if (auto refused = admission::check_unpriced_model(req.runtime->unpriced_policy, *req.state->unpriced_warnings,
                                                       req.state->metrics.get(), name, has_price))
        return to_api_error(std::move(*refused));
    if (has_price) req.price = found->second;
    return std::nullopt;
}

namespace {

constexpr std::string_view kSessionId = "x-session-id";

// A bit for each length of a name looked for (all shorter than 64 bytes).
constexpr std::uint64_t selection_name_lengths() {
    std::uint64_t bits = std::uint64_t{1} << kSessionId.size() | std::uint64_t{1} << kVllmTokenIdsHeader.size();
    for (std::string_view name : telemetry::kTraceHeaderNames) bits |= std::uint64_t{1} << name.size();
    return bits;
}

}  // namespace

SelectionHeaders read_selection_headers(const net::http::Fields& headers) {
    static constexpr std::uint64_t kLengths = selection_name_lengths();
    SelectionHeaders out;
    bool session_seen = false;
    bool token_ids_seen = false;
    for (const auto& field : headers) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        // Few names have the length of one looked for, and every one looked for starts with
        // "x", "t" or "b": most names are settled by these two.
        if (name.size() >= 64 || !(kLengths >> name.size() & 1)) continue;
        const char first = static_cast<char>(name.empty() ? 0 : name[0] | 0x20);
        if (first != 'x' && first != 't' && first != 'b') continue;
        if (first == 'x') {
            const std::string_view value(field.value().data(), field.value().size());
            if (name.size() == kSessionId.size() && !session_seen && core::text::ascii_iequals(name, kSessionId)) {
                session_seen = true;
                out.session_id = edge::header_value_str(value);
                continue;
            }
            if (name.size() == kVllmTokenIdsHeader.size() && !token_ids_seen &&
                core::text::ascii_iequals(name, kVllmTokenIdsHeader)) {
                token_ids_seen = true;
                out.vllm_token_ids = edge::header_value_str(value);
                continue;
            }
        }
        if (!out.trace_context && telemetry::is_trace_header(name)) out.trace_context = true;
    }
    return out;
}

void prepare_selection_and_trace_headers(ProxiedRequest& req) {
    const SelectionHeaders seen = read_selection_headers(*req.headers);
    balancer::SelectionKey& key = req.selection;
    key.affinity_key = seen.session_id;
    if (req.raw && (req.body_is_json || core::text::is_valid_utf8(*req.raw)))
        key.prompt_text = std::string_view(*req.raw);
    req.token_ids = parse_vllm_token_ids(seen.vllm_token_ids);
    if (req.token_ids) key.prompt_token_ids = std::span<const std::uint32_t>(*req.token_ids);
    if (req.compiled_route().model != req.model) key.lora_adapter = std::string_view(req.model);

    const telemetry::RequestContext& ctx = context_or_none(req);
    if (req.state->upstream_pool) req.client_config = req.state->upstream_pool->client_config();
    if (const core::config::ClientConfig* client = req.client_config.get()) {
        req.trace_headers =
            telemetry::propagate_trace_headers(ctx, *req.headers, client->forwarded_headers, seen.trace_context);
    } else {
        req.trace_headers =
            telemetry::propagate_trace_headers(ctx, *req.headers, std::span<const std::string>(), seen.trace_context);
    }
}

}  // namespace zarvex::gateway::pipeline
