#pragma once
// The guardrail webhook: once per request, before anything goes upstream, the request
// body is posted to the operator's guardrail service, which allows, blocks, transforms or
// annotates it. Only the pre_call stage is ever called; a post_call webhook is accepted by
// the configuration and never called.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/config/webhook_records.hpp"
#include "gateway/policy/policy_counters.hpp"
#include "gateway/policy/policy_refusal.hpp"
#include "gateway/policy/policy_service.hpp"

namespace zarvex::gateway::policy {

struct WebhookOutcome {
    enum class Kind { Continue, ReplaceBody, Refuse };
    Kind kind = Kind::Continue;
    core::json::Value body;  // ReplaceBody: the new request body
    std::string message;     // Refuse: the refusal message
};

// The refusal message of a block: the reason, else the default text.
std::string webhook_block_message(const std::optional<std::string>& reason);
// 400 "guardrail_blocked" with the message, no param.
PolicyRefusal webhook_refusal(std::string message);

// The request record, members in their wire order.
std::string guardrail_webhook_request_body(const core::config::GuardrailWebhookConfig& settings,
                                           const PolicyRequestInfo& info,
                                           const core::config::ContentPreview& preview);

// One call (none when disabled or at post_call). A body over `max_body_bytes` is sent as a
// truncated preview: an allow, annotate or block decision on it applies, a transform cannot
// (it would replace the body by a piece of it). Such a transform is counted in
// `guardrail_webhook_too_large` and, under fail_closed, refused with "request body exceeds
// the guardrail webhook's max_body_bytes limit"; under fail_open the body goes on unchanged.
boost::asio::awaitable<WebhookOutcome> call_guardrail_webhook(const core::config::GuardrailWebhookConfig& settings,
                                                              PolicyCounters& counters, const PolicyRequestInfo& info,
                                                              const core::json::Value& body,
                                                              const net::HttpClient* client);

// The pipeline's step: refusal, or the body replaced in place (`body_changed` set).
boost::asio::awaitable<std::optional<PolicyRefusal>> run_guardrail_webhook(
    const core::config::GuardrailWebhookConfig& settings, PolicyCounters& counters, const PolicyRequestInfo& info,
    core::json::Value& body, bool& body_changed, const net::HttpClient* client = policy_client(PolicyService::Webhook));

}  // namespace zarvex::gateway::policy
