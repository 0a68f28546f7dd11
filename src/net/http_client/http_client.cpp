#include "net/http_client/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory_resource>
#include <tuple>
#include <type_traits>

#include "core/text/ascii.hpp"
#include "core/text/join.hpp"
#include "net/async/ready.hpp"
#include "net/async/worker_local.hpp"
#include "net/async/yield_turn.hpp"
#include "net/http/plain_head.hpp"
#include "net/http_client/client_core.hpp"
#include "net/http_client/connection.hpp"
#include "net/http_client/response_parser.hpp"
#include "net/http_client/tls.hpp"
#include "net/http_client/tunnel.hpp"

namespace zarvex::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace std::string_view_literals;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Kind = HttpClientError::Kind;
using ConnResult = HttpResult<std::unique_ptr<Connection>>;
using Parser = detail::ResponseParser;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t chunk_size = 16 * 1024;
constexpr std::size_t redirect_drain_limit = 64 * 1024;
// Room for the header map of a typical response head; a larger one spills to the heap.
constexpr std::size_t head_arena_size = 2048;

HttpClientError error(Kind kind, std::string message) { return HttpClientError{kind, std::move(message)}; }

std::string format_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// The token characters of RFC 9110 (letters, digits and "!#$%&'*+-.^_`|~"), as a table:
// every header name of every request is checked.
constexpr auto kTchar = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

bool is_tchar(char c) { return kTchar[static_cast<unsigned char>(c)]; }

constexpr auto kControl = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = c != '\t';
    t[0x7F] = true;
    return t;
}();

bool is_token(std::string_view s) {
    if (http::detail::is_plain_name(s.data(), s.size())) return true;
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

core::Result<std::optional<ProxyConfig>, std::string> proxy_for(const ClientCore& core, const Url& url) {
    if (core.options.proxy) return std::optional<ProxyConfig>(core.options.proxy);
    if (!core.options.use_environment_proxies) return std::optional<ProxyConfig>();
    auto choice = core.environment.for_target(url.scheme, url.host);
    if (!choice.error.empty()) return core::make_err(std::move(choice.error));
    return std::move(choice.proxy);
}

// Everything about a URL that does not change from one request to the next.
HttpResult<std::shared_ptr<const PreparedUrl>> prepare_url(const ClientCore& core, Url url) {
    auto proxy = proxy_for(core, url);
    if (!proxy) return error(Kind::InvalidRequest, "invalid request to " + url.redacted_without_query() + ": " + proxy.error());
    auto p = std::make_shared<PreparedUrl>();
    p->proxy = std::move(*proxy);
    bool absolute_form = p->proxy && p->proxy->kind == ProxyKind::Http && url.scheme == "http";
    if (absolute_form) {
        p->request_target = url.scheme + "://" + url.host_for_authority() +
                            (url.port ? ":" + std::to_string(*url.port) : std::string()) + url.path_and_query;
        if (p->proxy->has_credentials()) p->proxy_authorization = proxy_basic_credentials(*p->proxy);
    } else {
        p->request_target = url.path_and_query;
    }
    p->host_header = url.host_header();
    p->pool_key = std::to_string(core.id) + "\n" + url.scheme + "://" + url.host_for_authority() + ":" +
                  std::to_string(url.effective_port()) + "\n" + (p->proxy ? p->proxy->identity() : std::string()) +
                  "\n" + core.ca_set;
    p->client_id = core.id;
    p->url = std::move(url);
    return std::shared_ptr<const PreparedUrl>(std::move(p));
}

HttpResult<std::shared_ptr<const PreparedUrl>> prepare_text(const ClientCore& core, std::string_view text) {
    auto parsed = parse_url(text);
    if (!parsed) return error(Kind::InvalidRequest, "invalid request URL: " + parsed.error().message);
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return error(Kind::InvalidRequest, "invalid request URL: unsupported scheme '" + parsed->scheme + "'");
    }
    return prepare_url(core, std::move(*parsed));
}

// A request on its way: method, headers and body are the caller's (a redirect changes
// them in place), with the target of the current hop.
struct Exchange {
    explicit Exchange(HttpRequest& r)
        : method(r.method),
          content_type(r.content_type),
          credential(r.credential),
          headers(r.headers),
          body(r.body),
          follow_redirects(r.follow_redirects) {}
    std::string& method;
    std::string_view& content_type;
    HttpRequest::Credential& credential;
    std::vector<std::pair<std::string, std::string>>& headers;
    std::shared_ptr<const std::string>& body;
    std::shared_ptr<const PreparedUrl> target;
    std::shared_ptr<const PreparedUrl> first;  // the target the request was made to
    std::chrono::milliseconds head_timeout{0};
    std::chrono::milliseconds body_idle{0};
    bool follow_redirects = true;
};

