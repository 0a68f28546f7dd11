/*
 * Forwards a call on a stored response to the provider that created it. The caller's scope and
 * response id look up the recorded origin, which leads to the provider, the key the response was
 * made with and the upstream path; the request is then built and sent, and its reply passed back.
 * Each check can end the call early, and nothing goes upstream until they have passed. A missing
 * store, record, provider or key gives the same 404. A successful delete also removes the origin
 * record.
 */
#include "gateway/lifecycle/lifecycle_forwarding.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "core/config/base_url.hpp"
#include "core/hash/sha256.hpp"
#include "gateway/auth/credentials.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/edge/send_errors.hpp"
#include "gateway/pipeline/refusal_errors.hpp"
#include "proxy/send/request_shaping.hpp"
#include "proxy/send/upstream_send.hpp"
#include "telemetry/trace_context.hpp"

namespace zarvex::gateway::lifecycle {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

std::string_view upstream_method(responses::ResponseLifecycleOp op) {
    switch (op) {
        case responses::ResponseLifecycleOp::delete_: return "DELETE";
        case responses::ResponseLifecycleOp::cancel: return "POST";
        // The GET operations are listed instead of using a default, so a compiler can warn when a
        // new operation is left out.
        case responses::ResponseLifecycleOp::retrieve:
        case responses::ResponseLifecycleOp::input_items: break;
    }
    return "GET";
}

// The provider key the response was created with. The outer none: the key is gone (404);
// an inner none: the provider has no key and the response was created without one.
std::optional<std::optional<std::string>> origin_key(const core::config::ProviderConfig& provider,
                                                     const responses::ResponseOrigin& origin) {
    std::vector<core::config::KeyPoolEntry> keys = provider.key_pool();
    if (!origin.api_key_digest) {
        // The explicit type matters: this is a present outer value holding none, while a bare
        // nullopt would make the outer one none and lead to a 404.
        if (keys.empty()) return std::optional<std::string>();
        return std::nullopt;
    }
    // Matching by digest finds the key wherever it now stands in the pool. keys is a local list,
    // so the credential can be moved out of it.
    for (auto& key : keys)
        if (core::hash::sha256_hex(key.credential) == *origin.api_key_digest)
            return std::optional<std::string>(std::move(key.credential));
    return std::nullopt;
}

}  // namespace

std::string upstream_response_path(responses::ResponseLifecycleOp op, std::string_view response_id) {
    std::string path = "/v1/responses/";
    proxy::append_path_segment(path, response_id);
    if (op == responses::ResponseLifecycleOp::cancel) path += "/cancel";
    if (op == responses::ResponseLifecycleOp::input_items) path += "/input_items";
    return path;
}

http::Response response_not_found_error() {
    return edge::render_api_error(
        edge::ApiError{"response not found", std::string("response_not_found"), std::string("response_id"), 404});
}

// headers, response_id and request_uri live in this coroutine's frame; state and context are
// borrowed and must outlive it.
asio::awaitable<http::Response> forward_response_lifecycle(const state::GatewayState& state, http::Fields headers,
                                                           std::string response_id, std::string request_uri,
                                                           responses::ResponseLifecycleOp op,
                                                           telemetry::RequestContext* context) {
    state.metrics->inc(metrics::Counter::requests_total);
    // Held across the await, because provider below is a reference into this runtime.
    const std::shared_ptr<const runtime::CompiledRuntime> runtime = state.current_runtime();
    const auth::Credentials caller = auth::resolve_credentials(runtime, headers, state.managed, state.metrics.get());
    if (const auto* refusal = std::get_if<auth::AccessRefusal>(&caller))
        co_return edge::render_api_error(pipeline::to_api_error(*refusal));
    // The scope the pipeline recorded the response under: the key's digest, or "anonymous".
    const auth::KeyIdentity* identity = auth::caller_key(caller);
    // The scope is part of the lookup, so an id recorded only under another key reads as an
    // unknown one.
    const std::string scope(identity != nullptr ? std::string_view(identity->key_hash) : responses::kAnonymousScope);

    if (!state.stored_responses) co_return response_not_found_error();
    const std::optional<responses::ResponseOrigin> origin = responses::lookup_response_origin(*state.stored_responses, scope, response_id);
    if (!origin) co_return response_not_found_error();
    if (!origin->supports(op))
        co_return edge::render_api_error(edge::ApiError{
            "response lifecycle operation is not supported by the originating provider contract",
            std::string("response_lifecycle_unsupported"), std::nullopt, 501});

    // The configuration may have changed since the origin was recorded, so the provider can be
    // gone or of another kind by now.
    const auto provider_it = runtime->providers.find(origin->provider);
    if (provider_it == runtime->providers.end() || provider_it->second.kind != core::config::ProviderKind::openai)
        co_return response_not_found_error();
    const core::config::ProviderConfig& provider = provider_it->second;
    const std::optional<std::optional<std::string>> api_key = origin_key(provider, *origin);
    if (!api_key) co_return response_not_found_error();

    // The path takes the id from the origin record; the caller's response_id serves for the store
    // alone.
    std::string path = upstream_response_path(op, origin->response_id);
    // The query is copied with its question mark: "/v1/responses/r1?a=b" adds "?a=b".
    if (const auto query = request_uri.find('?'); query != std::string::npos)
        path.append(request_uri, query, std::string::npos);

    proxy::UpstreamClientPool& pool = *state.upstream_pool;
    // Owned here so that *client and *compat stay valid while the request is built, even if the
    // pool switches to other settings.
    const std::shared_ptr<const core::config::ClientConfig> client = pool.client_config();
    const std::shared_ptr<const core::config::CompatibilityConfig> compat = pool.compatibility();
    const telemetry::RequestContext no_context;
    const proxy::HeaderPairs forwarded = telemetry::propagate_trace_headers(
        context != nullptr ? *context : no_context, headers, client->request_id_header);
    const proxy::RequestHeaderInputs inputs{provider, *api_key, *compat, forwarded, *client};
    net::HttpRequest request =
        proxy::build_lifecycle_request(std::string(upstream_method(op)),
                                       core::config::join_base_url(provider.kind, provider.api_base, path), inputs);

    auto sending = proxy::send_via_egress(pool, provider, std::move(request));
    proxy::UpstreamResult reply = co_await std::move(sending);
    // Only a failed send ends here; a reply with an error status goes on below.
    if (!reply) co_return edge::classify_send_error(reply.error().display());

    const unsigned status = reply.value().status();
    // The record is removed only on a 2xx, so a delete the provider turned down can be tried
    // again.
    if (op == responses::ResponseLifecycleOp::delete_ && status >= 200 && status < 300)
        responses::remove_response_origin(*state.stored_responses, scope, response_id);
    co_return edge::copy_upstream_headers(std::move(reply.value()), origin->provider, origin->target, origin->model);
}

}  // namespace zarvex::gateway::lifecycle
