#pragma once
// Answering a cache hit: the stored reply served as it is (after the route's output rules on
// a 2xx entry), with the cache-hit routing headers, and the request's outcome recorded as a
// hit. Nothing else runs on a hit: no translation, no PII restoration, no plugins, no usage.

#include <chrono>
#include <variant>

#include "gateway/cache/cache_entry.hpp"
#include "gateway/policy/guardrails.hpp"
#include "gateway/policy/policy_refusal.hpp"
#include "gateway/request_log/request_log.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway::cache {

// Either the response to send, or a refusal for the pipeline to render as its error body
// (403 guardrail_blocked for a withheld entry; 500 "failed to build response" for a stored
// content type that is not a valid header value).
using CacheHitAnswer = std::variant<net::http::Response, policy::PolicyRefusal>;

// `row` carries the request's ids, model and sampling; it is completed (cache hit, status,
// latency since `start`, empty provider, target and variant, no tokens) and recorded,
// except when the output rules withhold the entry. `output_rules` is null when the route
// applies none.
CacheHitAnswer respond_from_cache(const request_log::RequestLogSink& sink, request_log::RequestLogRow row,
                                  std::chrono::steady_clock::time_point start, CachedResponse cached,
                                  const policy::OutputContext* output_rules);

}  // namespace zarvex::gateway::cache
