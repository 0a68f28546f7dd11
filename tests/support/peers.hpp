#pragma once
// Loopback peers for the HTTP client tests: scripted HTTP(S) servers, an HTTP proxy, SOCKS
// proxies, a test CA, a runner for coroutine tests, and the gate of peers that write in
// lockstep with the test.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/http_client/http_client.hpp"

namespace zarvex::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Fails the current test and leaves the coroutine.
#define CO_ASSERT(cond)                                   \
    do {                                                  \
        if (!(cond)) {                                    \
            ADD_FAILURE() << "assertion failed: " #cond;  \
            co_return;                                    \
        }                                                 \
    } while (0)

// Runs a coroutine test on `ctx` until it ends (or fails the test after `limit`).
void run(asio::io_context& ctx, std::function<awaitable<void>()> test,
         std::chrono::milliseconds limit = std::chrono::seconds(20));
awaitable<void> sleep_for(std::chrono::milliseconds d);

// The steps a scripted peer takes only once the test has seen the previous one arrive:
// `release` (from any thread) allows one more step; the peer, on the io_context's thread,
// awaits `allowed(n)` before its n-th step.
class Lockstep {
public:
    explicit Lockstep(asio::io_context& ctx);
    void release();
    // True once `count` steps were released since the last `restart`; false when `bound`
    // passes without a release (the peer then gives up, so a test fails instead of hanging).
    awaitable<bool> allowed(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10));
    void restart();

    struct State;

private:
    std::shared_ptr<State> s_;
};

struct TempDir {
    TempDir();
    ~TempDir();
    std::string write(const std::string& name, const std::string& content) const;
    std::string path;
};

// A certificate authority made for one test, and server certificates it issues.
class TestCa {
public:
    TestCa();
    ~TestCa();
    struct Leaf {
        std::string cert_pem;
        std::string key_pem;
    };
    Leaf issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);
    const std::string& ca_pem() const { return ca_pem_; }
    // A server TLS context presenting the leaf; records each client's SNI ("" for none).
    static std::shared_ptr<asio::ssl::context> server_context(const Leaf& leaf,
                                                              std::vector<std::string>* sni = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string ca_pem_;
};

using Request = http::request<http::string_body>;
using Reply = http::response<http::string_body>;
Reply text_reply(unsigned status, std::string body);

// A scripted HTTP/1.1 server on a free loopback port, plain or TLS.
class HttpServer {
public:
    using Handler = std::function<awaitable<Reply>(const Request&)>;
    // A raw handler owns the whole accepted connection (plain only).
    using RawHandler = std::function<awaitable<void>(tcp::socket&)>;

    HttpServer(asio::io_context& ctx, Handler handler, std::shared_ptr<asio::ssl::context> tls = nullptr);
    HttpServer(asio::io_context& ctx, RawHandler raw);
    ~HttpServer();

    std::uint16_t port() const;
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    int connections() const;
    int closed_by_peer() const;  // connections whose client side went away
    const std::vector<Request>& requests() const;
    // After each reply, close the connection without announcing it (keep-alive claimed).
    void set_close_after_reply(bool on);

    struct State;

private:
    std::shared_ptr<State> s_;
};

// Answers 200 with "METHOD target body".
HttpServer::Handler echo_handler();

// An HTTP proxy: absolute-form forwarding and CONNECT tunnels, optionally requiring
// Basic credentials. Every upstream is reached on 127.0.0.1 at the requested port.
class HttpProxy {
public:
    HttpProxy(asio::io_context& ctx, std::optional<std::string> user_password = std::nullopt);
    ~HttpProxy();
    std::uint16_t port() const;
    const std::vector<std::string>& targets() const;        // request targets / CONNECT authorities
    const std::vector<std::string>& authorizations() const; // Proxy-Authorization values seen
    const std::vector<Request>& forwarded() const;          // absolute-form requests as received

    struct State;

private:
    std::shared_ptr<State> s_;
};

// A SOCKS4/4a or SOCKS5 proxy. Names are "resolved" to 127.0.0.1.
class SocksProxy {
public:
    SocksProxy(asio::io_context& ctx, int version, std::optional<std::pair<std::string, std::string>> creds = {});
    ~SocksProxy();
    std::uint16_t port() const;
    struct Seen {
        std::string host;  // a name, or an address in text form
        bool by_name = false;
        std::uint16_t port = 0;
        std::string user;
    };
    const std::vector<Seen>& seen() const;
    // Accept the handshake's first bytes, then never answer.
    void set_stall(bool on);

    struct State;

private:
    std::shared_ptr<State> s_;
};

// A resolver hook that records every call and maps names to 127.0.0.1 (or refuses them).
struct RecordingResolver {
    std::vector<std::string> calls;  // "host:port"
    std::set<std::string> refused;   // hosts answered with an error
    std::set<std::string> known = {"localhost", "good.test", "wrong.test", "upstream.test", "proxy.test",
                                   "other.test"};
    bool stall = false;
    net::ResolverHook hook(std::shared_ptr<RecordingResolver> self);
};

inline net::HttpClientOptions test_options() {
    net::HttpClientOptions o;
    o.use_environment_proxies = false;
    return o;
}

}  // namespace zarvex::test
