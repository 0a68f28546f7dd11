/*
 * Runs content through a chain of HTTP plugins and turns their decisions into a new body or a
 * refusal. run_request_plugins and run_response_plugins both go through dispatch_plugins, which
 * holds the current content, calls the instances one by one and stops at the first block. Failed
 * calls and transforms that cannot be applied are first turned into ordinary decisions according
 * to the instance's failure_mode, so the loop handles them like a plugin's own answer. The order
 * of the instances matters, since each sees what the earlier ones made of the content.
 */
#include "gateway/policy/plugins.hpp"

#include "gateway/policy/json_body.hpp"

namespace zarvex::gateway::policy {

namespace asio = boost::asio;
using core::config::FailureMode;
using core::config::PluginInstanceConfig;
using core::config::PluginStage;
using core::config::WebhookDecision;
using core::json::Value;

namespace {

constexpr std::string_view kRequestBlocked = "request blocked by plugin";
constexpr std::string_view kResponseWithheld = "response withheld by plugin";

// The decision that a failed call stands for.
WebhookDecision failed_call(const PluginInstanceConfig& instance, PolicyCounters& counters) {
    // Counted under both failure modes. Under fail_closed the block returned here is counted a
    // second time, in plugin_blocks, by dispatch_plugins.
    PolicyCounters::inc(counters.plugin_errors);
    if (instance.failure_mode == FailureMode::FailClosed)
        return WebhookDecision::block(core::config::plugin_unavailable_text(instance.slug));
    return WebhookDecision::allow();
}

// A transform answered to a truncated preview would replace the whole content by a piece
// of it: not applied; the instance blocks (fail_closed) or is skipped (fail_open).
WebhookDecision transform_of_preview(const PluginInstanceConfig& instance, PolicyCounters& counters) {
    // Counts just the transforms that had to be discarded, not every content over the limit; allow
    // and block decisions on a preview do not come here.
    PolicyCounters::inc(counters.plugin_too_large);
    if (instance.failure_mode == FailureMode::FailClosed)
        return WebhookDecision::block("content exceeds the 65536-byte limit of plugin '" + instance.slug + "'");
    return WebhookDecision::allow();
}

}  // namespace

std::string plugin_request_body(const PluginInstanceConfig& instance, const PolicyRequestInfo& info,
                                const core::config::ContentPreview& preview) {
    core::json::TextWriter w;
    w.begin_object();
    w.key("plugin").string(instance.slug);
    w.key("stage").string(core::config::EnumCodec<PluginStage>::text(instance.stage));
    write_request_identity(w, info);
    write_policy_content(w, preview);
    w.end_object();
    return std::move(w).text();
}

asio::awaitable<PluginDispatchResult> dispatch_plugins(const PluginInstances& instances, const PolicyRequestInfo& info,
                                                       PolicyCounters& counters, Value content,
                                                       const net::HttpClient* client) {
    PluginDispatchResult out;
    for (const PluginInstanceConfig& instance : instances) {
        // Built anew for each instance from the current content. If the first instance shortens an
        // oversized content without having received a truncated preview, the second may get the
        // whole of it; `truncated` therefore belongs to one call.
        const auto preview = core::config::build_content_preview(content, kPluginContentLimit);
        const bool truncated = preview.truncated;
        const PolicyCall call = make_policy_call(client, instance.endpoint, kPluginTimeoutMs, 1, instance.auth,
                                                 info.trace_id, plugin_request_body(instance, info, preview));
        auto reply = co_await call_for_decision(call);
        WebhookDecision decision;
        // An empty reply means the call failed. This is tested first, because the next branch
        // dereferences `reply`.
        if (!reply) {
            decision = failed_call(instance, counters);
        } else if (reply->action == WebhookDecision::Action::Transform && truncated) {
            decision = transform_of_preview(instance, counters);
        } else {
            decision = std::move(*reply);
        }
        // Returns before out.content is set, so the transforms of earlier instances are discarded.
        // If the second of three blocks, the third is not called.
        if (decision.action == WebhookDecision::Action::Block) {
            PolicyCounters::inc(counters.plugin_blocks);
            out.blocked = true;
            out.reason = std::move(decision.reason);
            co_return out;
        }
        // Decisions other than block and transform change nothing, and the next instance sees the
        // same content.
        if (decision.action == WebhookDecision::Action::Transform) {
            PolicyCounters::inc(counters.plugin_transforms);
            content = std::move(decision.content);
        }
    }
    out.content = std::move(content);
    co_return out;
}

PolicyRefusal plugin_blocked_error(PluginStage stage, const std::optional<std::string>& reason) {
    const bool response = stage == PluginStage::PostResponse;
    // A reason that is present is used as given, even when empty; the default text stands in just
    // for an absent one.
    std::string message = reason ? *reason : std::string(response ? kResponseWithheld : kRequestBlocked);
    // The conditional has type int and is not a constant, so the braces would reject narrowing it
    // without the cast.
    return PolicyRefusal{static_cast<std::uint16_t>(response ? 403 : 400), "plugin_blocked", std::move(message), {}};
}

asio::awaitable<std::optional<PolicyRefusal>> run_request_plugins(const core::config::PluginsConfig& plugins,
                                                                  PluginStage stage, std::string_view org_id,
                                                                  std::optional<std::string_view> project_id,
                                                                  const PolicyRequestInfo& info,
                                                                  PolicyCounters& counters, Value& body,
                                                                  bool& body_changed, const net::HttpClient* client) {
    // The selection holds references into plugins.instances, so the configuration must stay alive
    // and unchanged until the calls are done.
    const PluginInstances selected = core::config::select_stage_plugins(plugins.instances, stage, org_id, project_id);
    if (selected.empty()) co_return std::nullopt;
    // `body` is copied into the call. It is thus intact after a block, and still there to compare
    // with the result.
    auto result = co_await dispatch_plugins(selected, info, counters, body, client);
    if (result.blocked) co_return plugin_blocked_error(stage, result.reason);
    // Compares the end result, not the decisions: if one plugin changes the content and the next
    // changes it back, body_changed is not set here.
    if (result.content != body) {
        body = std::move(result.content);
        body_changed = true;
    }
    co_return std::nullopt;
}

asio::awaitable<ResponsePluginsResult> run_response_plugins(const PluginInstances& instances,
                                                            const PolicyRequestInfo& info, PolicyCounters& counters,
                                                            std::string body, const net::HttpClient* client) {
    ResponsePluginsResult out;
    std::optional<Value> parsed;
    // Without instances the body is not even parsed, so it takes the same way out as text that is
    // not JSON and keeps its exact bytes.
    if (!instances.empty()) parsed = parse_json_body(body);
    if (!parsed) {
        out.body = std::move(body);
        co_return out;
    }
    auto result = co_await dispatch_plugins(instances, info, counters, std::move(*parsed), client);
    if (result.blocked) {
        // out.body stays empty beside a refusal.
        out.refusal = plugin_blocked_error(PluginStage::PostResponse, result.reason);
        co_return out;
    }
    // Written from the parsed value even if every plugin allowed it, so spacing and length can
    // differ from the body received.
    out.body = core::json::to_text(result.content);
    co_return out;
}

}  // namespace zarvex::gateway::policy
