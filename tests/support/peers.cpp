/*
 * Provides the in-process peers that HTTP client tests talk to: an HTTP or TLS server, an HTTP
 * proxy, a SOCKS proxy, a recording resolver and a certificate authority. Peers listen on a
 * kernel-chosen loopback port and run as coroutines on the test's io_context, so nothing moves
 * until run drives that context. Their state sits behind a shared pointer that the accept loop and
 * the sessions also hold. Destroying a peer closes its acceptor, while sessions already open carry
 * on. Both proxies dial loopback whatever host was asked for, and record what the client sent.
 */
#include "support/peers.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/detail/base64.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/http_client/url.hpp"

namespace zarvex::test {

using namespace asio::experimental::awaitable_operators;

// Drives the context until the test coroutine ends or the limit passes. Completion has to stop the
// context explicitly, because accept loops of servers still alive would otherwise keep it running.
// An exception from the test is rethrown to the caller; running out of time shows up as done still
// being false.
void run(asio::io_context& ctx, std::function<awaitable<void>()> test, std::chrono::milliseconds limit) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(ctx, test(), [&](std::exception_ptr e) {
        done = true;
        failure = e;
        ctx.stop();
    });
    asio::steady_timer guard(ctx, limit);
    guard.async_wait([&](boost::system::error_code ec) {
        // Leaving run cancels the timer, and its handler may be executed by a later run on the
        // same context; the error check keeps it from stopping that one.
        if (!ec) ctx.stop();
    });
    // A context stopped by an earlier run returns from run at once unless it is restarted.
    ctx.restart();
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(done) << "the test coroutine did not finish in time";
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(tuple_awaitable);
}

// Shared by pointer, so a posted release or a waiting coroutine can outlast the Lockstep object.
struct Lockstep::State {
    explicit State(asio::io_context& ctx) : wake(ctx) {}
    asio::steady_timer wake;  // cancelled by each release
    std::size_t released = 0;
};

Lockstep::Lockstep(asio::io_context& ctx) : s_(std::make_shared<State>(ctx)) {}

void Lockstep::release() {
    // Posting makes the counter and the timer change inside the context, in turn with the
    // coroutine that waits on them. The release therefore counts once the context gets to it, not
    // when this call returns.
    asio::post(s_->wake.get_executor(), [s = s_] {
        ++s->released;
        s->wake.cancel();
    });
}

// Waits until at least count releases have happened, and returns true at once if they already
// have. The bound applies to each wait, not to the total: with count 2, the first release wakes
// the loop, 1 < 2 holds, and a new wait starts with the full bound.
awaitable<bool> Lockstep::allowed(std::size_t count, std::chrono::milliseconds bound) {
    auto s = s_;
    while (s->released < count) {
        s->wake.expires_after(bound);
        auto [ec] = co_await s->wake.async_wait(tuple_awaitable);
        // The sense is inverted here: an error means a release cancelled the wait, so the count is
        // checked again, while no error means the timer ran out.
        if (!ec) co_return false;
    }
    co_return true;
}

// Acts immediately, unlike release, so a release that was posted but has not run yet still adds
// one afterwards.
void Lockstep::restart() { s_->released = 0; }

TempDir::TempDir() {
    char tmpl[] = "/tmp/zarvex-client-test-XXXXXX";
    path = ::mkdtemp(tmpl);
}
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}
std::string TempDir::write(const std::string& name, const std::string& content) const {
    auto full = path + "/" + name;
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(full, std::ios::binary) << content;
    return full;
}

// --------------------------------------------------------------------------------------
// Test CA

namespace {

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The pointer refers to memory owned by the BIO, so the text is copied before the BIO is
    // freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key comes out as unencrypted PEM that a server
    // context can load without a password callback.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void add_ext(X509* issuer, X509* cert, int nid, const std::string& value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // Issuer and subject are supplied because values such as "hash" and "keyid:always" are
    // computed from them. The subject's public key must be set by now, and the issuer must already
    // carry its own key identifier.
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    // Position -1 appends. The certificate takes a copy, which is why the extension is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns a certificate that still lacks an issuer, extensions and a signature, and that the
// caller must free.
X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
    X509* x = X509_new();
    // Versions are encoded from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from an hour ago until a day from now, which leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return x;
}

}  // namespace

struct TestCa::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // The next serial to hand out: the CA itself takes 1 and the first leaf 2, so certificates of
    // one CA stay distinct.
    long serial = 1;
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_EC_gen("P-256");
    impl_->cert = new_cert(impl_->key, "zarvex test CA", impl_->serial++);
    // Issuer and subject are the same name, and the certificate is signed with its own key below:
    // a self-signed root.
    X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
    add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names and extensions; a later change
    // would invalidate it.
    X509_sign(impl_->cert, impl_->key, EVP_sha256());
    ca_pem_ = pem_of(impl_->cert);
}