bool has_header(const Exchange& x, std::string_view name) {
    if (!x.credential.name.empty() && core::text::ascii_iequals(x.credential.name, name)) return true;
    for (const auto& [n, v] : x.headers) {
        if (core::text::ascii_iequals(n, name)) return true;
    }
    return false;
}

bool method_has_body(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// The request line and headers, serialised into `head` (a buffer the connection keeps, so
// that its capacity serves the next request too).
void request_head(const Exchange& x, std::string& head) {
    const PreparedUrl& t = *x.target;
    bool host = !has_header(x, "host");
    bool proxy_auth = !t.proxy_authorization.empty() && !has_header(x, "proxy-authorization");
    std::optional<std::size_t> length;
    if (x.body) length = x.body->size();
    else if (method_has_body(x.method)) length = 0;
    char digits[24];
    std::size_t digit_count = 0;
    if (length) digit_count = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, *length).ptr - digits);

    std::size_t size = x.method.size() + 1 + t.request_target.size() + 11 + 2;
    if (host) size += 6 + t.host_header.size() + 2;
    if (!x.content_type.empty()) size += 14 + x.content_type.size() + 2;
    const HttpRequest::Credential& credential = x.credential;
    if (!credential.name.empty()) size += credential.name.size() + 2 + credential.scheme.size() + credential.key.size() + 2;
    for (const auto& [n, v] : x.headers) size += n.size() + 2 + v.size() + 2;
    if (proxy_auth) size += 21 + t.proxy_authorization.size() + 2;
    if (length) size += 16 + digit_count + 2;

    head.resize(size);
    char* p = head.data();
    const auto put = [&p](std::string_view v) __attribute__((always_inline)) { p = core::text::put_bytes(p, v); };
    put(x.method);
    *p++ = ' ';
    put(t.request_target);
    put(" HTTP/1.1\r\n"sv);
    if (host) {
        put("Host: "sv);
        put(t.host_header);
        put("\r\n"sv);
    }
    if (!x.content_type.empty()) {
        put("content-type: "sv);
        put(x.content_type);
        put("\r\n"sv);
    }
    if (!credential.name.empty()) {
        put(credential.name);
        put(": "sv);
        put(credential.scheme);
        put(credential.key);
        put("\r\n"sv);
    }
    for (const auto& [n, v] : x.headers) {
        put(n);
        put(": "sv);
        put(v);
        put("\r\n"sv);
    }
    if (proxy_auth) {
        put("Proxy-Authorization: "sv);
        put(t.proxy_authorization);
        put("\r\n"sv);
    }
    if (length) {
        put("Content-Length: "sv);
        put(std::string_view(digits, digit_count));
        put("\r\n"sv);
    }
    put("\r\n"sv);
}

std::array<asio::const_buffer, 2> request_buffers(const std::string& head, const std::string* body) {
    std::array<asio::const_buffer, 2> out;
    out[0] = asio::buffer(head);
    if (body) out[1] = asio::buffer(*body);
    return out;
}

// Writes what a plain socket takes at once, without waiting: a request that fits the send
// buffer (nearly all) then costs one system call and no asynchronous operation. What is left
// stays in `bufs`; "would block" is no error.
std::size_t write_at_once(tcp::socket& sock, std::array<asio::const_buffer, 2>& bufs, boost::system::error_code& ec) {
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (ec) return 0;
    const std::size_t n = sock.write_some(bufs, ec);
    if (ec && (ec == asio::error::would_block || ec == asio::error::try_again)) ec.clear();
    if (ec) return 0;
    std::size_t left = n;
    for (auto& b : bufs) {
        const std::size_t take = std::min(left, b.size());
        b += take;
        left -= take;
    }
    return n;
}

std::string where_of(const PreparedUrl& t) { return t.url.redacted_without_query(); }

HttpClientError head_timeout_error(const PreparedUrl& t, std::chrono::milliseconds timeout) {
    return error(Kind::ResponseTimeout, "no response head from " + where_of(t) + " within " + format_duration(timeout));
}

HttpClientError head_read_error(const PreparedUrl& t, const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return error(Kind::Cancelled, "request cancelled");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return error(Kind::Protocol, "invalid response head from " + where_of(t) + ": " + ec.message());
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
        return error(Kind::Io, "connection to " + where_of(t) + " closed before a response head arrived");
    }
    return error(Kind::Io, "reading the response head from " + where_of(t) + " failed: " + ec.message());
}

