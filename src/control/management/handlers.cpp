/*
 * Answers the control plane's management reads with JSON or plain text. Config handlers load the
 * stored configuration, fall back to the defaults when loading fails, and hand a private copy to a
 * function that builds the text; the currency handler reads from the state instead. The config
 * view blanks secrets in two ways: fields are reset before the record writers see them, or a
 * literal null is written in their place. A new secret field in the configuration needs one of
 * these before it is shown.
 */
#include "control/management/handlers.hpp"

#include "core/config/currency_checks.hpp"
#include "core/config/provider_kind.hpp"
#include "core/config/pruning.hpp"
#include "core/config/validation.hpp"
#include "core/json/writer.hpp"

namespace zarvex::control {

namespace http = net::http;
namespace asio = boost::asio;
namespace cfg = core::config;
using core::json::TextWriter;

namespace {

// Writes one section through its record's management writer.
template <class T>
void section(TextWriter& w, std::string_view key, const T& value) {
    // The key is already written when write_json reports that it wrote nothing, so a null must
    // follow to keep the object valid.
    w.key(key);
    if (!cfg::write_json(w, value)) w.null();
}

// Both the single key and each entry of the key list are reset. The entries themselves stay, so
// the view still shows how many keys a provider has.
void clear_provider_secrets(std::vector<cfg::ProviderConfig>& providers) {
    for (auto& p : providers) {
        p.api_key.reset();
        for (auto& k : p.api_keys) k.key.reset();
    }
}

// Written by hand instead of through a record writer so that `key` is null whatever the record
// holds. A field added to VirtualKeyConfig does not appear in the view until it is added here.
void write_virtual_keys(TextWriter& w, const std::vector<cfg::VirtualKeyConfig>& keys) {
    w.key("virtual_keys").begin_array();
    for (const auto& k : keys) {
        w.begin_object();
        w.key("key").null();
        section(w, "name", k.name);
        section(w, "models", k.models);
        section(w, "providers", k.providers);
        w.key("disabled").boolean(k.disabled);
        // This writer receives no key from here, unlike the neighbouring members, because it
        // handles the whole `expires_at` member itself.
        cfg::write_expires_at_json(w, k.expires_at);
        section(w, "cache", k.cache);
        w.end_object();
    }
    w.end_array();
}

// As with the virtual keys, the members are listed by hand so that the access token is never read,
// only shown as null.
void write_oauth_sessions(TextWriter& w, const std::vector<cfg::McpOAuthSessionConfig>& sessions) {
    w.key("mcp_oauth_sessions").begin_array();
    for (const auto& s : sessions) {
        w.begin_object();
        w.key("id").string(s.id);
        w.key("server_id").string(s.server_id);
        w.key("user_id").string(s.user_id);
        section(w, "scopes", s.scopes);
        section(w, "expires_at", s.expires_at);
        w.key("access_token").null();
        w.end_object();
    }
    w.end_array();
}

// Drops the load error, so callers cannot tell defaults from a stored configuration, and the
// handlers using it answer 200 in both cases.
core::config::GatewayConfig stored_or_default(core::Result<cfg::GatewayConfig> loaded) {
    if (loaded) return std::move(*loaded);
    return cfg::default_gateway_config();
}

}  // namespace

// Takes the configuration by value because the secrets are erased in place; the caller's object
// keeps them if it passed a copy.
std::string config_view_text(cfg::GatewayConfig c) {
    c.server.key_pepper.reset();
    clear_provider_secrets(c.providers);
    // Provider defaults have the same record type and can hold keys too, so they need the same
    // clearing before section() writes them.
    clear_provider_secrets(c.provider_defaults);

    TextWriter w;
    w.begin_object();
    w.key("server").begin_object();
    w.key("host").string(c.server.host);
    w.key("port").u64(c.server.port);
    w.key("key_pepper").null();
    w.key("metrics_path").string(c.server.metrics_path);
    w.key("max_body_bytes").u64(c.server.max_body_bytes);
    // An unset option is shown as false, so the view does not distinguish "not set" from "switched
    // off".
    w.key("require_auth").boolean(c.server.require_auth.value_or(false));
    w.end_object();
    w.key("tls").begin_object();
    section(w, "ca_bundles", c.tls.ca_bundles);
    w.end_object();
    section(w, "providers", c.providers);
    // The two defaults lists are left out when empty; the other sections are present in each view,
    // as null when their writer has nothing to write.
    if (!c.provider_defaults.empty()) section(w, "provider_defaults", c.provider_defaults);
    section(w, "routes", c.routes);
    section(w, "provider_groups", c.provider_groups);
    if (!c.provider_group_defaults.empty()) section(w, "provider_group_defaults", c.provider_group_defaults);
    section(w, "models", c.models);
    // Virtual keys and OAuth sessions must go through their own writers rather than section(),
    // because their secrets have not been reset in `c`.
    write_virtual_keys(w, c.virtual_keys);
    section(w, "db_virtual_keys", c.db_virtual_keys);
    section(w, "mcp_servers", c.mcp_servers);
    write_oauth_sessions(w, c.mcp_oauth_sessions);
    section(w, "model_prices", c.model_prices);
    section(w, "currency", c.currency);
    section(w, "budgets", c.budgets);
    section(w, "unpriced_policy", c.unpriced_policy);
    section(w, "rate_limits", c.rate_limits);
    section(w, "retry", c.retry);
    section(w, "cooldown", c.cooldown);
    section(w, "cache", c.cache);
    section(w, "responses", c.responses);
    section(w, "timeouts", c.timeouts);
    section(w, "compatibility", c.compatibility);
    section(w, "client", c.client);
    section(w, "model_defaults", c.model_defaults);
    section(w, "adaptive_routing", c.adaptive_routing);
    section(w, "queue", c.queue);
    section(w, "health", c.health);
    section(w, "breaker", c.breaker);
    section(w, "metrics_scrape", c.metrics_scrape);
    section(w, "realtime", c.realtime);
    section(w, "logging", c.logging);
    section(w, "usage_recording", c.usage_recording);
    section(w, "feature_flags", c.feature_flags);
    section(w, "guardrails", c.guardrails);
    section(w, "egress", c.egress);
    section(w, "guardrail_webhook", c.guardrail_webhook);
    section(w, "pii_sanitizer", c.pii_sanitizer);
    section(w, "prompt_templates", c.prompt_templates);
    section(w, "plugins", c.plugins);
    w.end_object();
    return std::move(w).text();
}

// Entries follow the order of all_provider_kinds, and the flag comes from each kind's facts, so a
// kind added to that list appears here without a change.
std::string provider_kinds_text() {
    TextWriter w;
    w.begin_array();
    for (cfg::ProviderKind kind : cfg::all_provider_kinds()) {
        w.begin_object();
        w.key("kind").string(cfg::provider_kind_name(kind));
        w.key("base_includes_v1").boolean(cfg::provider_kind_facts(kind).base_url_carries_version);
        w.end_object();
    }
    w.end_array();
    return std::move(w).text();
}

// The first code is taken as the base without a check, so currency_codes must return at least one
// code.
std::string currency_view_text(const cfg::CurrencyConfig& currency) {
    const std::vector<std::string> codes = cfg::currency_codes(currency);
    TextWriter w;
    w.begin_object();
    w.key("base").string(codes.front());
    w.key("codes").begin_array();
    for (const auto& c : codes) w.string(c);
    w.end_array();
    w.key("rates").begin_object();
    for (const auto& c : codes) {
        // A code without a rate is skipped here but still listed in `codes`: with codes A and B
        // and a rate only for B, `rates` holds just B. Readers of the view must allow for the gap.
        if (auto rate = cfg::currency_rate(currency, c)) w.key(c).f64(*rate);
    }
    w.end_object();
    w.end_object();
    return std::move(w).text();
}

// Works on its own copy, since pruning is given the configuration to change. Validation runs
// afterwards and so judges what pruning left. Pruning messages come first: two of them and three
// validation problems give a list of five in that order.
std::vector<std::string> config_problems(cfg::GatewayConfig config) {
    std::vector<std::string> out = cfg::prune_unservable_providers(config);
    if (auto problems = cfg::validate_config(config)) out.insert(out.end(), problems->begin(), problems->end());
    return out;
}

asio::awaitable<http::Response> serve_control_healthz(const ControlState&, http::Request&) {
    co_return http::Response::text(http::Status::ok, "ok");
}

// The answer is constant and uses neither the state nor the store.
asio::awaitable<http::Response> serve_control_readyz(const ControlState&, http::Request&) {
    co_return http::Response::json(http::Status::ok, R"({"checks":{"database":"not configured"},"status":"ready"})");
}

asio::awaitable<http::Response> serve_ping(const ControlState&, http::Request&) {
    co_return http::Response::json(http::Status::ok, R"({"pong":true})");
}

asio::awaitable<http::Response> serve_roles(const ControlState&, http::Request&) {
    co_return http::Response::json(http::Status::ok, R"(["admin","member","viewer"])");
}

asio::awaitable<http::Response> serve_provider_kinds(const ControlState&, http::Request&) {
    co_return http::Response::json(http::Status::ok, provider_kinds_text());
}

// The loaded result is moved through to the view, so the secrets are erased in this request's own
// copy.
asio::awaitable<http::Response> serve_config(const ControlState& state, http::Request&) {
    auto loaded = co_await state.store->load();
    co_return http::Response::json(http::Status::ok, config_view_text(stored_or_default(std::move(loaded))));
}

// Uses the currency settings held in the state, which must be set, and does not load the store, so
// the answer need not match what serve_config shows.
asio::awaitable<http::Response> serve_currency(const ControlState& state, http::Request&) {
    co_return http::Response::json(http::Status::ok, currency_view_text(*state.currency));
}

// Checks the stored configuration, or the defaults if loading failed. Having no problems is still
// a 200, with the body {"problems":[]}.
asio::awaitable<http::Response> serve_config_problems(const ControlState& state, http::Request&) {
    auto loaded = co_await state.store->load();
    const std::vector<std::string> problems = config_problems(stored_or_default(std::move(loaded)));
    TextWriter w;
    w.begin_object().key("problems").begin_array();
    for (const auto& p : problems) w.string(p);
    w.end_array().end_object();
    co_return http::Response::json(http::Status::ok, std::move(w).text());
}

}  // namespace zarvex::control