TestCa::~TestCa() {
    X509_free(impl_->cert);
    EVP_PKEY_free(impl_->key);
}

// Makes a new key and a server certificate signed by this CA. The first DNS name doubles as the
// common name, or "leaf" if there is none. Key and certificate are handed back as PEM text, so the
// OpenSSL objects can be freed here.
TestCa::Leaf TestCa::issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = new_cert(key, dns.empty() ? "leaf" : dns.front(), impl_->serial++);
    X509_set_issuer_name(x, X509_get_subject_name(impl_->cert));
    std::string san;
    for (auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    add_ext(impl_->cert, x, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(impl_->cert, x, NID_ext_key_usage, "serverAuth");
    add_ext(impl_->cert, x, NID_subject_key_identifier, "hash");
    add_ext(impl_->cert, x, NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) add_ext(impl_->cert, x, NID_subject_alt_name, san);
    X509_sign(x, impl_->key, EVP_sha256());
    Leaf leaf{pem_of(x), pem_of(key)};
    X509_free(x);
    EVP_PKEY_free(key);
    return leaf;
}

// When sni is given, the server name of each handshake is appended to it. The context keeps the
// bare pointer, so the vector must outlive the context and the connections using it.
std::shared_ptr<asio::ssl::context> TestCa::server_context(const Leaf& leaf, std::vector<std::string>* sni) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(leaf.cert_pem));
    ctx->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
    if (sni) {
        SSL_CTX_set_tlsext_servername_callback(ctx->native_handle(), +[](SSL* ssl, int*, void* arg) -> int {
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            // A client that sent no server name is recorded as an empty string, so a test can tell
            // that apart from no handshake.
            static_cast<std::vector<std::string>*>(arg)->push_back(name ? name : "");
            return SSL_TLSEXT_ERR_OK;
        });
        SSL_CTX_set_tlsext_servername_arg(ctx->native_handle(), sni);
    }
    return ctx;
}

HttpServer::Handler echo_handler() {
    return [](const Request& req) -> awaitable<Reply> {
        co_return text_reply(200, std::string(req.method_string()) + " " + std::string(req.target()) + " " + req.body());
    };
}

Reply text_reply(unsigned status, std::string body) {
    Reply r{static_cast<http::status>(status), 11};
    r.set(http::field::content_type, "text/plain");
    r.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    r.prepare_payload();
    return r;
}

// --------------------------------------------------------------------------------------
// HTTP server

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
    // Binds and listens right away, so the port is known and clients can queue before the accept
    // loop first runs.
    explicit State(asio::io_context& ctx) : acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp::acceptor acceptor;
    Handler handler;
    RawHandler raw;
    std::shared_ptr<asio::ssl::context> tls;
    int connections = 0;
    int closed = 0;
    bool close_after = false;
    std::vector<Request> requests;

    template <class Stream>
    awaitable<void> serve(Stream& stream) {
        // Lives across requests, since a read may pull in bytes that belong to the next one.
        beast::flat_buffer buffer;
        for (;;) {
            Request req;
            auto [ec, n] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
            if (ec) {
                // Counts connections that end while a request is being read, normally because the
                // client closed. Those the server ends after a reply return below and are not
                // counted.
                ++closed;
                co_return;
            }
            // Stored before the handler runs, so a test sees the request even while the handler is
            // suspended. The handler gets the local object, because other sessions may make the
            // vector reallocate.
            requests.push_back(req);
            Reply reply = co_await handler(req);
            auto [wec, w] = co_await http::async_write(stream, reply, tuple_awaitable);
            if (wec || close_after || !reply.keep_alive()) co_return;
        }
    }

    awaitable<void> session(tcp::socket sock) {
        // Keeps the state alive until the session ends, since the HttpServer may be destroyed
        // first.
        auto self = shared_from_this();
        ++connections;
        // As providers' servers do: each write goes out at once, not held back for the
        // client's acknowledgement of the one before.
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        // A raw handler takes over the bare socket and bypasses request parsing and recording. The
        // connection closes after it returns, when the coroutine's socket is destroyed.
        if (raw) {
            co_await raw(sock);
        } else if (tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(sock), *tls);
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
            // A failed handshake leaves a trace in connections, but not in requests or closed.
            if (ec) co_return;
            co_await serve(stream);
        } else {
            co_await serve(sock);
        }
    }

    awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
            // Closing the acceptor in the destructor makes the pending accept fail, which ends the
            // loop and lets go of its hold on the state.
            if (ec) co_return;
            asio::co_spawn(acceptor.get_executor(), session(std::move(sock)), asio::detached);
        }
    }
};

