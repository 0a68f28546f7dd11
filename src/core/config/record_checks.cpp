/*
 * Checks configuration records and returns problem texts, leaving the records untouched. Most
 * functions stand alone: they walk their records, append a text per finding and carry on, so that
 * one run shows as much as possible. The egress part is layered: a host is cut out of the URL,
 * parsed as an IP literal, sorted into an address class, and the class is then compared with the
 * policy switches. Provider names, servers and the current time come in as arguments, so callers
 * must supply lists that belong to the same configuration.
 */
#include "core/config/record_checks.hpp"

#include "core/text/whitespace.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace zarvex::core::config {
namespace {


// Exact, case-sensitive comparison by linear search; it serves provider names, scopes and allowed
// hosts alike.
bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The host of a URL: after an optional "scheme://", up to the first "/", "?" or "#",
// without user information, port and IPv6 brackets.
std::string_view url_host(std::string_view url) {
    const auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    // Cutting the path, query and fragment off first keeps an "@" or ":" in them from being taken
    // for part of the authority.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // Brackets are handled before the port because an IPv6 address contains colons itself: for
    // "[::1]:8080" the "]" is at index 4, so 3 characters from index 1 give "::1".
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

enum class AddressClass { None, LinkLocal, Loopback, Private };

AddressClass classify_ipv4(const unsigned char* b) {
    // 0.0.0.0 connects to the local host.
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return AddressClass::Loopback;
    if (b[0] == 169 && b[1] == 254) return AddressClass::LinkLocal;
    if (b[0] == 127) return AddressClass::Loopback;
    // The mask covers 172.16 to 172.31: for 172.20 the second byte 0x14 masks to 0x10, which is
    // 16, while 172.32 gives 0x20 and does not match.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return AddressClass::Private;
    return AddressClass::None;
}

AddressClass classify_ip(std::string_view host) {
    // inet_pton needs a NUL-terminated string, which a string_view does not guarantee, hence the
    // copy. The buffer has 16 bytes for IPv6; the IPv4 form fills only the first 4.
    const std::string h(host);
    unsigned char b[16];
    if (inet_pton(AF_INET, h.c_str(), b) == 1) return classify_ipv4(b);
    if (inet_pton(AF_INET6, h.c_str(), b) == 1) {
        // An IPv4-mapped address reaches its IPv4 address.
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(b, kMapped, 12) == 0) return classify_ipv4(b + 12);
        // "::" connects to the local host, like 0.0.0.0.
        static const unsigned char kUnspecified[16] = {};
        if (std::memcmp(b, kUnspecified, 16) == 0) return AddressClass::Loopback;
        // fe80::/10 fixes only the top two bits of the second byte, so fe80 through febf match.
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::LinkLocal;
        static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(b, kLoopback, 16) == 0) return AddressClass::Loopback;
        // fc00::/7 leaves the lowest bit of the first byte open, so both 0xFC and 0xFD match.
        if ((b[0] & 0xFE) == 0xFC) return AddressClass::Private;
        return AddressClass::None;
    }
    return AddressClass::None;
}

}  // namespace

std::vector<std::string> check_server_config(const ServerConfig& server) {
    // Compared as whole strings, so "/docs" collides but "/docs/metrics" does not. A built-in path
    // that is not in this list is not reported as a collision.
    static constexpr std::string_view kBuiltIn[] = {
        "/", "/healthz", "/readyz", "/docs", "/docs/scalar.js", "/openapi.json", "/v1/models",
        "/v1/chat/completions", "/v1/completions", "/v1/responses", "/v1/messages", "/v1/embeddings",
        "/v1/rerank", "/v1/images/generations", "/v1/audio/speech", "/v1/audio/transcriptions",
        "/v1/audio/translations", "/v1/realtime"};
    std::vector<std::string> out;
    const auto& p = server.metrics_path;
    if (p.empty() || p.front() != '/') out.push_back(fmt::format("server.metrics_path '{}' must start with '/'", p));
    if (std::find(std::begin(kBuiltIn), std::end(kBuiltIn), p) != std::end(kBuiltIn))
        out.push_back(fmt::format("server.metrics_path '{}' collides with a built-in route", p));
    return out;
}

