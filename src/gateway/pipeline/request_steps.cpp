/*
 * Runs the stages of a proxied request around the upstream call, all on one ProxiedRequest.
 * start_request must come first, since the later steps dereference the state and headers it
 * stores; authenticate then fills the identity and scope ids that the quota checks read. A check
 * answers with a finished error response, or with an empty optional that lets the request go on.
 * observe_request comes last and takes the accounting record out of the request, carrying over the
 * same scope ids so that usage is booked where admission looked.
 */
#include "gateway/pipeline/request_steps.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "gateway/admission/budgets.hpp"
#include "gateway/admission/quota_checks.hpp"
#include "gateway/admission/rate_limits.hpp"
#include "gateway/auth/access.hpp"
#include "gateway/auth/credentials.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/pipeline/prepare.hpp"
#include "gateway/pipeline/refusal_errors.hpp"
#include "gateway/request_log/request_log.hpp"
#include "proxy/send/request_shaping.hpp"
#include "proxy/translation/protocol.hpp"
#include "proxy/upstream/provider_wire.hpp"

namespace zarvex::gateway::pipeline {
namespace asio = boost::asio;
using net::http::Response;

namespace {

// The delivered answer is a chat stream to a chat client whose request the send completed
// with the gateway's own ask for usage: the stream's usage chunk is not the client's.
bool hides_usage_chunk(const ProxiedRequest& req, const AttemptOutcome& outcome) {
    using proxy::translation::WireProtocol;
    // Each of these is needed further down: the provider's kind picks the wire rules, and the body
    // sent shows whether usage was asked for.
    if (!outcome.event_stream || !outcome.provider_config || req.raw_content_type || !req.upstream_body) return false;
    const core::config::ProviderKind kind = outcome.provider_config->kind;
    if (proxy::provider_wire(kind).stream_usage != proxy::StreamUsage::ask) return false;
    const auto route = proxy::translation::resolve_protocol_route(req.path, kind, core::config::RoleProfile::openai);
    // With any other protocol on either side the chunk is not hidden, even if the gateway asked
    // for usage.
    if (route.client != WireProtocol::Chat || route.upstream != WireProtocol::Chat) return false;
    // The body sent: the client's own bytes with the facts of their parse, else written here.
    const std::optional<proxy::ParsedBodyFacts>& facts = upstream_body_facts(req);
    // Facts kept from an earlier parse spare reading the body again.
    if (facts) return proxy::asks_stream_usage(kind, route, *facts);
    return proxy::asks_stream_usage(kind, route, proxy::read_body_facts(*req.upstream_body));
}

}  // namespace

// Keeps the addresses of `state` and `headers`, not copies, so both must outlive every later step
// that uses `req`. Metrics are optional, while the clock is always read, because observe_request
// hands the start instant on.
void start_request(ProxiedRequest& req, const state::GatewayState& state, const net::http::Fields& headers,
                   std::string_view endpoint_path, telemetry::RequestContext* context) {
    if (state.metrics) state.metrics->inc(metrics::Counter::requests_total);
    req.started = MonoClock::now();
    req.state = &state;
    req.headers = &headers;
    req.path = endpoint_path;
    req.context = context;
}

std::string_view ProxiedRequest::request_id() const {
    // A missing id becomes an empty view, so callers need no optional. Any other result points
    // into the request's headers and lives no longer than they do.
    return edge::header_text(*headers, "x-request-id").value_or(std::string_view());
}

std::optional<Response> authenticate(ProxiedRequest& req) {
    telemetry::Span span;
    // Without a context or a listener the span stays default-constructed, and the end() below is
    // still called on it.
    if (req.context && telemetry::spans_observed()) span = telemetry::start_auth_span(*req.context);
    // The identity is written into the request itself, not moved there from an answer.
    auto refused = auth::resolve_credentials(
        req.runtime, *req.headers,
        auth::CredentialContext{req.state->managed, req.state->metrics.get(), std::nullopt}, req.identity);
    // Ended before the refusal is rendered and before the model check, so the span times
    // credential resolution alone.
    span.end();
    // A credential refusal is answered first; model access is looked at only once the credentials
    // have passed.
    if (refused) return edge::render_api_error(to_api_error(*refused));
    if (auto denied = auth::check_model_access(req.key(), req.model)) return edge::render_api_error(to_api_error(*denied));
    // The six tenancy ids in `QuotaScope` order (org, team, project, key, business unit,
    // customer), viewed in the key's record, which they share; none for the anonymous caller.
    if (req.identity) req.scope_ids = admission::ScopeIds(req.identity, auth::key_scope_views(*req.identity));
    return std::nullopt;
}

namespace {

// Converts in three stages: the exhausted budget to a refusal, the refusal to an API error, and
// that to a response. The metrics pointer handed on is null when the state has no metrics.
Response budget_response(const ProxiedRequest& req, const admission::BudgetExceeded& exhausted) {
    return edge::render_api_error(to_api_error(admission::budget_refusal(exhausted, req.state->metrics.get())));
}

Response rate_limit_response(const ProxiedRequest& req, const admission::RateLimitExceeded& limited) {
    Response response =
        edge::render_api_error(to_api_error(admission::rate_limit_refusal(limited, req.state->metrics.get())));
    // Added to the finished response as whole seconds: a wait of 30 is sent as "retry-after: 30".
    response.set_header("retry-after", std::to_string(limited.retry_after_secs));
    return response;
}

// Folds a missing list and an empty one into null, so callers test a single pointer. The result is
// borrowed from the shared pointer and is valid only while something still owns the list.
template <class Rules>
const Rules* listed(const std::shared_ptr<const Rules>& rules) {
    return rules && !rules->empty() ? rules.get() : nullptr;
}

}  // namespace

asio::awaitable<std::optional<Response>> check_request_budgets(const ProxiedRequest& req) {
    // Leaves before the first suspension when no budget is configured, so the store is not
    // consulted at all. `req` is held by reference across the await below and must stay alive
    // until this coroutine finishes.
    if (!listed(req.runtime->budgets)) co_return std::nullopt;
    auto exhausted =
        co_await admission::check_budgets(*req.runtime->budgets, req.state->budget_store.get(), req.scope_ids);
    if (!exhausted) co_return std::nullopt;
    co_return budget_response(req, *exhausted);
}

// Built like check_request_budgets, with the same early exit and the same demand on the lifetime
// of `req`; the refusal here also carries the wait time.
asio::awaitable<std::optional<Response>> check_request_rate_limits(const ProxiedRequest& req) {
    if (!listed(req.runtime->rate_limits)) co_return std::nullopt;
    auto limited =
        co_await admission::check_rate_limits(req.state->rate_limit_store.get(), *req.runtime->rate_limits, req.scope_ids);
    if (!limited) co_return std::nullopt;
    co_return rate_limit_response(req, *limited);
}

// Uses the same test as check_request_quotas, so a caller can learn without starting a coroutine
// that there is nothing to check.
bool request_quotas_listed(const ProxiedRequest& req) {
    return listed(req.runtime->budgets) != nullptr || listed(req.runtime->rate_limits) != nullptr;
}

asio::awaitable<std::optional<Response>> check_request_quotas(const ProxiedRequest& req) {
    const auto* budgets = listed(req.runtime->budgets);
    const auto* rules = listed(req.runtime->rate_limits);
    if (!budgets && !rules) co_return std::nullopt;
    // A list that is not configured goes in as null, so this one call serves budgets alone, rate
    // limits alone, or both.
    auto verdict = co_await admission::check_quotas(budgets, req.state->budget_store.get(), rules,
                                                    req.state->rate_limit_store.get(), req.scope_ids);
    // The budget is looked at first: a verdict holding both refusals is answered as an exhausted
    // budget, not as a rate limit.
    if (verdict.budget) co_return budget_response(req, *verdict.budget);
    if (verdict.rate_limit) co_return rate_limit_response(req, *verdict.rate_limit);
    co_return std::nullopt;
}

// Needs `req.observed` to be set, as it is dereferenced without a test, and leaves it null. The
// local reference stays valid through the final move, because only the pointer changes hands and
// the record itself stays put.
std::unique_ptr<ObservedRequest> observe_request(ProxiedRequest& req, AttemptOutcome& outcome) {
    ObservedRequest& observed = *req.observed;
    observed.started = req.started;
    // A state made without `build_gateway_state` has no context of its own: one is made of its sinks.
    const state::GatewayState& state = *req.state;
    observed.outcome = state.outcome ? state.outcome : make_outcome_context(state.request_log, state.usage);
    observed.price = req.price;
    // These two flags decide which records are created and, further down, which are filled, so the
    // std::get calls find a record of the matching kind. With budgets only, `spend` is created and
    // `tokens` is left as it was.
    const bool spends = req.runtime->budgets && !req.runtime->budgets->empty();
    const bool counts = req.runtime->rate_limits && !req.runtime->rate_limits->empty();
    if (spends && counts) {
        // Both in one block, freed by whichever thread lets go of the second.
        auto records = admission::make_usage_records();
        observed.spend = std::move(records.spend);
        observed.tokens = std::move(records.tokens);
    } else if (spends) {
        // in_place_type builds the variant directly as a SpendRecord, the alternative that
        // std::get asks for below.
        observed.spend = admission::UsageRecordPtr(new admission::UsageRecord(std::in_place_type<admission::SpendRecord>));
    } else if (counts) {
        observed.tokens = admission::UsageRecordPtr(new admission::UsageRecord(std::in_place_type<admission::TokensRecord>));
    }
    // The scope ids, budgets and store are the ones the budget check was given, so the spend is
    // charged against what was checked.
    if (spends) {
        auto& spend = std::get<admission::SpendRecord>(*observed.spend);
        spend.scope_ids = req.scope_ids;
        spend.budgets = req.runtime->budgets;
        spend.store = req.state->budget_store;
    }
    if (counts) {
        auto& tokens = std::get<admission::TokensRecord>(*observed.tokens);
        tokens.scope_ids = req.scope_ids;
        tokens.rate_limits = req.runtime->rate_limits;
        tokens.store = req.state->rate_limit_store;
    }
    // Appended to the emptied text, which copies the bytes without the checks of an
    // assignment from a view (which may overlap the text it replaces).
    auto set_text = [](std::string& to, std::string_view from) {
        to.clear();
        to.append(from.data(), from.size());
    };
    set_text(observed.row.provider, outcome.provider);
    set_text(observed.row.target, outcome.upstream_model);
    // An empty variant leaves the row's own value alone.
    if (!outcome.variant.empty()) observed.row.variant = outcome.variant;
    // Records the body sent upstream, which may differ from what the client sent. The row must
    // already hold its model and virtual key id, since the capture lists are matched against them.
    if (req.upstream_body) capture_request_payload(observed.row, req.runtime->logging.payload_capture, *req.upstream_body);
    observed.hide_usage_chunk = hides_usage_chunk(req, outcome);
    return std::move(req.observed);
}

void capture_request_payload(request_log::RequestLogRow& row, const core::config::PayloadCaptureConfig& capture,
                             std::string_view body) {
    if (!capture.enabled) return;
    // An empty list matches every name. With models ["a"] and no key ids, any key's request for
    // "a" is captured; adding key id "k1" narrows that to requests matching both.
    auto listed = [](const std::vector<std::string>& list, const std::string& name) {
        return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
    };
    if (!listed(capture.models, row.model) || !listed(capture.virtual_key_ids, row.virtual_key_id)) return;
    row.capture_payloads = true;
    row.capture_limits.max_bytes = static_cast<std::size_t>(capture.max_bytes);
    // The field names are copied into a list the row shares ownership of, so it does not depend on
    // the configuration staying alive.
    row.capture_limits.redact_fields = std::make_shared<const std::vector<std::string>>(capture.redact_fields);
    // Reads its limits back from the row, so the two assignments above must come first.
    row.request_payload = request_log::capture_payload(body, row.capture_limits.max_bytes, *row.capture_limits.redact_fields);
}

}  // namespace zarvex::gateway::pipeline
