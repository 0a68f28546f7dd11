#pragma once
// What the upstream call needs, prepared once per request after the request-side policy
// steps: the upstream body, the trace context and log ids, the price, the selection key of
// the routing strategy and the trace headers of every upstream attempt.

#include <optional>

#include "gateway/pipeline/proxied_request.hpp"
#include "proxy/send/request_shaping.hpp"

namespace zarvex::gateway::pipeline {

// The client's own bytes when nothing changed the body, no model rewrite is needed, the
// route adds no parameter and no object repeated a member name; otherwise the body value
// with the route's name as "model" (after a complexity tier), the route's parameters merged
// under its parameter policy and `_zarvex_complexity` removed, written compactly.
net::http::BodyBytes assemble_upstream_body(const ProxiedRequest& req);
// What the request's parsed body tells shaping, when the upstream body is the client's own
// bytes (the parsed value is theirs); none when the body was written anew.
const std::optional<proxy::ParsedBodyFacts>& upstream_body_facts(const ProxiedRequest& req);

// The body of one route variant's targets: the body value with the route's parameters and
// then the variant's (the variant's win on equal names) merged under the route's parameter
// policy and `_zarvex_complexity` removed, written compactly. The client's "model" stays.
net::http::BodyBytes assemble_variant_body(const ProxiedRequest& req, const core::config::JsonMap& variant_params);

// Stream flag, the post_response plugins of a request that is not streamed, then
// `prepare_request_identity`.
void prepare_trace_context(ProxiedRequest& req);
// The part of it every pipeline runs: trace id (when the request log or a post_response
// plugin reads it: the plugins are chosen first), the row's identifying fields (stream flag
// as already set) and the tenant attributes of the request span.
void prepare_request_identity(ProxiedRequest& req);

// The price of the route in force, or the unpriced-model refusal under the block policy.
std::optional<edge::ApiError> check_route_price(ProxiedRequest& req);

// What the selection key and the trace headers read of the request's headers, from one walk
// over them: the first "x-session-id" and "x-zarvex-vllm-token-ids" values as
// `edge::header_text` reads them, and whether any trace-context header is there.
struct SelectionHeaders {
    std::optional<std::string_view> session_id;
    std::optional<std::string_view> vllm_token_ids;
    bool trace_context = false;
};
SelectionHeaders read_selection_headers(const net::http::Fields& headers);

// The selection key ("x-session-id", the raw body when valid UTF-8, the prompt token ids,
// the requested model when a tier replaced the route) and the trace headers.
void prepare_selection_and_trace_headers(ProxiedRequest& req);

}  // namespace zarvex::gateway::pipeline