// The body idle bound (see `BodyIdleWatch`).
void arm_body_watch(const std::shared_ptr<BodyIdleWatch>& w, Clock::time_point at) {
    w->armed = true;
    w->timer.expires_at(at);
    w->timer.async_wait([weak = std::weak_ptr<BodyIdleWatch>(w), generation = w->generation](
                            const boost::system::error_code& ec) {
        const auto w = weak.lock();
        if (!w || w->generation != generation) return;
        w->armed = false;
        if (ec || !w->reading) return;
        const auto due = w->read_since + w->bound;
        if (Clock::now() < due) return arm_body_watch(w, due);
        w->expired = true;
        boost::system::error_code ignored;
        w->conn.lowest().socket().cancel(ignored);
    });
}

// A body read under `bound` begins on `conn`.
void begin_body_read(Connection& conn, std::chrono::milliseconds bound) {
    if (!conn.body_watch) conn.body_watch = std::make_shared<BodyIdleWatch>(conn.lowest().get_executor(), conn);
    auto& w = *conn.body_watch;
    w.bound = bound;
    w.read_since = Clock::now();
    w.reading = true;
    if (!w.armed) arm_body_watch(conn.body_watch, w.read_since + bound);
}

// The response is done with the connection: a running wait is dropped, so that a pooled
// connection holds no timer.
void stop_body_watch(Connection& conn) {
    auto& w = *conn.body_watch;
    w.reading = false;
    w.expired = false;
    if (!w.armed) return;
    w.armed = false;
    ++w.generation;
    w.timer.cancel();
}

}  // namespace

struct HttpResponse::State {
    // A state is larger than what malloc serves from its per-thread caches, and every
    // request makes one: the worker keeps freed ones for its next responses.
    static void* operator new(std::size_t size) { return SpareBlocks<State>::take(size); }
    static void operator delete(void* p) noexcept { SpareBlocks<State>::give(p); }

    // The arena of the header map; declared first, so it outlives the parser.
    alignas(std::max_align_t) std::byte head_memory[head_arena_size];
    std::pmr::monotonic_buffer_resource head_arena{head_memory, head_arena_size};
    std::unique_ptr<Connection> conn;
    std::optional<Parser> parser;

    // A fresh parser whose header map lives in the arena (emptied first).
    Parser& new_parser() {
        parser.reset();
        head_arena.release();
        return parser.emplace(std::piecewise_construct, std::make_tuple(),
                              std::make_tuple(std::pmr::polymorphic_allocator<char>(&head_arena)));
    }
    std::weak_ptr<ConnectionPool> pool;
    bool reusable = false;
    std::chrono::milliseconds idle_timeout{0};
    std::chrono::milliseconds body_idle{0};  // 0: the wait for body bytes is not bounded
    std::size_t max_idle = 0;
    std::shared_ptr<const PreparedUrl> target;  // names the URL in `url()` and in error texts
    bool finished = false;
    std::optional<HttpClientError> failed;

    void finish_if_done() {
        if (finished || !parser->is_done()) return;
        finished = true;
        if (conn && conn->body_watch) stop_body_watch(*conn);
        if (reusable) {
            if (auto p = pool.lock()) p->put(std::move(conn), idle_timeout, max_idle);
        }
        conn.reset();
    }

    void fail(const boost::system::error_code& ec) {
        conn.reset();
        if (ec == asio::error::operation_aborted) {
            failed = error(Kind::Cancelled, "request cancelled");
        } else if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
            failed = error(Kind::Io, "connection to " + where_of(*target) + " closed before the body was complete");
        } else {
            failed = error(Kind::Io, "reading the response body from " + where_of(*target) + " failed: " + ec.message());
        }
    }

    // How much body the next piece can take: what remains of a known length, else what is
    // buffered (decoded chunks are never longer than their encoding), at most a chunk.
    std::size_t piece_size() const {
        if (auto left = parser->content_length_remaining()) {
            return static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, chunk_size));
        }
        return std::clamp<std::size_t>(conn->buffer.size(), 4096, chunk_size);
    }

    // Parses what is already buffered into [data, data + size) without touching the
    // socket. Returns the bytes produced; a parse failure ends the response.
    std::size_t take_buffered(char* data, std::size_t size) {
        if (conn->buffer.size() == 0) return 0;
        auto& body = parser->get().body();
        body.data = data;
        body.size = size;
        boost::system::error_code ec;
        auto used = parser->put(conn->buffer.data(), ec);
        conn->buffer.consume(used);
        std::size_t produced = size - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) fail(ec);
        return produced;
    }

    // What is already buffered as one piece of body (empty when none): after a quick head
    // the bytes are copied out as they are, without a zeroed piece to parse them into.
    std::string take_buffered_piece() {
        if (conn->buffer.size() == 0) return {};
        if (parser->quick()) {
            const auto bytes = conn->buffer.data();
            const std::size_t n = parser->take_body_fast(bytes.size(), piece_size());
            std::string piece(static_cast<const char*>(bytes.data()), n);
            conn->buffer.consume(n);
            return piece;
        }
        std::string piece(piece_size(), '\0');
        piece.resize(take_buffered(piece.data(), piece.size()));
        return piece;
    }
};

