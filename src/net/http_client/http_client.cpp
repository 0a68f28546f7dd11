#include "net/http_client/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>

#include "core/text/ascii.hpp"
#include "net/http_client/client_core.hpp"
#include "net/http_client/connection.hpp"
#include "net/http_client/tls.hpp"
#include "net/http_client/tunnel.hpp"

namespace zarvex::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Kind = HttpClientError::Kind;
using ConnResult = HttpResult<std::unique_ptr<Connection>>;
using Parser = http::response_parser<http::buffer_body>;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t chunk_size = 16 * 1024;
constexpr std::size_t redirect_drain_limit = 64 * 1024;

HttpClientError error(Kind kind, std::string message) { return HttpClientError{kind, std::move(message)}; }

std::string format_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

bool is_tchar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
        case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_tchar(c)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Connecting

awaitable<ResolveResult> resolve(const ClientCore& core, std::string host, std::uint16_t port) {
    try {
        auto r = co_await core.resolver(host, port);
        if (r && r->empty()) co_return ResolveResult(std::string("no addresses found for '" + host + "'"));
        co_return r;
    } catch (const std::exception& e) {
        co_return ResolveResult(std::string("resolving '" + host + "' failed: " + e.what()));
    }
}

HttpClientError connect_error(const Url& target, const std::optional<ProxyConfig>& proxy, const std::string& detail) {
    std::string text = "error connecting to " + target.redacted_without_query();
    if (proxy) text += " via proxy " + proxy->display();
    return error(Kind::Connect, text + ": " + detail);
}

std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec) {
    std::string reason;
    if (ec.category() == asio::error::get_ssl_category()) {
        if (const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) reason = r;
    }
    std::string text = "TLS handshake failed: " + (reason.empty() ? ec.message() : reason);
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    return text;
}

// One connection attempt: resolution through the hook, TCP connect, proxy handshake, TLS.
awaitable<ConnResult> connect_attempt(std::shared_ptr<const ClientCore> core, Url target,
                                      std::optional<ProxyConfig> proxy, std::optional<Clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    const std::string& dial_host = proxy ? proxy->host() : target.host;
    std::uint16_t dial_port = proxy ? proxy->port() : target.effective_port();

    auto addresses = co_await resolve(*core, dial_host, dial_port);
    if (!addresses) co_return connect_error(target, proxy, addresses.error());

    auto conn = std::make_unique<Connection>(ex);
    auto& stream = *conn->plain;
    if (deadline) stream.expires_at(*deadline);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : *addresses) endpoints.emplace_back(a, dial_port);
    {
        auto [ec, ep] = co_await stream.async_connect(endpoints, tuple_awaitable);
        if (ec == beast::error::timeout) co_return error(Kind::ConnectTimeout, "");
        if (ec == asio::error::operation_aborted) co_return error(Kind::Cancelled, "request cancelled");
        if (ec) {
            std::string what = proxy ? "proxy " + proxy->display() : std::string("host");
            co_return connect_error(target, proxy, "TCP connect to " + what + " failed: " + ec.message());
        }
        boost::system::error_code ignored;
        stream.socket().set_option(tcp::no_delay(true), ignored);
    }

    if (proxy) {
        TunnelTarget tunnel{target.host, std::nullopt, target.effective_port()};
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(target.host, ec);
        if (!proxy->resolves_remotely()) {
            // The proxy dials an address we resolve: it passes through the hook too.
            auto resolved = co_await resolve(*core, target.host, target.effective_port());
            if (!resolved) co_return connect_error(target, proxy, resolved.error());
            for (const auto& a : *resolved) {
                if (proxy->kind == ProxyKind::Socks5 || a.is_v4()) {
                    tunnel.address = a;
                    break;
                }
            }
            if (!tunnel.address) {
                co_return connect_error(target, proxy, "a SOCKS4 proxy can only reach IPv4 addresses, and '" +
                                                           target.host + "' has none");
            }
        } else if (!ec) {
            tunnel.address = literal;
        }
        core::Result<void, std::string> shaken;
        switch (proxy->kind) {
            case ProxyKind::Http:
                if (target.scheme == "https") shaken = co_await http_connect_handshake(stream, *proxy, tunnel);
                break;
            case ProxyKind::Socks4:
            case ProxyKind::Socks4a:
                shaken = co_await socks4_handshake(stream, *proxy, tunnel);
                break;
            case ProxyKind::Socks5:
            case ProxyKind::Socks5h:
                shaken = co_await socks5_handshake(stream, *proxy, tunnel);
                break;
        }
        if (!shaken) {
            if (deadline && Clock::now() >= *deadline) co_return error(Kind::ConnectTimeout, "");
            co_return connect_error(target, proxy, shaken.error());
        }
    }

    if (target.scheme == "https") {
        conn->tls_context = core->tls;
        conn->tls.emplace(std::move(*conn->plain), *core->tls);
        conn->plain.reset();
        SSL* ssl = conn->tls->native_handle();
        if (!configure_tls_peer(ssl, target.host, target.host_is_ip())) {
            co_return connect_error(target, proxy, "TLS set-up failed: " + openssl_error_text("invalid host name"));
        }
        conn->tls->set_verify_mode(asio::ssl::verify_peer);
        auto [ec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
        if (ec == beast::error::timeout) co_return error(Kind::ConnectTimeout, "");
        if (ec == asio::error::operation_aborted) co_return error(Kind::Cancelled, "request cancelled");
        if (ec) co_return connect_error(target, proxy, tls_failure_text(ssl, ec));
    }
    conn->lowest().expires_never();
    co_return std::move(conn);
}

