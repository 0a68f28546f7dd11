#pragma once
// Records of the external policy services: how a call authenticates (`WebhookAuth`), what
// a failed call does (`FailureMode`), the guardrail webhook section, and the decision
// with which the guardrail webhook and plugin endpoints reply.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/codec.hpp"
#include "core/config/guardrail_records.hpp"
#include "core/env.hpp"

namespace zarvex::core::config {

enum class FailureMode { FailOpen, FailClosed };
template <>
struct EnumTraits<FailureMode> {
    static constexpr std::array<std::string_view, 2> texts{"fail_open", "fail_closed"};
};

struct WebhookBearerAuth {
    std::string token_env;  // required

    static const RecordDesc<WebhookBearerAuth>& describe();
    bool operator==(const WebhookBearerAuth&) const = default;
};
struct WebhookSharedSecretAuth {
    std::string secret_env;  // required

    static const RecordDesc<WebhookSharedSecretAuth>& describe();
    bool operator==(const WebhookSharedSecretAuth&) const = default;
};

// How a call to a policy service authenticates: the name of the environment variable
// that holds a bearer token or a shared secret, read at each call. Written
// `{ bearer = { token_env = "X" } }` or `{ shared_secret = { secret_env = "X" } }`; the
// variant's value may also be a one-element list.
struct WebhookAuth {
    std::variant<WebhookBearerAuth, WebhookSharedSecretAuth> value;

    static WebhookAuth bearer(std::string token_env) { return {WebhookBearerAuth{std::move(token_env)}}; }
    static WebhookAuth shared_secret(std::string secret_env) {
        return {WebhookSharedSecretAuth{std::move(secret_env)}};
    }
    bool is_bearer() const { return value.index() == 0; }
    // `token_env` or `secret_env`, as written.
    const std::string& env_name() const;
    bool operator==(const WebhookAuth&) const = default;
};

struct WebhookAuthCodec {
    static TomlStatus read_toml(const TomlValue& v, WebhookAuth& out);
    static void walk_toml(const TomlValue& v, KeyWalk& w);
    static Result<void> read_json(json::PullReader& r, WebhookAuth& out);
    static bool to_value(const WebhookAuth& a, json::Value& out);
    static bool write_text(json::TextWriter& w, const WebhookAuth& a);
};
template <>
struct DefaultCodec<WebhookAuth> {
    using type = WebhookAuthCodec;
};

inline constexpr std::string_view kGuardrailSecretHeader = "X-Zarvex-Guardrail-Secret";

struct AuthHeader {
    std::string name;
    std::string value;
    bool operator==(const AuthHeader&) const = default;
};
// The header of one call: "Authorization: Bearer <token>" or
// "X-Zarvex-Guardrail-Secret: <secret>". None when the variable is not set, is not valid
// UTF-8, or holds a byte that a header value cannot carry (CR, LF, NUL); an empty value
// still gives the header.
std::optional<AuthHeader> webhook_auth_header(const WebhookAuth& auth, const core::EnvLookup& env = core::process_env);

// Attempts of one call: max_retries + 1, stopping at the 32-bit maximum.
std::uint32_t webhook_call_attempts(std::uint32_t max_retries);

struct GuardrailWebhookConfig {
    bool enabled = false;
    std::string url;  // trimmed before use
    GuardrailStage stage = GuardrailStage::PreCall;
    std::uint64_t timeout_ms = 2000;
    std::uint32_t max_retries = 0;
    FailureMode failure_mode = FailureMode::FailOpen;
    std::uint64_t max_body_bytes = 65536;
    std::optional<WebhookAuth> auth;

    static const RecordDesc<GuardrailWebhookConfig>& describe();
    bool operator==(const GuardrailWebhookConfig&) const = default;
};

// The reply of the guardrail webhook or of a plugin endpoint.
struct WebhookDecision {
    enum class Action { Allow, Block, Transform, Annotate };
    Action action = Action::Allow;
    std::optional<std::string> reason;  // Block; an empty reason is present
    json::Value content;                // Transform: the replacement, null included
    json::Value annotations;            // Annotate; null when absent

    static WebhookDecision allow() { return {}; }
    static WebhookDecision block(std::optional<std::string> reason) {
        WebhookDecision d;
        d.action = Action::Block;
        d.reason = std::move(reason);
        return d;
    }
    static WebhookDecision transform(json::Value content) {
        WebhookDecision d;
        d.action = Action::Transform;
        d.content = std::move(content);
        return d;
    }
    static WebhookDecision annotate(json::Value annotations) {
        WebhookDecision d;
        d.action = Action::Annotate;
        d.annotations = std::move(annotations);
        return d;
    }
    bool operator==(const WebhookDecision&) const = default;
};

// Reads one decision: an object tagged by its member "action" (at any position), or an
// array of the tag followed by the alternative's one field.
Result<WebhookDecision> read_webhook_decision_json(json::PullReader& r);

// Reads a whole reply body: one decision, then nothing but white space. An error means
// the reply is unreadable; the callers take such a 2xx reply as an allow.
Result<WebhookDecision> parse_webhook_decision(std::string_view body);

}  // namespace zarvex::core::config
