/*
 * Turns proxy URLs into checked settings and picks the proxy for a target from environment
 * variables. Variables are read once through the supplied lookup and each proxy value goes through
 * the same parser as a single proxy URL, with a bad value kept as an error text instead of failing
 * the read. At request time the exclusion list is consulted first, then the scheme's own entry,
 * then the catch-all one.
 */
#include "net/http_client/proxy.hpp"

#include <cctype>

namespace zarvex::net {

bool ProxyConfig::resolves_remotely() const {
    return kind == ProxyKind::Http || kind == ProxyKind::Socks4a || kind == ProxyKind::Socks5h;
}

std::string ProxyConfig::display() const {
    return url.scheme + "://" + (url.userinfo ? "***@" : "") + url.host_for_authority() + ":" + std::to_string(port());
}

core::Result<ProxyConfig, std::string> parse_proxy(std::string_view text) {
    auto parsed = parse_url(text);
    // Only a missing scheme earns a second parse; other refusals stand. If the second parse fails
    // too, `parsed` still holds the first error, so the message concerns the text as given.
    if (!parsed && parsed.error().kind == UrlError::Kind::MissingScheme && !text.empty()) {
        auto again = parse_url("http://" + std::string(text));
        if (!again) return parsed.error().message;
        parsed = std::move(again);
    }
    if (!parsed) return parsed.error().message;
    ProxyConfig proxy;
    const auto& scheme = parsed->scheme;
    if (scheme == "http") {
        proxy.kind = ProxyKind::Http;
    } else if (scheme == "socks4") {
        proxy.kind = ProxyKind::Socks4;
    } else if (scheme == "socks4a") {
        proxy.kind = ProxyKind::Socks4a;
    } else if (scheme == "socks5") {
        proxy.kind = ProxyKind::Socks5;
    } else if (scheme == "socks5h") {
        proxy.kind = ProxyKind::Socks5h;
    } else {
        return "unsupported proxy scheme '" + scheme + "'";
    }
    // `scheme` refers into `*parsed`, so it must not be used after this move. Fixing the path and
    // filling in the port gives settings that differ only in a path, or in spelling out the
    // default port, the same URL fields.
    proxy.url = std::move(*parsed);
    proxy.url.path_and_query = "/";
    if (!proxy.url.port) proxy.url.port = default_port_for_scheme(proxy.url.scheme);
    // The SOCKS5 user name and password exchange carries each length in a single byte, hence 255.
    if (proxy.kind == ProxyKind::Socks5 || proxy.kind == ProxyKind::Socks5h) {
        if (proxy.url.username().size() > 255 || proxy.url.password().size() > 255) {
            return std::string("SOCKS5 user name and password are limited to 255 bytes each");
        }
    }
    return proxy;
}

namespace {

std::string lower(std::string_view s) {
    std::string out;
    for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

EnvironmentProxies EnvironmentProxies::from_environment(const core::EnvLookup& lookup) {
    EnvironmentProxies env;
    auto read = [&](const char* lower_name, const char* upper_name) {
        Entry e;
        auto value = lookup(lower_name);
        e.variable = lower_name;
        // A variable set to an empty text counts as unset, so the upper-case name is then tried.
        // `variable` follows the name last read, which lets the error name the right one.
        if (!value || value->empty()) {
            value = lookup(upper_name);
            e.variable = upper_name;
        }
        if (!value || value->empty()) return e;
        // Set even when the value fails to parse: `for_target` then returns the error instead of
        // falling back to the catch-all proxy or a direct connection.
        e.set = true;
        auto parsed = parse_proxy(*value);
        if (parsed) {
            e.proxy = std::move(*parsed);
        } else {
            e.error = "environment variable " + e.variable + " holds an invalid proxy URL: " + parsed.error();
        }
        return e;
    };
    env.http_ = read("http_proxy", "HTTP_PROXY");
    env.https_ = read("https_proxy", "HTTPS_PROXY");
    env.all_ = read("all_proxy", "ALL_PROXY");
    auto no_proxy = lookup("no_proxy");
    if (!no_proxy || no_proxy->empty()) no_proxy = lookup("NO_PROXY");
    if (no_proxy) {
        std::string_view rest = *no_proxy;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (item.empty()) continue;
            if (item == "*") {
                env.no_proxy_all_ = true;
                continue;
            }
            // "*.example.com" and ".example.com" are both stored as "example.com", so they also
            // exclude the bare domain itself.
            if (item.substr(0, 2) == "*.") item.remove_prefix(2);
            else if (item.front() == '.') item.remove_prefix(1);
            // An IPv6 literal is stored without brackets, "[::1]" as "::1".
            if (item.size() > 2 && item.front() == '[' && item.back() == ']') item = item.substr(1, item.size() - 2);
            env.no_proxy_.push_back(lower(item));
        }
    }
    return env;
}

// Entries were lowered when stored and the comparison is exact, so `host` must come in lower case.
// A suffix counts only after a dot: for the entry "example.com", "api.example.com" has '.' at
// index 15 - 11 - 1 = 3 and matches, while "badexample.com" has 'd' at index 2 and does not.
bool EnvironmentProxies::excluded(std::string_view host) const {
    if (no_proxy_all_) return true;
    for (const auto& entry : no_proxy_) {
        if (host == entry) return true;
        if (host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry &&
            host[host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

EnvironmentProxies::Choice EnvironmentProxies::choice(const Entry& e) const {
    Choice c;
    c.proxy = e.proxy;
    c.error = e.error;
    return c;
}

// An excluded host gets an empty choice, meaning a direct connection, even when the variable for
// its scheme is invalid.
EnvironmentProxies::Choice EnvironmentProxies::for_target(std::string_view scheme, std::string_view host) const {
    if (empty() || excluded(host)) return {};
    const Entry& specific = scheme == "https" ? https_ : http_;
    if (specific.set) return choice(specific);
    if (all_.set) return choice(all_);
    return {};
}

}  // namespace zarvex::net