HttpServer::HttpServer(asio::io_context& ctx, Handler handler, std::shared_ptr<asio::ssl::context> tls)
    : s_(std::make_shared<State>(ctx)) {
    s_->handler = std::move(handler);
    s_->tls = std::move(tls);
    asio::co_spawn(ctx, s_->accept_loop(), asio::detached);
}
HttpServer::HttpServer(asio::io_context& ctx, RawHandler raw) : s_(std::make_shared<State>(ctx)) {
    s_->raw = std::move(raw);
    asio::co_spawn(ctx, s_->accept_loop(), asio::detached);
}
HttpServer::~HttpServer() {
    boost::system::error_code ec;
    s_->acceptor.close(ec);
}
std::uint16_t HttpServer::port() const { return s_->acceptor.local_endpoint().port(); }
std::string HttpServer::url(const std::string& path, const std::string& host) const {
    return std::string(s_->tls ? "https" : "http") + "://" + host + ":" + std::to_string(port()) + path;
}
int HttpServer::connections() const { return s_->connections; }
int HttpServer::closed_by_peer() const { return s_->closed; }
const std::vector<Request>& HttpServer::requests() const { return s_->requests; }
void HttpServer::set_close_after_reply(bool on) { s_->close_after = on; }

// --------------------------------------------------------------------------------------
// Tunnels

namespace {

awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tuple_awaitable);
        if (ec) {
            boost::system::error_code ignored;
            // Passes the end of input on as a half-close, so the other direction can still deliver
            // a reply that is under way.
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tuple_awaitable);
        if (wec) co_return;
    }
}

// Finishes when both directions have. A pump reports socket errors by returning, not by throwing,
// so the end of one does not cancel the other.
awaitable<void> splice(tcp::socket& a, tcp::socket& b) { co_await (pump(a, b) && pump(b, a)); }

awaitable<std::optional<tcp::socket>> dial_loopback(std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple_awaitable);
    if (ec) co_return std::nullopt;
    co_return std::move(s);
}

std::string basic(const std::string& user_password) {
    std::string out(beast::detail::base64::encoded_size(user_password.size()), '\0');
    // encoded_size allows for padding, and encode returns the length really written. For
    // "user:pass" the result is "Basic dXNlcjpwYXNz".
    out.resize(beast::detail::base64::encode(out.data(), user_password.data(), user_password.size()));
    return "Basic " + out;
}

}  // namespace

struct HttpProxy::State : std::enable_shared_from_this<HttpProxy::State> {
    explicit State(asio::io_context& ctx) : acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp::acceptor acceptor;
    std::optional<std::string> required;
    std::vector<std::string> targets, auths;
    std::vector<Request> forwarded;

    awaitable<void> session(tcp::socket client) {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        // Opened by the first forwarded request and reused for later ones on the same client
        // connection, so a client's keep-alive carries through to the upstream.
        std::optional<tcp::socket> upstream;
        beast::flat_buffer upstream_buffer;
        for (;;) {
            Request req;
            auto [ec, n] = co_await http::async_read(client, buffer, req, tuple_awaitable);
            if (ec) co_return;
            targets.emplace_back(req.target());
            auto auth = req.find(http::field::proxy_authorization);
            // A missing header is stored as an empty string, which keeps auths and targets aligned
            // by index. Both are filled before the credential check, so refused requests appear
            // too.
            auths.emplace_back(auth == req.end() ? "" : std::string(auth->value()));
            if (required && (auth == req.end() || auth->value() != basic(*required))) {
                auto reply = text_reply(407, "proxy credentials required");
                reply.set(http::field::proxy_authenticate, "Basic realm=\"test\"");
                reply.keep_alive(false);
                co_await http::async_write(client, reply, tuple_awaitable);
                co_return;
            }
            if (req.method() == http::verb::connect) {
                std::string authority(req.target());
                // Takes what follows the last colon, so "upstream.test:8443" gives 8443, and
                // colons inside a bracketed IPv6 address do no harm.
                auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
                auto up = co_await dial_loopback(port);
                if (!up) co_return;
                // Written as raw text because the bytes after the blank line belong to the tunnel,
                // not to a message body.
                std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
                co_await asio::async_write(client, asio::buffer(ok), tuple_awaitable);
                co_await splice(client, *up);
                co_return;
            }
            // Saved before the rewrite below, so tests see the absolute target and the proxy
            // credentials as the client sent them.
            forwarded.push_back(req);
            auto url = net::parse_url(std::string(req.target()));
            if (!url) co_return;
            if (!upstream) {
                upstream = co_await dial_loopback(url->effective_port());
                if (!upstream) co_return;
            }
            Request out = req;
            out.target(url->path_and_query);
            // These credentials are meant for the proxy hop and must not reach the upstream.
            out.erase(http::field::proxy_authorization);
            co_await http::async_write(*upstream, out, tuple_awaitable);
            Reply reply;
            auto [rec, rn] = co_await http::async_read(*upstream, upstream_buffer, reply, tuple_awaitable);
            if (rec) co_return;
            co_await http::async_write(client, reply, tuple_awaitable);
        }
    }

    awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
            if (ec) co_return;
            asio::co_spawn(acceptor.get_executor(), session(std::move(sock)), asio::detached);
        }
    }
};

HttpProxy::HttpProxy(asio::io_context& ctx, std::optional<std::string> user_password)
    : s_(std::make_shared<State>(ctx)) {
    s_->required = std::move(user_password);
    asio::co_spawn(ctx, s_->accept_loop(), asio::detached);
}
HttpProxy::~HttpProxy() {
    boost::system::error_code ec;
    s_->acceptor.close(ec);
}
std::uint16_t HttpProxy::port() const { return s_->acceptor.local_endpoint().port(); }
const std::vector<std::string>& HttpProxy::targets() const { return s_->targets; }
const std::vector<std::string>& HttpProxy::authorizations() const { return s_->auths; }
const std::vector<Request>& HttpProxy::forwarded() const { return s_->forwarded; }

struct SocksProxy::State : std::enable_shared_from_this<SocksProxy::State> {
    explicit State(asio::io_context& ctx) : acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp::acceptor acceptor;
    int version = 5;
    std::optional<std::pair<std::string, std::string>> creds;
    std::vector<Seen> seen;
    bool stall = false;

    // True when all n bytes arrived; a connection that ends early gives false. Zero bytes succeed
    // at once, which covers empty names and passwords.
    static awaitable<bool> read_n(tcp::socket& s, void* out, std::size_t n) {
        auto [ec, got] = co_await asio::async_read(s, asio::buffer(out, n), tuple_awaitable);
        co_return !ec;
    }
    static awaitable<std::optional<std::string>> read_cstring(tcp::socket& s) {
        std::string out;
        for (;;) {
            char c;
            if (!co_await read_n(s, &c, 1)) co_return std::nullopt;
            if (c == '\0') co_return out;
            out.push_back(c);
        }
    }

