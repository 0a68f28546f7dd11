/*
 * Tries to answer a request from the response cache before the upstream is called.
 * `lookup_cached_answer` builds a cache request from the assembled upstream body and stores the
 * resulting plan in `req.cache`, where it stays after a miss. Only a plan with an exact key leads
 * to a lookup. A hit goes through `hit_answer`, which applies the current request's output
 * guardrails to the stored answer. The route must be resolved and the upstream body assembled
 * before the lookup.
 */
#include "gateway/pipeline/cache_lookup.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "gateway/cache/cache_hit.hpp"
#include "gateway/cache/response_cache.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/pipeline/refusal_errors.hpp"
#include "gateway/pipeline/request_prompt.hpp"

namespace zarvex::gateway::pipeline {
namespace asio = boost::asio;
using net::http::Response;

namespace {

// Without an identity, `key_override` and `scope_id` keep their defaults; without an upstream
// body, so does `body`.
cache::CacheRequest cache_request(const ProxiedRequest& req) {
    cache::CacheRequest request;
    request.path = req.path;
    if (req.upstream_body) request.body = *req.upstream_body;
    if (req.identity) {
        request.key_override = req.identity->cache;
        request.scope_id = req.identity->scope_id;
    }
    request.route_model = req.compiled_route().model;
    request.stream = req.stream;
    return request;
}

// The variant holds either a refusal or a response, so a cache hit can still end as an error under
// this request's rules.
Response hit_answer(const ProxiedRequest& req, cache::CachedResponse cached, const ResponseSideSteps& response_side) {
    const policy::OutputContext* output_rules =
        response_side.output_guardrails ? &*response_side.output_guardrails : nullptr;
    cache::CacheHitAnswer answer =
        cache::respond_from_cache(req.state->request_log, req.row(), req.started, std::move(cached), output_rules);
    if (auto* refusal = std::get_if<policy::PolicyRefusal>(&answer))
        return edge::render_api_error(to_api_error(std::move(*refusal)));
    return std::move(std::get<Response>(answer));
}

}  // namespace

bool cache_lookup_enabled(const ProxiedRequest& req) {
    // The store and the metrics are pointers that may be null, so both are tested here.
    return req.runtime->cache.enabled && req.state->response_cache_store && req.state->metrics;
}

asio::awaitable<std::optional<Response>> lookup_cached_answer(ProxiedRequest& req,
                                                              const ResponseSideSteps& response_side) {
    const runtime::CompiledRuntime& runtime = *req.runtime;
    const admission::CacheStore* store = req.state->response_cache_store.get();
    metrics::GatewayMetrics* metrics = req.state->metrics.get();
    // Must come before `*metrics` is dereferenced for the lookup context below.
    if (!cache_lookup_enabled(req)) co_return std::nullopt;
    // An answer whose PII the response leg restores (or sanitizes) is the client's own:
    // the cache neither answers such a request nor keeps its answer, which holds the
    // placeholders of another request's restoration token.
    if (response_side.pii_restore) co_return std::nullopt;

    const cache::CacheRequest request = cache_request(req);
    // Written to `req` before the lookup, so a miss leaves the plan in place.
    req.cache = cache::plan_response_cache(runtime.cache, req.compiled_route().cache, true, request);
    if (!req.cache.exact_key) co_return std::nullopt;

    telemetry::Span span;
    if (req.context) span = telemetry::start_cache_lookup_span(*req.context);
    cache::CacheLookupContext context{*metrics, store, runtime.cache, runtime.providers, req.state->upstream_sender.get()};
    // The callable captures only a view; `request` stays in this coroutine's frame until the
    // awaited lookup is done.
    const std::string_view upstream_body = request.body;
    cache::PromptTextFn prompt_text = [upstream_body] { return request_prompt_text(upstream_body); };
    auto hit = co_await cache::lookup_response_cache(context, req.cache, request, std::move(prompt_text));
    if (!hit) {
        span.record("hit", telemetry::FieldValue(false));
        span.end();
        co_return std::nullopt;
    }
    span.record("hit", telemetry::FieldValue(true));
    span.record("kind", cache::cache_hit_kind_text(hit->kind));
    span.end();
    co_return hit_answer(req, std::move(hit->response), response_side);
}

}  // namespace zarvex::gateway::pipeline
