#pragma once
// Plugins: operators' HTTP endpoints for one organisation (and optionally one project),
// called one after another at pre_route, pre_upstream and post_response. Each instance may
// allow, block, transform or annotate the content; a transform feeds the next instance.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config/plugin_selection.hpp"
#include "gateway/policy/policy_counters.hpp"
#include "gateway/policy/policy_refusal.hpp"
#include "gateway/policy/policy_service.hpp"

namespace zarvex::gateway::policy {

using PluginInstances = std::vector<std::reference_wrapper<const core::config::PluginInstanceConfig>>;

// Each plugin call: one attempt, 2 seconds, a 65536-byte preview.
inline constexpr std::uint64_t kPluginTimeoutMs = 2000;
inline constexpr std::uint64_t kPluginContentLimit = 65536;

struct PluginDispatchResult {
    bool blocked = false;
    std::optional<std::string> reason;  // blocked
    core::json::Value content;          // not blocked: the content after every transform
};

// The request record of one instance, members in their wire order.
std::string plugin_request_body(const core::config::PluginInstanceConfig& instance, const PolicyRequestInfo& info,
                                const core::config::ContentPreview& preview);

// Calls the instances in order. A failed call (no 2xx reply) is counted and then blocks
// (fail_closed, "plugin '{}' is unavailable") or is skipped (fail_open); a 2xx reply that is
// no decision is an allow. Content over 65536 bytes is sent as a truncated preview: a
// decision on it applies, a transform cannot; such a transform is counted in
// `plugin_too_large` and blocks (fail_closed, "content exceeds the 65536-byte limit of
// plugin '{}'") or is skipped. The shared-secret form sends X-Zarvex-Guardrail-Secret, the
// bearer form Authorization.
boost::asio::awaitable<PluginDispatchResult> dispatch_plugins(const PluginInstances& instances,
                                                              const PolicyRequestInfo& info, PolicyCounters& counters,
                                                              core::json::Value content, const net::HttpClient* client);

// 400 (pre_route, pre_upstream) or 403 (post_response) "plugin_blocked" with the reason or
// the stage's default text.
PolicyRefusal plugin_blocked_error(core::config::PluginStage stage, const std::optional<std::string>& reason);

// The pipeline's request stages: the instances of `stage` for the organisation and project
// (none: nothing is called), then a refusal, or the body replaced in place (`body_changed`
// set when the content differs from the body before the stage).
boost::asio::awaitable<std::optional<PolicyRefusal>> run_request_plugins(
    const core::config::PluginsConfig& plugins, core::config::PluginStage stage, std::string_view org_id,
    std::optional<std::string_view> project_id, const PolicyRequestInfo& info, PolicyCounters& counters,
    core::json::Value& body, bool& body_changed, const net::HttpClient* client = policy_client(PolicyService::Plugins));

struct ResponsePluginsResult {
    std::string body;                     // what to deliver
    std::optional<PolicyRefusal> refusal;  // set: the answer is refused instead
};
// The post_response stage on a whole response body (a streamed request selects none). A
// body that is not JSON is delivered unchanged without a call; otherwise the final content
// is written back compactly. `info.trace_id` is the request's trace id here.
boost::asio::awaitable<ResponsePluginsResult> run_response_plugins(
    const PluginInstances& instances, const PolicyRequestInfo& info, PolicyCounters& counters, std::string body,
    const net::HttpClient* client = policy_client(PolicyService::Plugins));

}  // namespace zarvex::gateway::policy
