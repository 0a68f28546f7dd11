#pragma once
// The PII sanitizer and restorer: request content (and optionally response content) goes
// to the operator's de-identification service before a provider sees it; for a reversible
// request the service hands back a restoration token with which the placeholders in the
// answer are put back. The mapping never enters the gateway.
//
// Two legs: `run_pii_request_leg` on the request body, `apply_pii_response_leg` on the
// whole body of a non-streamed response (sanitize, then restore).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/pii_records.hpp"
#include "gateway/policy/policy_counters.hpp"
#include "gateway/policy/policy_refusal.hpp"
#include "gateway/policy/policy_service.hpp"

namespace zarvex::gateway::policy {

inline constexpr std::string_view kPiiLogTarget = "zarvex_gateway::pii_sanitizer";

// Who may restore a token: the key's organisation, team and project ids (empty when
// absent) and the selected route of the request that obtained it.
struct RestorationBinding {
    std::string org;
    std::string team;
    std::string project;
    std::string route;

    bool operator==(const RestorationBinding&) const = default;
};

struct PiiRestorationHandle {
    std::string token;
    RestorationBinding binding;
};

// Passthrough: the call failed, or the content was over `max_body_bytes`, under fail_open;
// Unavailable: the call failed under fail_closed; TooLarge: the content was over
// `max_body_bytes` under fail_closed.
struct SanitizeOutcome {
    enum class Kind { Passthrough, Sanitized, Unavailable, TooLarge };
    Kind kind = Kind::Passthrough;
    core::json::Value content;                  // Sanitized
    std::uint64_t findings = 0;                 // Sanitized: the total of the findings' counts
    std::optional<PiiRestorationHandle> handle;  // Sanitized, reversible and a token given
};

// Whether the request may have placeholders restored: never / always / only when the
// caller sent x-zarvex-pii-restore with "true", "yes" or "1".
bool pii_restore_allowed(const core::config::PiiSanitizerConfig& settings,
                         std::optional<std::string_view> restore_header);
// The response leg runs: enabled, and the direction includes responses or restoring is allowed.
bool pii_response_leg_active(const core::config::PiiSanitizerConfig& settings, bool restore_allowed);

// 502 "pii_sanitizer_unavailable".
PolicyRefusal pii_unavailable_error();
// "pii_content_too_large": 400 on the request leg, 502 on the response leg ("response").
PolicyRefusal pii_too_large_error(std::string_view direction);
PolicyRefusal pii_streaming_error();

// The sanitize record, members in their wire order; `content_text` is the content's compact
// JSON text.
std::string sanitize_request_body(const core::config::PiiSanitizerConfig& settings, const PolicyRequestInfo& info,
                                  std::string_view direction, bool reversible, std::string_view content_text);

// One sanitize call ("request" or "response"). Content whose compact JSON text is over
// `max_body_bytes` is never sent (the sanitized content of a preview could not replace the
// whole body): it is counted in `pii_too_large` and passes under fail_open.
boost::asio::awaitable<SanitizeOutcome> sanitize_pii(const core::config::PiiSanitizerConfig& settings,
                                                     PolicyCounters& counters, const PolicyRequestInfo& info,
                                                     const RestorationBinding& binding, std::string_view direction,
                                                     const core::json::Value& content, bool reversible,
                                                     const net::HttpClient* client);

// The pipeline's request leg (nothing when disabled or the direction is response only):
// a refusal, or the body replaced in place (`body_changed` set when it changed or findings
// were reported) and the restoration handle kept in `handle`.
boost::asio::awaitable<std::optional<PolicyRefusal>> run_pii_request_leg(
    const core::config::PiiSanitizerConfig& settings, PolicyCounters& counters, const PolicyRequestInfo& info,
    const RestorationBinding& binding, bool restore_allowed, core::json::Value& body, bool& body_changed,
    std::optional<PiiRestorationHandle>& handle, const net::HttpClient* client = policy_client(PolicyService::Pii));

// A streamed request while the response leg is active: refused under `reject` (counted);
// under `passthrough` none, and the stream is served without the leg.
std::optional<PolicyRefusal> check_pii_streaming(const core::config::PiiSanitizerConfig& settings,
                                                 bool restore_allowed, bool stream, PolicyCounters& counters);

// What the response leg needs of its request; owned by that request.
struct PiiResponseContext {
    core::config::PiiSanitizerConfig settings;
    PolicyCounters* counters = nullptr;
    TenantScope tenant;
    std::string model;
    std::string route;
    std::string request_id;
    RestorationBinding binding;
    std::optional<PiiRestorationHandle> handle;
    bool restore_allowed = false;
    const net::HttpClient* client = policy_client(PolicyService::Pii);
};

struct PiiResponseResult {
    std::string body;                     // what to deliver
    std::optional<PolicyRefusal> refusal;  // set: the answer is refused instead
};

// The response leg on a whole body: not JSON is delivered unchanged; otherwise sanitized
// (direction response or both), then restored (allowed and a handle held), then written
// back compactly. With fail_closed a failed or oversized sanitize refuses the answer; a
// failed restore never does (the body keeps its placeholders).
boost::asio::awaitable<PiiResponseResult> apply_pii_response_leg(std::string body, const PiiResponseContext& context);

// Restores placeholders in `body` with the handle's token. A handle of another tenant or
// route is refused (counted and logged), a call whose attempts all failed is counted; both
// leave the body as it is.
boost::asio::awaitable<void> restore_pii(const PiiResponseContext& context, const PiiRestorationHandle& handle,
                                         core::json::Value& body);

}  // namespace zarvex::gateway::policy
