#pragma once
// HTTP/1.1 client for upstream calls: per-worker connection pools, TLS with extra trusted
// roots, HTTP and SOCKS proxies, a resolver hook for every dialled host, redirects, and
// response bodies read whole or pulled chunk by chunk.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "net/http/fields.hpp"
#include "net/http_client/proxy.hpp"
#include "net/http_client/url.hpp"

namespace zarvex::net {

struct HttpClientError {
    enum class Kind {
        Connect,          // resolution (hook refusals included), TCP, proxy or TLS handshake
        ConnectTimeout,   // the connect timeout elapsed
        ResponseTimeout,  // the response head did not arrive in time
        InvalidRequest,   // refused before anything was sent (URL, header, proxy setting)
        Io,               // the exchange broke after the connection was made
        Protocol,         // the peer's response could not be parsed
        TooManyRedirects,
        Cancelled,
    };
    Kind kind = Kind::Io;
    std::string message;  // credentials in URLs are shown as "***"

    bool is_connect() const { return kind == Kind::Connect; }
    bool is_timeout() const { return kind == Kind::ConnectTimeout || kind == Kind::ResponseTimeout; }
};

template <class T>
using HttpResult = core::Result<T, HttpClientError>;

using ResolveResult = core::Result<std::vector<boost::asio::ip::address>, std::string>;
// Every host the client dials passes through this function, IP literals included: the
// target itself, a proxy, and a target that a socks4/socks5 proxy needs resolved locally.
// The error text becomes the connection failure's message.
using ResolverHook = std::function<boost::asio::awaitable<ResolveResult>(std::string host, std::uint16_t port)>;

// The system resolver on the caller's executor (IP literals are returned without lookup).
ResolverHook system_resolver();

struct RedirectPolicy {
    bool follow = true;
    int max_redirects = 10;
    // Dropped on a hop to another origin, besides authorization, x-api-key, api-key,
    // x-goog-api-key, proxy-authorization and cookie. Compared without regard to case.
    std::vector<std::string> extra_sensitive_headers;
};

struct HttpClientOptions {
    std::optional<ProxyConfig> proxy;       // for every request, plain and TLS alike
    bool use_environment_proxies = true;    // only when `proxy` is absent
    std::vector<std::string> ca_bundle_paths;  // PEM files trusted besides the system roots
    std::chrono::milliseconds connect_timeout{0};        // 0: none
    std::chrono::milliseconds response_head_timeout{0};  // 0: none; the body is not bounded
    // The longest wait for the next body byte while the body is being read (a slow reader's
    // own pauses do not count); when it passes, the read fails with an `Io` error. 0: none.
    std::chrono::milliseconds body_idle_timeout{0};
    // Below the common upstream keep-alive of 60 s, so that the pool, not the peer, ends
    // an idle connection.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(50)};
    std::size_t max_idle_per_host = 64;
    ResolverHook resolver;                  // empty: the system resolver
    RedirectPolicy redirects;
    // Called when a connection attempt (resolution, TCP, proxy and TLS handshakes) ends,
    // with true on success. Not called for attempts cut off by the connect timeout.
    std::function<void(bool)> connect_observer;
};

// A request URL taken apart once: the parsed URL, the proxy chosen for it, the request
// target and Host header to send and the key of its pooled connections. Hold one per
// upstream target (`HttpClient::prepare`) and pass it with every request to it, so that
// none of this is redone per request. Immutable; may be shared between threads.
struct PreparedUrl {
    Url url;
    std::optional<ProxyConfig> proxy;
    std::string request_target;       // origin form, or absolute form behind an HTTP proxy
    std::string host_header;
    std::string proxy_authorization;  // Basic credentials sent to an HTTP proxy, if any
    std::string pool_key;
    std::uint64_t client_id = 0;      // the client it was prepared by
};

struct HttpRequest {
    std::string method{std::string_view("GET")};  // a view: made without measuring the literal
    std::string url;
    // Used instead of `url` when set. Prepared by another client, it is prepared anew.
    std::shared_ptr<const PreparedUrl> prepared;
    // When not empty, sent as "content-type" ahead of `headers`: a view of text that outlives
    // the request, such as a literal (no string of its own is made per request).
    std::string_view content_type;
    // A credential sent as one field line right after the content type, ahead of `headers`:
    // `name`, ": ", `scheme`, then `key` ("authorization: Bearer sk-1"), so that no value is
    // joined per request. `name` and `scheme` are views of text that outlives the request
    // (literals); the key is the request's own. No line when `name` is empty. It is checked,
    // and dropped on a redirect, exactly as a header of that name and value in `headers`.
    struct Credential {
        std::string_view name;
        std::string_view scheme;
        std::string key;
    };
    Credential credential;
    // Appended in this order, exactly as given. Host may be given; Content-Length and
    // Transfer-Encoding are the client's own.
    std::vector<std::pair<std::string, std::string>> headers;
    // Set by a caller that has checked every header as `check_header` does (and found none
    // bad): the client then does not check them again.
    bool headers_checked = false;
    std::shared_ptr<const std::string> body;  // may be null
    // Overrides the client's response-head timeout for this request.
    std::optional<std::chrono::milliseconds> response_head_timeout;
    // Overrides the client's body idle timeout for this request.
    std::optional<std::chrono::milliseconds> body_idle_timeout;
    // False: a redirect answer is returned as it is, whatever the client's policy (for
    // requests that carry credentials forwarded on a caller's behalf).
    bool follow_redirects = true;
};

class ConnectionPool;
struct ClientCore;

class HttpResponse {
public:
    struct State;
    explicit HttpResponse(std::unique_ptr<State> state);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    unsigned status() const;
    const http::Fields& headers() const;
    // The URL that answered, after redirects (credentials shown as "***").
    std::string url() const;