namespace {

// Reads from the socket into [data, data + size) until some body arrives or it ends. Each
// read is parsed at once, the piece going out as soon as it holds body bytes: a chunk's data
// does not wait for the next chunk's size line (Beast's own read would read on for it).
awaitable<std::size_t> read_piece(HttpResponse::State& s, char* data, std::size_t size) {
    auto& body = s.parser->get().body();
    body.data = data;
    body.size = size;
    auto& buffer = s.conn->buffer;
    boost::system::error_code ec;
    bool idle_expired = false;
    for (;;) {
        const auto space = buffer.prepare(beast::read_size(buffer, 65536));
        std::size_t n = 0;
        if (s.body_idle.count() > 0) begin_body_read(*s.conn, s.body_idle);
        if (s.conn->tls) {
            std::tie(ec, n) = co_await s.conn->tls->async_read_some(space, tuple_awaitable);
        } else {
            std::tie(ec, n) = co_await s.conn->plain->async_read_some(space, tuple_awaitable);
        }
        if (s.body_idle.count() > 0) {
            // A read that completed as the bound passed keeps what it brought.
            auto& w = *s.conn->body_watch;
            w.reading = false;
            idle_expired = w.expired && ec == asio::error::operation_aborted;
            w.expired = false;
        }
        buffer.commit(n);
        if (ec && ec == asio::error::eof) {
            // Complete only for a body that the close delimits.
            ec = {};
            if (s.parser->quick()) ec = bhttp::error::partial_message;
            else s.parser->put_eof(ec);
            break;
        }
        if (ec) break;
        buffer.consume(s.parser->put(buffer.data(), ec));
        if (ec && (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer)) ec = {};
        if (ec || body.size < size || s.parser->is_done()) break;
    }
    std::size_t produced = size - body.size;
    body.data = nullptr;
    body.size = 0;
    // What arrived before a failure is handed out first; the failure comes next.
    if (idle_expired) {
        s.conn.reset();
        s.failed = error(Kind::Io, "no body byte from " + where_of(*s.target) + " for " + format_duration(s.body_idle));
    } else if (ec) {
        s.fail(ec);
    }
    co_return produced;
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

// The request checked and its target prepared into `x`; the refusal when it cannot be sent as
// given (nothing is dialled then).
std::optional<HttpClientError> start_exchange(const ClientCore& core, HttpRequest& request, Exchange& x) {
    if (!is_token(request.method)) return error(Kind::InvalidRequest, "invalid request: invalid method");
    if (!request.headers_checked && !request.content_type.empty()) {
        if (auto bad = check_header("content-type", request.content_type)) {
            return error(Kind::InvalidRequest, "invalid request: " + *bad);
        }
    }
    const auto set_by_client = [](std::string_view name) {
        return core::text::ascii_iequals(name, "content-length") || core::text::ascii_iequals(name, "transfer-encoding");
    };
    const auto client_set_error = [](std::string_view name) {
        return error(Kind::InvalidRequest,
                     "invalid request: header '" + std::string(name) + "' is set by the client from the body");
    };
    // The credential line first, as it is sent: its value is the scheme and the key.
    if (const HttpRequest::Credential& c = request.credential; !c.name.empty()) {
        if (!request.headers_checked) {
            auto bad = check_header(c.name, c.scheme);
            if (!bad) bad = check_header(c.name, c.key);
            if (bad) return error(Kind::InvalidRequest, "invalid request: " + *bad);
        }
        if (set_by_client(c.name)) return client_set_error(c.name);
    }
    for (const auto& [name, value] : request.headers) {
        if (!request.headers_checked) {
            if (auto bad = check_header(name, value)) return error(Kind::InvalidRequest, "invalid request: " + *bad);
        }
        if (set_by_client(name)) return client_set_error(name);
    }
    if (request.prepared && request.prepared->client_id == core.id) {
        x.target = std::move(request.prepared);
    } else {
        // Prepared by another client, or not at all: prepared here.
        auto prepared = request.prepared ? prepare_url(core, request.prepared->url) : prepare_text(core, request.url);
        if (!prepared) return std::move(prepared).error();
        x.target = std::move(*prepared);
    }
    x.head_timeout = request.response_head_timeout.value_or(core.options.response_head_timeout);
    x.body_idle = request.body_idle_timeout.value_or(core.options.body_idle_timeout);
    x.first = x.target;
    return std::nullopt;
}

// The head serialised into the connection's buffer; the buffers to write.
std::array<asio::const_buffer, 2> prepare_send(const Exchange& x, Connection& conn) {
    request_head(x, conn.out);
    const std::string* body = x.body ? x.body.get() : nullptr;
    // TLS sends each buffer as its own record: a small body goes in the head's buffer.
    if (body && conn.tls && body->size() <= chunk_size) {
        conn.out += *body;
        body = nullptr;
    }
    return request_buffers(conn.out, body);
}

HttpClientError send_error(const PreparedUrl& t, std::chrono::milliseconds head_timeout,
                           const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return error(Kind::Cancelled, "request cancelled");
    if (ec == beast::error::timeout) return head_timeout_error(t, head_timeout);
    return error(Kind::Io, "sending the request to " + where_of(t) + " failed: " + ec.message());
}

HttpClientError head_error(const PreparedUrl& t, std::chrono::milliseconds head_timeout,
                           const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return head_timeout_error(t, head_timeout);
    return head_read_error(t, ec);
}

// The response over a head just read; the connection goes back to the pool once its body ends.
HttpResponse answer(std::unique_ptr<HttpResponse::State> state, std::unique_ptr<Connection> conn,
                    const std::shared_ptr<ConnectionPool>& pool, const ClientCore& core,
                    const std::shared_ptr<const PreparedUrl>& target, std::chrono::milliseconds body_idle) {
    const auto& message = state->parser->get();
    state->reusable =
        message.version() == 11 && message.result_int() != 101 && state->parser->http11_keeps_alive();
    state->conn = std::move(conn);
    state->pool = pool;
    state->idle_timeout = core.options.idle_timeout;
    state->max_idle = core.options.max_idle_per_host;
    state->body_idle = body_idle;
    state->target = target;
    // One put parses every chunk a read brought, up to the piece's room.
    state->parser->eager(true);
    state->finish_if_done();
    return HttpResponse(std::move(state));
}

// What follows a response: nothing (it is the answer), a failure, or the next hop of a
// redirect, for which `x` has been adjusted (method, body and headers).
struct RedirectStep {
    std::shared_ptr<const PreparedUrl> next;
    std::optional<HttpClientError> error;
};

RedirectStep redirect_step(const ClientCore& core, Exchange& x, const HttpResponse& response, int hops) {
    const auto& policy = core.options.redirects;
    auto status = response.status();
    if (!policy.follow || !x.follow_redirects || !is_redirect(status)) return {};
    auto location = response.headers().find(bhttp::field::location);
    if (location == response.headers().end()) return {};
    if (hops >= policy.max_redirects) {
        return {nullptr, error(Kind::TooManyRedirects, "too many redirects (more than " +
                                                           std::to_string(policy.max_redirects) + ") from " +
                                                           where_of(*x.first))};
    }
    const Url& from = x.target->url;
    auto next = resolve_reference(from, std::string(location->value()));
    if (!next || (next->scheme != "http" && next->scheme != "https")) {
        return {nullptr, error(Kind::Protocol, "invalid redirect location from " + from.redacted_without_query())};
    }
    next->userinfo.reset();  // never turned into credentials
    bool drop_body = status == 303 ? x.method != "HEAD" : (status == 301 || status == 302) && x.method == "POST";
    if (drop_body) {
        if (x.method != "HEAD") x.method = "GET";
        x.body.reset();
        x.content_type = {};
        if (core::text::ascii_iequals(x.credential.name, "content-type")) x.credential = {};
        std::erase_if(x.headers, [](const auto& h) { return core::text::ascii_iequals(h.first, "content-type"); });
    }
    if (!next->same_origin(from)) {
        const auto dropped = [&](std::string_view name) {
            return core::text::ascii_iequals(name, "host") || is_sensitive(name, policy);
        };
        if (!x.credential.name.empty() && dropped(x.credential.name)) x.credential = {};
        std::erase_if(x.headers, [&](const auto& h) { return dropped(h.first); });
    }
    auto hop = prepare_url(core, std::move(*next));
    if (!hop) return {nullptr, std::move(hop).error()};
    return {std::move(*hop), std::nullopt};
}

}  // namespace

// -----------------------------------------------------------------------------------------
// Public surface

void shut_down_client_pool(const asio::any_io_executor& ex) { pool_for_executor(ex)->shutdown(); }

namespace {

// Whether `value` holds a control byte other than tab (below 0x20, or 0x7F), or with
// `NonAscii` also a byte from 0x80 on.
template <bool NonAscii>
bool has_bytes_outside(std::string_view value) {
    const char* p = value.data();
    const char* const end = p + value.size();
    // Sixteen bytes at a time: a byte up to 0x1F but a tab, or 0x7F (and one with its high
    // bit set).
    const __m128i low = _mm_set1_epi8(0x1F);
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i del = _mm_set1_epi8(0x7F);
    const auto hit_in = [&](__m128i b) {
        const __m128i control = _mm_andnot_si128(_mm_cmpeq_epi8(b, tab), _mm_cmpeq_epi8(_mm_max_epu8(b, low), low));
        __m128i hit = _mm_or_si128(control, _mm_cmpeq_epi8(b, del));
        if constexpr (NonAscii) hit = _mm_or_si128(hit, b);
        return _mm_movemask_epi8(hit) != 0;
    };
    const auto block = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    const auto half = [](const char* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); };
    const auto quarter = [](const char* at) {
        std::int32_t w;
        std::memcpy(&w, at, 4);
        return _mm_cvtsi32_si128(w);
    };
    // Sixteen bytes or more: the last block overlaps the one before it. Eight to fifteen (most
    // values are short): two halves of eight that overlap, one block. Four to seven: two
    // quarters of four that overlap, twice over.
    if (end - p >= 16) {
        for (; end - p > 16; p += 16) {
            if (hit_in(block(p))) return true;
        }
        return hit_in(block(end - 16));
    }
    if (end - p >= 8) return hit_in(_mm_unpacklo_epi64(half(p), half(end - 8)));
    if (end - p >= 4) {
        const __m128i pair = _mm_unpacklo_epi32(quarter(p), quarter(end - 4));
        return hit_in(_mm_unpacklo_epi64(pair, pair));
    }
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (kControl[c] || (NonAscii && c >= 0x80)) return true;
    }
    return false;
}

}  // namespace