awaitable<ConnResult> guarded_attempt(std::shared_ptr<const ClientCore> core, Url target,
                                      std::optional<ProxyConfig> proxy, std::optional<Clock::time_point> deadline) {
    try {
        co_return co_await connect_attempt(core, target, proxy, deadline);
    } catch (const std::exception& e) {
        co_return connect_error(target, proxy, e.what());
    }
}

struct PendingConnect {
    explicit PendingConnect(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<ConnResult> result;
    bool abandoned = false;
};

awaitable<void> run_connect(std::shared_ptr<PendingConnect> pending, std::shared_ptr<const ClientCore> core,
                            Url target, std::optional<ProxyConfig> proxy, Clock::time_point deadline) {
    auto r = co_await guarded_attempt(core, std::move(target), std::move(proxy), deadline);
    if (pending->abandoned) co_return;  // the connection, if any, closes here
    pending->result.emplace(std::move(r));
    pending->timer.cancel();
}

// A new connection under the connect timeout. The observer hears of attempts that ended
// by themselves, not of those cut off by the timeout or cancelled.
awaitable<ConnResult> connect(std::shared_ptr<const ClientCore> core, Url target, std::optional<ProxyConfig> proxy) {
    auto timeout = core->options.connect_timeout;
    std::optional<ConnResult> result;
    if (timeout.count() <= 0) {
        result.emplace(co_await guarded_attempt(core, target, proxy, std::nullopt));
    } else {
        auto ex = co_await asio::this_coro::executor;
        auto pending = std::make_shared<PendingConnect>(ex);
        auto deadline = Clock::now() + timeout;
        pending->timer.expires_at(deadline);
        asio::co_spawn(ex, run_connect(pending, core, target, proxy, deadline), asio::detached);
        // The attempt may have ended inline (a hook refusing without suspending), before
        // the wait began: then its timer.cancel() found nothing to cancel.
        boost::system::error_code ec;
        if (!pending->result) std::tie(ec) = co_await pending->timer.async_wait(tuple_awaitable);
        if (pending->result) {
            result = std::move(pending->result);
        } else {
            pending->abandoned = true;
            if (ec == asio::error::operation_aborted) co_return error(Kind::Cancelled, "request cancelled");
            result.emplace(error(Kind::ConnectTimeout, ""));
        }
    }
    if (!*result && result->error().kind == Kind::ConnectTimeout) {
        std::string text = "connecting to " + target.redacted_without_query();
        if (proxy) text += " via proxy " + proxy->display();
        co_return error(Kind::ConnectTimeout, text + " timed out after " + format_duration(timeout));
    }
    bool cancelled = !*result && result->error().kind == Kind::Cancelled;
    if (core->options.connect_observer && !cancelled) core->options.connect_observer(result->ok());
    co_return std::move(*result);
}

// ---------------------------------------------------------------------------------------
// One exchange

template <class Stream, class Message>
awaitable<std::pair<boost::system::error_code, std::size_t>> write_message(Stream& s, Message& m) {
    auto [ec, n] = co_await http::async_write(s, m, tuple_awaitable);
    co_return std::make_pair(ec, n);
}

template <class Stream>
awaitable<boost::system::error_code> read_head(Stream& s, beast::flat_buffer& b, Parser& p) {
    auto [ec, n] = co_await http::async_read_header(s, b, p, tuple_awaitable);
    co_return ec;
}

template <class Stream>
awaitable<boost::system::error_code> read_body(Stream& s, beast::flat_buffer& b, Parser& p) {
    auto [ec, n] = co_await http::async_read(s, b, p, tuple_awaitable);
    co_return ec;
}

core::Result<std::optional<ProxyConfig>, std::string> proxy_for(const ClientCore& core, const Url& url) {
    if (core.options.proxy) return std::optional<ProxyConfig>(core.options.proxy);
    if (!core.options.use_environment_proxies) return std::optional<ProxyConfig>();
    auto choice = core.environment.for_target(url.scheme, url.host);
    if (!choice.error.empty()) return core::make_err(std::move(choice.error));
    return std::move(choice.proxy);
}

struct Exchange {
    std::string method;
    Url url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<const std::string> body;
    std::chrono::milliseconds head_timeout{0};
};

bool has_header(const Exchange& x, std::string_view name) {
    for (const auto& [n, v] : x.headers) {
        if (core::text::ascii_iequals(n, name)) return true;
    }
    return false;
}

bool method_has_body(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

struct HttpResponse::State {
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Parser> parser;
    std::weak_ptr<ConnectionPool> pool;
    bool reusable = false;
    std::chrono::milliseconds idle_timeout{0};
    std::size_t max_idle = 0;
    std::string url_text;  // credentials redacted, query kept: for `url()`
    std::string where;     // credentials redacted, no query: for error texts
    bool finished = false;
    std::optional<HttpClientError> failed;

    void finish_if_done() {
        if (finished || !parser->is_done()) return;
        finished = true;
        if (reusable) {
            if (auto p = pool.lock()) p->put(std::move(conn), idle_timeout, max_idle);
        }
        conn.reset();
    }
};

namespace {

awaitable<HttpResult<HttpResponse>> exchange_once(const std::shared_ptr<const ClientCore>& core,
                                                  const std::shared_ptr<ConnectionPool>& pool, const Exchange& x) {
    const Url& url = x.url;
    auto proxy = proxy_for(*core, url);
    if (!proxy) co_return error(Kind::InvalidRequest, "invalid request to " + url.redacted_without_query() + ": " + proxy.error());
    bool absolute_form = *proxy && (*proxy)->kind == ProxyKind::Http && url.scheme == "http";

    std::string key = std::to_string(core->id) + "\n" + url.scheme + "://" + url.host_for_authority() + ":" + std::to_string(url.effective_port()) + "\n" +
                      (*proxy ? (*proxy)->identity() : std::string()) + "\n" + core->ca_set;

    http::request<http::span_body<const char>> req;
    req.method_string(x.method);
    if (absolute_form) {
        req.target(url.scheme + "://" + url.host_for_authority() +
                   (url.port ? ":" + std::to_string(*url.port) : std::string()) + url.path_and_query);
    } else {
        req.target(url.path_and_query);
    }
    req.version(11);
    if (!has_header(x, "host")) req.set(http::field::host, url.host_header());
    for (const auto& [name, value] : x.headers) req.insert(name, value);
    if (absolute_form && (*proxy)->has_credentials() && !has_header(x, "proxy-authorization")) {
        req.insert(http::field::proxy_authorization, proxy_basic_credentials(**proxy));
    }
    if (x.body) {
        req.body() = boost::span<const char>(x.body->data(), x.body->size());
        req.content_length(x.body->size());
    } else if (method_has_body(x.method)) {
        req.content_length(0);
    }

    auto where = url.redacted_without_query();
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> conn = attempt == 0 ? pool->take(key) : nullptr;
        bool reused = conn != nullptr;
        if (!conn) {
            auto made = co_await connect(core, url, *proxy);
            if (!made) co_return std::move(made).error();
            conn = std::move(*made);
            conn->key = key;
        }
        auto& lowest = conn->lowest();
        if (x.head_timeout.count() > 0) lowest.expires_after(x.head_timeout);
        else lowest.expires_never();

        auto [wec, written] = conn->tls ? co_await write_message(*conn->tls, req) : co_await write_message(*conn->plain, req);
        if (wec) {
            conn->close();
            if (wec == asio::error::operation_aborted) co_return error(Kind::Cancelled, "request cancelled");
            if (wec == beast::error::timeout) {
                co_return error(Kind::ResponseTimeout,
                                "no response head from " + where + " within " + format_duration(x.head_timeout));
            }
            // A pooled connection that failed before taking a byte: once more on a fresh one.
            if (reused && written == 0 && attempt == 0) continue;
            co_return error(Kind::Io, "sending the request to " + where + " failed: " + wec.message());
        }

        auto parser = std::make_unique<Parser>();
        for (;;) {
            parser->body_limit(boost::none);
            parser->header_limit(64 * 1024);
            if (x.method == "HEAD") parser->skip(true);
            auto ec = conn->tls ? co_await read_head(*conn->tls, conn->buffer, *parser)
                                : co_await read_head(*conn->plain, conn->buffer, *parser);
            if (ec) {
                conn->close();
                if (ec == beast::error::timeout) {
                    co_return error(Kind::ResponseTimeout,
                                    "no response head from " + where + " within " + format_duration(x.head_timeout));
                }
                if (ec == asio::error::operation_aborted) co_return error(Kind::Cancelled, "request cancelled");
                if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                    ec != http::error::end_of_stream && ec != http::error::partial_message) {
                    co_return error(Kind::Protocol, "invalid response head from " + where + ": " + ec.message());
                }
                if (ec == http::error::end_of_stream || ec == asio::error::eof) {
                    co_return error(Kind::Io, "connection to " + where + " closed before a response head arrived");
                }
                co_return error(Kind::Io, "reading the response head from " + where + " failed: " + ec.message());
            }
            auto status = parser->get().result_int();
            if (status >= 100 && status < 200 && status != 101) {
                parser = std::make_unique<Parser>();  // interim answer: wait for the final one
                continue;
            }
            break;
        }
        lowest.expires_never();

        auto state = std::make_unique<HttpResponse::State>();
        state->reusable = parser->get().keep_alive() && parser->get().version() == 11 &&
                          parser->get().result_int() != 101;
        state->conn = std::move(conn);
        state->parser = std::move(parser);
        state->pool = pool;
        state->idle_timeout = core->options.idle_timeout;
        state->max_idle = core->options.max_idle_per_host;
        state->url_text = url.redacted();
        state->where = where;
        state->finish_if_done();
        co_return HttpResponse(std::move(state));
    }
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_sensitive(std::string_view name, const RedirectPolicy& policy) {
    static const char* const builtin[] = {"authorization", "x-api-key", "api-key", "x-goog-api-key",
                                          "proxy-authorization", "cookie"};
    for (const char* b : builtin) {
        if (core::text::ascii_iequals(name, b)) return true;
    }
    for (const auto& extra : policy.extra_sensitive_headers) {
        if (core::text::ascii_iequals(name, extra)) return true;
    }
    return false;
}

}  // namespace

// -----------------------------------------------------------------------------------------
// Public surface

std::optional<std::string> check_header(std::string_view name, std::string_view value) {
    if (!is_token(name)) return std::string("invalid header name");
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return "invalid value for header '" + std::string(name) + "': it contains CR, LF or NUL";
        }
    }
    return std::nullopt;
}