    // The next piece of the body; an empty optional at its end. Nothing is read from the
    // connection until this is called, so a slow reader slows the sender.
    boost::asio::awaitable<HttpResult<std::optional<std::string>>> next_chunk();
    // The next piece when its bytes are already buffered, taken without a read; none when
    // `next_chunk` would read, and none at the end or after a failure (`next_chunk` gives
    // those).
    std::optional<std::string> buffered_chunk();
    // True once the whole body has been taken without a failure: `next_chunk` would give
    // its end without a read.
    bool body_complete() const;
    // The body's whole length when the head gave it; none for a chunked body, one that ends
    // with the connection, or none at all.
    std::optional<std::uint64_t> body_length() const;
    // The whole (remaining) body; fails when it grows beyond `limit` bytes.
    boost::asio::awaitable<HttpResult<std::string>> read_all(std::size_t limit = SIZE_MAX);

private:
    std::unique_ptr<State> s_;
};

// One worker's view of a client: requests through it use the worker's connection pool
// without locks. Use it only on the executor it was made for (an io_context run by one
// thread, or a strand), and let it, and every response, go before the io_context does.
class ClientHandle {
public:
    ClientHandle(std::shared_ptr<const ClientCore> core, std::shared_ptr<ConnectionPool> pool);
    boost::asio::awaitable<HttpResult<HttpResponse>> request(HttpRequest request) const;

    // Idle pooled connections of this worker (all clients), for tests and metrics.
    std::size_t idle_connections() const;

private:
    std::shared_ptr<const ClientCore> core_;
    std::shared_ptr<ConnectionPool> pool_;
};

// A client's settings, trust store and proxies; cheap to copy and safe to share between
// threads. Connections are pooled per worker (one pool per execution context), keyed by the
// client, scheme, host, port, proxy and CA set; copies of a client share its connections.
// Environment proxies are read when the client is created.
class HttpClient {
public:
    // Fails with the config errors "CA bundle '{}' cannot be read: {}",
    // "CA bundle '{}' contains malformed PEM: {}" or "failed to build upstream TLS client: {}".
    static core::Result<HttpClient> create(HttpClientOptions options);

    // The handle for the worker running `executor`; keep it for the worker's lifetime.
    ClientHandle handle(const boost::asio::any_io_executor& executor) const;
    // Parses and checks a request URL once, with the same refusals as `request`.
    HttpResult<std::shared_ptr<const PreparedUrl>> prepare(std::string_view url) const;
    // A request on the calling coroutine's executor (takes a handle per call).
    boost::asio::awaitable<HttpResult<HttpResponse>> request(HttpRequest request) const;

    // A request on the connections of the worker running `executor` (as its handle sends
    // it), whose outcome the caller turns into its own result by `convert(outcome, arg)`
    // in the exchange's own frame: a caller that only converts the outcome then awaits the
    // exchange itself, not a frame of its own around it. The request is taken at the call.
    using Convert = core::Result<HttpResponse> (*)(HttpResult<HttpResponse>&& outcome, std::uint64_t arg);
    boost::asio::awaitable<core::Result<HttpResponse>> request(const boost::asio::any_io_executor& executor,
                                                               HttpRequest&& request, Convert convert,
                                                               std::uint64_t arg) const;

    const HttpClientOptions& options() const;
    // Names this client (and its copies): a `PreparedUrl` is used as prepared only by it.
    std::uint64_t id() const;

private:
    explicit HttpClient(std::shared_ptr<const ClientCore> core) : core_(std::move(core)) {}
    std::shared_ptr<const ClientCore> core_;
};

// Checks a header as the client will send it: the name an HTTP token, the value without
// CR, LF or NUL. Returns the refusal text (which never quotes the value).
std::optional<std::string> check_header(std::string_view name, std::string_view value);
// True when `name` is an HTTP token: the name check of `check_header`.
bool is_header_name(std::string_view name);
// True when `value` holds a control byte other than tab (below 0x20, or 0x7F).
bool has_control_bytes(std::string_view value);
// True when `value` holds a byte other than tab and visible ASCII (0x20 to 0x7E).
bool has_non_visible_bytes(std::string_view value);

// Closes the idle pooled connections of the context behind `ex`, whose expiry timer would
// keep that context busy, and pools none from then on: a connection in use is closed when
// it is done. For a stopping process; call it on that context's thread.
void shut_down_client_pool(const boost::asio::any_io_executor& ex);

}  // namespace zarvex::net