bool is_header_name(std::string_view name) { return is_token(name); }

bool has_control_bytes(std::string_view value) { return has_bytes_outside<false>(value); }

bool has_non_visible_bytes(std::string_view value) { return has_bytes_outside<true>(value); }

std::optional<std::string> check_header(std::string_view name, std::string_view value) {
    if (!is_token(name)) return std::string("invalid header name");
    if (!has_control_bytes(value)) return std::nullopt;  // the usual value: one table pass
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
const http::Fields& HttpResponse::headers() const { return s_->parser->fields(); }
std::string HttpResponse::url() const { return s_->target->url.redacted(); }

awaitable<HttpResult<std::optional<std::string>>> HttpResponse::next_chunk() {
    auto& s = *s_;
    for (;;) {
        if (s.failed) co_return *s.failed;
        if (s.finished) co_return std::optional<std::string>();
        std::string chunk = s.take_buffered_piece();
        if (chunk.empty() && !s.failed && !s.parser->is_done()) {
            chunk.assign(s.piece_size(), '\0');
            const std::size_t produced = co_await read_piece(s, chunk.data(), chunk.size());
            chunk.resize(produced);
        }
        if (!s.failed) s.finish_if_done();
        if (!chunk.empty()) co_return std::optional<std::string>(std::move(chunk));
    }
}

std::optional<std::string> HttpResponse::buffered_chunk() {
    auto& s = *s_;
    if (s.failed || s.finished || s.conn->buffer.size() == 0) return std::nullopt;
    std::string chunk = s.take_buffered_piece();
    if (!s.failed) s.finish_if_done();
    if (chunk.empty()) return std::nullopt;
    return chunk;
}

bool HttpResponse::body_complete() const { return s_->finished && !s_->failed; }
std::optional<std::uint64_t> HttpResponse::body_length() const { return s_->parser->body_length(); }

awaitable<HttpResult<std::string>> HttpResponse::read_all(std::size_t limit) {
    auto& s = *s_;
    std::string out;
    // The body is read straight into the result; one byte past the limit tells it was passed.
    for (;;) {
        if (s.failed) co_return *s.failed;
        if (s.finished) co_return out;
        std::size_t room = s.piece_size();
        std::size_t allowed = limit - out.size();
        if (allowed < SIZE_MAX) room = std::min(room, allowed + 1);
        std::size_t old = out.size();
        if (out.capacity() < old + room) out.reserve(std::max(old + room, 2 * old));
        out.resize(old + room);
        std::size_t produced = s.take_buffered(out.data() + old, room);
        if (produced == 0 && !s.failed && !s.parser->is_done()) {
            produced = co_await read_piece(s, out.data() + old, room);
        }
        out.resize(old + produced);
        if (out.size() > limit) {
            s.conn.reset();
            s.failed = error(Kind::Io, "the response body from " + where_of(*s.target) + " exceeds " +
                                           std::to_string(limit) + " bytes");
            co_return *s.failed;
        }
        if (!s.failed) s.finish_if_done();
    }
}

ClientHandle::ClientHandle(std::shared_ptr<const ClientCore> core, std::shared_ptr<ConnectionPool> pool)
    : core_(std::move(core)), pool_(std::move(pool)) {}

std::size_t ClientHandle::idle_connections() const { return pool_->idle_count(); }

namespace {

// A request and the exchange state over it (which refers to its fields): made once, never moved.
struct OwnedExchange {
    explicit OwnedExchange(HttpRequest&& r) : request(std::move(r)), x(request) {}
    HttpRequest request;
    Exchange x;
};

// The operations the exchange awaits, over TLS or plain TCP, each as one awaitable: the
// exchange's frame then holds one result per kind of operation, not one per stream, and the
// arguments of a connection attempt stay out of it. Kept within Asio's recycled block size
// (1,020 bytes), the frame is taken from the thread's cache instead of the heap.
using IoResult = std::tuple<boost::system::error_code, std::size_t>;

awaitable<ConnResult> connect_to(const std::shared_ptr<const ClientCore>& core, const PreparedUrl& t) {
    return connect(core, t.url, t.proxy);
}

awaitable<IoResult> write_rest(Connection& conn, const std::array<asio::const_buffer, 2>& buffers) {
    if (conn.tls) return asio::async_write(*conn.tls, buffers, tuple_awaitable);
    return asio::async_write(*conn.plain, buffers, tuple_awaitable);
}

awaitable<IoResult> read_some(Connection& conn, asio::mutable_buffer space) {
    if (conn.tls) return conn.tls->async_read_some(space, tuple_awaitable);
    return conn.plain->async_read_some(space, tuple_awaitable);
}

awaitable<IoResult> read_head(Connection& conn, Parser& parser) {
    if (conn.tls) return bhttp::async_read_header(*conn.tls, conn.buffer, parser, tuple_awaitable);
    return bhttp::async_read_header(*conn.plain, conn.buffer, parser, tuple_awaitable);
}

// How the exchange hands back its outcome: as it is, or as the caller converts it.
struct AsIs {
    HttpResult<HttpResponse> operator()(HttpResult<HttpResponse>&& outcome) const { return std::move(outcome); }
};
struct Converted {
    HttpClient::Convert convert;
    std::uint64_t arg;
    core::Result<HttpResponse> operator()(HttpResult<HttpResponse>&& outcome) const {
        return convert(std::move(outcome), arg);
    }
};
template <class Finish>
using FinishedAs = std::invoke_result_t<const Finish&, HttpResult<HttpResponse>&&>;

// The whole exchange in one coroutine: a pooled or new connection, the request written, the
// response head read, and again for each redirect followed; the outcome handed back through
// `finish`.
template <class Finish>
awaitable<FinishedAs<Finish>> run_exchange(std::shared_ptr<const ClientCore> core,
                                           std::shared_ptr<ConnectionPool> pool,
                                           std::unique_ptr<OwnedExchange> owned, Finish finish) {
    Exchange& x = owned->x;
    int hops = 0;
    for (int attempt = 0;; ++attempt) {
        const PreparedUrl& t = *x.target;
        Clock::time_point taken_at;
        std::unique_ptr<Connection> conn = attempt == 0 ? pool->take(t.pool_key, taken_at) : nullptr;
        bool reused = conn != nullptr;
        if (!conn) {
            auto made = co_await connect_to(core, t);
            if (!made) co_return finish(std::move(made).error());
            conn = std::move(*made);
            conn->key = t.pool_key;
        }
        auto buffers = prepare_send(x, *conn);
        auto& lowest = conn->lowest();
        // One clock reading for both of the stream's timers: a pooled connection's is the one
        // it was taken at, a new connection's is read after its connect. A bound too far ahead
        // to represent from then is none.
        if (x.head_timeout.count() > 0) {
            const auto from = reused ? taken_at : Clock::now();
            if (x.head_timeout < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from)) {
                lowest.expires_at(from + x.head_timeout);
            } else {
                lowest.expires_never();
            }
        }

        boost::system::error_code ec;
        std::size_t written = 0;
        if (!conn->tls) written = write_at_once(conn->plain->socket(), buffers, ec);
        if (!ec && (conn->tls || asio::buffer_size(buffers) > 0)) {
            std::size_t more = 0;
            std::tie(ec, more) = co_await write_rest(*conn, buffers);
            written += more;
        } else if (!ec) {
            // The answer cannot be there yet: other ready work runs first, so the read below
            // mostly finds the head already arrived instead of failing once and waiting for
            // the reactor. The coroutine itself is queued on its own executor and resumes
            // there, with no frame, work count or second dispatch for the turn.
            co_await yield_turn();
        }
        if (ec) {
            conn->close();
            // A pooled connection that failed before taking a byte: once more on a fresh one.
            if (reused && written == 0 && attempt == 0 && ec != asio::error::operation_aborted &&
                ec != beast::error::timeout) {
                continue;
            }
            co_return finish(send_error(t, x.head_timeout, ec));
        }

        // Default-initialised, not value-initialised: the arena's bytes are left unwritten.
        std::unique_ptr<HttpResponse::State> state(new HttpResponse::State);
        for (;;) {
            auto& parser = state->new_parser();
            parser.body_limit(boost::none);
            parser.header_limit(detail::response_header_limit);
            if (x.method == "HEAD") parser.skip(true);
            // What arrives first mostly holds the whole head: a plain one the parser's quick
            // path takes; any other goes to Beast's reader with the bytes buffered so far.
            auto& buffer = conn->buffer;
            std::size_t got = 0;
            if (buffer.size() == 0) {
                if (const std::size_t room = beast::read_size(buffer, 65536)) {
                    // An answer already there is taken at once, without an operation that
                    // completes through the scheduler's queue.
                    bool wait = true;
                    if (!conn->tls) {
                        got = conn->plain->socket().read_some(buffer.prepare(room), ec);
                        wait = ec && (ec == asio::error::would_block || ec == asio::error::try_again);
                        if (wait) ec.clear();
                    }
                    if (wait) std::tie(ec, got) = co_await read_some(*conn, buffer.prepare(room));
                    buffer.commit(got);
                    if (ec && ec == asio::error::eof) ec = bhttp::error::end_of_stream;
                }
            }
            const std::string_view buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
            const std::size_t head = ec ? 0 : parser.put_head_fast(buffered);
            if (head > 0) {
                buffer.consume(head);
            } else if (!ec) {
                std::tie(ec, written) = co_await read_head(*conn, parser);
            }
            if (ec) {
                conn->close();
                co_return finish(head_error(t, x.head_timeout, ec));
            }
            auto status = parser.get().result_int();
            if (status >= 100 && status < 200 && status != 101) continue;  // interim: wait for the final one
            break;
        }
        if (x.head_timeout.count() > 0) lowest.expires_never();
        HttpResponse answered = answer(std::move(state), std::move(conn), pool, *core, x.target, x.body_idle);
        // Nearly every answer is no redirect: it is returned without a step to decide.
        if (!is_redirect(answered.status())) co_return finish(std::move(answered));
        RedirectStep step = redirect_step(*core, x, answered, hops);
        if (step.error) co_return finish(std::move(*step.error));
        if (!step.next) co_return finish(std::move(answered));
        (void)co_await answered.read_all(redirect_drain_limit);
        x.target = std::move(step.next);
        ++hops;
        attempt = -1;  // the next target starts again from a pooled connection
    }
}

}  // namespace