    awaitable<void> socks4(tcp::socket& client) {
        unsigned char head[8];
        if (!co_await read_n(client, head, 8)) co_return;
        auto user = co_await read_cstring(client);
        if (!user) co_return;
        Seen s;
        // Bytes 2 and 3 hold the port in network order: 0x1F and 0x90 give 8080.
        s.port = static_cast<std::uint16_t>(head[2] << 8 | head[3]);
        s.user = *user;
        // An address of the form 0.0.0.x with x not zero is the SOCKS4a marker for a host name
        // that follows the user id.
        if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
            auto name = co_await read_cstring(client);
            if (!name) co_return;
            s.host = *name;
            s.by_name = true;
        } else {
            s.host = asio::ip::address_v4({head[4], head[5], head[6], head[7]}).to_string();
        }
        seen.push_back(s);
        // SOCKS4 has no password field, so the user id alone is compared. The request is already
        // in seen, even if it is refused now.
        bool ok = !creds || creds->first == s.user;
        // Code 90 grants the request and 93 rejects it. It is sent before dialling, so an
        // unreachable target looks like a granted tunnel that then closes.
        unsigned char reply[8] = {0, static_cast<unsigned char>(ok ? 90 : 93), 0, 0, 0, 0, 0, 0};
        co_await asio::async_write(client, asio::buffer(reply), tuple_awaitable);
        if (!ok) co_return;
        auto up = co_await dial_loopback(s.port);
        if (!up) co_return;
        co_await splice(client, *up);
    }

    awaitable<void> socks5(tcp::socket& client) {
        unsigned char hello[2];
        if (!co_await read_n(client, hello, 2)) co_return;
        std::vector<unsigned char> methods(hello[1]);
        if (!co_await read_n(client, methods.data(), methods.size())) co_return;
        // Goes silent after the greeting, so a client's own timeout can be tested while the
        // connection stays open.
        if (stall) {
            co_await sleep_for(std::chrono::seconds(10));
            co_return;
        }
        // Method 2 is user name and password, 0 is no authentication, and 0xff tells the client
        // that none of its methods will do.
        unsigned char want = creds ? 2 : 0;
        bool offered = std::find(methods.begin(), methods.end(), want) != methods.end();
        unsigned char choice[2] = {5, static_cast<unsigned char>(offered ? want : 0xff)};
        co_await asio::async_write(client, asio::buffer(choice), tuple_awaitable);
        if (!offered) co_return;
        std::string user;
        // The user name and the password each come with a one-byte length in front, and status 0
        // means accepted. A failed login returns before anything is added to seen, unlike in
        // socks4.
        if (creds) {
            unsigned char v[2];
            if (!co_await read_n(client, v, 2)) co_return;
            user.resize(v[1]);
            if (!co_await read_n(client, user.data(), user.size())) co_return;
            unsigned char plen;
            if (!co_await read_n(client, &plen, 1)) co_return;
            std::string pass(plen, '\0');
            if (!co_await read_n(client, pass.data(), pass.size())) co_return;
            bool ok = user == creds->first && pass == creds->second;
            unsigned char status[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
            co_await asio::async_write(client, asio::buffer(status), tuple_awaitable);
            if (!ok) co_return;
        }
        unsigned char req[4];
        if (!co_await read_n(client, req, 4)) co_return;
        Seen s;
        s.user = user;
        // Address type 1 is four bytes of IPv4 and 4 is sixteen bytes of IPv6; other values are
        // read as a name with a length byte.
        if (req[3] == 1) {
            std::array<unsigned char, 4> a;
            if (!co_await read_n(client, a.data(), 4)) co_return;
            s.host = asio::ip::address_v4(a).to_string();
        } else if (req[3] == 4) {
            std::array<unsigned char, 16> a;
            if (!co_await read_n(client, a.data(), 16)) co_return;
            s.host = asio::ip::address_v6(a).to_string();
        } else {
            unsigned char len;
            if (!co_await read_n(client, &len, 1)) co_return;
            s.host.resize(len);
            if (!co_await read_n(client, s.host.data(), len)) co_return;
            s.by_name = true;
        }
        unsigned char port[2];
        if (!co_await read_n(client, port, 2)) co_return;
        s.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
        seen.push_back(s);
        auto up = co_await dial_loopback(s.port);
        // Dialling comes first here, so the reply can carry the outcome: 0 for success, 5 for
        // connection refused. The bound address is reported as all zeros.
        unsigned char reply[10] = {5, static_cast<unsigned char>(up ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
        co_await asio::async_write(client, asio::buffer(reply), tuple_awaitable);
        if (!up) co_return;
        co_await splice(client, *up);
    }

    awaitable<void> session(tcp::socket client) {
        auto self = shared_from_this();
        // Any version other than 4 is served as SOCKS5.
        if (version == 4) co_await socks4(client);
        else co_await socks5(client);
    }

    awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
            if (ec) co_return;
            asio::co_spawn(acceptor.get_executor(), session(std::move(sock)), asio::detached);
        }
    }
};

SocksProxy::SocksProxy(asio::io_context& ctx, int version, std::optional<std::pair<std::string, std::string>> creds)
    : s_(std::make_shared<State>(ctx)) {
    s_->version = version;
    s_->creds = std::move(creds);
    asio::co_spawn(ctx, s_->accept_loop(), asio::detached);
}
SocksProxy::~SocksProxy() {
    boost::system::error_code ec;
    s_->acceptor.close(ec);
}
std::uint16_t SocksProxy::port() const { return s_->acceptor.local_endpoint().port(); }
const std::vector<SocksProxy::Seen>& SocksProxy::seen() const { return s_->seen; }
void SocksProxy::set_stall(bool on) { s_->stall = on; }

net::ResolverHook RecordingResolver::hook(std::shared_ptr<RecordingResolver> self) {
    return [self](std::string host, std::uint16_t port) -> awaitable<net::ResolveResult> {
        // Recorded before stalling, refusing or resolving, so calls lists every lookup as
        // "host:port", whatever its outcome.
        self->calls.push_back(host + ":" + std::to_string(port));
        if (self->stall) co_await sleep_for(std::chrono::seconds(10));
        if (self->refused.count(host)) {
            co_return net::ResolveResult(std::string("'" + host + "' is refused by the test policy"));
        }
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(host, ec);
        if (!ec) co_return std::vector<asio::ip::address>{literal};
        if (self->known.count(host)) co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
        co_return net::ResolveResult(std::string("unknown test host '" + host + "'"));
    };
}

}  // namespace zarvex::test