std::vector<std::string> check_route_cache(std::string_view route_model, const RouteCache& cache,
                                           const std::vector<std::string>& providers) {
    std::vector<std::string> out;
    // Without a semantic section there is nothing to check, and the dereference below relies on
    // this return.
    if (!cache.semantic) return out;
    const auto& s = *cache.semantic;
    if (!contains(providers, s.provider))
        out.push_back(fmt::format("route '{}' semantic cache uses unknown embeddings provider '{}'", route_model, s.provider));
    if (text::is_blank(s.model)) out.push_back(fmt::format("route '{}' semantic cache has an empty embeddings model", route_model));
    // Written as a negated range so that NaN, for which both comparisons are false, is reported
    // too. 0 is refused and 1 is accepted.
    if (!(s.threshold > 0.0f && s.threshold <= 1.0f))
        out.push_back(fmt::format("route '{}' semantic cache threshold must be in (0, 1]", route_model));
    if (s.max_candidates == 0)
        out.push_back(fmt::format("route '{}' semantic cache max_candidates must be greater than zero", route_model));
    return out;
}

std::vector<std::string> check_queue_config(const QueueConfig& q) {
    std::vector<std::string> out;
    if (q.enabled && q.capacity == 0) out.emplace_back("queue.capacity must be greater than zero when queueing is enabled");
    if (q.enabled && q.workers == 0) out.emplace_back("queue.workers must be greater than zero when queueing is enabled");
    // Unlike the two checks above, this one does not depend on `enabled`: a zero timeout with
    // Block is reported for a disabled queue as well.
    if (q.backpressure == QueueBackpressure::Block && q.block_timeout_ms == 0)
        out.emplace_back("queue.block_timeout_ms must be greater than zero when backpressure is block");
    return out;
}

std::vector<std::string> check_logging_config(const LoggingConfig& logging) {
    std::vector<std::string> out;
    const double r = logging.sample_rate;
    // Both ends are valid, so 0 and 1 pass; NaN and infinities are reported.
    if (!(std::isfinite(r) && r >= 0.0 && r <= 1.0)) out.emplace_back("logging.sample_rate must be in [0, 1]");
    return out;
}

std::optional<std::string> check_egress_address(const EgressPolicy& policy, std::string_view url,
                                                std::string_view label) {
    const std::string_view host = url_host(url);
    if (contains(policy.allow_hosts, host)) return std::nullopt;
    const char* cls = nullptr;
    switch (classify_ip(host)) {
        case AddressClass::LinkLocal:
            if (policy.block_link_local) cls = "link-local (cloud instance metadata lives here)";
            break;
        case AddressClass::Loopback:
            if (policy.block_loopback) cls = "loopback";
            break;
        case AddressClass::Private:
            if (policy.block_private) cls = "private";
            break;
        case AddressClass::None: break;
    }
    if (cls == nullptr) return std::nullopt;
    return fmt::format(
        "{} '{}' resolves to a {} address, which the egress policy denies (allow it explicitly via egress.allow_hosts if "
        "this is intentional)",
        label, url, cls);
}

// Takes a bare address, not a URL, so no host is extracted first. The returned view points at
// string literals and stays valid after the call. These class texts repeat those in
// `check_egress_address`, so a change to one belongs in both.
std::optional<std::string_view> blocked_address_class(const EgressPolicy& policy, std::string_view ip) {
    std::string text(ip);
    unsigned char b[16];
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (inet_pton(AF_INET6, text.c_str(), b) == 1 && std::memcmp(b, kMappedPrefix, 12) == 0) {
        char v4[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, b + 12, v4, sizeof v4) != nullptr) text = v4;
    }
    switch (classify_ip(text)) {
        case AddressClass::LinkLocal:
            if (policy.block_link_local) return "link-local (cloud instance metadata lives here)";
            break;
        case AddressClass::Loopback:
            if (policy.block_loopback) return "loopback";
            break;
        case AddressClass::Private:
            if (policy.block_private) return "private";
            break;
        case AddressClass::None: break;
    }
    return std::nullopt;
}