ResolverHook system_resolver() {
    return [](std::string host, std::uint16_t port) -> awaitable<ResolveResult> {
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(host, ec);
        if (!ec) co_return std::vector<asio::ip::address>{literal};
        auto ex = co_await asio::this_coro::executor;
        tcp::resolver resolver(ex);
        auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), tuple_awaitable);
        if (rec) co_return ResolveResult(std::string("failed to resolve '" + host + "': " + rec.message()));
        std::vector<asio::ip::address> out;
        for (const auto& entry : results) out.push_back(entry.endpoint().address());
        co_return out;
    };
}

HttpResponse::HttpResponse(std::unique_ptr<State> state) : s_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const { return s_->parser->get().result_int(); }
const http::fields& HttpResponse::headers() const { return s_->parser->get().base(); }
std::string HttpResponse::url() const { return s_->url_text; }

awaitable<HttpResult<std::optional<std::string>>> HttpResponse::next_chunk() {
    auto& s = *s_;
    for (;;) {
        if (s.failed) co_return *s.failed;
        if (s.finished) co_return std::optional<std::string>();
        std::string chunk(chunk_size, '\0');
        auto& body = s.parser->get().body();
        body.data = chunk.data();
        body.size = chunk.size();
        auto ec = s.conn->tls ? co_await read_body(*s.conn->tls, s.conn->buffer, *s.parser)
                              : co_await read_body(*s.conn->plain, s.conn->buffer, *s.parser);
        if (ec == http::error::need_buffer) ec = {};
        std::size_t produced = chunk.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec) {
            // What arrived before the failure is handed out first; the failure comes next.
            s.conn.reset();
            if (ec == asio::error::operation_aborted) {
                s.failed = error(Kind::Cancelled, "request cancelled");
            } else if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof) {
                s.failed = error(Kind::Io, "connection to " + s.where + " closed before the body was complete");
            } else {
                s.failed = error(Kind::Io, "reading the response body from " + s.where + " failed: " + ec.message());
            }
            if (produced == 0) co_return *s.failed;
            chunk.resize(produced);
            co_return std::optional<std::string>(std::move(chunk));
        }
        chunk.resize(produced);
        s.finish_if_done();
        if (produced > 0) co_return std::optional<std::string>(std::move(chunk));
    }
}