// Not a coroutine itself: the request is checked at the call, and the exchange's own frame,
// which keeps the client and the pool, is what the caller awaits.
awaitable<HttpResult<HttpResponse>> ClientHandle::request(HttpRequest request) const {
    auto owned = std::make_unique<OwnedExchange>(std::move(request));
    if (auto refused = start_exchange(*core_, owned->request, owned->x)) return ready(HttpResult<HttpResponse>(std::move(*refused)));
    return run_exchange(core_, pool_, std::move(owned), AsIs{});
}

awaitable<core::Result<HttpResponse>> HttpClient::request(const asio::any_io_executor& executor,
                                                          HttpRequest&& request, Convert convert,
                                                          std::uint64_t arg) const {
    auto owned = std::make_unique<OwnedExchange>(std::move(request));
    if (auto refused = start_exchange(*core_, owned->request, owned->x)) {
        return ready(convert(HttpResult<HttpResponse>(std::move(*refused)), arg));
    }
    return run_exchange(core_, pool_for_executor(executor), std::move(owned), Converted{convert, arg});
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

HttpResult<std::shared_ptr<const PreparedUrl>> HttpClient::prepare(std::string_view url) const {
    return prepare_text(*core_, url);
}

std::uint64_t HttpClient::id() const { return core_->id; }

awaitable<HttpResult<HttpResponse>> HttpClient::request(HttpRequest request) const {
    auto ex = co_await asio::this_coro::executor;
    auto h = handle(ex);
    co_return co_await h.request(std::move(request));
}

const HttpClientOptions& HttpClient::options() const { return core_->options; }

}  // namespace zarvex::net