std::vector<std::string> check_virtual_key_configs(const std::vector<VirtualKeyConfig>& keys,
                                                   const std::vector<std::string>& providers) {
    std::vector<std::string> out;
    // Holds views into the strings of `keys`, which must not change while the loop runs.
    std::vector<std::string_view> seen;
    for (const auto& k : keys) {
        // Blank keys are not remembered, so two of them give two "empty" texts and no "duplicate"
        // one. Neither text includes the key value, which keeps it out of the reported problems.
        if (text::is_blank(k.key)) {
            out.emplace_back("virtual key has an empty key value");
        } else if (std::find(seen.begin(), seen.end(), k.key) != seen.end()) {
            out.emplace_back("duplicate virtual key value");
        } else {
            seen.push_back(k.key);
        }
        // Runs for blank and duplicate keys too, so their provider lists are still checked.
        for (const auto& p : k.providers)
            if (!contains(providers, p))
                out.push_back(fmt::format("virtual key '{}' allows unknown provider '{}'", k.name.value_or("<unnamed>"), p));
    }
    return out;
}

std::vector<std::string> check_budgets(const std::vector<BudgetConfig>& budgets) {
    std::vector<std::string> out;
    // The negated comparison reports zero, negative amounts and NaN alike.
    for (const auto& b : budgets)
        if (!(b.limit_usd > 0.0))
            out.push_back(fmt::format("budget for {} '{}' has a non-positive limit_usd", quota_scope_diagnostic_name(b.scope), b.id));
    return out;
}

std::vector<std::string> check_rate_limits(const std::vector<RateLimitConfig>& limits) {
    std::vector<std::string> out;
    // One of the two limits is enough; only a record with neither is reported.
    for (const auto& l : limits)
        if (!l.rpm && !l.tpm)
            out.push_back(fmt::format("rate limit for {} '{}' sets neither rpm nor tpm (never caps)",
                                      quota_scope_diagnostic_name(l.scope), l.id));
    return out;
}

std::vector<std::string> check_mcp_servers(const std::vector<McpServerConfig>& servers, const EgressPolicy& egress) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& s = servers[i];
        if (text::is_blank(s.id) || text::is_blank(s.org_id) || text::is_blank(s.slug))
            out.emplace_back("MCP server id, org_id and slug must be non-empty");
        // Slugs need to be unique only within an org. Looking back at earlier entries and stopping
        // at the first match gives one text per repeating server: three servers with the same slug
        // yield two texts.
        for (std::size_t j = 0; j < i; ++j) {
            if (servers[j].org_id == s.org_id && servers[j].slug == s.slug) {
                out.push_back(fmt::format("duplicate MCP server slug '{}' in org '{}'", s.slug, s.org_id));
                break;
            }
        }
        // Ids, in contrast, must be unique across all orgs, so this is a separate scan and one
        // server can be reported by both.
        for (std::size_t j = 0; j < i; ++j) {
            if (servers[j].id == s.id) {
                out.push_back(fmt::format("duplicate MCP server id '{}'", s.id));
                break;
            }
        }
        // The same rule as `is_http_base_url`: the scheme must be followed by a character other
        // than "/".
        auto valid_url = [](std::string_view u) {
            for (std::string_view scheme : {"http://", "https://"})
                if (u.substr(0, scheme.size()) == scheme && u.size() > scheme.size() && u[scheme.size()] != '/') return true;
            return false;
        };
        if (!valid_url(s.url)) out.push_back(fmt::format("MCP server '{}' has an invalid URL '{}'", s.slug, s.url));
        if (auto p = check_egress_address(egress, s.url, fmt::format("MCP server '{}' URL", s.slug))) out.push_back(*p);
        if (s.transport != "streamable_http" && s.transport != "websocket" && s.transport != "sse")
            out.push_back(fmt::format("MCP server '{}' has unsupported transport '{}'", s.slug, s.transport));
        for (std::size_t a = 0; a < s.required_scopes.size(); ++a) {
            const auto& scope = s.required_scopes[a];
            // Searches only the scopes before index `a`; an end-of-range result there means no
            // earlier equal one. The first occurrence thus passes, and {"x", "x", "x"} gives two
            // texts.
            const bool repeated =
                std::find(s.required_scopes.begin(), s.required_scopes.begin() + static_cast<std::ptrdiff_t>(a), scope) !=
                s.required_scopes.begin() + static_cast<std::ptrdiff_t>(a);
            if (text::is_blank(scope) || repeated)
                out.push_back(fmt::format("MCP server '{}' required scopes must be non-empty and unique", s.slug));
        }
    }
    return out;
}