awaitable<HttpResult<std::string>> HttpResponse::read_all(std::size_t limit) {
    std::string out;
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::move(chunk).error();
        if (!*chunk) co_return out;
        if ((*chunk)->size() > limit - out.size()) {
            s_->conn.reset();
            s_->failed = error(Kind::Io, "the response body from " + s_->where + " exceeds " +
                                             std::to_string(limit) + " bytes");
            co_return *s_->failed;
        }
        out += **chunk;
    }
}

ClientHandle::ClientHandle(std::shared_ptr<const ClientCore> core, std::shared_ptr<ConnectionPool> pool)
    : core_(std::move(core)), pool_(std::move(pool)) {}

std::size_t ClientHandle::idle_connections() const { return pool_->idle_count(); }

awaitable<HttpResult<HttpResponse>> ClientHandle::request(HttpRequest request) const {
    auto core = core_;
    auto pool = pool_;
    // Everything is checked before a connection is opened.
    if (!is_token(request.method)) co_return error(Kind::InvalidRequest, "invalid request: invalid method");
    for (const auto& [name, value] : request.headers) {
        if (auto bad = check_header(name, value)) co_return error(Kind::InvalidRequest, "invalid request: " + *bad);
        if (core::text::ascii_iequals(name, "content-length") || core::text::ascii_iequals(name, "transfer-encoding")) {
            co_return error(Kind::InvalidRequest,
                            "invalid request: header '" + name + "' is set by the client from the body");
        }
    }
    auto parsed = parse_url(request.url);
    if (!parsed) co_return error(Kind::InvalidRequest, "invalid request URL: " + parsed.error().message);
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        co_return error(Kind::InvalidRequest, "invalid request URL: unsupported scheme '" + parsed->scheme + "'");
    }

    Exchange x;
    x.method = std::move(request.method);
    x.url = std::move(*parsed);
    x.headers = std::move(request.headers);
    x.body = std::move(request.body);
    x.head_timeout = request.response_head_timeout.value_or(core->options.response_head_timeout);

    const auto& policy = core->options.redirects;
    const std::string first_url = x.url.redacted_without_query();
    for (int hops = 0;; ++hops) {
        auto response = co_await exchange_once(core, pool, x);
        if (!response) co_return response;
        auto status = response->status();
        if (!policy.follow || !is_redirect(status)) co_return response;
        auto location = response->headers().find(http::field::location);
        if (location == response->headers().end()) co_return response;
        if (hops >= policy.max_redirects) {
            co_return error(Kind::TooManyRedirects, "too many redirects (more than " +
                                                        std::to_string(policy.max_redirects) + ") from " + first_url);
        }
        auto next = resolve_reference(x.url, std::string(location->value()));
        if (!next || (next->scheme != "http" && next->scheme != "https")) {
            co_return error(Kind::Protocol, "invalid redirect location from " + x.url.redacted_without_query());
        }
        next->userinfo.reset();  // never turned into credentials
        bool drop_body = status == 303 ? x.method != "HEAD" : (status == 301 || status == 302) && x.method == "POST";
        if (drop_body) {
            if (x.method != "HEAD") x.method = "GET";
            x.body.reset();
            std::erase_if(x.headers, [](const auto& h) { return core::text::ascii_iequals(h.first, "content-type"); });
        }
        if (!next->same_origin(x.url)) {
            std::erase_if(x.headers, [&](const auto& h) { return core::text::ascii_iequals(h.first, "host") || is_sensitive(h.first, policy); });
        }
        (void)co_await response->read_all(redirect_drain_limit);
        x.url = std::move(*next);
    }
}

core::Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    auto tls = make_client_tls_context(options.ca_bundle_paths);
    if (!tls) return std::move(tls).error();
    static std::atomic<std::uint64_t> next_id{1};
    auto core = std::make_shared<ClientCore>();
    core->id = next_id.fetch_add(1, std::memory_order_relaxed);
    core->tls = std::move(*tls);
    for (const auto& p : options.ca_bundle_paths) core->ca_set += p + '\n';
    if (!options.proxy && options.use_environment_proxies) core->environment = EnvironmentProxies::from_environment();
    core->resolver = options.resolver ? options.resolver : system_resolver();
    core->options = std::move(options);
    return HttpClient(std::move(core));
}

ClientHandle HttpClient::handle(const asio::any_io_executor& executor) const {
    return ClientHandle(core_, pool_for_executor(executor));
}

awaitable<HttpResult<HttpResponse>> HttpClient::request(HttpRequest request) const {
    auto ex = co_await asio::this_coro::executor;
    auto h = handle(ex);
    co_return co_await h.request(std::move(request));
}

const HttpClientOptions& HttpClient::options() const { return core_->options; }

}  // namespace zarvex::net
