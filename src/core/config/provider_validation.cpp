/*
 * Collects what is wrong with one provider entry as a list of readable texts. The main check runs
 * one block after another and appends to the same list, so one pass reports several problems and
 * an empty list means the entry passed. Small string predicates decide URL form, while address
 * policy is delegated to `check_egress_address`, once for the base URL and once per proxy entry.
 * Nothing is modified and no network access is made.
 */
#include "core/config/provider_validation.hpp"

#include <fmt/format.h>

namespace zarvex::core::config {
namespace {

bool starts_with_authority(std::string_view url, std::string_view scheme) {
    return url.substr(0, scheme.size()) == scheme && url.size() > scheme.size() && url[scheme.size()] != '/';
}

std::string_view trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// "${NAME}" with NAME of A-Z, 0-9 and "_", and nothing around it.
bool is_whole_env_reference(std::string_view s) {
    // The minimum of 4 forces a name of at least one character: "${}" has 3 and fails, "${A}" has
    // 4 and leaves "A" for the loop.
    if (s.size() < 4 || s.substr(0, 2) != "${" || s.back() != '}') return false;
    for (char c : s.substr(2, s.size() - 3))
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool is_proxy_url(std::string_view s) {
    for (std::string_view scheme : {"http://", "https://", "socks5://", "socks5h://"}) {
        if (!starts_with_authority(s, scheme)) continue;
        const std::string_view rest = s.substr(s.find("://") + 3);
        const std::string_view authority = rest.substr(0, rest.find('/'));
        return authority.find('@') == std::string_view::npos;
    }
    return false;
}

}  // namespace

bool is_http_base_url(std::string_view url) {
    return starts_with_authority(url, "http://") || starts_with_authority(url, "https://");
}

bool is_env_keyed_kind(ProviderKind kind) { return provider_kind_facts(kind).env_keyed; }

std::vector<std::string> validate_providers(const GatewayConfig& config, const ProviderConfig& p) {
    std::vector<std::string> out;
    const std::string& name = p.name;
    if (!is_http_base_url(p.api_base))
        out.push_back(fmt::format("provider '{}' has an invalid api_base '{}' (expected http:// or https:// url)", name,
                                  p.api_base));
    if (p.kind == ProviderKind::ollama) {
        const std::string_view base = trim_trailing_slashes(p.api_base);
        if (base.size() >= 3 && base.substr(base.size() - 3) == "/v1")
            out.push_back(fmt::format("ollama provider '{}' api_base must be the daemon origin without /v1", name));
    }
    if (is_env_keyed_kind(p.kind)) {
        const std::string_view kind = provider_kind_name(p.kind);
        if (!p.api_key_env || p.api_key_env->empty())
            out.push_back(fmt::format("{} provider '{}' requires api_key_env", kind, name));
        // Reported independently of the check above: an inline key is a problem even when
        // api_key_env is also set.
        if (p.api_key || !p.api_keys.empty())
            out.push_back(fmt::format("{} provider '{}' must source its key from api_key_env", kind, name));
    }
    // The comparison is exact apart from trailing slashes, so a different scheme, port or path
    // counts as a custom base.
    if (p.kind == ProviderKind::openrouter && !p.allow_custom_api_base &&
        trim_trailing_slashes(p.api_base) != kOpenrouterPinnedBase)
        out.push_back(fmt::format(
            "openrouter provider '{}' api_base must be {} unless the provider sets allow_custom_api_base = true", name,
            kOpenrouterPinnedBase));
    if (auto e = check_egress_address(config.egress, p.api_base, fmt::format("provider '{}' api_base", name)))
        out.push_back(std::move(*e));
    for (std::string_view entry : p.egress_proxy_list()) {
        if (!is_whole_env_reference(entry) && !is_proxy_url(entry))
            out.push_back(fmt::format(
                "provider '{}' has an invalid egress_proxy/egress_proxies entry '{}' (expected http(s)/socks5(h) URL or "
                "a whole-value ${{ENV_VAR}} reference without inline credentials)",
                name, entry));
        // A "${NAME}" entry is not expanded here; its text is no IP literal, so it yields no
        // address problem.
        if (auto e = check_egress_address(config.egress, entry, fmt::format("provider '{}' egress proxy", name)))
            out.push_back(std::move(*e));
    }
    if (p.kv_events) {
        const auto& kv = *p.kv_events;
        if (!(kv.endpoint.size() > 6 && kv.endpoint.substr(0, 6) == "tcp://"))
            out.push_back(fmt::format("provider '{}' kv_events.endpoint must be a non-empty tcp:// URL", name));
        if (kv.max_blocks == 0 || kv.stale_secs == 0)
            out.push_back(fmt::format("provider '{}' kv_events max_blocks and stale_secs must be greater than zero", name));
    }
    if (p.lmcache) {
        const auto& lm = *p.lmcache;
        if (!is_http_base_url(lm.endpoint))
            out.push_back(fmt::format("provider '{}' lmcache.endpoint must be an http(s) URL", name));
        if (lm.refresh_secs == 0 || lm.stale_secs == 0)
            out.push_back(fmt::format("provider '{}' lmcache refresh_secs and stale_secs must be greater than zero", name));
    }
    return out;
}

}  // namespace zarvex::core::config