std::vector<std::string> check_mcp_oauth_sessions(const std::vector<McpOAuthSessionConfig>& sessions,
                                                  const std::vector<McpServerConfig>& servers, const Timestamp& now) {
    std::vector<std::string> out;
    // With one id given twice, the later server is the one in effect (as in the index the
    // gateway builds), so its required scopes are the ones a session must cover.
    auto server_of = [&](std::string_view id) -> const McpServerConfig* {
        for (auto it = servers.rbegin(); it != servers.rend(); ++it)
            if (it->id == id) return &*it;
        return nullptr;
    };
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& s = sessions[i];
        if (text::is_blank(s.id) || text::is_blank(s.user_id) || s.access_token.empty())
            out.emplace_back("MCP OAuth session id, user_id and access_token must be non-empty");
        const McpServerConfig* server = server_of(s.server_id);
        // The scope check needs the server's requirements, so an unknown server ends this
        // session's checks here; without the `continue` the null pointer would be dereferenced
        // below.
        if (server == nullptr) {
            out.push_back(fmt::format("MCP OAuth session '{}' references unknown server '{}'", s.id, s.server_id));
            continue;
        }
        // Expired sessions serve nothing, so only live ones can collide.
        if (now < s.expires_at) {
            // Both sessions must be live, and one whose expires_at equals `now` already counts as
            // expired. The break limits this to one text per session, however many earlier ones it
            // collides with.
            for (std::size_t j = 0; j < i; ++j) {
                const auto& e = sessions[j];
                if (e.server_id == s.server_id && e.user_id == s.user_id && now < e.expires_at) {
                    out.push_back(fmt::format("multiple live MCP OAuth sessions exist for server '{}' and user '{}'",
                                              s.server_id, s.user_id));
                    break;
                }
            }
        }
        // Applies to expired sessions as well. The first missing scope ends the loop, so a session
        // lacking several gets a single text.
        for (const auto& scope : server->required_scopes) {
            if (!contains(s.scopes, scope)) {
                out.push_back(fmt::format("MCP OAuth session '{}' does not cover server '{}' required scopes", s.id, server->slug));
                break;
            }
        }
    }
    return out;
}

Timestamp timestamp_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t rem = ns % 1000000000;
    // C++ division truncates towards zero, so a time before the epoch leaves a negative remainder
    // that would not fit the unsigned field. For -1 ns, secs is 0 and rem is -1; the correction
    // gives secs -1 and rem 999999999, which keeps the nanoseconds within 0 to 999999999.
    if (rem < 0) {
        rem += 1000000000;
        --secs;
    }
    return Timestamp{secs, static_cast<std::uint32_t>(rem)};
}

}  // namespace zarvex::core::config
