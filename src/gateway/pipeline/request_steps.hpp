#pragma once
// The steps the JSON pipeline and the multipart (audio upload) pipeline run alike:
// authentication with the key's model access, the budget and rate-limit admission, and
// the accounting record the end-of-response observer is handed with the final answer.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config/server_records.hpp"
#include "gateway/pipeline/attempts.hpp"
#include "gateway/pipeline/body_observer.hpp"
#include "gateway/pipeline/proxied_request.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway::pipeline {

// Counts the request (`zarvex_requests_total`), takes its start instant and sets its inputs.
void start_request(ProxiedRequest& req, const state::GatewayState& state, const net::http::Fields& headers,
                   std::string_view endpoint_path, telemetry::RequestContext* context);

// Authenticate (span `auth`), the model access check and the scope ids.
// Needs `req.runtime` and `req.model`; gives the refusal to answer, if any.
std::optional<net::http::Response> authenticate(ProxiedRequest& req);

// The budget check: 402 "insufficient_quota" for an exhausted budget.
boost::asio::awaitable<std::optional<net::http::Response>> check_request_budgets(const ProxiedRequest& req);

// The rate-limit check: 429 "rate_limit_exceeded" with `retry-after` for a blocking rule.
boost::asio::awaitable<std::optional<net::http::Response>> check_request_rate_limits(const ProxiedRequest& req);

// Both, for a pipeline with nothing between them: their counters are read in one round trip
// when both stores reach the same Redis server.
boost::asio::awaitable<std::optional<net::http::Response>> check_request_quotas(const ProxiedRequest& req);
// Some budget or rate limit is configured: else `check_request_quotas` has nothing to do.
bool request_quotas_listed(const ProxiedRequest& req);

// What the observer needs to account for the delivered answer: start, sinks, price, the
// pending spend and token charges, the row (provider and target of the delivering attempt,
// and the upstream body when payload capture applies),
// the attempt's in-flight slot, which it takes from `outcome`, and whether the stream's
// usage chunk is the gateway's own (a chat stream to a chat client whose body the send
// completed with `stream_options.include_usage`: `proxy::asks_stream_usage`). Completes
// `req.observed`, whose row the steps filled, and takes it out of `req`: nothing after the
// delivering attempt reads it there. The record is large, and is never moved field by field.
std::unique_ptr<ObservedRequest> observe_request(ProxiedRequest& req, AttemptOutcome& outcome);

// Payload capture of a request whose row holds its model and virtual key id: when capture
// is enabled and its model and key lists are empty or name them, the row carries the
// captured request body and the limits its response is captured with.
void capture_request_payload(request_log::RequestLogRow& row, const core::config::PayloadCaptureConfig& capture,
                             std::string_view body);

}  // namespace zarvex::gateway::pipeline
