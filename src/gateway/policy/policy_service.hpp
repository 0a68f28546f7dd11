#pragma once
// The calling convention shared by the policy services (guardrail webhook, PII sanitizer
// and restorer, plugins): the tenant object and content preview of every request body, the
// process's one client per service, and the attempt loop (POST of compact JSON with the
// trace header and the service's authentication, immediate retries).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/plugin_selection.hpp"
#include "core/config/webhook_records.hpp"
#include "core/json/writer.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::gateway::policy {

// Whose request a service sees: the ids of the request's virtual key, each absent when
// empty. All four are absent when no key was resolved.
struct TenantScope {
    std::optional<std::string> org;
    std::optional<std::string> team;
    std::optional<std::string> project;
    std::optional<std::string> key;

    bool operator==(const TenantScope&) const = default;
};
TenantScope build_tenant_scope(std::string_view org, std::string_view team, std::string_view project,
                               std::string_view key);

// The member "tenant": an object of "org", "team", "project", "key" in that order, each
// written only when present ({} with none).
void serialize_tenant_scope(core::json::TextWriter& w, const TenantScope& tenant);

// "truncated": true (only when cut), then "content".
void write_policy_content(core::json::TextWriter& w, const core::config::ContentPreview& preview);

// What every policy request carries besides its content.
struct PolicyRequestInfo {
    const TenantScope* tenant = nullptr;
    std::string_view model;
    std::string_view route;
    // X-Zarvex-Trace-Id and "trace_id": the request id (the post_response plugins take the
    // trace id instead).
    std::string_view trace_id;
};

// "model", "route", "trace_id" and "tenant", in that order: the part that every content
// request record shares.
void write_request_identity(core::json::TextWriter& w, const PolicyRequestInfo& info);

enum class PolicyService { Webhook, Pii, Plugins };
// The process's client of a service, built with default settings on first use and shared
// by every request; null when it could not be built (every attempt then fails).
// Redirects never carry the shared secret to another origin.
const net::HttpClient* policy_client(PolicyService service);
// Settings of those clients (tests build their own from them).
net::HttpClientOptions policy_client_options();

// Replies beyond this size fail the attempt.
inline constexpr std::size_t kMaxPolicyReplyBytes = 64u << 20;

struct PolicyCall {
    const net::HttpClient* client = nullptr;  // null: every attempt fails
    std::string_view url;                     // trimmed here
    std::uint64_t timeout_ms = 0;             // bounds each whole exchange
    std::uint32_t attempts = 1;               // core::config::webhook_call_attempts of max_retries
    const std::optional<core::config::WebhookAuth>* auth = nullptr;
    std::string_view trace_id;
    std::shared_ptr<const std::string> body;  // the compact JSON request record
};

PolicyCall make_policy_call(const net::HttpClient* client, std::string_view url, std::uint64_t timeout_ms,
                           std::uint32_t attempts, const std::optional<core::config::WebhookAuth>& auth,
                           std::string_view trace_id, std::string body);

// Reads a 2xx reply body into the caller's record; false fails the attempt.
using PolicyReplyReader = std::function<bool(std::string_view body)>;

// Runs the attempts one after another without pause; true when one got a 2xx reply whose
// body `read` accepted. Failed attempts are not logged.
boost::asio::awaitable<bool> call_policy_service(const PolicyCall& call, const PolicyReplyReader& read);

// The call for a service that answers with a `WebhookDecision` (the guardrail webhook and
// plugins): the decision of the first 2xx reply, a body that does not read as a decision
// being an allow (that attempt succeeded: it is neither retried nor counted as a failure).
// None when every attempt failed.
boost::asio::awaitable<std::optional<core::config::WebhookDecision>> call_for_decision(const PolicyCall& call);

// The authentication header of one attempt, the variable read now: none without `auth`,
// when the variable is unset or not valid UTF-8; an error when its value cannot be a header
// value (a control byte other than tab, or DEL), which fails the attempt.
struct AttemptAuth {
    std::optional<core::config::AuthHeader> header;
    bool unusable = false;
};
AttemptAuth attempt_auth_header(const std::optional<core::config::WebhookAuth>& auth);

}  // namespace zarvex::gateway::policy
