#pragma once
// The working values of one proxied request (a JSON body or a multipart upload), created step
// by step by `proxy_json_request` or `proxy_multipart_request` and handed to the next steps.
// Owned by the request's task; nothing here is shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "balancer/selection.hpp"
#include "core/config/price_records.hpp"
#include "core/json/writer.hpp"
#include "gateway/admission/scope_ids.hpp"
#include "gateway/auth/credentials.hpp"
#include "gateway/cache/response_cache.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/pipeline/body_observer.hpp"
#include "gateway/policy/pii.hpp"
#include "gateway/policy/plugins.hpp"
#include "gateway/policy/policy_service.hpp"
#include "gateway/routing/route_resolution.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http/request.hpp"
#include "proxy/send/request_shaping.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway::pipeline {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ProxiedRequest {
    // Inputs.
    const state::GatewayState* state = nullptr;  // outlives the request: the router holds it
    const net::http::Fields* headers = nullptr;
    // The endpoint's path in the gateway's endpoint table, which outlives every send (the
    // attempts' requests view it).
    std::string_view path;
    telemetry::RequestContext* context = nullptr;  // may be null
    // The executor of the coroutine that awaits the attempts' sends, which outlives them;
    // null when none was given (the sends then find their own).
    const boost::asio::any_io_executor* executor = nullptr;
    net::http::BodyBytes raw;                      // the body exactly as received
    MonoInstant started;

    // Parse body. The whole body is checked at once, but its value tree is built only when
    // a step reads or rewrites it (`body()`): a request that no step touches goes upstream
    // as it came without ever allocating the tree. A body that is JSON is valid UTF-8 too:
    // the check reads every byte of every string, and a byte outside a string that is not
    // ASCII fails it.
    bool body_is_json = false;
    // The body repeats a member name in some object: the parsed value (last one wins) is
    // what the gateway acts on, so the raw bytes must never go upstream.
    bool duplicate_members = false;
    // The received body's top-level "stream" is true; `prepare_trace_context` reads the
    // tree instead once a step has built it (a step may have changed it).
    bool stream_requested = false;
    std::string model;
    // What shaping needs of the body as received (see `proxy::ParsedBodyFacts`), taken
    // right after parsing; none when a member name repeats.
    std::optional<proxy::ParsedBodyFacts> raw_facts;

    std::shared_ptr<const runtime::CompiledRuntime> runtime;
    auth::KeyRef identity;  // null: anonymous
    admission::ScopeIds scope_ids;

    // Body rewrites by the request-side steps: any of them means the upstream body is
    // written from the body value.
    bool body_changed_pre_route = false;
    bool templates_applied = false;
    bool guardrail_redactions = false;
    bool webhook_transformed = false;
    bool pii_sanitized = false;
    bool body_changed_pre_upstream = false;

    // PII: whether the caller may get the replaced values back, and the restoration token
    // that the sanitizer returned, bound to the request's tenant ids and route.
    bool pii_restore_allowed = false;
    std::optional<policy::PiiRestorationHandle> pii_restoration;

    // Route resolution.
    routing::ResolvedRoute route;
    // The route name when a complexity tier replaced the route; the requested model
    // otherwise. In-flight counts, cooldowns and breaker slots are kept under it.
    std::string_view route_key;  // into the route, which outlives the request

    // Prepared for the upstream.
    net::http::BodyBytes upstream_body;
    // Set by the multipart pipeline: the upstream body goes out as it is with this content
    // type (the client's, boundary included): no translation, no model override.
    std::optional<std::string> raw_content_type;
    bool stream = false;
    std::string trace_id;  // set only when the request log or a post_response plugin reads it
    // What the end of the response accounts for, built here in place: its row gets the
    // identifying fields as the steps learn them, the delivering attempt leaves its in-flight
    // slot in it, and `observe_request` hands the whole of it to the response body. Null after
    // that. Default-initialized (every member has its initializer): a value-initialized one
    // would first be zeroed whole.
    std::unique_ptr<ObservedRequest> observed{new ObservedRequest};
    policy::TenantScope tenant;
    policy::PluginInstances post_response_plugins;
    std::optional<core::config::ModelPriceConfig> price;
    std::optional<std::vector<std::uint32_t>> token_ids;  // owned storage of the selection key
    balancer::SelectionKey selection;
    HeaderPairs trace_headers;
    // The upstream pool's client settings, loaded once with the trace headers and read by
    // each attempt's send.
    std::shared_ptr<const core::config::ClientConfig> client_config;

    // The response cache's plan, from the lookup to the response tail: no exact key when
    // the request is not cache-eligible.
    cache::CacheState cache;

    // The body as a value tree, read from `raw` on first use (null for a body that is not
    // JSON). A step that changes the body changes this tree and says so in its flag.
    core::json::Value& body() { return tree(); }
    const core::json::Value& body() const { return tree(); }
    bool body_built() const { return body_tree_.has_value(); }

    // The log row: identifying fields filled; the outcome is filled later.
    request_log::RequestLogRow& row() { return observed->row; }
    const request_log::RequestLogRow& row() const { return observed->row; }

    const auth::KeyIdentity* key() const { return identity.get(); }
    // The request id: its "x-request-id" header, which the request-id layer set (empty when
    // absent or not visible ASCII). Read from the headers by the few steps that need it.
    std::string_view request_id() const;
    const runtime::CompiledRoute& compiled_route() const { return *route; }
    bool body_rewritten() const {
        return body_changed_pre_route || templates_applied || guardrail_redactions || webhook_transformed ||
               pii_sanitized || body_changed_pre_upstream;
    }

private:
    core::json::Value& tree() const;
    mutable std::optional<core::json::Value> body_tree_;
};

}  // namespace zarvex::gateway::pipeline
