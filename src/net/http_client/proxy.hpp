#pragma once
// Proxy settings: parsing a proxy URL, the proxies named by the environment, and the
// handshakes that open a tunnel through an HTTP (CONNECT) or SOCKS proxy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/result.hpp"
#include "net/http_client/url.hpp"

namespace zarvex::net {

enum class ProxyKind { Http, Socks4, Socks4a, Socks5, Socks5h };

struct ProxyConfig {
    ProxyKind kind = ProxyKind::Http;
    Url url;  // scheme, credentials, host and the effective port

    const std::string& host() const { return url.host; }
    std::uint16_t port() const { return url.effective_port(); }
    bool has_credentials() const { return url.userinfo.has_value(); }
    // Whether the proxy resolves the target's name (HTTP, socks4a, socks5h); otherwise the
    // target is resolved locally, through the client's resolver hook.
    bool resolves_remotely() const;
    // The proxy URL with its userinfo replaced by "***": the only form used in texts.
    std::string display() const;
    // A text identifying the proxy, credentials included, for connection-pool keys.
    std::string identity() const { return url.to_string(); }
};

// Parses a proxy URL. A text without a scheme is taken as "http://" + text; the socks
// schemes get port 1080 when none is given. On failure the error is the parser's text of
// the first parse (never quoting the credentials).
core::Result<ProxyConfig, std::string> parse_proxy(std::string_view text);

// The proxies of HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (lower-case names win
// over upper-case ones), read once when a client is built.
class EnvironmentProxies {
public:
    static EnvironmentProxies from_environment(const core::EnvLookup& lookup = core::process_env);

    struct Choice {
        std::optional<ProxyConfig> proxy;  // none: connect directly
        std::string error;                 // not empty: the variable holds an invalid URL
    };
    // The proxy for a target of the given scheme ("http"/"https") and host.
    Choice for_target(std::string_view scheme, std::string_view host) const;
    bool empty() const { return !http_.set && !https_.set && !all_.set; }

private:
    struct Entry {
        bool set = false;
        std::string variable;
        std::optional<ProxyConfig> proxy;
        std::string error;
    };
    bool excluded(std::string_view host) const;
    Choice choice(const Entry& e) const;

    Entry http_, https_, all_;
    std::vector<std::string> no_proxy_;
    bool no_proxy_all_ = false;
};

}  // namespace zarvex::net
